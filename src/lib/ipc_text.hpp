#pragma once
// Pages send their calls as JSON text. A page text cut to a maximum length can end in half of
// a UTF-16 surrogate pair, which JSON.stringify writes as a lone "\udXXX" escape; a strict JSON
// reader then refuses the whole call and, for example, a crash report would be lost.

#include <string>
#include <string_view>

namespace mirv {

// `json_text` with every "\uD800".."\uDFFF" escape that is not part of a high-low pair
// replaced by "\ufffd" (as a lossy UTF-16 decoder does); everything else is unchanged.
// Run it over a call's text before parsing it.
std::string mend_lone_surrogates(std::string_view json_text);

}  // namespace mirv

/*
 * Turns one reading of a store's file, and how still the file has held, into a verdict, keeping no
 * state.
 */
#include "runtime/store_judgement.hpp"

namespace mirv {

bool store_still_enough(const store_stillness& s) {
    if (s.written_while_read) return false;
    if (s.heard) return s.since_foreign_write >= store_still_for;
    return s.earlier_fingerprint.has_value() && s.since_earlier >= store_still_for;
}

store_verdict judge_store_reading(std::uint32_t known_identity, const store_reading_facts& r,
                                  const store_stillness& s) {
    if (r.readable && r.unexplained_pages == 0 && !r.short_of_database) return store_verdict::same;
    // Past this check an unwatched file has an earlier fingerprint, which the dereference below
    // relies on.
    if (!store_still_enough(s)) return store_verdict::rewriting;
    // Without a watch, two readings a while apart must agree.
    if (!s.heard && *s.earlier_fingerprint != r.fingerprint) return store_verdict::rewriting;
    // A differing identity counts only when page 1 is unexplained; otherwise the verdict is
    // `unexplained`.
    if (r.readable && r.headed && !r.first_page_explained && r.identity != known_identity) return store_verdict::other;
    return store_verdict::unexplained;
}

}  // namespace mirv

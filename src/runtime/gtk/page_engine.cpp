#include "runtime/gtk/page_engine.hpp"

#include <JavaScriptCore/JavaScript.h>

namespace mirv {

void start_page_engine() {
    // The engine starts with its first context (and only once); the context itself is not kept.
    JSGlobalContextRelease(JSGlobalContextCreate(nullptr));
}

}  // namespace mirv

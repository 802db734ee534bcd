/*
 * Hands free heap pages back under glibc; elsewhere it does nothing.
 */
#include "runtime/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirv {

void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace mirv

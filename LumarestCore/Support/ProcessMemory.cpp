#include "Support/ProcessMemory.hpp"

#include <cstdlib> // defines __GLIBC__ where it applies

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lumarest::memory {

void useOneHeapForAllThreads() noexcept {
#if defined(__GLIBC__)
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFree() noexcept {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

} // namespace lumarest::memory

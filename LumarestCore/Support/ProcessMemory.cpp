#include "Support/ProcessMemory.hpp"

#include <cstdlib> // defines __GLIBC__ where it applies

// Whether malloc is glibc's own. A sanitizer brings an allocator of its own
// that glibc's tuning and trimming know nothing of: a trim there walks glibc's
// unused heap, and two threads making the first one at once crash in it.
#if !defined(__has_feature)
#define LUMAREST_HAS_FEATURE(feature) 0
#else
#define LUMAREST_HAS_FEATURE(feature) __has_feature(feature)
#endif
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) &&                           \
    !LUMAREST_HAS_FEATURE(address_sanitizer) && !LUMAREST_HAS_FEATURE(thread_sanitizer) &&                             \
    !LUMAREST_HAS_FEATURE(memory_sanitizer)
#define LUMAREST_GLIBC_MALLOC 1
#endif

#if defined(LUMAREST_GLIBC_MALLOC)
#include <malloc.h>

#include <mutex>
#endif

namespace lumarest::memory {

void useOneHeapForAllThreads() noexcept {
#if defined(LUMAREST_GLIBC_MALLOC)
    (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFree() noexcept {
#if defined(LUMAREST_GLIBC_MALLOC)
    // One trim at a time; sessions ending together wait their turn, so each
    // one's freed memory is handed back after it is free.
    static std::mutex trimming;
    std::lock_guard lock(trimming);
    (void)::malloc_trim(0);
#endif
}

} // namespace lumarest::memory

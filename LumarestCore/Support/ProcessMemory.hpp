#pragma once

namespace lumarest::memory {

// Call first in main, before any thread starts. Every thread then allocates
// from one heap: a heap of a thread's own keeps a large freed block at its top
// for good (trimming never returns it), so each connection that carried a
// large clipboard text would leave that much resident after it ends.
void useOneHeapForAllThreads() noexcept;

// Hands memory the allocator holds free back to the system, one call at a
// time. Both do nothing where malloc is not glibc's (another C library, a
// sanitizer build).
void releaseFree() noexcept;

} // namespace lumarest::memory

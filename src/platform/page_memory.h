// Large buffers taken straight from the kernel in whole pages.
//
// Buffers of a few MiB made and dropped on many threads at once do badly on the general heap:
// each thread's allocator arena keeps what was freed in it for later, so a process with a few
// dozen busy threads ends up holding many times the memory it uses at any moment. Pages mapped
// for one buffer go back to the system the moment it is unmapped. Mapped memory reads as zeros
// until written, and is advised for huge pages. Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// `length` rounded up to whole pages.
size_t page_rounded(size_t length);

// At least `length` bytes (page_rounded(length) of them usable) of fresh memory, or null when
// the system refuses it (or `length` is 0).
void* map_pages(size_t length);

// Faults in the first `length` bytes of a fresh map_pages buffer now, on several threads at
// once when the range is large (tens of MiB): the kernel clears every page on its first touch,
// which one thread filling a fresh 64 MiB buffer pays alone, and which on some machines (virtual
// ones whose host has to back the memory again) costs far more than the copy that fills it.
// The bytes stay zero. Smaller ranges are left to fault in as they are written.
void populate_pages(void* data, size_t length);

// Gives back what map_pages returned for the same `length`. Null does nothing.
void unmap_pages(void* data, size_t length);

}  // namespace platform

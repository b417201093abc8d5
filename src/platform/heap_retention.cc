#include "platform/heap_retention.h"

#include <malloc.h>

#include <climits>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VANTOREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VANTOREL_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace platform {

void retain_freed_heap(size_t block_bytes, size_t kept_bytes) {
#if defined(__GLIBC__)
  // Fixing either value also stops glibc's own adjustment of both, which would
  // otherwise depend on what the process happened to free first.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(block_bytes > INT_MAX ? INT_MAX : block_bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_bytes > INT_MAX ? INT_MAX : kept_bytes));
#else
  (void)block_bytes;
  (void)kept_bytes;
#endif
}

void bound_heap_arenas(size_t count) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, static_cast<int>(count > INT_MAX ? INT_MAX : count));
#else
  (void)count;
#endif
}

void release_freed_heap() {
#if defined(VANTOREL_SANITIZER_ALLOCATOR)
  // The sanitizer's allocator serves every block, and holds freed ones back on
  // purpose, to catch late uses of them: nothing of glibc's heap to give back.
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace platform

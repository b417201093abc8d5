/*
 * Records the largest heap allocation made while a probe is armed, through AddressSanitizer's
 * malloc hook. The hooks go in once and stay; constructor and destructor only switch g_armed, so
 * probes share one state. Without AddressSanitizer nothing is recorded and largest() stays 0.
 */
#include "support/allocation_probe.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_HAVE_ASAN 1
#endif
#endif

#ifdef VANTOREL_HAVE_ASAN
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace test_support {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};

[[maybe_unused]] void on_malloc(const volatile void*, size_t size) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this size is stored or a size at least
  // as large is already there.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

[[maybe_unused]] void on_free(const volatile void*) {}

bool install() {
#ifdef VANTOREL_HAVE_ASAN
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
#else
  return false;
#endif
}

}  // namespace

bool AllocationProbe::available() { return install(); }

AllocationProbe::AllocationProbe() {
  install();
  g_largest.store(0);
  g_armed.store(true);
}

AllocationProbe::~AllocationProbe() { g_armed.store(false); }

size_t AllocationProbe::largest() const { return g_largest.load(); }

}  // namespace test_support

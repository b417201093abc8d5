#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/huge_pages.h"

namespace platform {

namespace {

size_t page_size() {
  static const size_t size = [] {
    const long reported = ::sysconf(_SC_PAGESIZE);
    return reported > 0 ? static_cast<size_t>(reported) : size_t{4096};
  }();
  return size;
}

}  // namespace

size_t page_rounded(size_t length) {
  const size_t page = page_size();
  if (length > SIZE_MAX - page) return SIZE_MAX / page * page;
  return (length + page - 1) / page * page;
}

void* map_pages(size_t length) {
  if (length == 0) return nullptr;
  const size_t rounded = page_rounded(length);
  if (rounded < length) return nullptr;
  void* data = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return nullptr;
  advise_huge_pages(data, rounded);
  return data;
}

namespace {

// Ranges below twice this are faulted in as they are written; larger ones are split in parts of
// at least this size, one per thread.
constexpr size_t kPopulatePart = size_t{16} << 20;
constexpr size_t kMaxPopulateThreads = 4;

void populate_range(uint8_t* data, size_t length) {
#ifdef MADV_POPULATE_WRITE
  if (::madvise(data, length, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Kernels without it: a write to every page (of zero, which fresh pages hold already).
  const size_t page = page_size();
  for (size_t offset = 0; offset < length; offset += page) {
    reinterpret_cast<volatile uint8_t*>(data)[offset] = 0;
  }
}

}  // namespace

void populate_pages(void* data, size_t length) {
  if (data == nullptr || length < 2 * kPopulatePart) return;
  const size_t hardware = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t parts = std::min({length / kPopulatePart, kMaxPopulateThreads, hardware});
  if (parts < 2) return;
  // Parts end on page boundaries, so that no page is touched by two threads.
  const size_t part = page_rounded(length / parts);
  auto* bytes = static_cast<uint8_t*>(data);
  std::vector<std::thread> helpers;
  size_t offset = part;
  for (size_t i = 1; i < parts && offset < length; ++i, offset += part) {
    const size_t size = std::min(part, length - offset);
    try {
      helpers.emplace_back(populate_range, bytes + offset, size);
    } catch (const std::system_error&) {
      populate_range(bytes + offset, size);  // no thread to be had: done here
    }
  }
  populate_range(bytes, std::min(part, length));
  for (std::thread& helper : helpers) helper.join();
}

void unmap_pages(void* data, size_t length) {
  if (data == nullptr) return;
  (void)::munmap(data, page_rounded(length));
}

}  // namespace platform

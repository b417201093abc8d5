#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

void unmap_pages(void* data, size_t length) {
  if (data == nullptr) return;
  (void)::munmap(data, page_rounded(length));
}

}  // namespace platform

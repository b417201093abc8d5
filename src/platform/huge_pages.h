// Huge pages for large buffers that are filled once and read once.
//
// Every 4 KiB page a fresh buffer touches for the first time costs a page fault, and on some
// machines (virtual ones above all) a fault costs far more than copying the page's bytes: a
// decoded 64 MiB vorb block then spends most of its time faulting its memory in. Backed by 2 MiB
// pages, the same buffer takes a few dozen faults instead of sixteen thousand. Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + length) with huge pages
// once they are touched. Call it before the first byte is written. A hint only: where the
// system has no such pages, or the range holds no whole one, nothing changes.
void advise_huge_pages(void* data, size_t length);

}  // namespace platform

// How much freed heap memory the process keeps for reuse, and when it gives it
// back.
//
// A frame stream allocates and frees a buffer of up to a chunk (256 KiB) or a
// frame (a few MiB) for every frame, on one thread and then another. An
// allocator that hands blocks of that size back to the kernel on every free,
// or serves them from fresh mappings, makes each new buffer fault its pages in
// again, a cost well above the copying of the data. Host frame mode calls the
// first two once at start-up. What a burst of requests freed in the middle of
// a heap stays there, resident, whatever those settings say, until
// release_freed_heap() gives it back. Process-wide and thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Serves blocks of up to `block_bytes` from the heap instead of their own
// mappings, and keeps up to `kept_bytes` of freed memory for later blocks
// instead of returning it to the kernel at once. Where the allocator offers no
// such settings this does nothing.
void retain_freed_heap(size_t block_bytes, size_t kept_bytes);

// Lets the allocator keep at most `count` heaps (arenas); threads beyond that share them. Each
// heap keeps its own freed memory, up to the `kept_bytes` above, so a process whose many
// threads each got a heap of their own (a host answering dozens of requests at once) would
// hold that many times what it frees. Call it before the threads start. Where the allocator
// offers no such setting this does nothing.
void bound_heap_arenas(size_t count);

// Gives the kernel back the pages of every freed block the allocator holds, in
// all its heaps, beyond what retain_freed_heap() keeps at their ends (not under
// a sanitizer, whose allocator keeps freed blocks back to catch late uses of
// them). Host frame mode calls it once its requests have been quiet for a
// moment after one ended. It takes each heap's lock in turn, and costs in
// proportion to the freed memory it walks. Where the allocator offers no such
// call this does nothing.
void release_freed_heap();

}  // namespace platform

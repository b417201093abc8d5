// Configuration of the Tarn task manager from the environment.
//
//   TARN_NUM_THREADS    how many pooled workers may run tasks at once. Set to
//                       valid UTF-8: its atoi value; unset or not UTF-8: the
//                       platform's count of hardware threads, or 1 when it
//                       cannot tell. Taken as its low 32 bits; 0 means no
//                       task manager at all.
//   TARN_STACK_SIZE_KB  stack size of every task manager thread (see
//                       thread_stack_size).
//
// Both are read when the manager starts and each time it starts a thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace formal::runtime {

// Parses a count: leading Unicode white space is skipped; then an optional
// "+" or "-"; then decimal digits up to the first other character,
// accumulated with saturation at 2^63 - 1 and negated after a "-". No digits
// (the empty text, a sign alone, any other character) gives 0. The text must
// be valid UTF-8.
std::int64_t atoi(std::string_view text);

// The allowed worker count that TARN_NUM_THREADS asks for.
std::uint32_t configured_thread_count();

// Stack bytes of a task manager thread. TARN_STACK_SIZE_KB unset, not UTF-8,
// or asking for less than one 4096-byte page: 1 GiB. Otherwise its atoi value
// (negative taken as 0) times 1024, truncated to a multiple of 4096, plus
// 128 KiB; the arithmetic wraps at 64 bits.
std::uint64_t thread_stack_size();

}  // namespace formal::runtime

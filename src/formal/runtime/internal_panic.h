// The fatal internal error of the Tarn runtime.
//
// Writes "INTERNAL PANIC: <message>" and a newline straight to file
// descriptor 2 (write errors ignored, nothing allocated), then ends the
// process: abort() when the environment variable TARN_ABORT_ON_PANIC is set to
// any value (the empty text and "0" included), otherwise exit status 1 without
// running destructors or atexit handlers. Safe from any thread.
#pragma once

#include <string_view>

namespace formal::runtime {

[[noreturn]] void tarn_internal_panic(std::string_view message);

// "out of memory"
[[noreturn]] void tarn_internal_panic_out_of_memory();
// "integer overflow in runtime computation"
[[noreturn]] void tarn_internal_panic_overflow();
// "unreachable code has been reached"
[[noreturn]] void tarn_internal_panic_unreachable();

}  // namespace formal::runtime

// Tarn-level panics: a failed check in a Tarn definition (or a misuse such as
// waiting on a task from a synchronous task) is reported and, unless the
// environment asks for an abort, execution continues with a default value.
//
// Switches, fixed for the life of the process: PANIC_MESSAGES (print panic
// messages) is on; EXIT_ON_PANIC (end the process after a panic) is off.
// Environment variables, read at every panic:
//   TARN_BACKTRACE       exactly "0": no backtrace; unset or any other value:
//                        the message is followed by "backtrace:" and one line
//                        per frame of the calling thread.
//   TARN_ABORT_ON_PANIC  set to any value (even "" or "0"): the lines go
//                        straight to file descriptor 2 and the process aborts.
//
// While the process goes on, panic lines are written through the Tarn-level
// standard-error stream, so that a redirected Tarn stderr receives them too.
// That stream belongs to the IO runtime, which plugs its line writer in with
// install_panic_line_writer(); until it does, lines go straight to file
// descriptor 2. Writing never fails a panic: write errors are ignored.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "formal/runtime/object.h"

namespace formal::runtime {

inline constexpr bool PANIC_MESSAGES = true;
inline constexpr bool EXIT_ON_PANIC = false;

// Reports a Tarn panic with the message (bytes, not necessarily UTF-8). Returns
// unless the process is ended (abort when TARN_ABORT_ON_PANIC is set).
void tarn_panic(std::string_view message);

// The entry point of a compiled Tarn panic: reports the message (a string
// object, owned, released here) and returns default_value (owned) unchanged.
Obj tarn_panic_fn(Obj default_value, Obj message);

// Writes the text and a line feed for the panic reporter: through the
// installed line writer when the process continues, straight to file
// descriptor 2 when it is about to end.
void eprintln(std::string_view text);

// Writes one line (the text; the writer adds the line feed) to the Tarn-level
// standard-error stream. Must not panic and must tolerate any thread.
using PanicLineWriter = void (*)(std::string_view text);

// Routes the lines of eprintln; null restores the default (file descriptor 2).
void install_panic_line_writer(PanicLineWriter writer);

// The lines of a rendered backtrace: split at line feeds, a carriage return
// just before a line feed removed, an empty text after the last line feed
// dropped. The views point into text.
std::vector<std::string_view> backtrace_lines(std::string_view text);

}  // namespace formal::runtime

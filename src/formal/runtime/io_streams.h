// The Tarn standard streams: the three default IO.FS.Stream values and each
// thread's current streams, which IO.eprintln and the panic reporter write to.
//
// The default streams are built once, on first use, from the standard handles
// through the compiled unit's `tarn_stream_of_handle` export, and made
// persistent: every thread shares them without reference-count traffic and
// they live until the process ends. A thread's current streams start empty
// and are filled from the defaults on first use; the thread's references go
// when it ends.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "formal/runtime/object.h"

namespace formal::runtime {

// The default streams of standard input, output and error (persistent,
// borrowed). Concurrent first users wait for the build. Calling it again from
// inside the build (from `tarn_stream_of_handle`) is an internal panic.
const std::array<Obj, 3>& default_streams();

// A new reference to the calling thread's current stream of index i (0 input,
// 1 output, 2 error). An index above 2, or a call from inside get_stream on
// the same thread, is an internal panic.
Obj get_stream(std::size_t i);

// Writes text and a newline through the calling thread's current
// standard-error stream (the `tarn_io_eprintln` export); a failure to write is
// ignored. Bytes that are not valid UTF-8 are shown as U+FFFD.
void io_eprintln(std::string_view text);

}  // namespace formal::runtime

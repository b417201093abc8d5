// The handle functions, the stream built from a handle (IO.FS.Stream.ofHandle)
// and the standard-error print (IO.eprintlnAux), one copy per unit.
//
// IO results: success is constructor 0 holding the value, failure constructor
// 1 holding an IO.Error. The handle functions take and release their handle
// and data arguments; their last argument is the world (the boxed scalar 0),
// which is ignored. Each works under its handle's lock; errors are built
// through the runtime's export slots (io_error.h). An argument that is not a
// handle object is the internal panic "expected an IO.FS.Handle object".
#pragma once

#include <errno.h>

#include <cstdint>
#include <optional>

#include "formal/generated/codegen.h"
#include "formal/generated/unit_tags.h"
#include "formal/runtime/boxed_word.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/closure.h"
#include "formal/runtime/io_error.h"
#include "formal/runtime/io_handle.h"
#include "formal/runtime/io_streams.h"

namespace formal::generated {

// Field indices of IO.FS.Stream (constructor 0, six closures).
enum StreamField : unsigned {
  kStreamFlush = 0,
  kStreamRead = 1,
  kStreamWrite = 2,
  kStreamGetLine = 3,
  kStreamPutStr = 4,
  kStreamIsTty = 5,
};

// Reads of this many bytes or more fail at once as ENOMEM would.
inline constexpr std::uint64_t kMaxHandleRead = (std::uint64_t{1} << 63) - 64;

template <typename Unit>
struct CoreStreams {
  // IO.FS.Handle.flush (handle, world): writes out the pending writes.
  static Obj handle_flush(Obj handle, Obj /*world*/) {
    Obj result;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      result = unit_result(lock->flush_writes());
    }
    dec(handle);
    return result;
  }

  // IO.FS.Handle.read (handle, count, world): up to count bytes (count is a
  // boxed word). Success holds the bytes read (none at end of input); an error
  // after some bytes still succeeds with them and leaves the error recorded.
  static Obj handle_read(Obj handle, Obj count, Obj /*world*/) {
    const std::uint64_t n = runtime::unbox_u64(count);
    dec(count);
    if (n >= kMaxHandleRead) {
      dec(handle);
      return runtime::io_error_result(runtime::IoError::from_errno(ENOMEM), std::nullopt);
    }
    Obj bytes = runtime::alloc_byte_array(n);
    if (n == 0) {
      dec(handle);
      return ok(bytes);
    }
    runtime::ReadOutcome got;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      got = lock->read(runtime::byte_array_data(bytes), n);
      if (!got.error) lock->clear_last_error();
    }
    dec(handle);
    if (got.error && got.count == 0) {
      dec(bytes);
      return runtime::io_error_result(*got.error, std::nullopt);
    }
    runtime::byte_array_set_size(bytes, got.count);
    return ok(bytes);
  }

  // IO.FS.Handle.write (handle, byte array, world).
  static Obj handle_write(Obj handle, Obj bytes, Obj /*world*/) {
    Obj result;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      result = unit_result(lock->write(runtime::byte_array_view(bytes)));
    }
    dec(bytes);
    dec(handle);
    return result;
  }

  // IO.FS.Handle.getLine (handle, world): the next line with its newline
  // (what is left at end of input). While the handle has a recorded error the
  // result is that error and the line is dropped.
  static Obj handle_get_line(Obj handle, Obj /*world*/) {
    Obj result;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      auto line = lock->get_line();
      if (!line) {
        result = runtime::io_error_result(line.error(), std::nullopt);
      } else if (std::optional<int> recorded = lock->last_error()) {
        result = runtime::io_error_result(runtime::IoError::from_errno(*recorded), std::nullopt);
      } else {
        result = ok(runtime::tarn_mk_string_from_bytes(*line));
      }
    }
    dec(handle);
    return result;
  }

  // IO.FS.Handle.putStr (handle, string, world): the string's UTF-8 bytes.
  static Obj handle_put_str(Obj handle, Obj text, Obj /*world*/) {
    Obj result;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      result = unit_result(lock->write(runtime::string_view_of(text)));
    }
    dec(text);
    dec(handle);
    return result;
  }

  // IO.FS.Handle.isTty (handle, world): a boxed boolean, no result object.
  static Obj handle_is_tty(Obj handle, Obj /*world*/) {
    bool tty;
    {
      runtime::HandleLock lock = runtime::handle_of(handle)->lock();
      tty = runtime::is_tty_file(lock->fd());
    }
    dec(handle);
    return box(tty ? 1 : 0);
  }

  // IO.FS.Stream.ofHandle (handle object, consumed): six closures over the
  // handle, one reference each.
  static Obj stream_of_handle(Obj handle) {
    runtime::tarn_inc_ref_n(handle, 5);
    Obj stream = ctor(0, 6);
    set(stream, kStreamFlush, closure_over(handle, &handle_flush));
    set(stream, kStreamRead, closure_over(handle, &handle_read));
    set(stream, kStreamWrite, closure_over(handle, &handle_write));
    set(stream, kStreamGetLine, closure_over(handle, &handle_get_line));
    set(stream, kStreamPutStr, closure_over(handle, &handle_put_str));
    set(stream, kStreamIsTty, closure_over(handle, &handle_is_tty));
    return stream;
  }

  // IO.eprintlnAux (text, consumed): the text and a newline through the
  // calling thread's standard-error stream; putStr's IO result.
  static Obj eprintln_aux(Obj text) {
    Obj line = runtime::tarn_string_push(text, '\n');
    Obj stream = runtime::get_stream(2);
    Obj result = runtime::tarn_apply(inc(get(stream, kStreamPutStr)), line, box(0));
    dec(stream);
    return result;
  }

 private:
  static Obj ok(Obj value) {
    Obj r = ctor(0, 1);
    set(r, 0, value);
    return r;
  }

  static Obj unit_result(const common::Result<void, runtime::IoError>& r) {
    if (r) return runtime::io_ok_unit();
    return runtime::io_error_result(r.error(), std::nullopt);
  }

  // A closure of fn with the handle as its one fixed argument.
  static Obj closure_over(Obj handle, Obj (*fn)(Obj, Obj)) {
    Obj c = runtime::tarn_alloc_closure(reinterpret_cast<void*>(fn), 2, 1);
    runtime::closure_fixed(c)[0] = handle;
    return c;
  }
  static Obj closure_over(Obj handle, Obj (*fn)(Obj, Obj, Obj)) {
    Obj c = runtime::tarn_alloc_closure(reinterpret_cast<void*>(fn), 3, 1);
    runtime::closure_fixed(c)[0] = handle;
    return c;
  }
};

extern template struct CoreStreams<KestraneUnit>;
extern template struct CoreStreams<TaggedUrnUnit>;

}  // namespace formal::generated

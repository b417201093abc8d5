// IO results and the conversion of an operating-system error into a Tarn
// IO.Error value.
//
// The runtime builds no IO.Error itself: every constructor is the compiled
// unit's own function, called through its export slot (runtime_exports.h). An
// empty slot ends the process ("the Tarn definition exported as `<name>` is
// not part of the compiled program").
//
// IO results: success is constructor 0 holding the value, failure is
// constructor 1 holding the IO.Error. All returned objects are owned; file
// names are borrowed Tarn strings (the callee raises the count where it keeps
// one). Thread-safe; the message cache is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "formal/runtime/object.h"

namespace formal::runtime {

// A failure of an IO operation. Failures of the operating system carry their
// errno; the only failure without one is a write that accepted no bytes.
struct IoError {
  int os_errno = 0;              // 0: no errno
  std::string_view description;  // static text of a failure without errno

  static IoError from_errno(int e) { return IoError{e, {}}; }
  bool has_errno() const { return os_errno != 0; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// An optional file name: a borrowed Tarn string when present.
using OptFileName = std::optional<Obj>;

// The success result holding unit (boxed 0).
Obj io_ok_unit();

// The failure result holding decode_io_error(error's errno, file name). An
// error without errno is the internal panic
// "I/O error without an OS error code: <description>".
Obj io_error_result(const IoError& error, OptFileName file_name);

// The IO.Error for an errno: its code is minus the errno, except for errnos
// that take the code of another (ECHILD that of ESRCH, ...); the constructor
// still receives the errno itself.
Obj decode_io_error(int errno_value, OptFileName file_name);

// The IO.Error for an error code: details text uv_strerror(code), constructor
// chosen by the code (codes of 0 and above and unknown codes give
// IO.Error.otherError). Constructors with a file variant take it when a file
// name is present. IO.Error.interrupted and IO.Error.noFileOrDirectory need a
// file name; without one the error becomes IO.Error.otherError (same errno and
// details) so that, say, a signal during a panic message cannot stop the
// process.
Obj decode_uv_error_impl(int code, int errno_value, OptFileName file_name);

// The message text of an error code: the errno table, then fixed_message,
// then unknown_message. The text stays valid until the process ends.
std::string_view uv_strerror(int code);
// The text of a code outside the main table (a few errnos and the codes that
// no errno produces), or none.
std::optional<std::string_view> fixed_message(int code);
// "Unknown system error <code>", formatted once per code and then cached.
std::string_view unknown_message(int code);

// The file name (borrowed), or, without one, the internal panic
// "an `IO.Error.<ctor_name>` error requires a file name".
Obj required_fname(OptFileName file_name, std::string_view ctor_name);

namespace io::mk {
// Each passes its arguments (consumed) to the export of the constructor of the
// same name and returns its result.
Obj interrupted(Obj file_name, std::uint32_t errno_value, Obj details);
Obj no_file_or_directory(Obj file_name, std::uint32_t errno_value, Obj details);
Obj other_error(std::uint32_t errno_value, Obj details);
Obj time_expired(std::uint32_t errno_value, Obj details);
Obj already_exists(std::uint32_t errno_value, Obj details);
Obj hardware_fault(std::uint32_t errno_value, Obj details);
Obj illegal_operation(std::uint32_t errno_value, Obj details);
Obj inappropriate_type(std::uint32_t errno_value, Obj details);
Obj unsatisfied_constraints(std::uint32_t errno_value, Obj details);
}  // namespace io::mk

}  // namespace formal::runtime

// The runtime services of a compiled unit's initialiser: the process-wide
// INITIALIZING flag, the checks and cells of initialised declarations, the
// end of initialisation and the random source that seeds a unit's generator.
//
// Only unit initialisers call check_initializer, InitCell::set_obj and
// end_initialization. Everything here is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "formal/runtime/object.h"

namespace formal::runtime {

// True from process start until the first unit has finished initialising.
// Nothing in this system reads it but tests.
bool initializing();

// Clears INITIALIZING, then starts the Tarn task manager unless it has been
// started already (a process-wide run-once).
void end_initialization();

// The value of a declaration's initialiser result (an IO result, consumed):
// the success value with one more reference for the caller, or, for a
// failure, the text of the panic that the unit raises:
// "initialization of Tarn declaration '<name>' failed: uncaught exception: <error text>",
// the error rendered through the `tarn_io_error_to_string` export.
common::Result<Obj, std::string> check_initializer(std::string_view name, Obj io_result);

// The cell of an initialised declaration: its name and its value, set once
// and then kept (persistent) until the process ends. Constant-initialised.
class InitCell {
 public:
  explicit constexpr InitCell(std::string_view name) : name_(name) {}
  InitCell(const InitCell&) = delete;
  InitCell& operator=(const InitCell&) = delete;

  // Marks value (consumed) persistent and stores it. A cell that already
  // holds a value is the internal panic "initializer of '<name>' ran twice".
  void set_obj(Obj value);

  // The value (borrowed, persistent), or kEmptyObj until it is set.
  Obj get() const { return value_.load(std::memory_order_acquire); }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  std::atomic<Obj> value_{kEmptyObj};
};

// The file a unit's random generator is seeded from: "/dev/urandom" unless a
// test points it elsewhere (read at each unit initialisation).
inline constexpr std::string_view kRandomSourcePath = "/dev/urandom";
std::string random_source_path();
void set_random_source_path(std::string path);

// Reads n bytes from the file at path: an IO result holding a byte array of
// n bytes, or a failure. A file that cannot be opened fails with its errno
// and the path as the error's file name; a read failure fails with its errno
// and no file name; end of input before n bytes fails as EIO would (a short
// source must neither hang the caller nor pass as random bytes). Signals
// (EINTR) are retried. The descriptor is closed in every case.
Obj read_random_bytes(std::string_view path, std::size_t n);

}  // namespace formal::runtime

/*
 * Supports unit start-up: it turns IO results into values or panic texts, fills write-once cells,
 * reads seed bytes from a file and ends the initialisation phase. The flag is an atomic and the
 * random source's path sits behind a mutex, so both can be used from several threads. Failures of
 * reading come back as IO results, while a cell set twice panics.
 */
#include "formal/runtime/unit_init.h"

#include <errno.h>

#include <mutex>

#include "common/thread_annotations.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/internal_panic.h"
#include "formal/runtime/io_error.h"
#include "formal/runtime/io_fd.h"
#include "formal/runtime/runtime_exports.h"
#include "formal/runtime/tarn_string.h"
#include "formal/runtime/task_manager.h"

namespace formal::runtime {
namespace {

std::atomic<bool> g_initializing{true};

class RandomSource {
 public:
  // Returns a copy made under the lock, so a later set() cannot change the string a reader holds.
  std::string path() {
    std::lock_guard<std::mutex> lock(mu_);
    return path_;
  }
  void set(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    path_ = std::move(path);
  }

 private:
  std::mutex mu_;
  std::string path_ GUARDED_BY(mu_){kRandomSourcePath};
};

RandomSource& random_source() {
  // Never destroyed: a unit may initialise while the process exits.
  static RandomSource* source = new RandomSource();
  return *source;
}

}  // namespace

bool initializing() { return g_initializing.load(std::memory_order_acquire); }

void end_initialization() {
  g_initializing.store(false, std::memory_order_release);
  ensure_task_manager();
}

common::Result<Obj, std::string> check_initializer(std::string_view name, Obj io_result) {
  if (tag_of(io_result) == 0) {
    Obj value = ctor_get(io_result, 0);
    // The value is borrowed from io_result, so it takes its reference first; releasing the result
    // could otherwise free it.
    tarn_inc_ref(value);
    tarn_dec_ref(io_result);
    return value;
  }
  std::string text = io_error_to_string(ctor_get(io_result, 0));
  tarn_dec_ref(io_result);
  std::string message = "initialization of Tarn declaration '";
  message += name;
  message += "' failed: uncaught exception: ";
  message += text;
  return common::err(std::move(message));
}

void InitCell::set_obj(Obj value) {
  tarn_mark_persistent(value);
  Obj expected = kEmptyObj;
  // The exchange succeeds only on an empty cell, so of two racing setters one stores and the other
  // panics.
  if (!value_.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) {
    std::string message = "initializer of '";
    message += name_;
    message += "' ran twice";
    tarn_internal_panic(message);
  }
}

std::string random_source_path() { return random_source().path(); }

void set_random_source_path(std::string path) { random_source().set(std::move(path)); }

Obj read_random_bytes(std::string_view path, std::size_t n) {
  // A string_view need not end in a null byte, which the open call needs.
  std::string c_path(path);
  int fd = fd_open_read(c_path.c_str());
  if (fd < 0) {
    Obj name = tarn_mk_string_from_bytes(path);
    Obj failure = io_error_result(IoError::from_errno(-fd), name);
    tarn_dec_ref(name);
    return failure;
  }
  Obj bytes = alloc_byte_array(n);
  std::size_t have = 0;
  int error = 0;
  while (have < n) {
    // Short reads are continued: with n = 32 and a first read of 20, the next asks for 12 bytes at
    // offset 20.
    std::int64_t r = fd_read(fd, byte_array_data(bytes) + have, n - have);
    if (r < 0) {
      error = static_cast<int>(-r);
      break;
    }
    // Zero means end of input; without this exit the loop would never end, as have would stop
    // growing.
    if (r == 0) {
      error = EIO;
      break;
    }
    have += static_cast<std::size_t>(r);
  }
  fd_close(fd);
  if (error != 0) {
    tarn_dec_ref(bytes);
    return io_error_result(IoError::from_errno(error), std::nullopt);
  }
  // Reached only with have == n, so the size never covers unread bytes.
  byte_array_set_size(bytes, n);
  Obj ok = tarn_alloc_ctor(0, 1, 0);
  ctor_set(ok, 0, bytes);
  return ok;
}

}  // namespace formal::runtime

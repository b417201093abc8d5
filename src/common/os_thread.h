// OsThread: a joinable operating-system thread whose stack size the caller
// chooses (std::thread always takes the system default).
//
// Move-only. A thread that is still joinable when its OsThread goes away is
// detached, never terminated. join() and detach() are for the owner; is_current()
// may be asked from any thread.
#pragma once

#include <pthread.h>

#include <cstddef>

#include "common/result.h"
#include "common/task.h"

namespace common {

class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  ~OsThread();

  // Runs `body` on a new thread with `stack_size` bytes of stack (0: the system
  // default). The error is the errno value of the refusal (EAGAIN, EINVAL, ...).
  static Result<OsThread, int> start(Task body, size_t stack_size = 0);

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  // True on the thread this object started.
  bool is_current() const;

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace common

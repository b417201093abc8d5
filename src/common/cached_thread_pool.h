// CachedThreadPool: an elastic pool of threads for work that may block for a long
// time (handlers waiting for send credit or for their input, blocking I/O).
//
// A submitted task runs at once: on an idle thread when one is waiting, else on a
// new thread. The pool never queues a task behind busy threads, so tasks that
// wait for one another cannot deadlock it; the number of threads follows the
// number of tasks running at the same time. A thread that has been idle for the
// idle timeout exits.
//
// Thread-safety: submit() and the counters may be called from any thread,
// including from inside a task. shutdown() (and so the destructor) is for the
// owner; called from one of the pool's own threads it would wait for itself, and
// it stops the process instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/os_thread.h"
#include "common/task.h"
#include "common/thread_annotations.h"

namespace common {

class CachedThreadPool {
 public:
  // Every option has a default, so that an initializer names only those it sets.
  struct Options {
    // How long a thread waits for a new task before it exits.
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(10);
    // Runs first on every new thread, before any task (for example to name it).
    std::function<void()> on_thread_start{};
    // Stack size of every thread in bytes; 0 takes the system default.
    size_t stack_size = 0;
    // Runs on a thread that retires after its idle timeout while no other thread of the pool
    // waits for a task: the last of the spare threads a burst of tasks left to go (for example
    // to give back what the retired threads freed). Runs without the pool's lock, and
    // shutdown() waits for it.
    std::function<void()> on_last_idle_retired{};
  };

  CachedThreadPool() : CachedThreadPool(Options{}) {}
  explicit CachedThreadPool(Options options);
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;
  // shutdown().
  ~CachedThreadPool();

  // Runs `task` on an idle thread or on a new one. Returns false, without running
  // or keeping the task, once shutdown() has begun, or when the system refuses a
  // new thread and the pool has none left to run it later. Tasks must not throw:
  // an exception leaving a task stops the process.
  bool submit(Task task);

  // Refuses further tasks, waits until every task submitted before has finished,
  // then joins every thread the pool started. Idempotent; concurrent calls all
  // return only after the joins.
  void shutdown();
  // The same, waiting at most `limit` for the tasks still running: false when
  // some had not finished by then. Their threads go on unjoined (a later
  // shutdown() waits for them); every thread that had ended is joined.
  bool shutdown_for(std::chrono::nanoseconds limit);

  // Threads that have not exited: running a task or idle.
  size_t thread_count() const;
  // Threads waiting for a task.
  size_t idle_count() const;
  // Threads started since construction.
  uint64_t threads_started() const;

 private:
  void worker(uint64_t id);
  // shutdown() with a bound on the wait, or none.
  bool stop(std::optional<std::chrono::nanoseconds> limit);
  // Joins threads that have exited; called without mu_ held.
  static void join_all(std::vector<OsThread>& threads);

  const Options options_;

  // Serialises shutdown() calls, so that each returns after the joins.
  std::mutex shutdown_mu_;

  mutable std::mutex mu_;
  std::condition_variable work_;    // a task was queued or shutdown began
  std::condition_variable exited_;  // the last live thread left
  std::deque<Task> queue_ GUARDED_BY(mu_);
  // Live threads by id; an exiting thread moves its handle to finished_, and the
  // next submit(), shutdown() or exiting thread joins it.
  std::map<uint64_t, OsThread> threads_ GUARDED_BY(mu_);
  std::vector<OsThread> finished_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace common

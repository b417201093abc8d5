#include "common/cached_thread_pool.h"

#include <utility>

#include "common/fatal.h"

namespace common {

CachedThreadPool::CachedThreadPool(Options options) : options_(std::move(options)) {}

CachedThreadPool::~CachedThreadPool() { shutdown(); }

void CachedThreadPool::join_all(std::vector<OsThread>& threads) {
  for (OsThread& t : threads) t.join();
  threads.clear();
}

bool CachedThreadPool::submit(Task task) {
  std::vector<OsThread> reaped;
  bool accepted = true;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return false;
    reaped.swap(finished_);
    queue_.push_back(std::move(task));
    // Every waiting thread takes one queued task when it wakes; when the queue
    // holds more tasks than there are waiting threads, this one needs a thread of
    // its own.
    if (queue_.size() <= idle_) {
      work_.notify_one();
    } else {
      // The slot exists before the thread starts, so that a thread never runs
      // without its handle in threads_; the new thread waits for mu_ anyway.
      const uint64_t id = next_id_;
      auto slot = threads_.try_emplace(id).first;
      auto started = OsThread::start([this, id] { worker(id); }, options_.stack_size);
      if (started.ok()) {
        slot->second = std::move(started).value();
        ++next_id_;
      } else {
        threads_.erase(slot);
        // No new thread. A busy thread will take the task when it is free; with
        // no thread at all nobody ever would.
        if (threads_.empty()) {
          queue_.pop_back();
          accepted = false;
        }
      }
    }
  }
  join_all(reaped);
  return accepted;
}

void CachedThreadPool::worker(uint64_t id) {
  if (options_.on_thread_start) options_.on_thread_start();
  std::unique_lock lock(mu_);
  bool last_idle_retired = false;
  for (;;) {
    if (!queue_.empty()) {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        fatal("CachedThreadPool: an exception escaped a task");
      }
      // Whatever the task captured is released before the lock is taken again.
      task = Task();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_.wait_for(lock, options_.idle_timeout, [this]() REQUIRES(mu_) {
      return !queue_.empty() || stopping_;
    });
    --idle_;
    if (!woken) {
      // Idle for the whole timeout: retire.
      last_idle_retired = idle_ == 0;
      break;
    }
  }
  // Join the threads that left before this one, so that at most one exited
  // thread waits for a join while the pool is quiet. This thread stays in
  // threads_ meanwhile, so shutdown() still waits for it.
  std::vector<OsThread> earlier;
  earlier.swap(finished_);
  if (!earlier.empty()) {
    lock.unlock();
    join_all(earlier);
    lock.lock();
  }
  auto node = threads_.extract(id);
  finished_.push_back(std::move(node.mapped()));
  if (threads_.empty()) exited_.notify_all();
  if (last_idle_retired && options_.on_last_idle_retired) {
    lock.unlock();
    options_.on_last_idle_retired();
  }
}

void CachedThreadPool::shutdown() { stop(std::nullopt); }

bool CachedThreadPool::shutdown_for(std::chrono::nanoseconds limit) { return stop(limit); }

bool CachedThreadPool::stop(std::optional<std::chrono::nanoseconds> limit) {
  std::lock_guard serial(shutdown_mu_);
  std::vector<OsThread> last;
  bool all_ended = true;
  {
    std::unique_lock lock(mu_);
    for (const auto& [id, thread] : threads_) {
      if (thread.is_current()) {
        fatal("CachedThreadPool::shutdown called from one of the pool's own threads");
      }
    }
    stopping_ = true;
    work_.notify_all();
    const auto ended = [this]() REQUIRES(mu_) { return threads_.empty(); };
    if (limit) {
      all_ended = exited_.wait_for(lock, *limit, ended);
    } else {
      exited_.wait(lock, ended);
    }
    last.swap(finished_);
  }
  join_all(last);
  return all_ended;
}

size_t CachedThreadPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

size_t CachedThreadPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_;
}

uint64_t CachedThreadPool::threads_started() const {
  std::lock_guard lock(mu_);
  return next_id_;
}

}  // namespace common

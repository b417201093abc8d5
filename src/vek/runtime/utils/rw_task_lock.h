// RwTaskLock: a value behind a reader-writer lock whose next version may still
// be computing in a background task.
//
// update() schedules an updater (current value in, next value or error out) and
// returns at once; updates chain, each on the result of the one before, in the
// order of the calls. read() waits for a pending update and gives shared access
// to the value. The first read after a failed update returns that failure; from
// then on every read and update fails with CalledAfterError.
//
// Tasks run through the spawner handed in (for example a CachedThreadPool's
// submit). A task the spawner refuses, or one whose updater throws, ends in a
// JoinError. E must be constructible from RwTaskLockError. Thread-safe; readers
// share the lock; while a pending task is awaited the lock is held exclusively,
// so nobody awaits a task twice.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/result.h"
#include "common/task.h"
#include "common/thread_annotations.h"
#include "vek/runtime/runtime_error.h"

namespace vek::utils {

// A reader-writer lock whose writer can turn into a reader without letting
// another writer in between. Writers waiting keep new readers out.
class DowngradableRwLock {
 public:
  void lock_shared() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard lock(mutex_);
    if (--readers_ == 0) changed_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mutex_);
    ++waiting_writers_;
    changed_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard lock(mutex_);
    writer_ = false;
    changed_.notify_all();
  }
  // Held exclusively: becomes one shared hold.
  void downgrade() {
    std::lock_guard lock(mutex_);
    writer_ = false;
    ++readers_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ GUARDED_BY(mutex_) = 0;
  int waiting_writers_ GUARDED_BY(mutex_) = 0;
  bool writer_ GUARDED_BY(mutex_) = false;
};

template <typename T, typename E>
class RwTaskLock {
  static_assert(std::is_constructible_v<E, runtime::RwTaskLockError>);

 public:
  using Updater = std::function<common::Result<T, E>(T)>;
  // Runs a task on some thread; false when it will not run it.
  using Spawner = std::function<bool(common::Task)>;

  // Shared access to the value; the lock is held until the guard goes away.
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), value_(other.value_) {}
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_ != nullptr) lock_->unlock_shared();
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwTaskLock;
    ReadGuard(DowngradableRwLock* lock, const T* value) : lock_(lock), value_(value) {}
    DowngradableRwLock* lock_;
    const T* value_;
  };

  RwTaskLock(T value, Spawner spawn)
      : spawn_(std::move(spawn)), state_(std::in_place_index<kReady>, std::move(value)) {}
  RwTaskLock(const RwTaskLock&) = delete;
  RwTaskLock& operator=(const RwTaskLock&) = delete;

  common::Result<ReadGuard, E> read() {
    lock_.lock_shared();
    if (state_.index() == kReady) return ReadGuard(&lock_, &std::get<kReady>(state_));
    bool errored = state_.index() == kErrored;
    lock_.unlock_shared();
    if (errored) return common::err(E(runtime::RwTaskLockError::called_after_error()));

    lock_.lock();
    State taken = std::exchange(state_, State(std::in_place_index<kErrored>));
    if (taken.index() == kReady) {
      // Another reader finished the task meanwhile.
      state_ = std::move(taken);
      lock_.downgrade();
      return ReadGuard(&lock_, &std::get<kReady>(state_));
    }
    if (taken.index() == kErrored) {
      lock_.unlock();
      return common::err(E(runtime::RwTaskLockError::called_after_error()));
    }
    Outcome outcome = std::get<kPending>(taken)->join();
    if (outcome.index() == 1) {
      lock_.unlock();
      return common::err(E(runtime::RwTaskLockError::join_error(std::get<1>(outcome))));
    }
    common::Result<T, E>& result = std::get<0>(outcome);
    if (!result.ok()) {
      lock_.unlock();
      return common::err(std::move(result).error());
    }
    state_.template emplace<kReady>(std::move(result).value());
    lock_.downgrade();
    return ReadGuard(&lock_, &std::get<kReady>(state_));
  }

  // Schedules `updater` after every update before it; returns once scheduled.
  common::Result<void, E> update(Updater updater) {
    std::lock_guard<DowngradableRwLock> guard(lock_);
    State taken = std::exchange(state_, State(std::in_place_index<kErrored>));
    if (taken.index() == kErrored) {
      return common::err(E(runtime::RwTaskLockError::called_after_error()));
    }
    auto handle = std::make_shared<JoinHandle>();
    common::Task task;
    if (taken.index() == kReady) {
      task = [handle, updater = std::move(updater),
              value = std::move(std::get<kReady>(taken))]() mutable {
        handle->finish_with([&] { return updater(std::move(value)); });
      };
    } else {
      task = [handle, updater = std::move(updater),
              previous = std::move(std::get<kPending>(taken))]() mutable {
        handle->finish_with([&]() -> common::Result<T, E> {
          Outcome before = previous->join();
          if (before.index() == 1) {
            return common::err(E(runtime::RwTaskLockError::join_error(std::get<1>(before))));
          }
          common::Result<T, E>& result = std::get<0>(before);
          if (!result.ok()) return common::err(std::move(result).error());
          return updater(std::move(result).value());
        });
      };
    }
    if (!spawn_(std::move(task))) handle->fail("task was cancelled");
    state_.template emplace<kPending>(std::move(handle));
    return {};
  }

 private:
  // A task's result, or the text of its join failure.
  using Outcome = std::variant<common::Result<T, E>, std::string>;

  class JoinHandle {
   public:
    template <typename F>
    void finish_with(F&& body) {
      std::optional<Outcome> outcome;
      try {
        outcome.emplace(std::in_place_index<0>, body());
      } catch (...) {
        outcome.emplace(std::in_place_index<1>, "task panicked");
      }
      set(std::move(*outcome));
    }
    void fail(std::string text) { set(Outcome(std::in_place_index<1>, std::move(text))); }
    // Waits for the task; its outcome can be taken once.
    Outcome join() {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return outcome_.has_value(); });
      return std::move(*outcome_);
    }

   private:
    void set(Outcome outcome) {
      std::lock_guard lock(mutex_);
      outcome_.emplace(std::move(outcome));
      done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Outcome> outcome_ GUARDED_BY(mutex_);
  };

  static constexpr size_t kReady = 0;
  static constexpr size_t kPending = 1;
  static constexpr size_t kErrored = 2;
  using State = std::variant<T, std::shared_ptr<JoinHandle>, std::monostate>;

  Spawner spawn_;
  DowngradableRwLock lock_;
  State state_;  // guarded by lock_
};

}  // namespace vek::utils

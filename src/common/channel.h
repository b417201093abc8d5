// Channel<T>: a multi-producer, single-consumer queue between threads.
//
// A channel is unbounded (capacity 0) or bounded. Senders are counted: the
// channel is "disconnected" for the receiver once every Sender is gone and the
// queue is empty; a send fails (returning the item) once the Receiver is gone.
// Sender and Receiver are thread-safe handles; copies of a Sender share one
// channel and each copy counts as one sender.
//
// Waits are cancellable through a std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/thread_annotations.h"

namespace common {

enum class RecvStatus { kItem, kEmpty, kDisconnected, kTimeout, kStopped };

template <typename T>
struct RecvResult {
  RecvStatus status;
  std::optional<T> item;  // set exactly when status == kItem
};

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable_any readable;  // an item arrived or the last sender left
  std::condition_variable_any writable;  // room appeared or the receiver left
  std::deque<T> queue GUARDED_BY(mu);
  size_t senders GUARDED_BY(mu) = 0;
  bool receiver_alive GUARDED_BY(mu) = true;
  const size_t capacity;  // 0: unbounded
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      core_ = other.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues item. Blocks while a bounded channel is full (until room appears,
  // the receiver leaves or stop is requested). Returns the item back when it
  // could not be queued.
  std::optional<T> send(T item, std::stop_token stop = {}) {
    std::unique_lock lock(core_->mu);
    if (core_->capacity != 0) {
      core_->writable.wait(lock, stop, [&] {
        return !core_->receiver_alive || core_->queue.size() < core_->capacity;
      });
    }
    if (!core_->receiver_alive || stop.stop_requested()) return std::optional<T>(std::move(item));
    core_->queue.push_back(std::move(item));
    lock.unlock();
    core_->readable.notify_one();
    return std::nullopt;
  }

  // Queues item without blocking; returns it back when the channel is full or
  // the receiver is gone.
  std::optional<T> try_send(T item) {
    std::unique_lock lock(core_->mu);
    if (!core_->receiver_alive ||
        (core_->capacity != 0 && core_->queue.size() >= core_->capacity)) {
      return std::optional<T>(std::move(item));
    }
    core_->queue.push_back(std::move(item));
    lock.unlock();
    core_->readable.notify_one();
    return std::nullopt;
  }

  bool receiver_alive() const {
    std::lock_guard lock(core_->mu);
    return core_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next item. Returns nullopt once the channel is disconnected
  // (no sender left and nothing queued) or stop is requested.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(core_->mu);
    core_->readable.wait(lock, stop, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  RecvResult<T> try_recv() {
    std::unique_lock lock(core_->mu);
    if (core_->queue.empty()) {
      return {core_->senders == 0 ? RecvStatus::kDisconnected : RecvStatus::kEmpty, std::nullopt};
    }
    return {RecvStatus::kItem, take(lock)};
  }

  template <typename Rep, typename Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(core_->mu);
    bool ready = core_->readable.wait_for(
        lock, stop, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!core_->queue.empty()) return {RecvStatus::kItem, take(lock)};
    if (core_->senders == 0) return {RecvStatus::kDisconnected, std::nullopt};
    if (stop.stop_requested()) return {RecvStatus::kStopped, std::nullopt};
    (void)ready;
    return {RecvStatus::kTimeout, std::nullopt};
  }

  // Closes the receiving side: queued items are dropped and later sends fail.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_->writable.notify_all();
    core_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> take(std::unique_lock<std::mutex>& lock) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->queue.front()));
    core_->queue.pop_front();
    bool bounded = core_->capacity != 0;
    lock.unlock();
    if (bounded) core_->writable.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel; capacity 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity = 0) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace common

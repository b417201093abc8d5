// Helpers for live-feed tests: a thread starter that joins the feed's threads, a clock moved
// by hand, bounded waits, and readers of what a feed delivers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/fatal.h"
#include "trevik/live_feed/feed_env.h"
#include "trevik/live_feed/open_feed.h"
#include "support/eventually.h"

namespace trevik::testing {

// Generous bound for anything a test waits for; a healthy run takes milliseconds.
inline constexpr std::chrono::seconds kPatience{10};

// Starts the feed's threads as joinable threads and joins them. join_all() waits a bounded
// time for the threads to end; a thread that does not end stops the test binary, since a
// feed thread that ignores its stop is the fault being hunted.
class FeedThreads {
 public:
  FeedThreads() = default;
  FeedThreads(const FeedThreads&) = delete;
  FeedThreads& operator=(const FeedThreads&) = delete;
  ~FeedThreads() { join_all(); }

  // `base` with its threads started here.
  FeedEnv env(FeedEnv base = FeedEnv::system()) {
    base.spawn = [this](std::function<void()> body) { start(std::move(body)); };
    return base;
  }

  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Waits until at least `count` threads have ended; false after kPatience.
  bool wait_ended(int count) {
    std::unique_lock lock(mu_);
    return ended_cv_.wait_for(lock, kPatience, [&] { return ended_ >= count; });
  }

  void join_all() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      if (!ended_cv_.wait_for(lock, kPatience, [&] { return ended_ == started_; })) {
        common::fatal("a live feed's thread did not end in time");
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  void start(std::function<void()> body) {
    std::lock_guard lock(mu_);
    ++started_;
    threads_.emplace_back([this, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // lets go of what the thread held (the channel's sender, the feed)
      {
        std::lock_guard inner(mu_);
        ++ended_;
      }
      ended_cv_.notify_all();
    });
  }

  mutable std::mutex mu_;
  std::condition_variable ended_cv_;
  std::vector<std::thread> threads_;
  int started_ = 0;
  int ended_ = 0;
};

// A monotonic clock that moves only when told.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::milliseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

using test_support::eventually;

// Everything a feed delivers up to its end (or up to kPatience).
struct Drained {
  std::vector<FeedEntry> entries;
  bool ended = false;
};

inline Drained drain(common::Receiver<FeedEntry>& items) {
  Drained out;
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (true) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return out;
    auto got = items.recv_for(left);
    if (got.status == common::RecvStatus::kItem) {
      out.entries.push_back(std::move(*got.item));
    } else if (got.status == common::RecvStatus::kDisconnected) {
      out.ended = true;
      return out;
    } else {
      return out;
    }
  }
}

// The next entry, or nothing after kPatience.
inline std::optional<FeedEntry> next_entry(common::Receiver<FeedEntry>& items) {
  auto got = items.recv_for(kPatience);
  if (got.status != common::RecvStatus::kItem) return std::nullopt;
  return std::move(*got.item);
}

// A delivered item, decoded.
struct Delivered {
  Bytes payload;
  uint64_t seq = 0;
  uint64_t pts_us = 0;
  uint64_t capture_ts_us = 0;
  std::optional<std::pair<uint64_t, uint64_t>> gap;  // dropped, duration_us
  std::vector<std::string> keys;                     // meta keys in order
};

inline uint64_t as_u64(const CborValue& v) {
  const CborInt* i = v.as_integer();
  if (i == nullptr || !i->to_u64()) {
    ADD_FAILURE() << "not an unsigned integer: " << v.debug_string();
    return 0;
  }
  return *i->to_u64();
}

inline Delivered decode(const FeedEntry& entry) {
  Delivered d;
  const FeedItem* item = std::get_if<FeedItem>(&entry);
  if (item == nullptr) {
    ADD_FAILURE() << "expected an item, got " << std::get<StreamError>(entry).to_string();
    return d;
  }
  if (item->value.as_bytes() != nullptr) {
    d.payload = *item->value.as_bytes();
  } else {
    ADD_FAILURE() << "item value is not a byte string: " << item->value.debug_string();
  }
  if (item->meta.as_map() == nullptr) {
    ADD_FAILURE() << "meta is not a map";
    return d;
  }
  for (const auto& [key, value] : *item->meta.as_map()) {
    const std::string name = key.as_text() ? *key.as_text() : "?";
    d.keys.push_back(name);
    if (name == "seq") d.seq = as_u64(value);
    if (name == "pts_us") d.pts_us = as_u64(value);
    if (name == "capture_ts_us") d.capture_ts_us = as_u64(value);
    if (name == "gap") {
      const auto* gap = value.as_map();
      if (gap == nullptr || gap->size() != 2 || gap->at(0).first != CborValue::text("dropped") ||
          gap->at(1).first != CborValue::text("duration_us")) {
        ADD_FAILURE() << "malformed gap: " << value.debug_string();
        continue;
      }
      d.gap = std::make_pair(as_u64(gap->at(0).second), as_u64(gap->at(1).second));
    }
  }
  return d;
}

// The decoded items of `entries`, which must all be items.
inline std::vector<Delivered> decode_all(const std::vector<FeedEntry>& entries) {
  std::vector<Delivered> out;
  for (const auto& e : entries) out.push_back(decode(e));
  return out;
}

inline std::vector<uint64_t> seqs_of(const std::vector<Delivered>& items) {
  std::vector<uint64_t> out;
  for (const auto& d : items) out.push_back(d.seq);
  return out;
}

}  // namespace trevik::testing

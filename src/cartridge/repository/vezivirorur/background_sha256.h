// BackgroundSha256: a SHA-256 over blocks fed in order, computed on a thread
// of its own, so that hashing a block overlaps whatever the caller does next
// (writing the following block to disk, waiting for the network).
//
// Blocks are handed over with their storage; once a block is hashed its
// storage goes to `release` (on the hashing thread). At most `depth` blocks
// wait to be hashed: update() blocks the caller until there is room. One
// thread feeds it; finish() and the destructor wait for the blocks handed over
// so far.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/sha256.h"
#include "common/thread_annotations.h"

namespace cartridge {

class BackgroundSha256 {
 public:
  using Release = std::function<void(std::string block)>;

  // Continues `state`, which may already cover a prefix.
  BackgroundSha256(common::Sha256 state, Release release, size_t depth = 2);
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256();

  void update(std::string block);

  // Waits for every block handed over and answers the state (the object is
  // spent afterwards).
  common::Sha256 finish();

 private:
  void run();

  Release release_;
  const size_t depth_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  common::Sha256 state_;  // the hashing thread's until it is joined
  std::thread thread_;
};

}  // namespace cartridge

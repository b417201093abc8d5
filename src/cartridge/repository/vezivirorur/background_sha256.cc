/*
 * Hashes blocks on a second thread: update() queues them, run() takes them out in order, hashes
 * them and hands their storage to release_. The lock guards the queue and closing_, not state_,
 * which finish() may therefore move out only after the join.
 */
#include "cartridge/repository/vezivirorur/background_sha256.h"

#include <utility>

#include "platform/thread_name.h"

namespace cartridge {

// A depth of 0 becomes 1, since update() would otherwise wait for ever.
BackgroundSha256::BackgroundSha256(common::Sha256 state, Release release, size_t depth)
    : release_(std::move(release)), depth_(depth == 0 ? 1 : depth), state_(std::move(state)) {
  thread_ = std::thread([this] { run(); });
}

// Blocks still queued are hashed and released before the join, so whatever release_ refers to must
// outlive this object.
BackgroundSha256::~BackgroundSha256() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundSha256::update(std::string block) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.size() < depth_; });
  queue_.push_back(std::move(block));
  lock.unlock();
  changed_.notify_all();
}

common::Sha256 BackgroundSha256::finish() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  thread_.join();
  return std::move(state_);
}

void BackgroundSha256::run() {
  platform::set_current_thread_name("vo-sha256");
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;  // closing, and every block is hashed
    std::string block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    changed_.notify_all();
    state_.update(std::string_view(block));
    if (release_) release_(std::move(block));
    lock.lock();
  }
}

}  // namespace cartridge

/*
 * Keeps the pending calls in a map under one mutex, which each method takes for itself, so no
 * method may call another with the lock held. Once close_all() has set closed_, the map stays
 * empty for good.
 */
#include "trevik/cartridge_runtime/pending_peer_requests.h"

#include <utility>

namespace trevik::cartridge_runtime {

void PendingPeerRequests::insert(const MessageId& id, PendingPeerRequest entry) {
  std::lock_guard lock(mu_);
  if (closed_) return;  // `entry` is dropped on return
  entries_.insert_or_assign(id, std::move(entry));
}

bool PendingPeerRequests::deliver(const MessageId& id, const Frame& frame) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  (void)it->second.frames.send(frame);
  return true;
}

bool PendingPeerRequests::deliver_last(const MessageId& id, const Frame& frame) {
  // remove() locks mu_ itself, and std::mutex is not recursive. The send then runs without the
  // lock, and the entry's sender is dropped on return, after the last frame.
  std::optional<PendingPeerRequest> entry = remove(id);
  if (!entry) return false;
  (void)entry->frames.send(frame);
  return true;
}

std::optional<PendingPeerRequest> PendingPeerRequests::remove(const MessageId& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  PendingPeerRequest entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::vector<MessageId> PendingPeerRequests::children_of(const MessageId& parent) const {
  std::lock_guard lock(mu_);
  std::vector<MessageId> out;
  for (const auto& [id, entry] : entries_) {
    if (entry.parent_request_id == parent) out.push_back(id);
  }
  return out;
}

void PendingPeerRequests::close_all() {
  // Declared before the lock, so it is destroyed after the unlock: the dropped senders end their
  // responses while the table is free again.
  std::unordered_map<MessageId, PendingPeerRequest> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(entries_);
}

bool PendingPeerRequests::contains(const MessageId& id) const {
  std::lock_guard lock(mu_);
  return entries_.count(id) != 0;
}

size_t PendingPeerRequests::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace trevik::cartridge_runtime

#include "trevik/cartridge_runtime/pending_peer_requests.h"

#include <utility>

namespace trevik::cartridge_runtime {

void PendingPeerRequests::insert(const MessageId& id, PendingPeerRequest entry) {
  std::optional<PendingPeerRequest> replaced;
  std::lock_guard lock(mu_);
  if (closed_) return;  // `entry` is dropped on return
  auto [it, inserted] = entries_.try_emplace(id, std::move(entry));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  }
}

bool PendingPeerRequests::deliver(const MessageId& id, const Frame& frame) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  (void)it->second.frames.send(frame);
  return true;
}

bool PendingPeerRequests::deliver_last(const MessageId& id, const Frame& frame) {
  std::optional<PendingPeerRequest> entry = remove(id);
  if (!entry) return false;
  (void)entry->frames.send(frame);
  return true;
}

std::optional<PendingPeerRequest> PendingPeerRequests::remove(const MessageId& id) {
  std::lock_guard lock(mu_);
  auto node = entries_.extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

std::vector<MessageId> PendingPeerRequests::children_of(const MessageId& parent) const {
  std::vector<MessageId> ids;
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : entries_) {
    if (entry.parent_request_id == parent) ids.push_back(id);
  }
  return ids;
}

void PendingPeerRequests::close_all() {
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

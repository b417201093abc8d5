/*
 * Maps a request and optional stream name to a gate, in one table behind one mutex. Calls into
 * gates are made with that mutex held, so a gate must never call back into the router. For a
 * grant, the table supplies the request's streams and the formal model picks which one receives
 * the credit.
 */
#include "trevik/credit/credit_router.h"

#include <utility>
#include <vector>

#include "common/fatal.h"
#include "formal/generated/credit.h"

namespace trevik {

size_t CreditRouter::KeyHash::operator()(const Key& k) const {
  size_t h = k.request.hash();
  size_t s = k.stream ? std::hash<std::string>{}(*k.stream) : 0x9e3779b97f4a7c15ULL;
  return h ^ (s + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

CreditRouter::CreditRouter() : table_(std::make_shared<Table>()) {}

void CreditRouter::register_gate(const MessageId& request, std::optional<std::string> stream,
                                 std::shared_ptr<CreditGate> gate) {
  std::lock_guard lock(table_->mu);
  // A gate that arrives after seal_all() would otherwise wait for credit that cannot come.
  if (table_->sealed) gate->seal(*table_->sealed);
  // The gate is passed as a copy, so it is still usable below when the key already exists.
  auto [it, inserted] = table_->gates.try_emplace(Key{request, std::move(stream)}, gate);
  if (inserted || it->second == gate) return;
  std::shared_ptr<CreditGate> replaced = std::exchange(it->second, std::move(gate));
  // Later grants go to the new gate, so writers waiting on the old one must be released.
  replaced->close(kReplacedReason);
}

bool CreditRouter::grant(const Frame& frame) {
  if (frame.frame_type != FrameType::Credit || !frame.credit) return false;

  std::lock_guard lock(table_->mu);
  formal::credit::List<std::optional<std::string>> streams;
  for (const auto& [key, gate] : table_->gates) {
    if (key.request == frame.id) streams.push_back(key.stream);
  }
  if (streams.empty()) return false;

  auto target = formal::credit::grant_target(std::move(streams), frame.stream_id);
  if (!target) return false;
  auto it = table_->gates.find(Key{frame.id, std::move(*target)});
  // The lock has been held since the streams were collected, so the chosen key must still be
  // there.
  if (it == table_->gates.end()) {
    common::fatal("the model chose among this request's registered streams");
  }
  it->second->grant(*frame.credit);
  return true;
}

void CreditRouter::close_request(const MessageId& request, const std::string& reason) {
  std::lock_guard lock(table_->mu);
  for (auto it = table_->gates.begin(); it != table_->gates.end();) {
    if (it->first.request == request) {
      it->second->close(reason);
      it = table_->gates.erase(it);
    } else {
      ++it;
    }
  }
}

void CreditRouter::seal_all(const std::string& reason) {
  std::lock_guard lock(table_->mu);
  if (!table_->sealed) table_->sealed = reason;
  // Uses the stored reason, so a repeated call passes on the first one; the gates stay registered.
  for (auto& [key, gate] : table_->gates) gate->seal(*table_->sealed);
}

size_t CreditRouter::size() const {
  std::lock_guard lock(table_->mu);
  return table_->gates.size();
}

}  // namespace trevik

// CreditRouter: one per connection. It keeps the credit gate of every output
// stream that has started, under (request id, stream id), hands each incoming
// CREDIT frame to the gate it is meant for, and closes all gates of a request
// when the request ends.
//
// A router is a shared handle: copies share one table. Thread-safe; the table's
// mutex is taken before any gate's, and gates are granted and closed while it is
// held (no path takes a gate's lock and then the table's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "trevik/credit/credit_gate.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik {

class CreditRouter {
 public:
  // The reason a gate is closed with when another gate is registered under its
  // key: its writer would otherwise wait for credit that can no longer reach it.
  static constexpr const char* kReplacedReason = "REPLACED";

  // An empty router.
  CreditRouter();

  // Puts `gate` under (request, stream). A different gate already under that key
  // is taken out and closed with kReplacedReason, so a writer blocked on it
  // fails instead of waiting forever; registering the same gate again changes
  // nothing.
  void register_gate(const MessageId& request, std::optional<std::string> stream,
                     std::shared_ptr<CreditGate> gate);

  // Routes one CREDIT frame: true when a gate received its credit. A frame of
  // another kind or without a credit value, for a request without gates, for a
  // stream that is not registered, or naming no stream while the request has
  // several, goes nowhere (false).
  bool grant(const Frame& frame);

  // Takes every gate of the request out of the table and closes it with
  // `reason`. Gates of other requests are untouched.
  void close_request(const MessageId& request, const std::string& reason);

  // The peer will send no more CREDIT frames (its input has ended): seals every
  // gate in the table and every gate registered from now on (CreditGate::seal),
  // so writers spend the credit they hold and fail instead of waiting for more.
  void seal_all(const std::string& reason);

  // Gates in the table now.
  size_t size() const;

 private:
  struct Key {
    MessageId request;
    std::optional<std::string> stream;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  struct Table {
    mutable std::mutex mu;
    std::unordered_map<Key, std::shared_ptr<CreditGate>, KeyHash> gates GUARDED_BY(mu);
    std::optional<std::string> sealed GUARDED_BY(mu);
  };

  std::shared_ptr<Table> table_;
};

}  // namespace trevik

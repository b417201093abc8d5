// CancellationToken: a shared cancellation flag whose children are cancelled with it. Cancelling
// a child never cancels its parent. Copies refer to the same token. Thread-safe.
#pragma once

#include <memory>
#include <stop_token>

namespace vek::data {

class CancellationToken {
 public:
  CancellationToken() : node_(std::make_shared<Node>()) {}

  // A new token cancelled whenever this one is (at once when it already is).
  CancellationToken child() const;
  void cancel() const { node_->source.request_stop(); }
  bool is_cancelled() const { return node_->source.stop_requested(); }
  // For waits that end on cancellation.
  std::stop_token token() const { return node_->source.get_token(); }

 private:
  struct Cancel {
    std::stop_source target;
    void operator()() { target.request_stop(); }
  };
  struct Node {
    std::stop_source source;
    std::unique_ptr<std::stop_callback<Cancel>> parent_link;
  };

  std::shared_ptr<Node> node_;
};

inline CancellationToken CancellationToken::child() const {
  CancellationToken child;
  child.node_->parent_link = std::make_unique<std::stop_callback<Cancel>>(
      node_->source.get_token(), Cancel{child.node_->source});
  return child;
}

}  // namespace vek::data

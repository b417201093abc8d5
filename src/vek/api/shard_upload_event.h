// ShardUploadEvent: one frame of the progress stream that the version-2 shard upload route
// answers with, and ShardUploadProgressType, the progress item a shard upload hands its caller.
//
// A frame is one JSON value on its own line. Its object form names the case in the member
// "type", beside the case's fields; the cases with fields may also be written as an array of
// the tag followed by the fields in declaration order. Frame kinds this client does not know
// read as Unknown and are otherwise ignored. Plain values; only Error owns heap data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/json/error.h"
#include "common/result.h"

namespace vek::api {

// The step of a commit: "uploading" or "syncing".
enum class CommitStage { kUploading, kSyncing };

std::string_view commit_stage_name(CommitStage stage);

class ShardUploadEvent {
 public:
  // The server is validating the shard: `verified` of `total` done.
  struct Validating {
    std::uint64_t verified = 0;
    std::uint64_t total = 0;
    bool operator==(const Validating&) const = default;
  };
  // The server is committing the shard.
  struct Committing {
    CommitStage stage = CommitStage::kUploading;
    bool operator==(const Committing&) const = default;
  };
  // Terminal: the upload succeeded.
  struct Result {
    bool operator==(const Result&) const = default;
  };
  // Terminal: the upload failed; `retryable` tells whether repeating it may succeed.
  struct Error {
    std::string message;
    bool retryable = false;
    bool operator==(const Error&) const = default;
  };
  // A kind of frame this client does not know.
  struct Unknown {
    bool operator==(const Unknown&) const = default;
  };

  // In declaration order.
  using Variant = std::variant<Validating, Committing, Result, Error, Unknown>;

  ShardUploadEvent() : v_(Unknown{}) {}
  template <typename V>
  requires std::is_constructible_v<Variant, V&&> ShardUploadEvent(V&& v) : v_(std::forward<V>(v)) {}

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

  // "Validating { verified: 3, total: 10 }", "Committing { stage: Syncing }", "Result",
  // "Error { message: \"...\", retryable: false }", "Unknown".
  std::string debug() const;

  bool operator==(const ShardUploadEvent&) const = default;

 private:
  Variant v_;
};

// Reads one frame: a JSON value followed by nothing but spaces, tabs, LF and CR. The error
// carries the JSON reader's message and the place where reading stopped.
common::Result<ShardUploadEvent, common::json::Error> read_shard_upload_event(
    std::span<const std::uint8_t> frame);
common::Result<ShardUploadEvent, common::json::Error> read_shard_upload_event(
    std::string_view frame);

// One progress item of a shard upload. The ServerEvent kind refers to a frame owned by
// whoever makes the call: the item is valid only during the callback it is handed to.
class ShardUploadProgressType {
 public:
  // Shard bytes newly reported as sent.
  struct BytesSent {
    std::uint64_t bytes = 0;
  };
  // Bytes reported earlier through BytesSent that no longer count.
  struct BytesRolledBack {
    std::uint64_t bytes = 0;
  };
  // A frame of the server's progress stream (or the synthetic Result of a finished upload).
  struct ServerEvent {
    std::reference_wrapper<const ShardUploadEvent> event;
  };

  using Variant = std::variant<BytesSent, BytesRolledBack, ServerEvent>;

  ShardUploadProgressType(BytesSent v) : v_(v) {}
  ShardUploadProgressType(BytesRolledBack v) : v_(v) {}
  ShardUploadProgressType(ServerEvent v) : v_(v) {}

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// What a successful upload that got no progress frames tells its caller: BytesSent of the
// shard's length, then ServerEvent of a Result event. Nothing without a callback.
void report_shard_upload_success(
    const std::shared_ptr<const std::function<void(const ShardUploadProgressType&)>>& progress,
    std::uint64_t shard_length);

}  // namespace vek::api

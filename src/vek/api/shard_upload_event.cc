/*
 * Parses one frame of the shard upload stream into a ShardUploadEvent, prints events for logs and
 * reports a finished upload to a progress callback. Both public readers end in read_event, which
 * peeks at the tag and then reads the same value again with the record layout of that case.
 * Unknown tags are not errors, so new frame kinds do not break the stream, but a malformed known
 * frame is.
 */
#include "vek/api/shard_upload_event.h"

#include <fmt/format.h>

#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/variant.h"
#include "common/json/write.h"

namespace vek::api {

namespace json = common::json;

namespace {

constexpr std::string_view kTag = "type";

bool read_commit_stage(json::Reader& r, CommitStage& out) {
  static constexpr json::Variant<CommitStage> kStages[] = {{"uploading", CommitStage::kUploading},
                                                           {"syncing", CommitStage::kSyncing}};
  json::EnumForm form;
  form.wrong_type = "string or map";
  form.object_form = true;
  form.empty_object_as_unit = true;
  return json::read_enum(r, out, kStages, form);
}

bool read_event(json::Reader& r, ShardUploadEvent& out) {
  std::string tag;
  // Peeking leaves the reader in front of the whole value, which a Record or skip_value below then
  // consumes.
  if (!json::peek_tag(r, kTag, "internally tagged enum ShardUploadEvent", tag)) return false;
  if (tag == "validating") {
    // Each case fills a local and assigns it to out only after the whole record was read, so a
    // failed read leaves out unchanged.
    ShardUploadEvent::Validating v;
    if (!json::Record(r, "")
             .expecting("struct variant ShardUploadEvent::Validating")
             .tagged(kTag)
             .surplus_is_invalid_length()
             .required("verified", v.verified)
             .required("total", v.total)
             .read()) {
      return false;
    }
    out = v;
    return true;
  }
  if (tag == "committing") {
    ShardUploadEvent::Committing v;
    if (!json::Record(r, "")
             .expecting("struct variant ShardUploadEvent::Committing")
             .tagged(kTag)
             .surplus_is_invalid_length()
             .required("stage", v.stage, read_commit_stage)
             .read()) {
      return false;
    }
    out = v;
    return true;
  }
  if (tag == "error") {
    ShardUploadEvent::Error v;
    if (!json::Record(r, "")
             .expecting("struct variant ShardUploadEvent::Error")
             .tagged(kTag)
             .surplus_is_invalid_length()
             .required("message", v.message)
             .defaulted("retryable", v.retryable)
             .read()) {
      return false;
    }
    out = std::move(v);
    return true;
  }
  // Result and frames of unknown kinds carry nothing this client reads.
  if (!r.skip_value()) return false;
  // The value has already been consumed, so the tag alone decides here and any other members of
  // the frame are ignored.
  if (tag == "result") {
    out = ShardUploadEvent::Result{};
  } else {
    out = ShardUploadEvent::Unknown{};
  }
  return true;
}

}  // namespace

std::string_view commit_stage_name(CommitStage stage) {
  return stage == CommitStage::kUploading ? "uploading" : "syncing";
}

std::string ShardUploadEvent::debug() const {
  // std::visit needs an overload for every alternative, so adding a case to Variant without one
  // here fails to compile.
  struct Visitor {
    std::string operator()(const Validating& v) const {
      return fmt::format("Validating {{ verified: {}, total: {} }}", v.verified, v.total);
    }
    std::string operator()(const Committing& v) const {
      return fmt::format("Committing {{ stage: {} }}",
                         v.stage == CommitStage::kUploading ? "Uploading" : "Syncing");
    }
    std::string operator()(const Result&) const { return "Result"; }
    std::string operator()(const Error& v) const {
      return fmt::format("Error {{ message: {:?}, retryable: {} }}", v.message, v.retryable);
    }
    std::string operator()(const Unknown&) const { return "Unknown"; }
  };
  return std::visit(Visitor{}, v_);
}

common::Result<ShardUploadEvent, json::Error> read_shard_upload_event(std::string_view frame) {
  return json::read_document<ShardUploadEvent>(frame, read_event);
}

common::Result<ShardUploadEvent, json::Error> read_shard_upload_event(
    std::span<const std::uint8_t> frame) {
  return read_shard_upload_event(json::as_text(frame));
}

void report_shard_upload_success(
    const std::shared_ptr<const std::function<void(const ShardUploadProgressType&)>>& progress,
    std::uint64_t shard_length) {
  // Only the pointer is tested: a non-null pointer must hold a callable function, since calling an
  // empty std::function throws.
  if (!progress) return;
  (*progress)(ShardUploadProgressType::BytesSent{shard_length});
  // ServerEvent stores a reference, so the event needs a named object that outlives the call. It
  // is gone once this function returns; a callback that wants to keep the event must copy it.
  const ShardUploadEvent done = ShardUploadEvent::Result{};
  (*progress)(ShardUploadProgressType::ServerEvent{done});
}

}  // namespace vek::api

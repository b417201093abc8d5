// Helpers for the demultiplexer tests: frames of one request or peer call with
// correct checksums, and compact renderings of values, meta maps and stream
// errors, so that what a reader receives can be written down as one line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trevik/cartridge_runtime/chunk_checksum.h"
#include "trevik/cbor_value.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime::testing {

inline std::string show(const CborValue& v) {
  if (const CborInt* i = v.as_integer()) return i->to_string();
  if (const std::string* t = v.as_text()) return "'" + *t + "'";
  if (const Bytes* b = v.as_bytes()) return "b'" + std::string(b->begin(), b->end()) + "'";
  if (const CborValue::Array* items = v.as_array()) {
    std::string out = "[";
    for (size_t i = 0; i < items->size(); ++i) out += (i ? ", " : "") + show((*items)[i]);
    return out + "]";
  }
  return v.debug_string();
}

inline std::string show(const std::optional<Meta>& meta) {
  if (!meta) return "";
  std::string out = "{";
  for (const auto& [k, v] : *meta) out += (out.size() > 1 ? "," : "") + k + "=" + show(v);
  return out + "}";
}

inline std::string show(const StreamError& e) {
  if (const auto* r = e.get<StreamError::RemoteError>()) {
    return "Remote[" + r->code + "/" + std::string(r->attribution_class.debug_name()) +
           "]: " + r->message + (r->arg_urn ? " @" + *r->arg_urn : "");
  }
  if (const auto* d = e.get<StreamError::Decode>()) return "Decode: " + d->text;
  if (const auto* i = e.get<StreamError::Io>()) return "Io: " + i->text;
  if (const auto* p = e.get<StreamError::Protocol>()) return "Protocol: " + p->text;
  return e.debug_string();
}

inline Bytes cbor(const CborValue& v) { return encode_cbor(v).value(); }

// Frames of one flow (a request, or the response of a peer call).
struct FlowFrames {
  MessageId id = MessageId::uint(7);

  Frame start(const std::string& stream, const std::string& media, bool sequence = false,
              std::optional<Meta> meta = std::nullopt) const {
    Frame f =
        Frame::stream_start(id, stream, media, sequence ? std::optional<bool>(true) : std::nullopt);
    f.meta = std::move(meta);
    return f;
  }
  // A CHUNK carrying `payload` with its correct checksum.
  Frame raw(const std::string& stream, Bytes payload,
            std::optional<Meta> meta = std::nullopt) const {
    uint64_t sum = chunk_checksum(payload);
    Frame f = Frame::chunk(id, stream, 0, std::move(payload), 0, sum);
    f.meta = std::move(meta);
    return f;
  }
  Frame chunk(const std::string& stream, const CborValue& value,
              std::optional<Meta> meta = std::nullopt) const {
    return raw(stream, cbor(value), std::move(meta));
  }
  Frame end_stream(const std::string& stream) const { return Frame::stream_end(id, stream, 0); }
  Frame end() const { return Frame::end(id, std::nullopt); }
  Frame err(const std::string& code, const std::string& message) const {
    return Frame::err(id, code, AttributionClass::Input, message, std::nullopt).value();
  }
};

// `frame` changed by `change`, for the odd frames a table needs.
template <typename F>
Frame with(Frame frame, F change) {
  change(frame);
  return frame;
}

inline Meta meta(const std::string& key, uint64_t value) {
  return Meta{{key, CborValue::uint(value)}};
}

// Runs `work` on a thread of its own and waits for it at most 20 seconds; work
// that does not finish fails the test and is left behind.
template <typename F>
void finishes(F work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread worker([done, work = std::move(work)]() mutable {
    work();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    worker.detach();
    FAIL() << "the work did not finish";
  }
  worker.join();
}

}  // namespace trevik::cartridge_runtime::testing

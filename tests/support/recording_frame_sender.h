// A FrameSender for tests: keeps a copy of every frame it is given, in order,
// and can be told to refuse frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/cbor_reader.h"
#include "support/eventually.h"

namespace trevik::cartridge_runtime::testing {

class RecordingFrameSender final : public FrameSender {
 public:
  common::Result<void, RuntimeError> send(const Frame& frame) override {
    std::lock_guard lock(mu_);
    if (refusal_) return common::err(*refusal_);
    frames_.push_back(frame);
    return {};
  }

  // Every later send fails with `error` (and records nothing).
  void refuse_with(RuntimeError error) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(error);
  }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }

  std::vector<Frame> of_type(FrameType type) const {
    std::vector<Frame> out;
    for (const Frame& f : frames()) {
      if (f.frame_type == type) out.push_back(f);
    }
    return out;
  }

  size_t count(FrameType type) const { return of_type(type).size(); }

  // The decoded payloads of the CHUNK frames, in order.
  std::vector<CborValue> chunk_values() const {
    std::vector<CborValue> out;
    for (const Frame& f : of_type(FrameType::Chunk)) {
      auto item = read_cbor_item(*f.payload);
      out.push_back(item.ok() ? item->value : CborValue::text("<undecodable>"));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> frames_;
  std::optional<RuntimeError> refusal_;
};

using test_support::eventually;

}  // namespace trevik::cartridge_runtime::testing

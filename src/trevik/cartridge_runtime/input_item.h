// InputItem: one item of an input stream as its consumer receives it: a value
// with the optional meta map it arrived with, or the error that ended the
// stream. Plain values; they move between threads.
#pragma once

#include <optional>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

struct InputValue {
  CborValue value;
  std::optional<Meta> meta;
};

using InputItem = common::Result<InputValue, StreamError>;

}  // namespace trevik::cartridge_runtime

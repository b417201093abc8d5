// SerializedVorbObject: a vorb ready for upload.
#pragma once

#include <cstdint>

#include "vek/api/shared_bytes.h"
#include "vek/core/data_hash.h"

namespace vek::api {

struct SerializedVorbObject {
  core::DataHash hash;
  SharedBytes bytes;
  std::uint32_t num_chunks = 0;
  bool has_footer = false;  // whether `bytes` already end with the footer
};

}  // namespace vek::api

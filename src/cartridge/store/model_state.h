// ModelState: the tracked state of a model artifact in its status row.
//
// Its text (in JSON and in log lines) is the variant name exactly as declared.
#pragma once

#include <string_view>

#include "common/json/reader.h"

namespace cartridge {

enum class ModelState {
  NotDownloaded,  // not in the local cache; available from its repository
  Downloading,    // a download of it is in progress
  Ready,          // complete in the local cache
  Failed,         // the last download attempt failed
  Unavailable,    // neither in the local cache nor available from its repository
};

// "NotDownloaded", "Downloading", "Ready", "Failed" or "Unavailable".
std::string_view model_state_name(ModelState state);

// The exact, case-sensitive name as a string, or an object whose single member
// is named by it and holds null. Another name fails with "unknown variant `x`,
// expected one of `NotDownloaded`, ..."; a value that is neither a string nor
// an object with "expected value".
bool read_json(common::json::Reader& r, ModelState& out);

}  // namespace cartridge

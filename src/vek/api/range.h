// Ranges of the CAS protocol: one generic start/end pair, kept apart by a marker kind.
//
//   ChunkRange  chunk indices of one vorb, u32, end exclusive
//   FileRange   bytes of a file, u64, end exclusive (built by callers, never read)
//   HttpRange   bytes of a stored object, u64, end inclusive, as in a Range header ("0-1023")
//
// Neither reading nor building checks that start <= end. The JSON form (ChunkRange and
// HttpRange) is {"start": s, "end": e} or [s, e].
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "common/json/reader.h"

namespace vek::api {

struct ChunkKind {};
struct FileKind {};
struct HttpKind {};

template <typename Int, typename Kind>
struct Range {
  Int start = 0;
  Int end = 0;

  // "Range { start: 0, end: 10 }", the form of log fields.
  std::string debug() const {
    return "Range { start: " + std::to_string(start) + ", end: " + std::to_string(end) + " }";
  }
  bool operator==(const Range&) const = default;
};

using ChunkRange = Range<std::uint32_t, ChunkKind>;
using FileRange = Range<std::uint64_t, FileKind>;
using HttpRange = Range<std::uint64_t, HttpKind>;

// Same start, end - 1: the inclusive form of a non-empty file range.
inline HttpRange to_http_range(const FileRange& r) { return HttpRange{r.start, r.end - 1}; }

// "start-end", what follows "bytes=" in a Range header.
std::string to_string(const HttpRange& r);

bool read_json(common::json::Reader& r, ChunkRange& out);
bool read_json(common::json::Reader& r, HttpRange& out);

// {"start": s, "end": e}, in that order.
void to_json(nlohmann::ordered_json& j, const ChunkRange& r);
void to_json(nlohmann::ordered_json& j, const HttpRange& r);

}  // namespace vek::api

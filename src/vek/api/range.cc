/*
 * Converts ChunkRange and HttpRange to and from JSON through one shared pair of templates, so both
 * types keep the same object shape with the keys "start" and "end".
 */
#include "vek/api/range.h"

#include <nlohmann/json.hpp>

#include "common/json/record.h"

namespace vek::api {
namespace {

template <typename R>
bool read_range(common::json::Reader& r, R& out) {
  return common::json::Record(r, "Range")
      .required("start", out.start)
      .required("end", out.end)
      .read();
}

template <typename R>
void write_range(nlohmann::ordered_json& j, const R& r) {
  // Starting from a new object discards whatever j held; ordered_json then keeps "start" ahead of
  // "end".
  j = nlohmann::ordered_json::object();
  j["start"] = r.start;
  j["end"] = r.end;
}

}  // namespace

// Both ends are printed as stored: 0 and 99 give "0-99".
std::string to_string(const HttpRange& r) {
  return std::to_string(r.start) + "-" + std::to_string(r.end);
}

bool read_json(common::json::Reader& r, ChunkRange& out) { return read_range(r, out); }
bool read_json(common::json::Reader& r, HttpRange& out) { return read_range(r, out); }

void to_json(nlohmann::ordered_json& j, const ChunkRange& r) { write_range(j, r); }
void to_json(nlohmann::ordered_json& j, const HttpRange& r) { write_range(j, r); }

}  // namespace vek::api

// The model hub's JSON documents: model information, the files it lists, the
// part of a model configuration that is read, and the hub's error document.
//
// Members not named here are ignored; a member given twice, a required member
// that is missing, a value of the wrong type, or a number that is negative,
// fractional or beyond 64 bits where a count is expected fails the read with
// the JSON reader's error (its text names the line and column).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

// The large-file record of a file.
struct VoLfsInfo {
  std::optional<std::string> sha256;
  std::optional<std::string> oid;

  bool operator==(const VoLfsInfo&) const = default;
};

// One file of a repository.
struct VoModelFile {
  std::string rfilename;  // path inside the repository
  std::optional<uint64_t> size;
  std::optional<std::string> blob_id;
  std::optional<VoLfsInfo> lfs;

  bool operator==(const VoModelFile&) const = default;
};

struct VoModelConfigStub {
  std::optional<std::string> model_type;

  bool operator==(const VoModelConfigStub&) const = default;
};

// The model-information document.
struct VoModelInfo {
  std::string model_id;
  std::optional<std::string> sha;  // the repository's current commit id
  std::optional<std::string> last_modified;
  std::optional<std::vector<std::string>> tags;
  std::optional<uint64_t> downloads;
  std::optional<uint64_t> likes;
  std::optional<std::string> model_type;
  std::optional<VoModelConfigStub> config;
  std::optional<std::vector<VoModelFile>> siblings;  // in the hub's order

  bool operator==(const VoModelInfo&) const = default;
};

// The hub's error document.
struct VoErrorResponse {
  nlohmann::json error;
  std::optional<std::string> message;
};

bool read_json(common::json::Reader& r, VoLfsInfo& out);
bool read_json(common::json::Reader& r, VoModelFile& out);
bool read_json(common::json::Reader& r, VoModelConfigStub& out);
bool read_json(common::json::Reader& r, VoModelInfo& out);
bool read_json(common::json::Reader& r, VoErrorResponse& out);

// Whole documents: one value followed by nothing but white space.
common::Result<VoModelInfo, common::json::Error> parse_vo_model_info(std::string_view text);
common::Result<VoErrorResponse, common::json::Error> parse_vo_error_response(std::string_view text);

// Expected SHA-256 digests by file name, from the files' large-file records:
// "sha256" when given, else "oid"; a leading lower-case "sha256:" dropped, the
// rest lower-cased. Files without such a record are left out; a later file of
// the same name wins.
std::map<std::string, std::string> sha256_map_from_siblings(const std::vector<VoModelFile>& files);

}  // namespace cartridge

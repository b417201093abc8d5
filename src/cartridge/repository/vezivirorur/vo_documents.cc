/*
 * Reads the hub's JSON answers into the document types and derives a digest table from a model's
 * file list. Each read_json() overload maps one object's fields, and the parse functions start
 * from the outermost type, whose nested fields are read by the overloads for their types. The
 * digest table is built afterwards from the parsed siblings.
 */
#include "cartridge/repository/vezivirorur/vo_documents.h"

#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/value.h"

namespace cartridge {

namespace json = common::json;

bool read_json(json::Reader& r, VoLfsInfo& out) {
  return json::Record(r, "VoLfsInfo")
      .optional("sha256", out.sha256)
      .optional("oid", out.oid)
      .read();
}

bool read_json(json::Reader& r, VoModelFile& out) {
  // Only the name is required, since the digest map is keyed by it; a file without size or lfs
  // still parses.
  return json::Record(r, "VoModelFile")
      .required("rfilename", out.rfilename)
      .optional("size", out.size)
      .optional("blobId", out.blob_id)
      .optional("lfs", out.lfs)
      .read();
}

bool read_json(json::Reader& r, VoModelConfigStub& out) {
  return json::Record(r, "VoModelConfigStub").optional("model_type", out.model_type).read();
}

bool read_json(json::Reader& r, VoModelInfo& out) {
  return json::Record(r, "VoModelInfo")
      .required("modelId", out.model_id)
      .optional("sha", out.sha)
      .optional("lastModified", out.last_modified)
      .optional("tags", out.tags)
      .optional("downloads", out.downloads)
      .optional("likes", out.likes)
      .optional("modelType", out.model_type)
      .optional("config", out.config)
      .optional("siblings", out.siblings)
      .read();
}

bool read_json(json::Reader& r, VoErrorResponse& out) {
  // The error field is taken as a JSON value of whatever shape, so a plain string and an object
  // are both accepted.
  return json::Record(r, "VoErrorResponse")
      .required("error", out.error,
                [](json::Reader& reader, nlohmann::json& v) { return json::read_json(reader, v); })
      .optional("message", out.message)
      .read();
}

common::Result<VoModelInfo, json::Error> parse_vo_model_info(std::string_view text) {
  return json::read_document<VoModelInfo>(text);
}

common::Result<VoErrorResponse, json::Error> parse_vo_error_response(std::string_view text) {
  return json::read_document<VoErrorResponse>(text);
}

// Files without lfs data, or with neither digest field, get no entry, so a missing key means that
// the listing gave no digest.
std::map<std::string, std::string> sha256_map_from_siblings(const std::vector<VoModelFile>& files) {
  std::map<std::string, std::string> out;
  for (const VoModelFile& f : files) {
    if (!f.lfs) continue;
    // sha256 wins when both fields are present; oid is only the fallback.
    const std::optional<std::string>& chosen = f.lfs->sha256 ? f.lfs->sha256 : f.lfs->oid;
    if (!chosen) continue;
    std::string digest = *chosen;
    // The prefix goes first, then the letters are lowered: "sha256:AB12" is stored as "ab12", so
    // digests compare equal however the hub wrote them.
    if (digest.size() >= 7 && digest.compare(0, 7, "sha256:") == 0) digest.erase(0, 7);
    for (char& c : digest) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // When a name is listed twice, the later entry with a digest replaces the earlier one.
    out.insert_or_assign(f.rfilename, std::move(digest));
  }
  return out;
}

}  // namespace cartridge

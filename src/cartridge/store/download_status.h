// DownloadStatus: the status row of one tracked model artifact, as stored in
// status files and answered to callers.
//
// A plain value: copying one copies every field, the nested refined record
// included. The operations here set the fields that construction, success and
// failure decide; whoever runs a download sets the state Downloading and the
// live progress fields itself.
//
// JSON: an object of the 24 keys in declared order, absent optional values as
// null (pretty for status files, compact for cap answers), or an in-memory
// value whose keys are ordered by byte value. Writing fails only on a
// local_path that is not UTF-8 ("path contains invalid UTF-8 characters"), and
// then produces nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/store/model_state.h"
#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

struct DownloadStatus {
  std::string model_spec;  // the spec text the row was created for
  RefinedModelSpec refined;
  ModelState state = ModelState::NotDownloaded;
  bool local_available = false;
  bool remote_available = false;
  std::optional<std::filesystem::path> local_path;
  std::optional<std::string> model_type;  // config.json's model_type, when known
  std::optional<uint64_t> size_bytes;     // in the cache
  std::optional<uint64_t> total_bytes;    // to fetch in all
  uint64_t downloaded_bytes = 0;
  std::optional<double> speed_bps;
  std::optional<uint64_t> eta_seconds;
  std::optional<std::string> error_message;
  std::optional<bool> retryable_error;
  std::optional<bool> resume_available;
  std::optional<std::string> current_file;
  std::optional<uint64_t> current_file_bytes;
  uint64_t current_file_downloaded_bytes = 0;
  std::optional<uint64_t> current_file_index;  // files finished before the current one
  std::optional<uint64_t> total_files;
  std::optional<uint64_t> started_at_unix_seconds;
  uint64_t updated_at_unix_seconds = 0;
  std::optional<uint64_t> finished_at_unix_seconds;
  std::optional<uint32_t> process_id;  // of the process downloading the artifact

  // A fresh row: NotDownloaded, nothing available, the unrefined placeholder
  // of the spec, retryable_error and resume_available false (present), updated
  // now, everything else absent or 0.
  static DownloadStatus create(std::string model_spec);

  // The identity_key of refined: how status rows are named, sorted and
  // de-duplicated.
  std::string identity_key() const;

  // Ready and locally available at the path; size as given; model_type,
  // speed, error and current-file fields cleared; eta 0; both flags false;
  // finished and updated now.
  void mark_ready(std::filesystem::path local_path, std::optional<uint64_t> size_bytes);
  // Failed with the message (made printable: urn::unicode::to_printable_text)
  // and flags; speed, eta and current-file fields cleared; finished and updated
  // now.
  void mark_failed(std::string message, bool retryable, bool resume_available);
  // The row of a variant whose files stand whole in its folder, `bytes` of
  // them: downloaded_bytes and total_bytes both that figure (so progress() is
  // 1 for any figure but 0), whatever a transfer last counted.
  void count_held_files(uint64_t bytes);
  // Sets updated_at_unix_seconds to now; nothing else.
  void touch();

  // Overall completion in [0, 1]: downloaded/total bytes when total_bytes is
  // known and not 0; else (files done + the current file's fraction) /
  // total_files when total_files is known and not 0; else 0.
  double progress() const;

  // The 24 keys in declared order.
  common::Result<nlohmann::ordered_json, JsonError> to_ordered_json() const;
  // No white space: the form of cap answers.
  common::Result<std::string, JsonError> to_json_compact() const;
  // Two-space indentation, one key per line: the form of status files.
  common::Result<std::string, JsonError> to_json_pretty() const;
  // An in-memory JSON value, keys ordered by byte value at every level.
  common::Result<nlohmann::json, JsonError> to_json_value() const;

  // Reads a status file: one record (see read_json) followed by nothing but
  // white space. Errors carry the line and column of the offending input; no
  // partial record is produced.
  static common::Result<DownloadStatus, common::json::Error> from_json(std::string_view text);
  static common::Result<DownloadStatus, common::json::Error> from_json(
      std::span<const uint8_t> bytes);

  bool operator==(const DownloadStatus&) const = default;
};

// The compact form of a list of rows: an array of objects in list order, "[]"
// when empty; fails as the rows' own writer does.
common::Result<std::string, JsonError> to_json_compact(const std::vector<DownloadStatus>& rows);

// Reads a row at the reader's position. Object form: keys in any order,
// unknown keys skipped, a repeated key refused ("duplicate field `x`"); a
// missing key is refused ("missing field `x`") except for the optional fields
// (absent) and current_file_downloaded_bytes (0). Optional fields take null;
// integers must fit their width; speed_bps takes any number; local_path any
// string. Array form: the values in declared order. Anything else fails with
// "invalid type: ..., expected struct DownloadStatus".
bool read_json(common::json::Reader& r, DownloadStatus& out);

}  // namespace cartridge

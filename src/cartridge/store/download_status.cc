/*
 * Keeps the status row of one model download and turns it to and from JSON. A row starts in
 * create(), takes its outcome from mark_ready() or mark_failed(), and answers progress() from
 * whatever counters it holds at that moment. Both in-memory JSON forms come from one template,
 * status_to_json, and the text forms are written from the ordered one, so a row that cannot be
 * converted yields no text. Reading goes the other way through read_json, whose list of fields has
 * to stay in step with the one in status_to_json.
 */
#include "cartridge/store/download_status.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "cartridge/base/unicode_text.h"
#include "cartridge/store/unix_time.h"
#include "common/json/read.h"
#include "common/json/record.h"
#include "common/json/write.h"
#include "urn/unicode.h"

namespace cartridge {
namespace {

namespace json = common::json;

constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// An absent value becomes null instead of a missing key, so each row carries the same keys.
// Strings pass through lossy_utf8, because JSON text must be UTF-8; a stray byte in an error
// message or file name therefore does not stop the row from being written.
template <typename Json, typename T>
Json optional_value(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(json::lossy_utf8(*v));
  } else {
    return Json(*v);
  }
}

// Json is either nlohmann::ordered_json, which keeps the order of the assignments below, or
// nlohmann::json, which sorts its keys. Moving an assignment thus changes the text forms but not
// the sorted value.
template <typename Json>
common::Result<Json, JsonError> status_to_json(const DownloadStatus& s) {
  Json local_path(nullptr);
  if (s.local_path) {
    const std::string& native = s.local_path->native();
    // Unlike the other strings, a path is refused rather than repaired: with a byte replaced it
    // would name a different file.
    if (find_utf8_fault(native)) return common::err(JsonError{std::string(kPathNotUtf8)});
    local_path = native;
  }
  Json speed(nullptr);
  // JSON has no infinity or NaN, so such a speed is written as null and reads back as absent.
  if (s.speed_bps && std::isfinite(*s.speed_bps)) speed = *s.speed_bps;

  Json j = Json::object();
  j["model_spec"] = json::lossy_utf8(s.model_spec);
  // The nested record has to be built in the same JSON type, or its keys would lose the order
  // chosen for the outer object.
  if constexpr (std::is_same_v<Json, nlohmann::ordered_json>) {
    j["refined"] = s.refined.to_ordered_json();
  } else {
    j["refined"] = s.refined.to_json_value();
  }
  j["state"] = std::string(model_state_name(s.state));
  j["local_available"] = s.local_available;
  j["remote_available"] = s.remote_available;
  j["local_path"] = std::move(local_path);
  j["model_type"] = optional_value<Json>(s.model_type);
  j["size_bytes"] = optional_value<Json>(s.size_bytes);
  j["total_bytes"] = optional_value<Json>(s.total_bytes);
  j["downloaded_bytes"] = s.downloaded_bytes;
  j["speed_bps"] = std::move(speed);
  j["eta_seconds"] = optional_value<Json>(s.eta_seconds);
  j["error_message"] = optional_value<Json>(s.error_message);
  j["retryable_error"] = optional_value<Json>(s.retryable_error);
  j["resume_available"] = optional_value<Json>(s.resume_available);
  j["current_file"] = optional_value<Json>(s.current_file);
  j["current_file_bytes"] = optional_value<Json>(s.current_file_bytes);
  j["current_file_downloaded_bytes"] = s.current_file_downloaded_bytes;
  j["current_file_index"] = optional_value<Json>(s.current_file_index);
  j["total_files"] = optional_value<Json>(s.total_files);
  j["started_at_unix_seconds"] = optional_value<Json>(s.started_at_unix_seconds);
  j["updated_at_unix_seconds"] = s.updated_at_unix_seconds;
  j["finished_at_unix_seconds"] = optional_value<Json>(s.finished_at_unix_seconds);
  j["process_id"] = optional_value<Json>(s.process_id);
  return j;
}

// Member reader for local_path. The target is assigned only once a string has been read, and false
// hands the failure on to the record.
bool read_path(json::Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace

DownloadStatus DownloadStatus::create(std::string model_spec) {
  DownloadStatus s;
  // This must come before the next line, which moves the text out of model_spec.
  s.refined = RefinedModelSpec::unrefined(model_spec);
  s.model_spec = std::move(model_spec);
  s.retryable_error = false;
  s.resume_available = false;
  s.updated_at_unix_seconds = now_unix_seconds();
  return s;
}

std::string DownloadStatus::identity_key() const { return refined.identity_key(); }

// The byte counters and the start time stay as the transfer left them; count_held_files() is what
// sets the counters to the files on disk.
void DownloadStatus::mark_ready(std::filesystem::path path, std::optional<uint64_t> size) {
  state = ModelState::Ready;
  local_available = true;
  local_path = std::move(path);
  model_type.reset();
  size_bytes = size;
  speed_bps.reset();
  // Zero, not absent: nothing is left to wait for. A failed row clears the estimate instead, since
  // none can be given.
  eta_seconds = 0;
  error_message.reset();
  retryable_error = false;
  resume_available = false;
  current_file.reset();
  current_file_bytes.reset();
  current_file_downloaded_bytes = 0;
  current_file_index.reset();
  total_files.reset();
  finished_at_unix_seconds = now_unix_seconds();
  updated_at_unix_seconds = now_unix_seconds();
  process_id.reset();
}

// Fields about the local copy and the byte counters are kept, so progress() still tells how far a
// transfer with a known total_bytes got. Without that total it drops to 0, because total_files is
// cleared here.
void DownloadStatus::mark_failed(std::string message, bool retryable, bool resume) {
  state = ModelState::Failed;
  speed_bps.reset();
  eta_seconds.reset();
  // The error often quotes what the hub sent: the row keeps it printable, and
  // writable (JSON holds only UTF-8).
  error_message = urn::unicode::to_printable_text(message);
  retryable_error = retryable;
  resume_available = resume;
  current_file.reset();
  current_file_bytes.reset();
  current_file_downloaded_bytes = 0;
  current_file_index.reset();
  total_files.reset();
  finished_at_unix_seconds = now_unix_seconds();
  updated_at_unix_seconds = now_unix_seconds();
  process_id.reset();
}

// Leaves the state and the timestamps alone. With 0 bytes, progress() finds no usable total and
// falls back to the file counts.
void DownloadStatus::count_held_files(uint64_t bytes) {
  downloaded_bytes = bytes;
  total_bytes = bytes;
}

void DownloadStatus::touch() { updated_at_unix_seconds = now_unix_seconds(); }

double DownloadStatus::progress() const {
  if (total_bytes && *total_bytes != 0) {
    // Both sides are cast first, as integer division would give 0 until the end. The cap covers a
    // count that overshoots: 150 of 100 bytes gives 1.0, not 1.5.
    return std::min(1.0, static_cast<double>(downloaded_bytes) / static_cast<double>(*total_bytes));
  }
  if (total_files && *total_files != 0) {
    // The index counts finished files, so with 2 of 4 files done and 50 of 100 bytes of the third,
    // the result is (2 + 0.5) / 4 = 0.625.
    const double done = static_cast<double>(current_file_index.value_or(0));
    double part = 0.0;
    // A current file of unknown or zero size adds nothing, which also avoids a division by zero.
    if (current_file_bytes && *current_file_bytes != 0) {
      part = std::min(1.0, static_cast<double>(current_file_downloaded_bytes) /
                               static_cast<double>(*current_file_bytes));
    }
    return std::min(1.0, (done + part) / static_cast<double>(*total_files));
  }
  return 0.0;
}

common::Result<nlohmann::ordered_json, JsonError> DownloadStatus::to_ordered_json() const {
  return status_to_json<nlohmann::ordered_json>(*this);
}

common::Result<nlohmann::json, JsonError> DownloadStatus::to_json_value() const {
  return status_to_json<nlohmann::json>(*this);
}

common::Result<std::string, JsonError> DownloadStatus::to_json_compact() const {
  auto j = to_ordered_json();
  if (!j.ok()) return common::err(std::move(j).error());
  return json::write(*j, json::Layout::kCompact);
}

common::Result<std::string, JsonError> DownloadStatus::to_json_pretty() const {
  auto j = to_ordered_json();
  if (!j.ok()) return common::err(std::move(j).error());
  return json::write(*j, json::Layout::kPretty);
}

common::Result<DownloadStatus, json::Error> DownloadStatus::from_json(std::string_view text) {
  return json::read_document<DownloadStatus>(text);
}

common::Result<DownloadStatus, json::Error> DownloadStatus::from_json(
    std::span<const uint8_t> bytes) {
  return json::read_document<DownloadStatus>(bytes);
}

common::Result<std::string, JsonError> to_json_compact(const std::vector<DownloadStatus>& rows) {
  // Made an array explicitly: a default-constructed value would be written as null when there are
  // no rows.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    auto j = row.to_ordered_json();
    // One row that cannot be written fails the whole list; no shortened array is returned.
    if (!j.ok()) return common::err(std::move(j).error());
    list.push_back(std::move(*j));
  }
  return json::write(list, json::Layout::kCompact);
}

bool read_json(json::Reader& r, DownloadStatus& out) {
  // Members left out must not keep what a reused target held.
  out = DownloadStatus{};
  // The calls follow the declared order because the array form is matched by position. A new field
  // needs the same place here and in status_to_json, and a required one makes status files written
  // without it unreadable.
  return json::Record(r, "DownloadStatus")
      .required("model_spec", out.model_spec)
      .required("refined", out.refined)
      .required("state", out.state)
      .required("local_available", out.local_available)
      .required("remote_available", out.remote_available)
      .optional("local_path", out.local_path, read_path)
      .optional("model_type", out.model_type)
      .optional("size_bytes", out.size_bytes)
      .optional("total_bytes", out.total_bytes)
      .required("downloaded_bytes", out.downloaded_bytes)
      .optional("speed_bps", out.speed_bps)
      .optional("eta_seconds", out.eta_seconds)
      .optional("error_message", out.error_message)
      .optional("retryable_error", out.retryable_error)
      .optional("resume_available", out.resume_available)
      .optional("current_file", out.current_file)
      .optional("current_file_bytes", out.current_file_bytes)
      .defaulted("current_file_downloaded_bytes", out.current_file_downloaded_bytes)
      .optional("current_file_index", out.current_file_index)
      .optional("total_files", out.total_files)
      .optional("started_at_unix_seconds", out.started_at_unix_seconds)
      .required("updated_at_unix_seconds", out.updated_at_unix_seconds)
      .optional("finished_at_unix_seconds", out.finished_at_unix_seconds)
      .optional("process_id", out.process_id)
      .read();
}

}  // namespace cartridge

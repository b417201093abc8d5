// The metadata sidecar of a model directory, ".quorvex-model-spec.json": which
// refined model the directory holds (its provenance), which of its files the
// integrity check has confirmed and how, and which file-filter set produced
// it. A directory without a usable sidecar is not a model of this system.
// Also the reading of a cached model's config.json and the removal of an
// unusable model directory.
//
// Sidecar layout: one object, pretty JSON, no trailing newline, members in
// this order:
//   "refined":  RefinedModelSpec, canonical_spec always in canonical form
//   "verified": { file name relative to the directory: VerifiedFile }
//   "applied":  AppliedFilters, or null until recorded
//   "selection": the names of the files the download that stages into the
//               directory selects, written by that download before it fetches
//               anything; left out when none is recorded (a published folder
//               keeps the one of the download that published it)
// Reading is strict (only white space after the document, no member twice);
// "refined" is required, a missing "verified" is empty, a missing "applied"
// null, and unknown members are skipped. Entries naming files outside the
// directory (absolute, with a ".." component, empty) cannot come from this
// program: such "verified" entries are dropped, and an "applied" set naming
// such a file reads as null, each with a warning.
//
// Every write replaces the whole sidecar through a temporary file that is
// flushed and renamed over it, so a reader in another process never sees a
// sidecar half written (the index scan deletes model directories whose sidecar
// cannot be read). A writer that changes an existing sidecar reads it, changes
// it and replaces it holding its lock (SidecarLock), so that no writer, in any
// process, drops what another wrote meanwhile. One that cannot have the lock
// within its patience writes all the same, as the last rename wins; only the
// refresh of verified times, which can wait for the next command, then writes
// nothing.
//
// Failures are FileSystem errors with texts naming the operation and path,
// and the model-spec error when a stored or given canonical_spec does not
// parse. A missing sidecar is never an error for readers. All functions block
// the calling thread; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/error.h"
#include "cartridge/model/refined_model_spec.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace cartridge {

inline constexpr std::string_view kModelSpecMetadataFileName = ".quorvex-model-spec.json";

// One confirmed file: its size and modification time when it passed, and the
// SHA-256 it was checked against (none when no hash was expected).
struct VerifiedFile {
  uint64_t size = 0;
  uint64_t mtime_unix = 0;  // whole seconds since the Unix epoch
  std::optional<std::string> sha256;

  bool operator==(const VerifiedFile&) const = default;
};

// Reads a VerifiedFile: "size" and "mtime_unix" required, a missing "sha256"
// is none.
bool read_json(common::json::Reader& r, VerifiedFile& out);

using VerifiedMap = std::map<std::string, VerifiedFile>;

struct ModelSpecMetadata {
  RefinedModelSpec refined;
  VerifiedMap verified;
  std::optional<AppliedFilters> applied;
  // What a stage holds of its download is counted over these files alone: a
  // stage made to add to a folder begins with links of the folder's files,
  // and one taken over from a stopped download of another selection of the
  // variant keeps that download's files, which this one may leave out.
  std::optional<std::vector<std::string>> selection;

  // The sidecar text.
  std::string to_json_pretty() const;

  bool operator==(const ModelSpecMetadata&) const = default;
};

// Whether a name from a sidecar stays inside the model directory: relative,
// not empty, no NUL byte, no "." or ".." component, no empty component.
bool is_contained_relative_name(std::string_view name);

// <dir>/.quorvex-model-spec.json
std::filesystem::path model_spec_metadata_path(const std::filesystem::path& dir);

// Whether a name inside a model directory is its sidecar's, or one of the
// names the sidecar's writer gives its temporary files: the sidecar's name,
// a dot, anything without a "/", then ".tmp" (the index build removes those
// of temp_path_beside's form once their writer is gone).
bool names_model_spec_sidecar(std::string_view name);

// True exactly for names beginning with ".quorvex-" (bytes, case-sensitive):
// the cache's own directories.
bool is_internal_cache_dir(std::string_view name);

// The sidecar of dir with canonical_spec canonicalised, or none when it does
// not exist.
common::Result<std::optional<ModelSpecMetadata>, VantorelError> read_model_spec_metadata(
    const std::filesystem::path& dir);

// Records `refined` (canonicalised) as the provenance of dir, creating dir
// when missing. A usable sidecar keeps its "verified", "applied" and
// "selection"; an unusable or missing one is replaced with empty ones.
common::Result<void, VantorelError> write_model_spec_metadata(const std::filesystem::path& dir,
                                                              const RefinedModelSpec& refined);

// As write_model_spec_metadata, for the stage a download is about to fill:
// "selection" becomes `selection` (none when the download cannot tell it
// yet: another download's list would count files this one may leave out).
// Names reaching outside the directory are not stored.
common::Result<void, VantorelError> write_stage_record(
    const std::filesystem::path& dir, const RefinedModelSpec& refined,
    const std::optional<std::vector<std::string>>& selection);

// Replaces "applied"; the sidecar must exist.
common::Result<void, VantorelError> write_applied_filters(const std::filesystem::path& dir,
                                                          const AppliedFilters& applied);

// The sidecar's "verified" map; empty without a sidecar.
common::Result<VerifiedMap, VantorelError> read_verified_map(const std::filesystem::path& dir);

// Replaces "verified" whole (no merge); the sidecar must exist. Entries naming
// files outside the directory are not stored.
common::Result<void, VantorelError> write_verified_map(const std::filesystem::path& dir,
                                                       const VerifiedMap& verified);

// A file whose modification time changed, found by a check that read it to
// hold the very bytes its "verified" entry vouches for: the entry as the check
// read it, and the file's modification time now.
struct VerifiedTimeRefresh {
  std::string name;
  VerifiedFile seen;
  uint64_t mtime_unix = 0;
};

// Writes the new modification time of each file of `refreshed` into dir's
// "verified" map, so that the next check trusts the file without reading it,
// where the sidecar still names `held` and still holds the file's entry as
// seen; every other member and entry stays as it stands. Holds the sidecar's
// lock throughout, and writes nothing without it. True when the sidecar was
// rewritten; false when there was nothing to write (no sidecar, its lock kept
// busy, another model, no entry still as seen). A failed write is the
// file-system error "Failed to write integrity-verification cache {}: {}",
// carrying the system error.
common::Result<bool, VantorelError> refresh_verified_times(
    const std::filesystem::path& dir, const RefinedModelSpec& held,
    const std::vector<VerifiedTimeRefresh>& refreshed);

// The "model_type" string of <dir>/config.json; none when the file cannot be
// read, is not an object or has no string member "model_type". Invalid JSON
// also gives none, with a warning.
std::optional<std::string> read_model_type_from_dir(const std::filesystem::path& dir);

// Removes dir and everything in it (a symbolic link is removed as a link),
// after a warning naming the reason.
common::Result<void, VantorelError> delete_incompatible_cached_model(
    const std::filesystem::path& dir, std::string_view reason);

// A path in double quotes with quotes, backslashes and control characters
// escaped, as diagnostics print paths.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace cartridge

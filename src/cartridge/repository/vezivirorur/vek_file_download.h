// The download of one model file that the hub serves through Vek, its
// content-addressed store, and where the process keeps the Vek cache.
//
// Each call builds its own Vek session (with its own Vek runtime, on a
// short-lived builder thread) and a download group of one file whose CAS
// endpoint and token come from the hub's Vek read-token route. The caller's
// thread polls the download once a second for progress, cancellation through
// the sink, stalls and network-policy changes. Nothing of the session outlives
// the call. The file is written at the job's `partial` path, when it has one,
// and renamed to its destination once whole; a partial file is left as the
// download left it, for the caller to remove.
//
// The process uses one Vek cache root, set by the first download and handed to
// each Vek session as its cache directory. VO_VEK_CACHE is only read: set, it
// must name that root, or every Vek download fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cartridge/base/config.h"
#include "cartridge/model/error.h"
#include "cartridge/model/progress.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "http/headers.h"
#include "platform/inherited_modes.h"
#include "vek/data/vek_error.h"
#include "vek/runtime/config/vek_config.h"

namespace cartridge {

class VezivirOrurRepository;

// A set-once cell for the process's one Vek cache root. Thread-safe.
class VekCacheRootCell {
 public:
  VekCacheRootCell() = default;
  VekCacheRootCell(const VekCacheRootCell&) = delete;
  VekCacheRootCell& operator=(const VekCacheRootCell&) = delete;

  static VekCacheRootCell& process_wide();

  // The stored root; none until the first set.
  std::optional<std::filesystem::path> get() const;
  // Stores `root` when the cell is empty; false when it was set already.
  bool set(std::filesystem::path root);

 private:
  mutable std::mutex mu_;
  std::optional<std::filesystem::path> root_ GUARDED_BY(mu_);
};

// One file to fetch through Vek. The referenced values must outlive the call.
struct VekDownload {
  std::string model;      // repository id, "owner/name"
  std::string spec_text;  // the model spec as requested, named by a cancellation's error
  std::string file;       // path inside the repository
  const ResolvedRemoteFile* resolved = nullptr;
  std::filesystem::path destination;
  // Where the transfer writes the file until it is whole, on the file system
  // of `destination` (vek_partial_path, in a stage), renamed to `destination`
  // then; empty: the transfer writes `destination` itself.
  std::filesystem::path partial;
  std::filesystem::path vek_cache_root;
  const DownloadConfig* config = nullptr;
  // The whole model download, for the progress record.
  std::optional<uint64_t> total_bytes;
  uint64_t bytes_before = 0;
  uint64_t file_index = 0;
  uint64_t file_count = 1;
  ProgressInfo::Instant model_started_at = ProgressInfo::Clock::now();
  std::shared_ptr<VantorelProgressCallback> sink;
  std::optional<std::string> token;
  // The cache-root cell; the process-wide one when null.
  VekCacheRootCell* cache_root_cell = nullptr;
  // How often the download is polled.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  // How long without a new byte before a warning (repeated at this interval).
  std::chrono::milliseconds no_progress_window = std::chrono::seconds(120);
  // The modes of what the download makes (the file, the folders on the way
  // to it): those the stage's owner gives theirs, when another user began
  // the stage; none keeps the umask's.
  std::optional<platform::InheritedModes> inherited_modes;
};

// Fetches the file and answers its byte count. A stop request on `stop` ends
// the call at once, whatever it waits for (the hub's token route, the
// download's transfers), and cancels the session's work: with the download
// failure naming the sink's cancel reason when the sink gives one, else with
// the interrupted-download error.
common::Result<uint64_t, VantorelError> download_file_via_vek(VezivirOrurRepository& repo,
                                                              const VekDownload& job,
                                                              std::stop_token stop = {});

// Makes `root` the one Vek cache root of `cell`. VO_VEK_CACHE is accepted when
// it leads to the root's folder by any path (through links, relative to the
// working directory, through ".."; to the place the folder will be made at,
// before it is made), and refused when it leads anywhere else or nowhere. The
// environment is never written (the root goes to the Vek session as its cache
// directory).
common::Result<void, VantorelError> ensure_vek_cache_root(const std::filesystem::path& root,
                                                          VekCacheRootCell& cell);

// The headers sent to the Vek token route: "authorization: Bearer <token>"
// when a token is given, then the repository's configured headers (each
// replacing an earlier one of the same name).
common::Result<http::HeaderList, VantorelError> build_vo_refresh_headers(
    const std::optional<std::string>& token, const std::map<std::string, std::string>& configured);

// The Vek configuration of one download: the defaults with every VO_VEK_
// override, then the download settings.
common::Result<vek::config::VekConfig, VantorelError> build_vek_session_config(
    const DownloadConfig& config);

// A Vek failure as the repository reports it.
VantorelError map_vek_error(const vek::data::VekError& error, std::string_view model,
                            std::string_view file, bool has_token);

// "{h}h {m}m {s}s", "{m}m {s}s" or "{s}s".
std::string vek_duration_text(uint64_t seconds);

// The Vek cache root for a staging root: the staging root's parent joined
// with ".vo-vek-cache" (a trailing separator is not a level). A staging root
// without a parent (empty, or a file-system root) is a configuration error.
common::Result<std::filesystem::path, VantorelError> vek_cache_root_for_stage_root(
    const std::filesystem::path& stage_root);

}  // namespace cartridge

// The download of one model file that the hub serves through Vek, its
// content-addressed store, and where the process keeps the Vek cache.
//
// This build has no Vek download engine: download_file_via_vek answers an
// error for every file, so a model with Vek files fails cleanly at its first
// such file. Files finished before it stay on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cartridge/config.h"
#include "cartridge/error.h"
#include "cartridge/progress.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "common/result.h"

namespace cartridge {

class VezivirOrurRepository;

// One file to fetch through Vek. The referenced values must outlive the call.
struct VekDownload {
  std::string model;  // repository id, "owner/name"
  std::string file;   // path inside the repository
  const ResolvedRemoteFile* resolved = nullptr;
  std::filesystem::path destination;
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
};

// Fetches the file and answers its byte count.
common::Result<uint64_t, VantorelError> download_file_via_vek(VezivirOrurRepository& repo,
                                                              const VekDownload& job);

// The Vek cache root for a staging root: the staging root's parent joined
// with ".vo-vek-cache" (a trailing separator is not a level). A staging root
// without a parent (empty, or a file-system root) is a configuration error.
common::Result<std::filesystem::path, VantorelError> vek_cache_root_for_stage_root(
    const std::filesystem::path& stage_root);

}  // namespace cartridge

// Repository: a source of models, as the model store reaches it.
//
// The model store keeps one repository per model-spec prefix, behind an owning
// pointer, and calls it from many threads at once: every operation but
// configure() must be safe to call concurrently. Besides the remote reads of
// refinement (RemoteProbe), a repository names itself, takes its settings,
// checks, describes, searches and downloads models. Every operation blocks
// until its answer is there; arguments are borrowed for the call only. The
// access token is optional and never empty.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cartridge/base/config.h"
#include "cartridge/model/applied_filters.h"
#include "cartridge/model/error.h"
#include "cartridge/model/model_search.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/repository_contents.h"
#include "cartridge/refine/remote_probe.h"
#include "cartridge/repository/integrity_status.h"
#include "cartridge/repository/model_availability.h"
#include "cartridge/repository/model_info.h"
#include "common/result.h"

namespace urn {
class MediaUrn;
}
namespace trevik::cartridge_runtime {
class OutputStream;
}

namespace cartridge {

class VantorelProgressCallback;

class Repository : public RemoteProbe {
 public:
  ~Repository() override = default;

  // The repository's own name.
  virtual std::string name() const = 0;
  // The model-spec prefix the repository serves ("vo" in "vo:owner/model").
  virtual std::string model_spec_prefix() const = 0;
  // Replaces the repository's settings. Not to be called while any other
  // operation is running.
  virtual void configure(RepositoryConfig config) = 0;

  template <typename T>
  using Result = common::Result<T, VantorelError>;
  using OutputStream = trevik::cartridge_runtime::OutputStream;
  using Token = std::optional<std::string>;

  // Whether the model is complete in `cache_dir` and reachable on the source.
  virtual Result<ModelAvailability> check_availability(const ModelSpec& spec,
                                                       const std::filesystem::path& cache_dir,
                                                       const Token& token) = 0;
  // The same, with the file selection narrowed by a consumer's expected
  // pattern; warnings of the selection go to `out`. A stop ends the check's
  // reads of the source at once: the check then fails with a network error
  // of VantorelError::NoAnswer::kStopped.
  virtual Result<ModelAvailability> check_availability_with_pattern(
      const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& cache_dir,
      OutputStream& out, const Token& token, std::stop_token stop = {}) = 0;
  // The model's files with its local availability and status.
  virtual Result<ModelInfo> get_model_info(const ModelSpec& spec,
                                           const std::filesystem::path& cache_dir,
                                           const Token& token) = 0;
  // The model's file selection, without a consumer pattern.
  virtual Result<AppliedFilters> resolve_filters(const ModelSpec& spec, const Token& token) = 0;
  // The selection a download of the spec for a consumer's expected pattern
  // makes (download_model's); warnings of the selection go to `out`.
  virtual Result<AppliedFilters> resolve_filters_for_pattern(const ModelSpec& spec,
                                                             const urn::MediaUrn& pattern,
                                                             OutputStream& out,
                                                             const Token& token) = 0;
  // Downloads the model's selected files into `stage_root` joined with the
  // spec's file-system name; answers the selection it downloaded. A download
  // whose sink's stop token is stopped ends at whatever it is doing, a read
  // of the source included, with the download failure carrying the sink's
  // cancel reason.
  virtual Result<AppliedFilters> download_model(
      const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& stage_root,
      OutputStream& out, const std::shared_ptr<VantorelProgressCallback>& progress,
      const DownloadConfig& settings, const Token& token) = 0;
  virtual Result<ModelSearchResponse> search_models(const ModelSearchRequest& request,
                                                    const Token& token) = 0;
  // Whether the files in `model_dir` are complete and intact.
  virtual Result<bool> verify_model(const ModelSpec& spec, const urn::MediaUrn& pattern,
                                    const std::filesystem::path& model_dir, OutputStream& out,
                                    const DownloadConfig& settings, const Token& token) = 0;
  // Which files in `model_dir` are missing, short or corrupt. A stop request
  // on `stop` ends a read of the source it makes at once, with that read's
  // error.
  virtual Result<IntegrityStatus> verify_model_integrity(
      const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& model_dir,
      OutputStream& out, const DownloadConfig& settings, const Token& token,
      std::stop_token stop) = 0;
  // Which files of `applied` are missing, short or corrupt in `model_dir`,
  // checked as a download's files are (the hub's sizes and hashes, the
  // integrity cache of the sidecar, which records what passes).
  virtual Result<IntegrityStatus> check_applied_integrity(const ModelSpec& spec,
                                                          const std::filesystem::path& model_dir,
                                                          const AppliedFilters& applied,
                                                          const Token& token) = 0;
  // Whether `model_dir` is still usable, from its integrity cache alone: every
  // file the cache records is unchanged, and every file of the recorded
  // selection is among them (Unknown when one is there but unchecked). A
  // recorded file whose modification time changed is read; when its bytes are
  // still the recorded ones, its new time goes into the cache where the user
  // may write it, so that the next check reads nothing.
  virtual Result<LocalAvailability> local_availability(const std::filesystem::path& model_dir) = 0;
  // The source's files of the model as a directory tree.
  virtual Result<RepositoryContents> list_repository_contents(const ModelSpec& spec,
                                                              const Token& token) = 0;
};

}  // namespace cartridge

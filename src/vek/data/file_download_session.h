// FileDownloadSession: the download engine behind one download group. It holds
// what the group's downloads share: the CAS client (chosen by the form of the
// endpoint), the group's progress and, through the client, the transfer
// telemetry.
//
// Always held through a shared pointer; every running download holds one, so
// the session outlives its tasks. Thread-safe. Finalizing (once) sends the
// terminal telemetry summary; a session released unfinalized sends an
// "abandoned" summary instead ("ok" when every item completed, else "dropped").
// Neither finalizing nor releasing waits for or stops running downloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/data/data_error.h"
#include "vek/data/download_telemetry.h"
#include "vek/data/file_reconstructor.h"
#include "vek/data/progress.h"
#include "vek/data/translator_config.h"
#include "vek/data/vek_file_info.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/native/join_handle.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

inline constexpr std::string_view kSessionFinalizedText = "FileDownloadSession already finalized";

// A file download started in the background: its task, whose result is the
// number of bytes written, and the switch that stops it (at its next wait).
struct BackgroundDownload {
  runtime::JoinHandle<common::Result<uint64_t, DataError>> handle;
  std::stop_source stop;
};

class FileDownloadSession : public std::enable_shared_from_this<FileDownloadSession> {
 public:
  // The client: a local-directory CAS on <path>/vek/vorbs for an endpoint that
  // begins with the configured local scheme, the in-memory CAS for exactly
  // "memory://", else the remote CAS client. Fails only when the local client
  // cannot be made (DataError::Client). Starts the telemetry heartbeat when the
  // client has telemetry.
  static common::Result<std::shared_ptr<FileDownloadSession>, DataError> create(
      const TranslatorConfig& config);
  // A session over a client of the caller's.
  static std::shared_ptr<FileDownloadSession> with_client(runtime::VekContext context,
                                                          std::shared_ptr<api::Client> client);

  FileDownloadSession(const FileDownloadSession&) = delete;
  FileDownloadSession& operator=(const FileDownloadSession&) = delete;
  ~FileDownloadSession();

  // InvalidOperation "FileDownloadSession already finalized" once finalized.
  common::Result<void, DataError> check_not_finalized() const;

  // Starts the download of `info` to `dest` on the Vek runtime and returns the
  // item's id with the task. The task waits for a process-wide file-download
  // permit, registers the item, reconstructs the file (created or truncated,
  // parents created) and checks its size against info.file_size when given.
  static common::Result<std::pair<utils::UniqueId, BackgroundDownload>, DataError>
  download_file_background(const std::shared_ptr<FileDownloadSession>& session,
                           const VekFileInfo& info, std::filesystem::path dest);

  // A reconstructor of info.hash, with the range and the updater when given;
  // fixes the item size from the range or the stated size. HashParse for a
  // hash that is not 64 hexadecimal digits.
  common::Result<FileReconstructor, DataError> setup_reconstructor(
      const VekFileInfo& info, std::optional<api::FileRange> range,
      std::shared_ptr<ItemProgressUpdater> updater) const;

  std::optional<ItemProgressSnapshot> item_report(utils::UniqueId id) const {
    return progress_->item_report(id);
  }
  GroupProgressSnapshot report() { return progress_->report(); }
  size_t n_items() const { return progress_->n_items(); }

  // Once only: sends the summary with outcome "ok" (finalize) or the given
  // outcome and class. Later calls fail with "already finalized" and send nothing.
  common::Result<void, DataError> finalize();
  common::Result<void, DataError> finalize_with(Outcome outcome, std::string error_class);

  const std::shared_ptr<api::Client>& client() const { return client_; }
  const runtime::VekContext& context() const { return context_; }

 private:
  FileDownloadSession(runtime::VekContext context, std::shared_ptr<api::Client> client,
                      std::shared_ptr<GroupProgress> progress)
      : context_(std::move(context)), client_(std::move(client)), progress_(std::move(progress)) {}
  static std::shared_ptr<FileDownloadSession> assemble(runtime::VekContext context,
                                                       std::shared_ptr<api::Client> client);

  common::Result<uint64_t, DataError> download_file_with_id(utils::UniqueId id,
                                                            const VekFileInfo& info,
                                                            const std::filesystem::path& dest,
                                                            std::stop_token stop);
  void emit_terminal(Outcome outcome, std::string error_class);

  const runtime::VekContext context_;
  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<GroupProgress> progress_;
  std::atomic<bool> finalized_{false};
};

}  // namespace vek::data

// The Vek download API: a session, its download groups and their file downloads.
//
// Every object owns a node of the task tree: the session the root, each group a
// child of it, each file download a child of its group. An operation first asks
// its node whether it may run, runs on the Vek runtime raced against the node's
// cancellation, and records a failure in the node, so later operations on that
// node fail with the earlier error. Handles are cheap copies of shared state and
// may be used from any thread; building a group, starting a download and the
// finish operations block the caller until the Vek runtime answers.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/data/auth_options.h"
#include "vek/data/file_download_session.h"
#include "vek/data/progress.h"
#include "vek/data/task_runtime.h"
#include "vek/data/translator_config.h"
#include "vek/data/vek_error.h"
#include "vek/data/vek_file_info.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/native/join_handle.h"
#include "vek/runtime/utils/unique_id.h"
#include "vek/runtime/utils/uuid_v7.h"

namespace vek::data {

struct VekDownloadReport {
  // The request's info with file_size set to the bytes written.
  VekFileInfo file_info;
  std::filesystem::path dest_path;  // absolute
  std::optional<ItemProgressSnapshot> progress;
  utils::UniqueId task_id{0};
};

struct VekDownloadGroupReport {
  GroupProgressSnapshot progress;  // taken after the group's session was finalized
  std::map<utils::UniqueId, VekDownloadReport> downloads;
};

struct VekSessionInner {
  std::optional<std::string> cache_dir;
  runtime::VekContext context;
  std::shared_ptr<TaskRuntime> task_runtime;
  utils::UuidBytes session_id{};
  // How groups reach their token route; the hub's route unless a test replaces it.
  TokenRouteFactory token_route;
};

class AuthGroupBuilder;

class VekSession {
 public:
  std::shared_ptr<VekSessionInner> inner;

  // A builder for a new group, or the root's refusal ("new_file_download_group").
  common::Result<AuthGroupBuilder, VekError> new_file_download_group() const;
};

struct VekSessionBuilder {
  config::VekConfig config;
  // An existing pool to run on; without one the session makes or attaches its own runtime.
  std::optional<runtime::RuntimeHandle> runtime_handle;
  std::optional<std::string> cache_dir;

  common::Result<VekSession, VekError> build() &&;
};

// The file's result, collected once from its per-file task.
struct BackgroundTaskState {
  using Handle = runtime::JoinHandle<common::Result<VekDownloadReport, VekError>>;
  struct Running {
    std::optional<Handle> handle;
  };
  struct Completed {
    VekDownloadReport report;
  };
  struct Error {
    std::string text;
  };
  std::variant<Running, Completed, Error> state;
};

struct VekFileDownloadInner {
  std::filesystem::path dest_path;
  std::shared_ptr<FileDownloadSession> session;
  utils::UniqueId task_id{0};
  std::mutex result_mutex;
  BackgroundTaskState result GUARDED_BY(result_mutex);
};

class VekFileDownload {
 public:
  std::shared_ptr<VekFileDownloadInner> inner;
  std::shared_ptr<TaskRuntime> node;

  utils::UniqueId task_id() const { return inner->task_id; }
  std::optional<ItemProgressSnapshot> progress() const;
  // Waits for the file and answers its report; may be called again for a copy. A failed
  // download is a Network or Timeout error when its transfer failed, else a TaskError
  // carrying the engine's text.
  common::Result<VekDownloadReport, VekError> finish() const;
};

struct VekFileDownloadGroupInner {
  std::shared_ptr<FileDownloadSession> session;
  utils::UniqueId group_id{0};
  std::shared_mutex downloads_mutex;
  std::map<utils::UniqueId, VekFileDownload> active_downloads GUARDED_BY(downloads_mutex);
};

class VekFileDownloadGroup {
 public:
  std::shared_ptr<VekFileDownloadGroupInner> inner;
  std::shared_ptr<TaskRuntime> node;
  std::shared_ptr<VekSessionInner> session;

  // Starts one download of `info` to `dest` (made absolute lexically).
  common::Result<VekFileDownload, VekError> download_file_to_path(const VekFileInfo& info,
                                                                  const std::filesystem::path& dest);
  GroupProgressSnapshot progress() const { return inner->session->report(); }
  // Waits for every download started so far, finalizes the group's session and
  // answers the reports; the first failing file's error fails the whole group.
  common::Result<VekDownloadGroupReport, VekError> finish();
  // Cancels the group and every download of it.
  common::Result<void, VekError> abort();
};

class AuthGroupBuilder {
 public:
  AuthGroupBuilder(std::shared_ptr<VekSessionInner> session) : session_(std::move(session)) {}

  AuthOptions& options() { return options_; }
  AuthGroupBuilder& with_token_refresh_route(std::string url, http::HeaderList headers) {
    options_.token_refresh_route = TokenRefreshRoute{std::move(url), std::move(headers)};
    return *this;
  }

  common::Result<VekFileDownloadGroup, VekError> build() &&;

 private:
  std::shared_ptr<VekSessionInner> session_;
  AuthOptions options_;
};

// The group configuration of `options` for `session`, through its token route.
common::Result<std::shared_ptr<const TranslatorConfig>, VekError> create_translator_config(
    AuthOptions options, const VekSessionInner& session);

}  // namespace vek::data

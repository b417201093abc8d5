/*
 * Carries out the session API: a builder makes a session, the session a group, and the group its
 * file downloads, with a TaskRuntime node for each level. download_file_to_path starts the
 * engine's download in the background and a second task that waits for it or for cancellation. A
 * file's finish collects that task's report through a result slot shared by the copies of the
 * handle. The group's finish drains its registered files, finishes each, and only then finalizes
 * the engine and reads its report. abort cancels tokens and marks states, and leaves it to the
 * waiting tasks to notice.
 */
#include "vek/data/vek_session.h"

#include <chrono>
#include <random>
#include <utility>

#include "vek/data/direct_token_route.h"
#include "vek/runtime/logging.h"

namespace vek::data {
namespace {

namespace logging = runtime::logging;

constexpr std::string_view kNewGroup = "new_file_download_group";
constexpr std::string_view kDownloadToPath = "download_file_to_path";
constexpr std::string_view kFinish = "download_finish";
// How often a per-file task looks at its cancellation while the download runs.
constexpr std::chrono::milliseconds kCancelPoll{20};

bool coin_toss() {
  // One generator for each thread, so concurrent per-file tasks need no lock.
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1) != 0;
}

// The engine's failure as a file's result. A failure of the transfer itself (the
// network, a time-out) keeps its kind, so that the caller can tell a fault worth
// another run from the rest; any other failure is a task error with the engine's text,
// which still carries what it met (a failing answer of the service keeps its kind and
// status there).
VekError per_file_failure(DataError error) {
  // The text is taken before the error is moved into the classification on the next line.
  std::string text = error.to_string();
  VekError classified = VekError::from_data_error(std::move(error));
  // A kServerError, for example, leaves here as kTaskError with the engine's text, while its met()
  // still answers kServerError.
  if (classified.kind() == VekError::Kind::kNetwork ||
      classified.kind() == VekError::Kind::kTimeout) {
    return classified;
  }
  return VekError::reported_as(VekError::Kind::kTaskError, std::move(text), classified);
}

GroupSession group_session_of(const VekSessionInner& session) {
  return GroupSession{session.context, session.session_id, session.cache_dir};
}

// Waits for the background download or the file's cancellation, whichever comes
// first, and turns the outcome into the file's report.
common::Result<VekDownloadReport, VekError> run_per_file_task(
    BackgroundDownload& background, const CancellationToken& token, VekFileInfo info,
    std::filesystem::path dest, utils::UniqueId task_id, FileDownloadSession& session) {
  for (;;) {
    // Both flags are read once per turn, so that the decisions below rest on the same pair of
    // values.
    const bool cancelled = token.is_cancelled();
    const bool done = background.handle.is_finished();
    // Cancelled while still running always ends as cancelled. When the download has finished as
    // well, the coin decides; if it falls the other way, `done` ends the loop and the real outcome
    // is reported.
    if (cancelled && (!done || coin_toss())) {
      // Only asks the download to stop; the cancellation is reported without joining it here.
      background.stop.request_stop();
      return common::err(
          VekError(VekError::Kind::kUserCancelled, "download task cancelled by user"));
    }
    if (done) break;
    // Bounds how long a cancellation can go unnoticed: the loop looks again after about 20 ms even
    // when the download is far from done.
    background.handle.wait_for(kCancelPoll);
  }
  // The handle is known to be finished, so this does not wait for the transfer. The outer result
  // says whether the task ran to its end, the inner one whether the download succeeded.
  auto joined = background.handle.join();
  if (!joined.ok()) {
    return common::err(VekError(VekError::Kind::kTaskError, joined.error().to_string()));
  }
  common::Result<uint64_t, DataError> outcome = std::move(joined).value();
  if (!outcome.ok()) return common::err(per_file_failure(std::move(outcome).error()));
  // The count the engine returned replaces the caller's expected size, which may have been unset.
  info.file_size = outcome.value();
  return VekDownloadReport{std::move(info), std::move(dest), session.item_report(task_id),
                           task_id};
}

common::Result<VekDownloadReport, VekError> collect(VekFileDownloadInner& inner) {
  // Held across the join on purpose: a second caller blocks until the first has stored the
  // outcome, and then reads Completed or Error instead of joining again.
  std::lock_guard lock(inner.result_mutex);
  BackgroundTaskState& slot = inner.result;
  if (auto* running = std::get_if<BackgroundTaskState::Running>(&slot.state)) {
    if (!running->handle) {
      return common::err(VekError(VekError::Kind::kTaskError, "task already being resolved"));
    }
    // The handle leaves the slot before the join, so it can be joined once at most.
    BackgroundTaskState::Handle handle = std::move(*running->handle);
    running->handle.reset();
    auto joined = handle.join();
    if (!joined.ok()) {
      const runtime::JoinError& failure = joined.error();
      if (failure.is_cancelled()) {
        const std::string text = "background task cancelled by user";
        slot.state = BackgroundTaskState::Error{text};
        return common::err(VekError(VekError::Kind::kUserCancelled, text));
      }
      slot.state = BackgroundTaskState::Error{failure.to_string()};
      return common::err(VekError(VekError::Kind::kTaskError, failure.to_string()));
    }
    common::Result<VekDownloadReport, VekError> result = std::move(joined).value();
    if (result.ok()) {
      slot.state = BackgroundTaskState::Completed{result.value()};
    } else {
      // Keeps the text but not the kind. The first call returns the error as it was, say "Network
      // error: x"; later calls return "Previous task error: x".
      slot.state = BackgroundTaskState::Error{result.error().text()};
    }
    return result;
  }
  if (auto* completed = std::get_if<BackgroundTaskState::Completed>(&slot.state)) {
    return completed->report;
  }
  // std::get throws for any state but Error, so a new state needs a branch of its own above.
  return common::err(VekError(VekError::Kind::kPreviousTaskError,
                              std::get<BackgroundTaskState::Error>(slot.state).text));
}

}  // namespace

common::Result<std::shared_ptr<const TranslatorConfig>, VekError> create_translator_config(
    AuthOptions options, const VekSessionInner& session) {
  // A route factory set on the session takes precedence over the direct one.
  const TokenRouteFactory route =
      session.token_route ? session.token_route : direct_refresh_token_route();
  return create_translator_config(std::move(options), group_session_of(session), route);
}

// Uses up the builder: the configuration, the cache directory and a given runtime handle are moved
// out of it.
common::Result<VekSession, VekError> VekSessionBuilder::build() && {
  runtime::VekContext context;
  if (!runtime_handle) {
    auto made = runtime::VekContext::with_config(std::move(config));
    if (!made.ok()) return common::err(VekError::from_runtime_error_ref(made.error()));
    context = std::move(made).value();
  } else {
    logging::log_event(logging::Level::kInfo,
                       {{"message", "Session uses the explicitly provided runtime handle"}});
    context = runtime::VekContext::from_external(std::move(*runtime_handle), std::move(config));
  }
  auto inner = std::make_shared<VekSessionInner>();
  inner->cache_dir = std::move(cache_dir);
  // Must come before the next line, which moves the context, and the runtime with it, away.
  inner->task_runtime = TaskRuntime::new_root(context.runtime);
  inner->context = std::move(context);
  inner->session_id = utils::new_uuid_v7();
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Session created, session_id=" +
                                      utils::uuid_text(inner->session_id)}});
  return VekSession{std::move(inner)};
}

common::Result<AuthGroupBuilder, VekError> VekSession::new_file_download_group() const {
  // A session whose root task no longer admits work refuses here, before the caller fills in a
  // builder.
  if (auto admitted = inner->task_runtime->check_state(kNewGroup); !admitted.ok()) {
    return common::err(std::move(admitted).error());
  }
  return AuthGroupBuilder(inner);
}

common::Result<VekFileDownloadGroup, VekError> AuthGroupBuilder::build() && {
  std::shared_ptr<TaskRuntime> root = session_->task_runtime;
  // Resolving the configuration may wait for the token route and touches the disk, so it runs
  // inside the bridged task. The lambda holds its own reference to the session and takes the
  // options by move, hence `mutable`.
  auto group = root->bridge_async<VekFileDownloadGroup>(
      kNewGroup,
      [session = session_, options = std::move(options_)](
          std::stop_token) mutable -> common::Result<VekFileDownloadGroup, VekError> {
        std::shared_ptr<TaskRuntime> node = TaskRuntime::child(session->task_runtime);
        const utils::UniqueId group_id = utils::UniqueId::next();
        auto config = create_translator_config(std::move(options), *session);
        if (!config.ok()) return common::err(std::move(config).error());
        auto engine = FileDownloadSession::create(*config.value());
        if (!engine.ok()) return common::err(VekError::from_data_error(std::move(engine).error()));
        auto inner = std::make_shared<VekFileDownloadGroupInner>();
        inner->session = std::move(engine).value();
        inner->group_id = group_id;
        return VekFileDownloadGroup{std::move(inner), std::move(node), session};
      });
  // Logged only on success, since the group id comes from the result. session_ is still usable
  // because the lambda copied it, unlike options_.
  if (group.ok()) {
    logging::log_event(logging::Level::kInfo,
                       {{"message", "New file download group, session_id=" +
                                        utils::uuid_text(session_->session_id) +
                                        ", group_id=" + group.value().inner->group_id.to_string()}});
  }
  return group;
}

common::Result<VekFileDownload, VekError> VekFileDownloadGroup::download_file_to_path(
    const VekFileInfo& info, const std::filesystem::path& dest) {
  logging::log_event(logging::Level::kInfo, {{"message", "Download file to path"},
                                             {"group_id", inner->group_id.to_string()},
                                             {"dest_path", dest.string()},
                                             {"hash", info.hash}});
  return node->bridge_async<VekFileDownload>(
      kDownloadToPath,
      [group = inner, group_node = node, info,
       dest](std::stop_token) -> common::Result<VekFileDownload, VekError> {
        // Checked by hand because std::filesystem::absolute need not reject an empty path.
        if (dest.empty()) {
          return common::err(
              VekError(VekError::Kind::kIo, "cannot make an empty path absolute"));
        }
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(dest, ec);
        if (ec) return common::err(VekError(VekError::Kind::kIo, ec.message()));
        // Works on the text alone: "/a/b/../f" becomes "/a/f" without looking at the disk, so
        // symbolic links are not resolved.
        absolute = absolute.lexically_normal();

        auto started =
            FileDownloadSession::download_file_background(group->session, info, absolute);
        if (!started.ok()) return common::err(VekError::from_data_error(std::move(started).error()));
        auto [task_id, background] = std::move(started).value();
        // Each file gets a node, and so a cancellation token, of its own; the per-file task below
        // watches this token and not the group's.
        std::shared_ptr<TaskRuntime> file_node = TaskRuntime::child(group_node);

        // The lambda below is not mutable, so a BackgroundDownload captured by value would be
        // const there; the pointer gives run_per_file_task the modifiable object it needs.
        auto shared_background = std::make_shared<BackgroundDownload>(std::move(background));
        // The task spends its life waiting in short polls, so it goes to spawn_blocking. It holds
        // the engine session itself and so does not depend on the group handle staying alive.
        auto per_file = group_node->runtime()->spawn_blocking(
            [shared_background, token = file_node->cancellation_token(), info, absolute,
             task_id = task_id,
             session = group->session]() -> common::Result<VekDownloadReport, VekError> {
              return run_per_file_task(*shared_background, token, info, absolute, task_id,
                                       *session);
            });

        auto file = std::make_shared<VekFileDownloadInner>();
        file->dest_path = absolute;
        file->session = group->session;
        file->task_id = task_id;
        {
          std::lock_guard lock(file->result_mutex);
          file->result.state = BackgroundTaskState::Running{std::move(per_file)};
        }
        VekFileDownload handle{std::move(file), std::move(file_node)};
        {
          std::unique_lock lock(group->downloads_mutex);
          // Registered only after the slot holds its Running state, so a group finish cannot meet
          // a file without one. The map's copy and the returned handle share one slot.
          group->active_downloads.emplace(task_id, handle);
        }
        return handle;
      });
}

std::optional<ItemProgressSnapshot> VekFileDownload::progress() const {
  return inner->session->item_report(inner->task_id);
}

// Both the caller and the group's finish may come through here. If the caller has already
// collected a failed file, the group later meets it as kPreviousTaskError, whose class is "other".
common::Result<VekDownloadReport, VekError> VekFileDownload::finish() const {
  return node->bridge_async_finalizing<VekDownloadReport>(
      kFinish, true,
      [file = inner](std::stop_token) -> common::Result<VekDownloadReport, VekError> {
        return collect(*file);
      });
}

common::Result<VekDownloadGroupReport, VekError> VekFileDownloadGroup::finish() {
  logging::log_event(logging::Level::kInfo, {{"message", "Download group finish"},
                                             {"group_id", inner->group_id.to_string()}});
  auto collected = node->bridge_async_finalizing<std::map<utils::UniqueId, VekDownloadReport>>(
      kFinish, false,
      [group = inner](std::stop_token)
          -> common::Result<std::map<utils::UniqueId, VekDownloadReport>, VekError> {
        std::map<utils::UniqueId, VekFileDownload> taken;
        {
          std::unique_lock lock(group->downloads_mutex);
          // Emptied by a swap so that the joins below run without the lock; holding it would block
          // new downloads and abort for as long as the transfers last.
          taken.swap(group->active_downloads);
        }
        std::map<utils::UniqueId, VekDownloadReport> reports;
        std::optional<VekError> first_error;
        // Goes on after a failure, so that the remaining files are waited for too. The map is
        // ordered by task id, so the error returned is that of the lowest failing id, not the
        // earliest in time.
        for (auto& [task_id, download] : taken) {
          auto result = download.finish();
          if (result.ok()) {
            reports.emplace(task_id, std::move(result).value());
          } else if (!first_error) {
            first_error = std::move(result).error();
          } else {
            logging::log_event(logging::Level::kError, {{"message", "Download task failed"},
                                                        {"task_id", task_id.to_string()},
                                                        {"err", result.error().to_string()}});
          }
        }
        // One failure discards the reports of the files that succeeded.
        if (first_error) return common::err(std::move(*first_error));
        return reports;
      });

  // The engine is finalized on both paths, after the files were collected; returning the error any
  // earlier would skip that.
  std::shared_ptr<FileDownloadSession> engine = inner->session;
  if (collected.ok()) {
    (void)engine->finalize();
  } else {
    const std::string error_class(collected.error().error_class());
    (void)engine->finalize_with(error_class == "cancelled" ? Outcome::kCancelled : Outcome::kError,
                                error_class);
  }
  if (!collected.ok()) return common::err(std::move(collected).error());
  // Read after finalize, so the group's report reflects the finalized session.
  return VekDownloadGroupReport{engine->report(), std::move(collected).value()};
}

common::Result<void, VekError> VekFileDownloadGroup::abort() {
  logging::log_event(logging::Level::kInfo, {{"message", "Download group abort"},
                                             {"group_id", inner->group_id.to_string()}});
  node->cancellation_token().cancel();
  node->set_state_recursive(VekTaskState::user_cancelled());
  // A shared lock is enough because the map is only read; the entries stay registered.
  std::shared_lock lock(inner->downloads_mutex);
  for (auto& [task_id, download] : inner->active_downloads) {
    // This is the token run_per_file_task polls, and on seeing it that task asks its download to
    // stop. A file that had just finished may still report success, by the coin toss there.
    download.node->cancellation_token().cancel();
    download.node->set_state_recursive(VekTaskState::user_cancelled());
  }
  return {};
}

}  // namespace vek::data

#include "cartridge/repository/vezivirorur/vek_file_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/store/own_folders.h"
#include "platform/fs_space.h"
#include "platform/thread_name.h"
#include "vek/data/vek_session.h"

namespace cartridge {
namespace {

using vek::data::VekError;
using Clock = std::chrono::steady_clock;

// The warning names the standard window, whatever window the job uses.
constexpr std::chrono::seconds kNoProgressWindow{120};
constexpr const char* kCacheVar = "VO_VEK_CACHE";

VantorelError configuration_error(std::string message) {
  return VantorelError(VantorelError::Configuration{std::move(message)});
}
// A path without a trailing separator, so "/a/b/" and "/a/b" compare equal.
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  if (!p.has_filename() && p.has_relative_path()) return p.parent_path();
  return p;
}
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return without_trailing_separator(a) == without_trailing_separator(b);
}

// Where `p` leads, as the system resolves it: an absolute path through no
// link and with no "." or ".." left. A folder not made yet is where it would
// be made: its parent's place, with its own name. None when `p` leads nowhere:
// empty, through something missing or something that is no folder, or through
// a folder that may not be searched.
std::optional<std::filesystem::path> place_of(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  if (p.empty()) return std::nullopt;
  std::error_code ec;
  fs::path full = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  while (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  fs::path place = fs::canonical(full, ec);
  if (!ec) return place;
  if (ec != std::errc::no_such_file_or_directory) return std::nullopt;
  // Only the last name may be missing: a ".." there would climb out of a
  // folder that is not there, which the system refuses.
  const fs::path name = full.filename();
  if (name == "." || name == "..") return std::nullopt;
  place = fs::canonical(full.parent_path(), ec);
  if (ec) return std::nullopt;
  return place / name;
}

// Whether `a` and `b` lead to the same folder: the same path, or the same
// place (a link's "x/.." is the parent of the folder it leads to, not the
// folder holding the link), or one folder reached at two places (by device
// and inode: a folder mounted twice).
bool leads_to_same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (same_path(a, b)) return true;
  const std::optional<std::filesystem::path> at_a = place_of(a);
  const std::optional<std::filesystem::path> at_b = place_of(b);
  if (!at_a || !at_b) return false;
  if (*at_a == *at_b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(*at_a, *at_b, ec);
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}
bool valid_header_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The system error a Vek failure names at the end of its text ("No space left
// on device (os error 28)"), whatever its kind; none when it names none.
std::error_code os_error_cause(std::string_view text) {
  constexpr std::string_view kOpen = "(os error ";
  if (!text.ends_with(')')) return {};
  const size_t open = text.rfind(kOpen);
  if (open == std::string_view::npos) return {};
  const std::string_view digits =
      text.substr(open + kOpen.size(), text.size() - 1 - open - kOpen.size());
  int code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || end != digits.data() + digits.size()) return {};
  return std::error_code(code, std::system_category());
}

using SessionResult = common::Result<vek::data::VekSession, VantorelError>;

// Builds the session on its own thread, where no pool of ours is current, so
// that the session makes its own Vek runtime. The thread is never joined.
SessionResult build_vek_session(vek::config::VekConfig config,
                                const std::filesystem::path& cache_root) {
  auto promise = std::make_shared<std::promise<SessionResult>>();
  std::future<SessionResult> channel = promise->get_future();
  try {
    std::thread([promise, config = std::move(config), cache_dir = cache_root.string()]() mutable {
      platform::set_current_thread_name("vo-vek-session-builder");
      auto built =
          vek::data::VekSessionBuilder{std::move(config), std::nullopt, std::move(cache_dir)}
              .build();
      if (built.ok()) {
        promise->set_value(std::move(built).value());
      } else {
        // A cache folder the session could not make names its system error
        // at the end of the text, as a write of the download does.
        const std::string text = built.error().to_string();
        promise->set_value(common::err(repository_error(
            "Failed to initialize vo-vek session: " + text, os_error_cause(text))));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return common::err(repository_error(
        std::string("Failed to start the vo-vek session builder thread: ") + e.what()));
  }
  try {
    return channel.get();
  } catch (const std::future_error&) {
    return common::err(
        repository_error("the vo-vek session builder thread ended without a session"));
  }
}

// "segment n/m" of the progress record's current segment.
std::pair<uint64_t, uint64_t> segment_numbers(const ProgressInfo& info) {
  if (info.segment_end < info.segment_start) return {1, 1};
  const uint64_t length = info.segment_end - info.segment_start + 1;
  const uint64_t number = info.segment_start / length + 1;
  const uint64_t count =
      info.current_file_bytes ? (*info.current_file_bytes + length - 1) / length : 1;
  return {number, count};
}

std::string no_progress_warning(std::string_view file, uint64_t completed, uint64_t expected,
                                const ProgressInfo& info) {
  const double percent =
      expected == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(expected) * 100.0;
  const auto [number, count] = segment_numbers(info);
  const uint64_t speed = info.speed_bps > 0 ? static_cast<uint64_t>(info.speed_bps) : 0;
  return fmt::format(
      "vo-vek download for {} has made no byte progress for {}: file {} / {} ({:.1f}%), "
      "segment {}/{}, overall {} at {}/s",
      file, vek_duration_text(kNoProgressWindow.count()), format_bytes(completed),
      format_bytes(expected), percent, number, count, format_bytes(info.downloaded_bytes),
      format_bytes(speed));
}

// What a Vek failure met, when that may pass by the next download: a failing
// answer of the storage worth asking again (a 5xx, a 429), the storage out of
// reach, a time-out. Read from the kind the failure was sorted into where it
// arose, which a task error carrying the engine's text keeps; none for any
// other failure.
std::optional<TransferFault> transfer_fault(const VekError& error) {
  using Kind = VekError::Kind;
  std::optional<int> status;
  if (error.http_status()) status = *error.http_status();
  switch (error.met()) {
    case Kind::kRateLimited:
    case Kind::kServerError:
      return TransferFault{TransferFault::Kind::kStatus, status};
    case Kind::kNetwork:
      if (status) return TransferFault{TransferFault::Kind::kStatus, status};
      return TransferFault{TransferFault::Kind::kUnreachable, std::nullopt};
    case Kind::kTimeout:
      return TransferFault{TransferFault::Kind::kTimeout, std::nullopt};
    default:
      return std::nullopt;
  }
}

}  // namespace

VekCacheRootCell& VekCacheRootCell::process_wide() {
  static VekCacheRootCell cell;
  return cell;
}

std::optional<std::filesystem::path> VekCacheRootCell::get() const {
  std::lock_guard lock(mu_);
  return root_;
}

bool VekCacheRootCell::set(std::filesystem::path root) {
  std::lock_guard lock(mu_);
  if (root_) return false;
  root_ = std::move(root);
  return true;
}

std::string vek_duration_text(uint64_t s) {
  if (s >= 3600) return fmt::format("{}h {}m {}s", s / 3600, s % 3600 / 60, s % 60);
  if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

common::Result<void, VantorelError> ensure_vek_cache_root(const std::filesystem::path& root,
                                                          VekCacheRootCell& cell) {
  if (std::optional<std::filesystem::path> stored = cell.get()) {
    if (!same_path(*stored, root)) {
      return common::err(configuration_error(
          "vo-vek cache root already initialized at " + stored->string() +
          " but this download requires " + root.string() +
          ". A single vantorel process must use one cache root."));
    }
  } else if (!cell.set(root)) {
    return common::err(
        configuration_error("Failed to initialize vo-vek cache root at " + root.string()));
  }
  // The root reaches the Vek session as its configured cache directory; the
  // environment is only read, never written: other threads read it at any time.
  const char* current = std::getenv(kCacheVar);
  if (current != nullptr && !leads_to_same_folder(current, root)) {
    return common::err(configuration_error(std::string(kCacheVar) + " is already set to " +
                                           current + " but vantorel requires " + root.string() +
                                           ". External vo-vek cache overrides are unsupported."));
  }
  return {};
}

common::Result<http::HeaderList, VantorelError> build_vo_refresh_headers(
    const std::optional<std::string>& token, const std::map<std::string, std::string>& configured) {
  // Name (as inserted), value, sensitive; a later header replaces one of the same name.
  std::vector<std::tuple<std::string, std::string, bool>> fields;
  auto insert = [&](std::string name, std::string value, bool sensitive) {
    const std::string key = lower(name);
    for (auto& f : fields) {
      if (lower(std::get<0>(f)) == key) {
        f = {std::move(name), std::move(value), sensitive};
        return;
      }
    }
    fields.emplace_back(std::move(name), std::move(value), sensitive);
  };
  if (token) {
    std::string value = "Bearer " + *token;
    if (!valid_header_value(value)) {
      return common::err(configuration_error(
          "Invalid VO bearer token for vek refresh route: failed to parse header value"));
    }
    insert("authorization", std::move(value), true);
  }
  for (const auto& [name, value] : configured) {
    if (!valid_header_name(name)) {
      return common::err(configuration_error("Invalid configured Vezivir Orur header name '" +
                                             name +
                                             "' for vek refresh route: invalid HTTP header name"));
    }
    if (!valid_header_value(value)) {
      return common::err(configuration_error("Invalid configured Vezivir Orur header value for '" +
                                             name + "': failed to parse header value"));
    }
    insert(name, value, lower(name) == "authorization");
  }
  http::HeaderList headers;
  for (auto& [name, value, sensitive] : fields) headers.append(name, value, sensitive);
  return headers;
}

common::Result<vek::config::VekConfig, VantorelError> build_vek_session_config(
    const DownloadConfig& config) {
  using vek::config::VekConfig;
  auto failed = [](const auto& e) {
    return configuration_error("Failed to build vo-vek runtime configuration: " + e.to_string());
  };
  auto c = VekConfig::with_config(VekConfig::create(), "data.max_concurrent_file_downloads",
                                  config.max_concurrent_downloads);
  if (!c.ok()) return common::err(failed(c.error()));
  c = VekConfig::with_config(std::move(c).value(), "data.progress_update_interval", "1s");
  if (!c.ok()) return common::err(failed(c.error()));
  c = VekConfig::with_config(std::move(c).value(), "client.retry_max_attempts",
                             static_cast<uint64_t>(config.retry_attempts) + 1);
  if (!c.ok()) return common::err(failed(c.error()));
  c = VekConfig::with_config(std::move(c).value(), "log.dest", "");
  if (!c.ok()) return common::err(failed(c.error()));
  return std::move(c).value();
}

VantorelError map_vek_error(const VekError& error, std::string_view model, std::string_view file,
                            bool has_token) {
  using Kind = VekError::Kind;
  const std::string& inner = error.text();
  const std::string what = fmt::format("{}/{}", model, file);
  switch (error.kind()) {
    case Kind::kKeyboardInterrupt:
      return VantorelError(VantorelError::DownloadFailed{
          std::string(model), "vo-vek download interrupted by keyboard interrupt"});
    case Kind::kUserCancelled:
    case Kind::kOperationCancelled:
      return VantorelError(VantorelError::DownloadFailed{std::string(model), inner});
    case Kind::kPreviousTaskError:
    case Kind::kTaskError:
    case Kind::kConfiguration:
    case Kind::kInternal:
    case Kind::kWrongRuntimeMode:
      // A write that found the disk full fails the task that made it: the
      // cause is read from the text, which the engine's I/O error ends. A
      // transfer that failed so keeps what it met beside the text.
      return repository_error(
          fmt::format("vo-vek failed while downloading {}/{}: {}", model, file, inner),
          os_error_cause(inner), transfer_fault(error));
    case Kind::kAlreadyCompleted:
      return repository_error(fmt::format(
          "vo-vek reported an already-completed task unexpectedly for {}/{}", model, file));
    case Kind::kInvalidTaskId:
      return repository_error(fmt::format("vo-vek returned invalid task id {} while downloading {}/{}",
                                          inner, model, file));
    case Kind::kAuthentication:
      if (has_token) return VantorelError(VantorelError::AccessForbidden{what, inner});
      return VantorelError(VantorelError::AuthenticationRequired{what, inner});
    case Kind::kNetwork:
    case Kind::kTimeout:
      return VantorelError(VantorelError::Network{inner});
    case Kind::kRateLimited:
    case Kind::kServerError:
      return repository_error(
          fmt::format("vo-vek returned an unhandled error variant while downloading {}/{}: {}",
                      model, file, error.to_string()),
          {}, transfer_fault(error));
    case Kind::kNotFound:
      return VantorelError(VantorelError::ModelNotFound{inner});
    case Kind::kDataIntegrity:
      return repository_error(fmt::format(
          "vo-vek reported data-integrity failure while downloading {}/{}: {}", model, file, inner));
    case Kind::kIo:
      return fs_error(inner, os_error_cause(inner));
  }
  return repository_error(inner);
}

common::Result<uint64_t, VantorelError> download_file_via_vek(VezivirOrurRepository& repo,
                                                              const VekDownload& job,
                                                              std::stop_token stop) {
  const ResolvedRemoteFile& resolved = *job.resolved;
  const DownloadConfig& settings = *job.config;
  const std::filesystem::path& dest = job.destination;
  const std::filesystem::path& written = job.partial.empty() ? dest : job.partial;
  const bool has_token = job.token.has_value();
  // A stop the sink asked for is its cancellation, with its reason; any
  // other stop interrupts the download.
  auto stopped = [&] {
    if (job.sink) {
      if (std::optional<std::string> reason = job.sink->should_cancel()) {
        return VantorelError(VantorelError::DownloadFailed{
            job.spec_text.empty() ? job.model : job.spec_text, std::move(*reason)});
      }
    }
    return VantorelError(VantorelError::DownloadInterrupted{job.model});
  };
  // Whatever the session answers once stopped (a cancelled operation) is the stop's.
  auto vek_failure = [&](const VekError& e) {
    if (stop.stop_requested()) return stopped();
    return map_vek_error(e, job.model, job.file, has_token);
  };

  if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  if (dest.has_parent_path()) {
    const std::error_code ec =
        platform::make_directories_inheriting(dest.parent_path().native(), job.inherited_modes);
    if (ec) {
      return common::err(fs_error("Failed to create destination directory " +
                                      dest.parent_path().string() + ": " +
                                      platform::errno_text(ec.value()),
                                  ec));
    }
  }
  auto headers = build_vo_refresh_headers(job.token, repo.config().headers);
  if (!headers.ok()) return common::err(std::move(headers).error());
  VekCacheRootCell& cell =
      job.cache_root_cell ? *job.cache_root_cell : VekCacheRootCell::process_wide();
  if (auto ensured = ensure_vek_cache_root(job.vek_cache_root, cell); !ensured.ok()) {
    return common::err(std::move(ensured).error());
  }
  // The Vek cache is one of the cache's own folders, every member's in a
  // cache that users share. Best effort: a folder that cannot be made here
  // fails the session below, with its own error.
  make_own_folder(job.vek_cache_root);
  auto config = build_vek_session_config(settings);
  if (!config.ok()) return common::err(std::move(config).error());
  if (stop.stop_requested()) return common::err(stopped());
  auto session = build_vek_session(std::move(config).value(), job.vek_cache_root);
  if (!session.ok()) return common::err(std::move(session).error());
  // A stop cancels every operation of the session: the group's build waiting
  // on the hub's token route, the download's transfers, the wait for them.
  std::stop_callback cancel_session(
      stop, [root = session->inner->task_runtime] { root->cancellation_token().cancel(); });
  if (job.sink) job.sink->on_file_start(job.model, job.file);

  auto builder = session->new_file_download_group();
  if (!builder.ok()) {
    return common::err(
        repository_error("Failed to create vo-vek download group: " + builder.error().to_string()));
  }
  builder->with_token_refresh_route(
      fmt::format("{}/api/models/{}/vek-read-token/{}", repo.endpoint(), job.model,
                  resolved.revision),
      std::move(headers).value());
  auto built = std::move(builder).value().build();
  if (!built.ok()) return common::err(vek_failure(built.error()));
  vek::data::VekFileDownloadGroup group = std::move(built).value();

  const auto* vek_kind = std::get_if<ResolvedTransferKind::Vek>(&resolved.kind.v);
  if (vek_kind == nullptr) {
    return common::err(repository_error("download_file_via_vek called for non-Vek file " + job.file));
  }
  const VekFileInfo& info = vek_kind->file_info;
  auto started = group.download_file_to_path(
      vek::data::VekFileInfo{info.file_size, info.hash, info.sha256}, written);
  if (!started.ok()) return common::err(vek_failure(started.error()));
  const vek::data::VekFileDownload download = std::move(started).value();
  const vek::utils::UniqueId task_id = download.task_id();

  const uint64_t expected = resolved.size;
  emit_download_log(job.sink, "info", job.model,
                    fmt::format("starting vo-vek download for {}: revision={} vek-hash={} "
                                "expected-size={} destination={}",
                                job.file, resolved.revision, vek_kind->vek_hash,
                                format_bytes(expected), dest.string()));

  const Clock::time_point start = Clock::now();
  ProgressInfo progress(job.model, job.model_started_at, job.file, start, expected, job.file_index,
                        job.file_count, job.total_bytes, job.bytes_before, start);
  progress.segment_start = 0;
  progress.segment_end = expected > 0 ? expected - 1 : 0;
  uint64_t last_completed = 0;
  Clock::time_point last_progress = start;
  Clock::time_point next_warning = start + job.no_progress_window;
  // Capped so that a huge configured timeout neither turns negative as a
  // signed count nor overflows when compared in clock ticks.
  constexpr uint64_t kMaxStallSecs = 1'000'000'000;
  const auto stall_timeout =
      std::chrono::seconds(std::min(settings.stall_timeout_secs, kMaxStallSecs));
  progress.update(0);

  // finish waits for the group; it runs beside this loop so that the loop can poll.
  using Finished = common::Result<vek::data::VekDownloadGroupReport, VekError>;
  std::packaged_task<Finished()> finish_task([group]() mutable { return group.finish(); });
  std::future<Finished> finished = finish_task.get_future();
  std::thread finisher(std::move(finish_task));
  struct JoinOnExit {
    std::thread& t;
    ~JoinOnExit() {
      if (t.joinable()) t.join();
    }
  } join_on_exit{finisher};
  auto abort_group = [&] { (void)group.abort(); };

  Clock::time_point next_tick = start;
  for (;;) {
    if (finished.wait_until(next_tick) == std::future_status::ready) break;
    const Clock::time_point now = Clock::now();
    // A late tick is not made up for: the next one comes a whole tick later.
    next_tick = std::max(next_tick + job.tick, now);
    if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
      abort_group();
      return common::err(network_refusal_error(allowed.error()));
    }
    if (stop.stop_requested()) {
      abort_group();
      return common::err(stopped());
    }
    if (job.sink) {
      if (std::optional<std::string> reason = job.sink->should_cancel()) {
        abort_group();
        return common::err(VantorelError(VantorelError::DownloadFailed{
            job.spec_text.empty() ? job.model : job.spec_text, std::move(*reason)}));
      }
    }
    if (now - last_progress >= stall_timeout) {
      abort_group();
      return common::err(VantorelError(VantorelError::Network{
          fmt::format("vo-vek download of {} stalled for {} without receiving new bytes", job.file,
                      vek_duration_text(settings.stall_timeout_secs))}));
    }
    const std::optional<vek::data::ItemProgressSnapshot> file_snapshot = download.progress();
    const vek::data::GroupProgressSnapshot group_snapshot = group.progress();
    const uint64_t completed = file_snapshot ? file_snapshot->completed_bytes : last_completed;
    const uint64_t delta = completed > last_completed ? completed - last_completed : 0;
    if (completed > last_completed) {
      last_completed = completed;
      last_progress = now;
      next_warning = now + job.no_progress_window;
    }
    const uint64_t file_total =
        file_snapshot && file_snapshot->total_bytes != 0 ? file_snapshot->total_bytes : expected;
    progress.current_file_bytes = file_total;
    progress.segment_end = file_total > 0 ? file_total - 1 : 0;
    progress.update(delta);
    progress.current_file_downloaded_bytes = completed;
    if (group_snapshot.completion_rate) {
      progress.speed_bps = *group_snapshot.completion_rate;
      if (*group_snapshot.completion_rate > 0) {
        const double remaining = expected > completed ? static_cast<double>(expected - completed) : 0;
        progress.eta = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(remaining / *group_snapshot.completion_rate));
      }
    }
    if (now >= next_warning) {
      emit_download_log(job.sink, "warn", job.model,
                        no_progress_warning(job.file, completed, expected, progress));
      next_warning = now + job.no_progress_window;
    }
    if (job.sink) job.sink->on_progress(progress);
  }

  Finished outcome = finished.get();
  if (!outcome.ok()) return common::err(vek_failure(outcome.error()));
  const vek::data::VekDownloadGroupReport& report = outcome.value();
  auto found = report.downloads.find(task_id);
  if (found == report.downloads.end()) {
    return common::err(repository_error(fmt::format(
        "vo-vek finished {} but did not report a result for task {}", job.file,
        task_id.to_string())));
  }
  const uint64_t final_bytes =
      found->second.progress ? found->second.progress->completed_bytes : expected;
  progress.update(final_bytes > last_completed ? final_bytes - last_completed : 0);
  progress.current_file_downloaded_bytes = final_bytes;
  if (report.progress.completion_rate) progress.speed_bps = *report.progress.completion_rate;
  if (job.sink) {
    job.sink->on_progress(progress);
    job.sink->on_file_complete(job.model, job.file_count, job.file, job.file_index, final_bytes);
  }
  if (final_bytes != expected) {
    return common::err(repository_error(
        fmt::format("vo-vek completed {} with {}, but repository metadata requires {}", job.file,
                    format_bytes(final_bytes), format_bytes(expected))));
  }
  // The file is whole: it takes its place, where until now nothing stood
  // that a stop part-way could have left cut short.
  if (written != dest && ::rename(written.c_str(), dest.c_str()) != 0) {
    const std::error_code moved(errno, std::system_category());
    return common::err(fs_error("Failed to move completed vo-vek download " + written.string() +
                                    " to " + dest.string() + ": " +
                                    platform::errno_text(moved.value()),
                                moved));
  }
  std::error_code ec;
  const uint64_t length = std::filesystem::file_size(dest, ec);
  if (ec) {
    return common::err(fs_error("Failed to inspect completed vo-vek download " + dest.string() +
                                    ": " + platform::errno_text(ec.value()),
                                ec));
  }
  if (length != expected) {
    return common::err(repository_error(
        fmt::format("vo-vek wrote {} to {} but repository metadata requires {}",
                    format_bytes(length), dest.string(), format_bytes(expected))));
  }
  // The file is whole; it takes its modes now. One this download leaves cut
  // short goes (a Vek transfer is never resumed), whatever its modes.
  if (job.inherited_modes) platform::inherit_modes(dest.native(), *job.inherited_modes);
  return final_bytes;
}

common::Result<std::filesystem::path, VantorelError> vek_cache_root_for_stage_root(
    const std::filesystem::path& stage_root) {
  std::filesystem::path root = stage_root;
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (!root.has_relative_path()) {
    return common::err(VantorelError(
        VantorelError::Configuration{"Expected stage root " + stage_root.string() +
                                     " to be inside the configured cache directory"}));
  }
  return root.parent_path() / ".vo-vek-cache";
}

}  // namespace cartridge

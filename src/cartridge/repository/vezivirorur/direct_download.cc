#include "cartridge/repository/vezivirorur/direct_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/background_sha256.h"
#include "cartridge/repository/vezivirorur/content_range.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "common/sha256.h"
#include "http/status_reason.h"
#include "platform/fs_space.h"

namespace cartridge {
namespace {

using std::chrono::milliseconds;

// Remainders above this are hashed on a thread of their own.
constexpr uint64_t kBackgroundHashBytes = 8 * 1024 * 1024;

// What a write that finds the disk or the quota full gives back of the file:
// room for the download to record its failure (a status row takes a block
// or two), which it could not on a disk with no block left. The next download
// fetches these bytes again. Lengths are cut to whole pages, so that the
// blocks are freed and not only emptied.
constexpr uint64_t kRoomForTheFailureRecord = 64 * 1024;
constexpr uint64_t kPageBytes = 4096;

// The listed hash without its "sha256:" prefix, in lower case; none when
// verification is off.
std::optional<std::string> expected_hash(const DownloadConfig& config,
                                         const ResolvedRemoteFile& resolved) {
  if (!config.verify_checksums || !resolved.expected_sha256) return std::nullopt;
  std::string h = *resolved.expected_sha256;
  if (h.size() > 6 && h.compare(0, 7, "sha256:") == 0) h.erase(0, 7);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return h;
}

// The local file being written: created, truncated or appended to.
class OutFile {
 public:
  OutFile() = default;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // None, or why it could not. The file takes `modes` when given and it is
  // this user's: one it makes, or one it made before (another user's partial
  // file keeps its owner's modes).
  std::optional<LocalOpenError> open(const std::filesystem::path& path, bool append,
                                     const std::optional<platform::InheritedModes>& modes) {
    // A symbolic link at the destination is refused, so the download never
    // writes through it to a file outside the model's directory; a named pipe
    // there, whose open would wait for a reader, is refused at once.
    const int flags = O_WRONLY | O_NOFOLLOW | (append ? O_APPEND : (O_CREAT | O_TRUNC));
    auto opened = open_local_file(path, flags);
    if (!opened.ok()) return std::move(opened).error();
    fd_ = *opened;
    if (modes) platform::inherit_modes(fd_, *modes);
    return std::nullopt;
  }
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }
  // Gives back kRoomForTheFailureRecord bytes or more of the file, keeping a
  // whole number of pages. Its length is what it holds, which the write that
  // found no room may have taken past `counted` (the bytes the download
  // counted before that write): those bytes are kept too, not given back.
  void give_back_room(uint64_t counted) {
    struct stat st {};
    const uint64_t length = ::fstat(fd_, &st) == 0 && st.st_size > 0
                                ? std::max(counted, static_cast<uint64_t>(st.st_size))
                                : counted;
    const uint64_t keep = length > kRoomForTheFailureRecord
                              ? (length - kRoomForTheFailureRecord) / kPageBytes * kPageBytes
                              : 0;
    while (::ftruncate(fd_, static_cast<off_t>(keep)) != 0 && errno == EINTR) {
    }
  }
  int close() {
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

// "scheme://authority" of an absolute http or https URL, in lower case; none
// for anything else (and for an authority with user information).
std::optional<std::string> url_origin(std::string_view url) {
  std::string lowered(url.substr(0, std::min<size_t>(url.size(), 8)));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t start = 0;
  if (lowered.rfind("http://", 0) == 0) {
    start = 7;
  } else if (lowered.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return std::nullopt;
  }
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  std::string origin(url.substr(0, end));
  if (end == start || origin.find('@', start) != std::string::npos) return std::nullopt;
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

struct StorageUrl {
  std::string url;
  bool same_origin = false;  // the hub's own scheme, host and port: the token may go there
};

// Where the probe's redirect pointed: an absolute http or https URL, or a path
// on the hub's own origin; none for anything else.
std::optional<StorageUrl> storage_url(std::string_view endpoint,
                                      const std::optional<std::string>& location) {
  if (!location || location->empty()) return std::nullopt;
  const std::optional<std::string> hub = url_origin(endpoint);
  if (location->front() == '/') {
    if (!hub || location->rfind("//", 0) == 0) return std::nullopt;
    return StorageUrl{*hub + *location, true};
  }
  const std::optional<std::string> origin = url_origin(*location);
  if (!origin) return std::nullopt;
  return StorageUrl{*location, hub && *hub == *origin};
}

// Makes the record count `present` bytes of the file in hand, beside the
// bytes of the files before it: a partial file resumed from an earlier run is
// part of the download as much as the bytes transferred now. Bytes found on
// disk never count towards the speed; a file started again from byte 0 takes
// its bytes back.
void count_present_bytes(ProgressInfo& progress, uint64_t bytes_before, uint64_t present) {
  const uint64_t counted = progress.downloaded_bytes - bytes_before;
  if (present >= counted) {
    progress.downloaded_bytes += present - counted;
    progress.measure_base_bytes += present - counted;
  } else {
    progress.downloaded_bytes = bytes_before + present;
    progress.measure_base_bytes = std::min(progress.measure_base_bytes, progress.downloaded_bytes);
  }
  progress.current_file_downloaded_bytes = present;
  progress.update(0);
}

// Whether the regular file `st` describes is kept for a file of `size`
// bytes, as its start or as the whole of it, rather than removed and fetched
// again from byte 0. A file longer than `size` is not the file. A file with
// other links shares its bytes with another copy (a published model the stage
// was seeded from): it is never written in place, only replaced.
bool keeps_regular_file(const struct stat& st, uint64_t size) {
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const bool to_be_written = !(length == size && size != 0);
  return length <= size && !(st.st_nlink > 1 && to_be_written);
}

}  // namespace

uint64_t resumable_partial_bytes(const std::filesystem::path& path, uint64_t size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !keeps_regular_file(st, size)) {
    return 0;
  }
  // The download hashes the kept bytes again before it asks for the rest; a
  // file it cannot read will not be resumed.
  auto opened = open_local_file(path, O_RDONLY);
  if (!opened.ok()) return 0;
  ::close(*opened);
  return static_cast<uint64_t>(st.st_size);
}

std::string format_duration(milliseconds d) {
  const int64_t ms = d.count();
  if (ms == 0) return "0ns";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

const DirectDownloadHooks& DirectDownloadHooks::system() {
  static const DirectDownloadHooks hooks{[](milliseconds wait, std::stop_token stop) {
                                           std::mutex m;
                                           std::condition_variable_any cv;
                                           std::unique_lock lock(m);
                                           // Answers the predicate, false both on
                                           // a stop and at the end of the wait.
                                           cv.wait_for(lock, stop, wait, [] { return false; });
                                           return !stop.stop_requested();
                                         },
                                         std::nullopt};
  return hooks;
}

common::Result<uint64_t, VantorelError> download_file_via_direct_http(
    VezivirOrurRepository& repo, const DirectDownload& job, std::stop_token stop,
    const DirectDownloadHooks& hooks) {
  const DownloadConfig& config = *job.config;
  const ResolvedRemoteFile& resolved = *job.resolved;
  const std::filesystem::path& path = job.local_path;
  // A stop the sink asked for is its cancellation, with its reason; any
  // other stop interrupts the download.
  const auto interrupted = [&] {
    if (job.sink) {
      if (std::optional<std::string> reason = job.sink->should_cancel()) {
        return VantorelError(VantorelError::DownloadFailed{
            job.spec_text.empty() ? job.model : job.spec_text, std::move(*reason)});
      }
    }
    return VantorelError(VantorelError::DownloadInterrupted{job.model});
  };

  if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  if (path.has_parent_path()) {
    const std::error_code ec =
        platform::make_directories_inheriting(path.parent_path().native(), job.inherited_modes);
    if (ec) {
      return common::err(fs_error("Failed to create destination directory " +
                                      display(path.parent_path()) + ": " +
                                      platform::errno_text(ec.value()),
                                  ec));
    }
  }
  if (job.sink) job.sink->on_file_start(job.model, job.file);
  const auto* direct = std::get_if<ResolvedTransferKind::Direct>(&resolved.kind.v);
  if (direct == nullptr) {
    return common::err(
        repository_error("download_file_via_direct_http called for Vek-backed file " + job.file));
  }
  const uint64_t size = resolved.size;
  emit_download_log(job.sink, "info", job.model,
                    "starting direct Roz download for " + job.file +
                        ": revision=" + resolved.revision + " expected-size=" + format_bytes(size) +
                        " destination=" + display(path) +
                        " location=" + direct->location.value_or("<none>"));
  auto url = resolve_url(repo, job.model, resolved.revision, job.file);
  if (!url.ok()) return common::err(std::move(url).error());
  const std::optional<std::string> expected = expected_hash(config, resolved);
  // Capped so that a huge configured window cannot overflow the clock
  // arithmetic of the wait.
  constexpr uint64_t kMaxStallSecs = 1'000'000'000;
  const milliseconds stall = hooks.stall_window.value_or(
      std::chrono::seconds(std::min(config.stall_timeout_secs, kMaxStallSecs)));
  const std::string subject = job.model + "/" + job.file;
  std::optional<StorageUrl> storage = storage_url(repo.endpoint(), direct->location);

  ProgressInfo progress(job.model, job.model_started_at, job.file, ProgressInfo::Clock::now(), size,
                        job.file_index, job.file_count, job.total_bytes, job.bytes_before);
  progress.segment_start = 0;
  progress.segment_end = size == 0 ? 0 : size - 1;
  progress.update(0);

  std::string actual;
  uint64_t written = 0;
  for (uint32_t attempt = 1;; ++attempt) {
    uint64_t existing = 0;
    struct stat st {};
    const bool present = ::lstat(path.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode)) {
      // A named pipe, a socket or a device in the file's place holds no
      // bytes of it, and opening it could wait for ever; a symbolic link
      // would have the file read and written wherever it points. Each goes
      // like a damaged partial file, never followed, and the file is fetched
      // from its start. A directory cannot go that way; its removal fails
      // naming it.
      emit_download_log(job.sink, "warn", job.model,
                        "removing " + display(path) + ", which is not a regular file, and " +
                            "downloading " + job.file + " from its start");
      if (auto r = remove_incomplete_local_file(path); !r.ok()) return common::err(r.error());
    } else if (present) {
      existing = static_cast<uint64_t>(st.st_size);
      if (!keeps_regular_file(st, size)) {
        if (auto r = remove_incomplete_local_file(path); !r.ok()) return common::err(r.error());
        existing = 0;
      }
    }
    count_present_bytes(progress, job.bytes_before, existing);
    if (existing == size && size != 0) {
      auto hash = sha256_of_file(path);
      if (!hash.ok()) return common::err(std::move(hash).error());
      actual = std::move(*hash);
      written = size;
      break;
    }

    common::Sha256 hasher;
    const bool resuming = existing > 0;
    if (resuming) {
      if (auto r = hash_file_prefix(path, hasher, existing); !r.ok()) return common::err(r.error());
      emit_download_log(job.sink, "info", job.model,
                        "resuming direct download of " + job.file + " from " +
                            format_bytes(existing) + " of " + format_bytes(size) + " (attempt " +
                            std::to_string(attempt) + ")");
    }
    const std::string range = "bytes=" + std::to_string(existing) + "-";
    const auto send = [&](const std::string& target, const std::optional<std::string>& token) {
      return repo.send_adjusted(
          repo.client(), "GET", target, token, kDirectDownloadRetryPolicy, "direct download",
          [&](http::Request& r) {
            // The answer's header fields get the same window as each body read.
            r.read_timeout(stall);
            if (resuming) r.header("Range", range);
          },
          stop);
    };
    // The probe's answer already named where the bytes are: asked there
    // first, the download skips one round trip through the hub. Anything but
    // the bytes (an expired address, a failure) sends this and every later
    // attempt the hub's way.
    std::optional<net_retry::Outcome> from_storage;
    if (storage) {
      from_storage = send(storage->url, storage->same_origin ? job.token : std::nullopt);
      if (stop.stop_requested()) return common::err(interrupted());
      const int answered = from_storage->ok() ? from_storage->value().status() : 0;
      const bool bytes =
          resuming ? (answered == 200 || answered == 206) : (answered >= 200 && answered <= 299);
      if (!bytes) {
        from_storage.reset();
        storage.reset();
      }
    }
    net_retry::Outcome outcome = from_storage ? std::move(*from_storage) : send(*url, job.token);
    if (stop.stop_requested()) return common::err(interrupted());
    if (!outcome.ok()) {
      return common::err(network_error("Failed to start direct download for " + job.file + ": " +
                                       outcome.error().text));
    }
    http::Response& response = outcome.value();
    const int status = response.status();
    if (status == 404) return common::err(VantorelError(VantorelError::ModelNotFound{subject}));
    if (auto auth = check_auth_status(status, subject, job.token.has_value())) {
      return common::err(std::move(*auth));
    }
    const auto unexpected = [&] {
      return network_error("Unexpected HTTP " + http::status_text(status) + " while downloading " +
                           job.file + " directly from the Roz");
    };

    bool append = false;
    if (!resuming) {
      if (status < 200 || status > 299) return common::err(unexpected());
    } else if (status == 200) {
      emit_download_log(
          job.sink, "warn", job.model,
          "server ignored the Range request for " + job.file + " — restarting from byte 0");
      existing = 0;
      hasher = common::Sha256();
      count_present_bytes(progress, job.bytes_before, 0);
    } else if (status == 206) {
      const auto value = response.header("content-range");
      const std::optional<uint64_t> start =
          value ? content_range_start(*value) : std::optional<uint64_t>();
      if (start != existing) {
        const std::string blanks(34, ' ');
        return common::err(
            network_error("Resume of " + job.file + " requested bytes " + std::to_string(existing) +
                          "- but the server's 206" + blanks + "Content-Range starts at " +
                          (start ? "Some(" + std::to_string(*start) + ")" : std::string("None")) +
                          " —" + " refusing to append a" + blanks + "mis-ranged body"));
      }
      // The complete length names the file the bytes belong to: another
      // length means the remote file is not the one the partial file began.
      if (const auto total = content_range_total(*value); total && *total != size) {
        return common::err(repository_error(
            "Resume of " + job.file + " found the server's file at " + format_bytes(*total) +
            " but repository metadata requires " + format_bytes(size) +
            " — refusing to append to a partial file of another version"));
      }
      append = true;
    } else {
      return common::err(unexpected());
    }

    // A large remainder is hashed on a thread of its own while the next block
    // is written; a small one here, between writes.
    std::optional<BackgroundSha256> background;
    if (size - existing > kBackgroundHashBytes) {
      background.emplace(
          std::move(hasher), [&response](std::string block) { response.recycle(std::move(block)); },
          1);
    }
    OutFile out;
    if (std::optional<LocalOpenError> failure = out.open(path, append, job.inherited_modes)) {
      const std::string what =
          append ? "Failed to open partial file " + display(path) + " for resume: "
                 : "Failed to create destination file " + display(path) + ": ";
      return common::err(fs_error(what + failure->text(), failure->cause()));
    }

    written = existing;
    progress.current_file_downloaded_bytes = written;
    std::optional<std::string> reason;
    std::optional<std::string> cancel_reason;
    bool cancelled = false;
    bool overran = false;
    bool ended = false;
    // The body loop does per chunk only what the bytes need: a write, a hash
    // update, one clock reading for the progress record and the sink's report.
    // Chunks come in blocks of up to 1 MiB (the client gathers them), and
    // their storage goes back to the client for the next block. A stall is a
    // whole stall window without bytes; the wait is cut into steps so that a
    // cancellation requested through the sink is seen within a fraction of a
    // second, also while nothing arrives.
    ProgressInfo::Instant last_bytes_at = ProgressInfo::Clock::now();
    ProgressInfo::Instant next_cancel_check = last_bytes_at + kCancelCheckInterval;
    const milliseconds wait_step = job.sink ? std::min(stall, kCancelCheckInterval) : stall;
    const auto cancel_requested = [&](ProgressInfo::Instant now) {
      if (!job.sink || now < next_cancel_check) return false;
      next_cancel_check = now + kCancelCheckInterval;
      cancel_reason = job.sink->should_cancel();
      return cancel_reason.has_value();
    };
    while (true) {
      if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
        response.cancel();
        out.close();
        return common::err(network_refusal_error(allowed.error()));
      }
      http::BodyRead step = response.next_chunk(wait_step, stop);
      if (step.status == http::BodyRead::Status::End) {
        ended = true;
        break;
      }
      if (step.status == http::BodyRead::Status::Stopped) {
        cancelled = true;
        break;
      }
      // The transfer's own read time-out sees the same stall from its side.
      if (step.status == http::BodyRead::Status::Failed && step.error &&
          http::is_read_stall(*step.error)) {
        reason = "stalled for " + format_duration(stall) + " without receiving new bytes";
        break;
      }
      if (step.status == http::BodyRead::Status::TimedOut) {
        const ProgressInfo::Instant now = ProgressInfo::Clock::now();
        if (now - last_bytes_at >= stall) {
          reason = "stalled for " + format_duration(stall) + " without receiving new bytes";
          break;
        }
        if (cancel_requested(now)) break;
        continue;
      }
      if (step.status == http::BodyRead::Status::Failed) {
        reason = "chunk read failed: " + (step.error ? step.error->text : std::string("unknown"));
        break;
      }
      // Bytes past the expected size are never written: a server that keeps
      // sending would otherwise fill the disk.
      if (step.bytes.size() > size - written) {
        overran = true;
        break;
      }
      if (const int err = out.write_all(step.bytes); err != 0) {
        response.cancel();
        const std::error_code cause(err, std::system_category());
        if (is_full_disk(cause)) out.give_back_room(written);
        out.close();
        return common::err(fs_error("Failed to write direct download chunk to " + display(path) +
                                        ": " + platform::errno_text(err),
                                    cause));
      }
      const size_t n = step.bytes.size();
      if (background) {
        background->update(std::move(step.bytes));
      } else {
        hasher.update(std::string_view(step.bytes));
        response.recycle(std::move(step.bytes));
      }
      written += n;
      const ProgressInfo::Instant now = ProgressInfo::Clock::now();
      last_bytes_at = now;
      progress.update_at(n, now);
      progress.current_file_downloaded_bytes = written;
      if (job.sink) job.sink->on_progress(progress);
      if (cancel_requested(now)) break;
    }
    if (!ended) response.cancel();
    if (background) hasher = background->finish();
    if (const int err = out.close(); err != 0) {
      return common::err(fs_error(
          "Failed to flush direct download " + display(path) + ": " + platform::errno_text(err),
          std::error_code(err, std::system_category())));
    }
    if (cancelled) return common::err(interrupted());
    if (cancel_reason) {
      return common::err(VantorelError(VantorelError::DownloadFailed{
          job.spec_text.empty() ? job.model : job.spec_text, std::move(*cancel_reason)}));
    }
    if (overran) {
      return common::err(repository_error("Direct Roz download of " + job.file +
                                          " sent more than the " + format_bytes(size) +
                                          " repository metadata requires"));
    }
    if (reason) {
      if (attempt >= kDirectDownloadAttempts) {
        return common::err(
            network_error("Direct Roz download of " + job.file + " failed after " +
                          std::to_string(kDirectDownloadAttempts) + " attempts (" + *reason +
                          "); " + format_bytes(written) + " of " + format_bytes(size) +
                          " transferred — the partial file is kept for the next run to resume"));
      }
      const milliseconds wait = std::chrono::seconds(uint64_t{1} << attempt);
      emit_download_log(job.sink, "warn", job.model,
                        "direct download of " + job.file + " interrupted at " +
                            format_bytes(written) + " of " + format_bytes(size) + " (" + *reason +
                            "); retrying with a Range resume in " + format_duration(wait) +
                            " (attempt " + std::to_string(attempt + 1) + "/" +
                            std::to_string(kDirectDownloadAttempts) + ")");
      if (!hooks.sleep(wait, stop)) return common::err(interrupted());
      continue;
    }
    if (written != size) {
      return common::err(repository_error(
          "Direct Roz download of " + job.file + " completed with " + format_bytes(written) +
          " bytes, but repository metadata requires " + format_bytes(size) + " bytes"));
    }
    actual = hasher.finish_hex();
    break;
  }

  if (expected && *expected != actual) {
    if (auto r = remove_incomplete_local_file(path); !r.ok()) return common::err(r.error());
    return common::err(repository_error("Checksum mismatch for " + job.file + ": expected sha256 " +
                                        *expected + " but downloaded bytes hash to " + actual +
                                        " — corrupt file deleted"));
  }
  std::error_code ec;
  const uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) {
    return common::err(fs_error("Failed to inspect completed direct download " + display(path) +
                                    ": " + platform::errno_text(ec.value()),
                                ec));
  }
  if (length != size) {
    return common::err(repository_error(
        "Direct Roz download wrote " + format_bytes(length) + " bytes to " + display(path) +
        " but repository metadata requires " + format_bytes(size) + " bytes"));
  }
  repo.streamed_hashes().record(path, std::move(actual));
  if (job.sink) {
    job.sink->on_file_complete(job.model, job.file_count, job.file, job.file_index, written);
  }
  return written;
}

}  // namespace cartridge

// The plain HTTP download of one model file, with resume.
//
// The file is written in place at its final path. Between attempts, and
// between runs, the partial file on disk is the only state: an attempt learns
// how far the last one got from the file's length, hashes that prefix again and
// asks for the rest with a Range request. A 206 is appended only when its
// Content-Range starts exactly at that length and names the expected complete
// length; a server that ignores the range (200) has the file rewritten from
// byte 0. A stream without new bytes for the stall window, or one trickling
// below the HTTP layer's low-speed limit, ends the attempt; up to 5 attempts
// are made, waiting 2, 4, 8 and 16 s between them. The wait for each answer's
// header fields has the same window: a server that never answers is a
// time-out of the request's retry loop, and the call then fails with a
// (retryable) network error, the partial file untouched.
//
// When the hub's probe answered with a redirect, the bytes are asked for at
// its location straight away (with the token only when it lies on the hub's
// own origin), which spares one round trip per file; an answer there that
// does not carry the bytes sends this and every later attempt through the
// hub's route. The body is written as it arrives in blocks of up to 1 MiB and
// hashed on the way, a large file on a thread of its own while the next block
// is written, so a finished file is never read back.
//
// What a failure leaves behind: a partial file stays for the next attempt or
// run (transfer failures, cancellation, a wrong byte count, a full disk or
// quota, which takes 64 KiB off the end of what it wrote, cut to whole
// pages: room for the download to record its failure); a file whose SHA-256
// differs from the listed one is deleted; the file never grows past the
// expected size. Whatever stands at the path and is not a regular file (a
// named pipe, a socket, a device) is no partial file: it is removed and the
// file fetched from byte 0; the download never opens it, so never waits on
// it. A directory there cannot be removed that way and fails the call naming
// it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cartridge/base/config.h"
#include "cartridge/model/error.h"
#include "cartridge/model/progress.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "common/result.h"
#include "platform/inherited_modes.h"

namespace cartridge {

// One file to fetch. The referenced values must outlive the call.
struct DirectDownload {
  std::string model;      // repository id, "owner/name"
  std::string spec_text;  // the model spec as requested, named by a cancellation's error
  std::string file;       // path inside the repository
  std::filesystem::path local_path;
  const DownloadConfig* config = nullptr;
  const ResolvedRemoteFile* resolved = nullptr;
  // The whole model download, for the progress record.
  std::optional<uint64_t> total_bytes;
  ProgressInfo::Instant model_started_at = ProgressInfo::Clock::now();
  uint64_t bytes_before = 0;
  uint64_t file_count = 1;
  uint64_t file_index = 0;
  std::shared_ptr<VantorelProgressCallback> sink;
  std::optional<std::string> token;
  // The modes of what the download makes (the file, the folders on the way
  // to it): those the stage's owner gives theirs, when another user began
  // the stage; none keeps the umask's.
  std::optional<platform::InheritedModes> inherited_modes;
};

// The waits of a download, replaceable in tests.
struct DirectDownloadHooks {
  // Waits between transfer attempts; false when `stop` cut the wait short.
  std::function<bool(std::chrono::milliseconds wait, std::stop_token stop)> sleep;
  // Replaces the configured stall window (whole seconds) when set.
  std::optional<std::chrono::milliseconds> stall_window;

  static const DirectDownloadHooks& system();
};

inline constexpr uint32_t kDirectDownloadAttempts = 5;
// How often a transfer asks the sink whether to stop.
inline constexpr std::chrono::milliseconds kCancelCheckInterval{250};

// Fetches the file and answers its length. A stop request ends the call at
// once, whatever it waits for (an answer, bytes, a pause between attempts),
// and keeps the partial file: with the download failure naming the sink's
// cancel reason when the sink gives one, else with the interrupted-download
// error. While bytes flow
// (and while they stall) the sink's should_cancel is asked every
// kCancelCheckInterval, from the first interval on; a reason ends the call
// with the download failure naming the spec text (or the model when there is
// none) and that reason, and keeps the partial file.
common::Result<uint64_t, VantorelError> download_file_via_direct_http(
    VezivirOrurRepository& repo, const DirectDownload& job, std::stop_token stop = {},
    const DirectDownloadHooks& hooks = DirectDownloadHooks::system());

// The bytes of what stands at `path` that a download of a file of `size`
// bytes keeps and resumes from: the length of a regular file no longer than
// `size`, with no other link (unless it is already the whole file), that can
// be read. 0 when the file will be fetched from byte 0: nothing there,
// anything but a regular file, a longer file, one shared through another
// link, one that cannot be opened for reading. Changes nothing on disk.
uint64_t resumable_partial_bytes(const std::filesystem::path& path, uint64_t size);

// A duration as "300s", "1.5s" or "250ms".
std::string format_duration(std::chrono::milliseconds d);

}  // namespace cartridge

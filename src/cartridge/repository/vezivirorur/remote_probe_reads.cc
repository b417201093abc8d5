// The remote probe of the model hub: a repository's files, its text files and
// byte ranges of its files, all on the main branch.
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/content_range.h"
#include "cartridge/repository/vezivirorur/listed_files.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "cartridge/repository/vezivirorur/roz_body.h"
#include "cartridge/repository/vezivirorur/roz_paths.h"
#include "cartridge/repository/vezivirorur/token_cache_key.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "http/status_reason.h"

namespace cartridge {
namespace {

}  // namespace

// Turns the model info's file list into entries. An error from fetch_model_info is passed on as it
// is, and the listing itself goes through listed_model_files, so a name refused there never
// reaches a caller.
common::Result<std::vector<RemoteFileEntry>, VantorelError> VezivirOrurRepository::list_files(
    std::string_view repo_id, const std::optional<std::string>& token) {
  auto info = fetch_model_info(repo_id, token);
  if (!info.ok()) return common::err(std::move(info).error());
  // Only an absent array is refused. One that is present but empty passes on to
  // listed_model_files.
  if (!info->siblings) {
    return common::err(repository_error(
        "VezivirOrur API returned no `siblings` array for '" + std::string(repo_id) +
        "' — either the repo is empty (and shouldn't be a model) or the API response is "
        "malformed"));
  }
  // Refinement never asks for, nor offers, a name no file of the model's
  // folder may take.
  return listed_model_files(repo_id, *info->siblings);
}

// A default stop token has no stop state behind it, so a read begun through this overload cannot
// be stopped by its caller.
common::Result<std::optional<std::string>, VantorelError> VezivirOrurRepository::fetch_text(
    std::string_view repo_id, std::string_view path, const std::optional<std::string>& token) {
  return fetch_text(repo_id, path, token, std::stop_token());
}

// Goes through the shared text cache. This overload makes no checks of its own: the network
// policy, the repository id and the path are checked in fetch_remote_text_file_uncached, which the
// closure below runs.
common::Result<std::optional<std::string>, VantorelError> VezivirOrurRepository::fetch_text(
    std::string_view repo_id, std::string_view path, const std::optional<std::string>& token,
    std::stop_token stop) {
  // The token has its part in the key, so that an answer read under one token is not handed to a
  // caller holding another.
  std::string key =
      "text:" + std::string(repo_id) + ":" + std::string(path) + ":" + token_cache_key(token);
  // The closure owns copies of the id, path and token because the views belong to this caller, and
  // a shared read may go on for others after this caller has stopped.
  return read_shared(
      *caches_.text_file, key, "Failed to fetch " + std::string(path),
      [id = std::string(repo_id), path = std::string(path), token](
          const VezivirOrurRepository& client, std::stop_token s) {
        // Uses the stop token given to the closure, not the caller's own: one caller's stop must
        // not end a read that others wait for.
        return client.fetch_remote_text_file_uncached(id, path, token, s);
      },
      std::move(stop));
}

// Asks the policy, checks both names, then sends one GET under the retry policy. The outcome has
// three forms: the text, an empty optional for a file the hub does not have, or an error.
common::Result<std::optional<std::string>, VantorelError>
VezivirOrurRepository::fetch_remote_text_file_uncached(std::string_view repo_id,
                                                       std::string_view path,
                                                       const std::optional<std::string>& token,
                                                       std::stop_token stop) const {
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  // Both checks come before the URL is put together, since the id goes into it unescaped.
  if (auto id = checked_repo_id(repo_id); !id.ok()) return common::err(std::move(id).error());
  auto escaped = escaped_file_path(repo_id, path);
  if (!escaped.ok()) return common::err(std::move(escaped).error());
  const std::string url = endpoint_ + "/" + std::string(repo_id) + "/resolve/main/" + *escaped;

  net_retry::Outcome outcome = send_adjusted(client_, "GET", url, token, kRozReadRetryPolicy,
                                             "fetch remote file", nullptr, stop);
  if (!outcome.ok()) {
    return common::err(read_failure_error(
        "Failed to fetch " + std::string(path) + ": " + outcome.error().text, outcome.error()));
  }
  http::Response& response = outcome.value();
  const int status = response.status();
  // A missing file is a successful answer without a value. This must stay ahead of the 2xx check,
  // which would turn it into a network error. An existing file with no text gives an empty string
  // instead, so callers can tell the two apart.
  if (status == 404) return std::optional<std::string>();
  if (auto auth = check_auth_status(status, repo_id, token.has_value())) {
    return common::err(std::move(*auth));
  }
  if (status < 200 || status > 299) {
    return common::err(network_error("HTTP " + http::status_text(status) + " when fetching " +
                                     std::string(path) + " for " + std::string(repo_id)));
  }
  // The status is settled by now, so the body of an error page is never taken for the file's text.
  // The read is bounded by kMaxTextFileBytes.
  auto body = read_body_limited(response, kMaxTextFileBytes, stop);
  if (!body.ok()) {
    return common::err(
        network_error("Failed to read " + std::string(path) + " body: " + body.error()));
  }
  return std::optional<std::string>(std::move(body).value());
}

common::Result<RangeBytes, VantorelError> VezivirOrurRepository::fetch_range(
    std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
    const std::optional<std::string>& token) {
  return fetch_range(repo_id, path, offset, length, token, std::stop_token());
}

// The window is `length` bytes from `offset`. The policy is asked before the shared reads are
// looked at, so a refusal holds even for bytes already cached.
common::Result<RangeBytes, VantorelError> VezivirOrurRepository::fetch_range(
    std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
    const std::optional<std::string>& token, std::stop_token stop) {
  if (auto allowed = network_.allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  // Besides carrying nothing, a zero length would break the inclusive end computed in
  // fetch_range_unshared: offset 0 with length 0 would wrap to the largest 64-bit value.
  if (length == 0) {
    return common::err(repository_error(
        "fetch_remote_byte_range called with length=0 — a zero-length range carries no "
        "metadata"));
  }
  if (auto id = checked_repo_id(repo_id); !id.ok()) return common::err(std::move(id).error());
  auto escaped = escaped_file_path(repo_id, path);
  if (!escaped.ok()) return common::err(std::move(escaped).error());
  const std::string url = endpoint_ + "/" + std::string(repo_id) + "/resolve/main/" + *escaped;
  // The URL names the hub, the repository and the file whole, so equal keys
  // ask the hub the same thing.
  const std::string key = "range:" + token_cache_key(token) + ":" + std::to_string(offset) + "+" +
                          std::to_string(length) + ":" + url;
  // The bytes are held once, behind a pointer to const, for every caller
  // that shared the read.
  return read_shared(
      *caches_.range_reads, key, "Failed to range-fetch " + std::string(path),
      [id = std::string(repo_id), path = std::string(path), url, offset, length, token](
          const VezivirOrurRepository& client, std::stop_token s) {
        return client.fetch_range_unshared(id, path, url, offset, length, token, s);
      },
      std::move(stop));
}

// Expects a nonzero length and the URL that fetch_range built. The result may be shorter than
// asked: 1000 bytes from offset 0 of a 300-byte file give 300, without an error.
common::Result<RangeBytes, VantorelError> VezivirOrurRepository::fetch_range_unshared(
    std::string_view repo_id, std::string_view path, const std::string& url, uint64_t offset,
    uint64_t length, const std::optional<std::string>& token, std::stop_token stop) const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The end of an HTTP range is inclusive: offset 100 and length 50 ask for bytes=100-149. A sum
  // beyond 64 bits is capped first, so that it does not wrap to a small number.
  const uint64_t last = (offset > kMax - length ? kMax : offset + length) - 1;
  const std::string range = "bytes=" + std::to_string(offset) + "-" + std::to_string(last);

  net_retry::Outcome outcome = send_adjusted(
      range_client_, "GET", url, token, kRozReadRetryPolicy, "range-fetch remote file",
      [&](http::Request& r) { r.header("Range", range); }, stop);
  if (!outcome.ok()) {
    return common::err(read_failure_error(
        "Failed to range-fetch " + std::string(path) + ": " + outcome.error().text,
        outcome.error()));
  }
  http::Response& response = outcome.value();
  const int status = response.status();
  const std::string where = std::string(path) + " in " + std::string(repo_id);
  const std::string window =
      "(offset=" + std::to_string(offset) + ", length=" + std::to_string(length) + ")";
  // Unlike in fetch_text, a missing file is an error here.
  if (status == 404) {
    return common::err(
        repository_error("Range fetch hit 404 for " + where + " — file doesn't exist"));
  }
  if (auto auth = check_auth_status(status, repo_id, token.has_value())) {
    return common::err(std::move(*auth));
  }
  // At offset 0 a full answer is usable, because its first bytes are the window. At offset 4096
  // the same body would begin with the wrong bytes.
  if (status == 200 && offset != 0) {
    return common::err(network_error(
        "Server returned 200 (full content) for an offset>0 range fetch of " + where + " " +
        window +
        ". The server ignored the `Range` header; partial-content support is mandatory for the "
        "adaptive GGUF probe."));
  }
  // A window starting past the end of the file, answered with 416, ends here as a network error.
  if (status < 200 || status > 299) {
    return common::err(network_error("HTTP " + http::status_text(status) + " when range-fetching " +
                                     std::string(path) + " for " + std::string(repo_id) + " " +
                                     window));
  }
  // A 206 must say where its bytes begin: a body from another offset (a proxy
  // or a server that rounds ranges) would hand the caller the wrong bytes.
  if (status == 206) {
    const auto value = response.header("content-range");
    const std::optional<uint64_t> start =
        value ? content_range_start(*value) : std::optional<uint64_t>();
    // An empty optional never equals a number, so a missing or unreadable header is refused too.
    // For offset 1000, "bytes 1000-1999/5000" passes and "bytes 0-1999/5000" does not. The end is
    // not compared; the loop below limits the count.
    if (start != offset) {
      return common::err(repository_error(
          "Range fetch of " + where + " " + window + " answered 206 with Content-Range " +
          (value && is_header_text(*value) ? "'" + std::string(*value) + "'" : "<none>") +
          ", which does not start at the requested offset — refusing mis-ranged bytes"));
    }
  }
  // Only the asked window is taken: a server that ignores the range at offset
  // 0 (or sends more than asked) would otherwise stream a whole weight file
  // into memory. The transfer is dropped once the window is full.
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  if (auto announced = response.header("content-length")) {
    // Only a hint for the allocation, held to the smaller number: a window of 1048576 on an answer
    // announcing 4096 reserves 4096, and a huge announced body reserves no more than the window.
    if (auto n = parse_u64_decimal(*announced)) bytes->reserve(std::min(length, *n));
  }
  std::vector<uint8_t>& out = *bytes;
  uint64_t remaining = length;
  while (remaining > 0) {
    http::BodyRead step = response.next_chunk(std::nullopt, stop);
    // The body ending early is not a failure; what has arrived is returned.
    if (step.status == http::BodyRead::Status::End) break;
    // Any other status fails the whole read, and the bytes gathered so far are dropped, so a
    // broken transfer is not mistaken for a short file.
    if (step.status != http::BodyRead::Status::Chunk) {
      // A stopped read lets its transfer go at once, not when the hub next sends.
      response.cancel();
      std::string why = step.error ? step.error->text : std::string("the transfer was stopped");
      return common::err(
          network_error("Failed to read range-fetch body for " + std::string(path) + ": " + why));
    }
    // With 100 bytes remaining and a chunk of 4096, 100 are taken and the rest is ignored.
    // `remaining` therefore cannot go below zero.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, step.bytes.size()));
    out.insert(out.end(), step.bytes.begin(), step.bytes.begin() + static_cast<ptrdiff_t>(take));
    remaining -= take;
    // The buffer is given back only after its bytes are copied, as the move empties it.
    response.recycle(std::move(step.bytes));
  }
  // A full window leaves the loop without having seen the body's end, so the transfer may still be
  // running.
  if (remaining == 0) response.cancel();
  return RangeBytes(std::move(bytes));
}

}  // namespace cartridge

#include "cartridge/repository/vezivirorur/remote_file_resolution.h"

#include <chrono>
#include <utility>

#include "cartridge/repository/vezivirorur/auth_status.h"
#include "cartridge/repository/vezivirorur/content_range.h"
#include "cartridge/repository/vezivirorur/retry_policies.h"
#include "cartridge/repository/vezivirorur/roz_paths.h"
#include "cartridge/repository/vezivirorur/token_cache_key.h"
#include "http/status_reason.h"

namespace cartridge {
namespace {

// How long an answer read for its header fields alone may take to let go of
// its connection (its short body read and dropped) before it is cut off. It
// takes microseconds on an idle machine, but a busy one may keep the transfer's
// thread from running for hundreds of milliseconds, and a connection cut off
// here is one the next request must open again.
constexpr std::chrono::milliseconds kUnreadBodyWait{1000};

// Drops the body of an answer whose header fields are all that is wanted and
// waits for the connection to be free, so that the next request (the file's
// download, the next file's probe) reuses it instead of opening another.
void drop_unread_body(http::Response& response) {
  response.discard_body();
  if (!response.wait_finished(kUnreadBodyWait)) response.cancel();
}

// A revision is a commit id or a branch name; anything that could change the
// route (separators, dot segments, query or escape bytes) is refused.
bool plain_revision(std::string_view rev) {
  if (rev.empty() || rev == "." || rev == "..") return false;
  for (unsigned char c : rev) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> listed_sha256(const VoModelFile& sibling) {
  if (!sibling.lfs) return std::nullopt;
  if (sibling.lfs->sha256) return sibling.lfs->sha256;
  return sibling.lfs->oid;
}

common::Result<uint64_t, VantorelError> fetch_remote_file_size(
    const VezivirOrurRepository& repo, const std::string& url, std::string_view model,
    std::string_view file, const std::optional<std::string>& token, std::stop_token stop) {
  const std::string subject = std::string(model) + "/" + std::string(file);
  net_retry::Outcome outcome = repo.send_adjusted(
      repo.client(), "GET", url, token, kRozReadRetryPolicy, "resolve remote file size",
      [](http::Request& r) { r.header("Range", "bytes=0-0"); }, stop);
  if (!outcome.ok()) {
    return common::err(read_failure_error(
        "Failed to resolve remote file size for " + subject + ": " + outcome.error().text,
        outcome.error()));
  }
  http::Response& response = outcome.value();
  const int status = response.status();
  // Only the header fields matter; the one byte (or a whole body from a server
  // that ignored the range) is never read.
  drop_unread_body(response);
  if (status == 404) return common::err(VantorelError(VantorelError::ModelNotFound{subject}));
  if (auto auth = check_auth_status(status, subject, token.has_value())) {
    return common::err(std::move(*auth));
  }
  // An empty file has no byte 0 to send: the one-byte range is refused as
  // unsatisfiable, and the refusal names the file's length.
  if (status == 416) {
    const auto range = response.header("content-range");
    if (range && unsatisfied_range_length(*range) == uint64_t{0}) return uint64_t{0};
  }
  if (status < 200 || status > 299) {
    return common::err(network_error("Unexpected HTTP " + http::status_text(status) +
                                     " while resolving remote file size for " + subject));
  }
  std::optional<uint64_t> size;
  if (auto range = response.header("content-range")) size = content_range_total(*range);
  // The client streams bodies, so a known body length is the announced one.
  if (!size) {
    if (auto length = response.header("content-length"); length && is_header_text(*length)) {
      size = parse_u64_decimal(*length);
    }
  }
  if (!size) {
    return common::err(repository_error("VezivirOrur resolve response omitted Content-Length for " +
                                        subject +
                                        ". Exact artifact checks require a remote file size."));
  }
  // A range answered with success yet naming no bytes is not taken for an
  // empty file: only the refusal above says that.
  if (*size == 0) {
    return common::err(
        repository_error("VezivirOrur resolve response declared a zero-byte payload for " +
                         subject + ". Exact artifact checks require a positive remote file size."));
  }
  return *size;
}

}  // namespace

common::Result<std::string, VantorelError> resolve_url(const VezivirOrurRepository& repo,
                                                       std::string_view model,
                                                       std::string_view revision,
                                                       std::string_view file) {
  if (auto id = checked_repo_id(model); !id.ok()) return common::err(std::move(id).error());
  if (!plain_revision(revision)) {
    return common::err(repository_error("Refusing revision '" + std::string(revision) + "' of " +
                                        std::string(model) +
                                        ": not a plain commit or branch name"));
  }
  auto escaped = escaped_file_path(model, file);
  if (!escaped.ok()) return common::err(std::move(escaped).error());
  return repo.endpoint() + "/" + std::string(model) + "/resolve/" + std::string(revision) + "/" +
         *escaped;
}

void emit_download_log(const std::shared_ptr<VantorelProgressCallback>& sink,
                       std::string_view level, std::string_view model, std::string_view message) {
  if (sink) sink->on_log(level, model, message);
}

common::Result<uint64_t, VantorelError> resolve_remote_file_size(
    VezivirOrurRepository& repo, std::optional<uint64_t> listed_size, std::string_view model,
    std::string_view revision, std::string_view file, const std::optional<std::string>& token,
    std::stop_token stop) {
  if (listed_size) return *listed_size;
  if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  auto url = resolve_url(repo, model, revision, file);
  if (!url.ok()) return common::err(std::move(url).error());
  const std::string key = "size:" + std::string(model) + ":" + std::string(revision) + ":" +
                          std::string(file) + ":" + token_cache_key(token);
  const std::string subject = std::string(model) + "/" + std::string(file);
  return repo.read_shared(
      *repo.caches().remote_file_size, key, "Failed to resolve remote file size for " + subject,
      [url = *url, model = std::string(model), file = std::string(file), token](
          const VezivirOrurRepository& client, std::stop_token s) {
        return fetch_remote_file_size(client, url, model, file, token, s);
      },
      std::move(stop));
}

common::Result<ResolvedRemoteFile, VantorelError> resolve_remote_file(
    VezivirOrurRepository& repo, std::string_view model, std::string_view revision,
    const VoModelFile& sibling, const DownloadConfig& config,
    const std::shared_ptr<VantorelProgressCallback>& sink, const std::optional<std::string>& token,
    std::stop_token stop) {
  const std::string& name = sibling.rfilename;
  auto size = resolve_remote_file_size(repo, sibling.size, model, revision, name, token, stop);
  if (!size.ok()) return common::err(std::move(size).error());
  auto url = resolve_url(repo, model, revision, name);
  if (!url.ok()) return common::err(std::move(url).error());

  // The size may have come from the listing without a request; the probe is one.
  if (auto allowed = repo.network().allow(trevik::NetworkReach::OutsideService); !allowed) {
    return common::err(network_refusal_error(allowed.error()));
  }
  net_retry::Outcome outcome =
      repo.send_adjusted(repo.no_redirect_client(), "GET", *url, token, kRozReadRetryPolicy,
                         "resolve vek metadata", nullptr, stop);
  if (!outcome.ok()) {
    return common::err(
        network_error("Failed to resolve vek metadata for " + name + ": " + outcome.error().text));
  }
  http::Response& response = outcome.value();
  drop_unread_body(response);  // the body is never read
  const int status = response.status();
  const std::string subject = std::string(model) + "/" + name;
  if (status == 404) return common::err(VantorelError(VantorelError::ModelNotFound{subject}));
  if (auto auth = check_auth_status(status, subject, token.has_value())) {
    return common::err(std::move(*auth));
  }
  if (status < 200 || status > 399) {
    return common::err(network_error("Unexpected HTTP " + http::status_text(status) +
                                     " while resolving vek metadata for " + name));
  }
  std::optional<std::string> location;
  if (auto l = response.header("location"); l && is_header_text(*l)) location = std::string(*l);
  const std::string shown_location = location.value_or("<none>");

  ResolvedRemoteFile out;
  out.revision = std::string(revision);
  out.expected_sha256 = listed_sha256(sibling);
  out.size = *size;
  auto vek_hash = response.header("x-vek-hash");
  if (!vek_hash) {
    out.kind.v = ResolvedTransferKind::Direct{location};
    emit_download_log(sink, "debug", model,
                      "resolved direct Roz download for " + name + " at revision " + out.revision +
                          ": size=" + format_bytes(*size) + " location=" + shown_location);
    return out;
  }
  if (!is_header_text(*vek_hash)) {
    return common::err(repository_error("VezivirOrur resolve response for " + subject +
                                        " carried an invalid x-vek-hash header: failed to "
                                        "convert header to a str"));
  }
  ResolvedTransferKind::Vek vek;
  vek.vek_hash = std::string(*vek_hash);
  vek.file_info.file_size = *size;
  vek.file_info.hash = vek.vek_hash;
  if (config.verify_checksums) vek.file_info.sha256 = out.expected_sha256;
  vek.location = location;
  emit_download_log(sink, "debug", model,
                    "resolved vo-vek identity for " + name + " at revision " + out.revision +
                        ": vek-hash=" + vek.vek_hash + " size=" + format_bytes(*size) +
                        " location=" + shown_location);
  out.kind.v = std::move(vek);
  return out;
}

}  // namespace cartridge

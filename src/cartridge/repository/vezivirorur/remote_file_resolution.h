// How the hub serves one model file: its exact size at a revision, and whether
// it is fetched through Vek or as a plain HTTP download.
//
// Sizes come from the listing when it gives one (0 is an empty file);
// otherwise from a one-byte range request, cached for 300 s per model,
// revision, file and token in the client's remote-size cache. That request
// learns an empty file from its refusal (416, "bytes */0"). The probe is one
// GET on the client that does not follow redirects; its body is never read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "cartridge/base/config.h"
#include "cartridge/model/error.h"
#include "cartridge/model/progress.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "common/result.h"

namespace cartridge {

// What a Vek download is to fetch.
struct VekFileInfo {
  std::optional<uint64_t> file_size;
  std::string hash;                   // the Vek hash, hexadecimal text
  std::optional<std::string> sha256;  // the listed LFS hash, when verification is on

  bool operator==(const VekFileInfo&) const = default;
};

struct ResolvedTransferKind {
  struct Vek {
    VekFileInfo file_info;
    std::string vek_hash;
    std::optional<std::string> location;  // for log lines only; never followed
    bool operator==(const Vek&) const = default;
  };
  struct Direct {
    std::optional<std::string> location;  // for log lines only; never followed
    bool operator==(const Direct&) const = default;
  };
  std::variant<Vek, Direct> v;

  bool is_direct() const { return std::holds_alternative<Direct>(v); }
  bool operator==(const ResolvedTransferKind&) const = default;
};

struct ResolvedRemoteFile {
  ResolvedTransferKind kind;
  std::string revision;                        // the commit the download runs against
  std::optional<std::string> expected_sha256;  // as listed: LFS sha256, else oid
  uint64_t size = 0;                           // exact; 0 for an empty file
};

// The file's exact size; 0 only for an empty file. A listed size is the
// answer without any request; otherwise the network policy is asked first,
// even before the cache. A range answer of 2xx declaring 0 bytes is refused.
// A stop request on `stop` ends a read under way at once (a read shared with
// other callers goes on for them).
common::Result<uint64_t, VantorelError> resolve_remote_file_size(
    VezivirOrurRepository& repo, std::optional<uint64_t> listed_size, std::string_view model,
    std::string_view revision, std::string_view file, const std::optional<std::string>& token,
    std::stop_token stop = {});

// The probe of one file not complete on disk. Log lines go to `sink` when given.
// A stop request on `stop` ends the probe, or the size read before it, at once.
common::Result<ResolvedRemoteFile, VantorelError> resolve_remote_file(
    VezivirOrurRepository& repo, std::string_view model, std::string_view revision,
    const VoModelFile& sibling, const DownloadConfig& config,
    const std::shared_ptr<VantorelProgressCallback>& sink, const std::optional<std::string>& token,
    std::stop_token stop = {});

// on_log(level, model, message) on the sink when there is one.
void emit_download_log(const std::shared_ptr<VantorelProgressCallback>& sink,
                       std::string_view level, std::string_view model, std::string_view message);

// The URL of `file` at `revision`: endpoint/model/resolve/revision/file, or an
// error for a model name, revision or path that would leave that route.
common::Result<std::string, VantorelError> resolve_url(const VezivirOrurRepository& repo,
                                                       std::string_view model,
                                                       std::string_view revision,
                                                       std::string_view file);

}  // namespace cartridge

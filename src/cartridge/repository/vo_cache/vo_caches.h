// The process-wide caches of model hub reads, and the table of byte-range
// reads under way.
//
// Each cache is created empty on first use with a lifetime of 300 seconds,
// shared by every repository client of the process, and never cleared. The
// range reads keep nothing: they only let the callers that come while a read
// of the same range is under way share it. Keys carry the token key of the
// request's token (token_cache_key), so answers fetched with different
// tokens, or without one, never mix.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/refine/remote_probe.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "cartridge/repository/vo_cache/single_flight.h"
#include "cartridge/repository/vo_cache/ttl_single_flight.h"

namespace cartridge {

inline constexpr std::chrono::seconds kRozCacheTtl{300};

// Model information: "info:" + repository id + ":" + token key.
TtlSingleFlight<VoModelInfo>& MODEL_INFO_CACHE();
// The model type named by a repository's configuration file (none when the
// file is absent): "cfgtype:" + repository id + ":" + token key.
TtlSingleFlight<std::optional<std::string>>& CONFIG_TYPE_CACHE();
// Text files (none when absent): "text:" + repository id + ":" + path + ":" + token key.
TtlSingleFlight<std::optional<std::string>>& TEXT_FILE_CACHE();
// Exact sizes of remote files: "size:{model}:{revision}:{file}:{token key}".
TtlSingleFlight<uint64_t>& REMOTE_FILE_SIZE_CACHE();

// Reads of byte ranges under way (a GGUF header probe's):
// "range:{token key}:{offset}+{length}:{the file's URL}".
SingleFlight<RangeBytes>& RANGE_READS();

// The caches a repository client reads through: the process-wide ones, or
// caches of a test's own (with its own clock). The caches must outlive every
// client that uses them.
struct RozCaches {
  TtlSingleFlight<VoModelInfo>* model_info;
  TtlSingleFlight<std::optional<std::string>>* config_type;
  TtlSingleFlight<std::optional<std::string>>* text_file;
  TtlSingleFlight<uint64_t>* remote_file_size;
  SingleFlight<RangeBytes>* range_reads;

  static RozCaches process_wide();
};

}  // namespace cartridge

// Builds the data of the reconstruction benchmark: a file of model-weight-like bytes, cut into
// chunks, compressed into vorbs and stored in a local-directory CAS together with the shard that
// records the file, and (optionally) the same bytes as a plain source file.
//
// The file is spread over vorbs of about `vorb_bytes` uncompressed bytes; its record cuts each
// vorb into terms of 1 to `max_term_chunks` chunks, so that many terms read one vorb range.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_cas_content.h"
#include "vek/core/chunk_format.h"
#include "vek/core/data_hash.h"

namespace bench {

struct CasBuildOptions {
  std::uint64_t file_bytes = 1ull << 30;
  std::uint64_t vorb_bytes = vek::core::VORB_BLOCK_SIZE;
  std::uint32_t max_term_chunks = 32;
  vek::core::CompressionScheme scheme = vek::core::CompressionScheme::kLZ4;
  std::uint64_t seed = 1;
};

struct BuiltCasFile {
  vek::core::DataHash file_hash;
  std::uint64_t file_bytes = 0;
  std::uint64_t stored_bytes = 0;  // chunk headers and payloads of every vorb
  std::uint64_t vorbs = 0;
  std::uint64_t chunks = 0;
  std::uint64_t terms = 0;
};

// Stores the file into the local-directory CAS whose endpoint is "local://" + `cas_dir` (the
// vorbs go to cas_dir/vek/vorbs) and, when `source` is given, writes its bytes there too. Fails
// with a description.
struct CasBuildResult {
  std::optional<BuiltCasFile> file;
  std::string error;
};
CasBuildResult build_local_cas_file(const std::filesystem::path& cas_dir,
                                    const std::optional<std::filesystem::path>& source,
                                    const CasBuildOptions& options);

// The same file (the same chunks, vorbs and terms for the same options) as content of the test
// CAS server, which keeps it in memory: about three times the file's size. Fails with a
// description.
struct ContentBuildResult {
  const test_support::CasFile* file = nullptr;
  BuiltCasFile built;
  std::string error;
};
ContentBuildResult build_test_cas_content(test_support::TestCasContent& content,
                                          const CasBuildOptions& options);

}  // namespace bench

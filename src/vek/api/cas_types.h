// The records the CAS service answers with, and the small value types of its routes.
//
// Each answer is read from its whole body by the strict JSON reader: object form (members in
// any order, unknown names skipped with their values, a repeated or missing field refused) or
// array form (the fields in declaration order). Hash-keyed maps are JSON objects whose member
// names are 64 hex digits; a repeated name keeps its last value. A failed read returns the
// reader's error (text, line, column) and no partial record.
//
// The writers give the object form with members in declaration order (maps by hash text), for
// backends that answer with these records and for tests; every written record reads back
// equal.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"
#include "vek/api/range.h"
#include "vek/core/data_hash.h"
#include "vek/core/merkle_hash_subtree.h"

namespace vek::api {

// A hash read from, and written as, its hex text (either letter case is read; lower case is
// written).
struct HexMerkleHash {
  core::DataHash hash;
  bool operator==(const HexMerkleHash&) const = default;
};

// One object of a namespace: "<prefix>/<64 lower-case hex digits>".
struct Key {
  std::string prefix;
  core::DataHash hash;
  std::string to_string() const { return prefix + "/" + hash.hex(); }
  bool operator==(const Key&) const = default;
};

template <typename T>
using HashMap = std::unordered_map<core::DataHash, std::vector<T>, core::U64DirectHasher>;

struct VorbReconstructionTerm {
  HexMerkleHash hash;
  std::uint32_t unpacked_length = 0;
  ChunkRange range;
  bool operator==(const VorbReconstructionTerm&) const = default;
};

struct VorbReconstructionFetchInfo {
  ChunkRange range;
  std::string url;
  HttpRange url_range;
  bool operator==(const VorbReconstructionFetchInfo&) const = default;
};

struct QueryReconstructionResponse {
  std::uint64_t offset_into_first_range = 0;
  std::vector<VorbReconstructionTerm> terms;
  HashMap<VorbReconstructionFetchInfo> fetch_info;
  bool operator==(const QueryReconstructionResponse&) const = default;
};

struct VorbRangeDescriptor {
  ChunkRange chunks;
  HttpRange bytes;
  bool operator==(const VorbRangeDescriptor&) const = default;
};

struct VorbMultiRangeFetch {
  std::string url;
  std::vector<VorbRangeDescriptor> ranges;
  bool operator==(const VorbMultiRangeFetch&) const = default;
};

struct QueryReconstructionResponseV2 {
  std::uint64_t offset_into_first_range = 0;
  std::vector<VorbReconstructionTerm> terms;
  HashMap<VorbMultiRangeFetch> vorbs;
  bool operator==(const QueryReconstructionResponseV2&) const = default;
};

struct BatchQueryReconstructionResponse {
  HashMap<VorbReconstructionTerm> files;
  HashMap<VorbReconstructionFetchInfo> fetch_info;
  bool operator==(const BatchQueryReconstructionResponse&) const = default;
};

struct UploadVorbResponse {
  bool was_inserted = false;
  bool operator==(const UploadVorbResponse&) const = default;
};

struct UploadShardResponse {
  // 0: the server had the shard already; 1: it synced with it.
  std::uint8_t result = 0;
  bool operator==(const UploadShardResponse&) const = default;
};

struct ChunkWindow {
  FileRange dirty_byte_range;  // JSON "dirtyByteRange", only as [start, end]
  bool operator==(const ChunkWindow&) const = default;
};

struct FileChunkHashesResponse {
  std::uint64_t file_size = 0;     // "fileSize"
  std::uint64_t total_chunks = 0;  // "totalChunks"
  std::vector<ChunkWindow> windows;
  std::vector<std::optional<core::MerkleHashSubtree>> hash_ranges;  // "hashRanges"
  std::vector<HexMerkleHash> gap_verification;                      // "gapVerification"
  bool operator==(const FileChunkHashesResponse&) const;
};

// Readers of the answers, from the whole body.
template <typename T>
using JsonResult = common::Result<T, common::json::Error>;
JsonResult<QueryReconstructionResponse> read_query_reconstruction_response(
    std::span<const std::uint8_t> body);
JsonResult<QueryReconstructionResponseV2> read_query_reconstruction_response_v2(
    std::span<const std::uint8_t> body);
JsonResult<BatchQueryReconstructionResponse> read_batch_query_reconstruction_response(
    std::span<const std::uint8_t> body);
JsonResult<UploadVorbResponse> read_upload_vorb_response(std::span<const std::uint8_t> body);
JsonResult<UploadShardResponse> read_upload_shard_response(std::span<const std::uint8_t> body);
JsonResult<FileChunkHashesResponse> read_file_chunk_hashes_response(
    std::span<const std::uint8_t> body);

// Record readers for the strict reader (read_json customisation point).
bool read_json(common::json::Reader& r, HexMerkleHash& out);
bool read_json(common::json::Reader& r, VorbReconstructionTerm& out);
bool read_json(common::json::Reader& r, VorbReconstructionFetchInfo& out);
bool read_json(common::json::Reader& r, QueryReconstructionResponse& out);
bool read_json(common::json::Reader& r, VorbRangeDescriptor& out);
bool read_json(common::json::Reader& r, VorbMultiRangeFetch& out);
bool read_json(common::json::Reader& r, QueryReconstructionResponseV2& out);
bool read_json(common::json::Reader& r, BatchQueryReconstructionResponse& out);
bool read_json(common::json::Reader& r, UploadVorbResponse& out);
bool read_json(common::json::Reader& r, UploadShardResponse& out);
bool read_json(common::json::Reader& r, ChunkWindow& out);
bool read_json(common::json::Reader& r, FileChunkHashesResponse& out);

// Writers: the object form, members in declaration order.
void to_json(nlohmann::ordered_json& j, const HexMerkleHash& v);
void to_json(nlohmann::ordered_json& j, const VorbReconstructionTerm& v);
void to_json(nlohmann::ordered_json& j, const VorbReconstructionFetchInfo& v);
void to_json(nlohmann::ordered_json& j, const QueryReconstructionResponse& v);
void to_json(nlohmann::ordered_json& j, const VorbRangeDescriptor& v);
void to_json(nlohmann::ordered_json& j, const VorbMultiRangeFetch& v);
void to_json(nlohmann::ordered_json& j, const QueryReconstructionResponseV2& v);
void to_json(nlohmann::ordered_json& j, const BatchQueryReconstructionResponse& v);
void to_json(nlohmann::ordered_json& j, const UploadVorbResponse& v);
void to_json(nlohmann::ordered_json& j, const UploadShardResponse& v);
void to_json(nlohmann::ordered_json& j, const ChunkWindow& v);
void to_json(nlohmann::ordered_json& j, const FileChunkHashesResponse& v);

}  // namespace vek::api

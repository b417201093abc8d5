/*
 * Converts the service's answers between JSON and records. A body enters through a public read
 * function, which hands it to read_body; from there the read_json overloads call one another down
 * the nested records, and the first failure stops the read and travels back up as false, with the
 * details held in the Reader. The to_json overloads go the other way and must use the same member
 * names as the readers. Hash-keyed maps, range pairs and the shard result have helpers of their
 * own, because their JSON form needs more than a plain field read.
 */
#include "vek/api/cas_types.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json/read.h"
#include "common/json/record.h"
#include "vek/core/data_hash_json.h"

namespace vek::api {
namespace {

using common::json::Reader;
using common::json::Record;
using nlohmann::ordered_json;

// Reads an object whose member names are hashes and whose values are arrays of T. It has the shape
// of a field reader, so that Record can call it for the map fields below.
template <typename T>
bool read_hash_map(Reader& r, HashMap<T>& out) {
  if (!r.begin_object("a map")) return false;
  out.clear();
  std::string key;
  while (r.next_member(key)) {
    auto hash = core::DataHash::from_hex(key);
    // A name that is not a valid hash is reported at the name itself, before its value is read.
    if (!hash) return r.fail_at_key(hash.error().to_string());
    std::vector<T> values;
    if (!read_json(r, values)) return false;
    // Assigning instead of inserting lets the last of several equal names win; a plain insert
    // would keep the first.
    out.insert_or_assign(*hash, std::move(values));
  }
  // The loop also ends when reading a member fails, so the reader's state decides between a
  // finished map and an error.
  return r.ok();
}

template <typename T>
ordered_json write_hash_map(const HashMap<T>& map) {
  // Hash maps keep no order; the text is made stable by sorting on the hash.
  std::vector<const typename HashMap<T>::value_type*> entries;
  // Pointers are sorted in place of the entries, which avoids copying the vectors; they stay valid
  // because the map is not changed meanwhile.
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  ordered_json j = ordered_json::object();
  // ordered_json keeps members in insertion order, so the sorted order reaches the text. The
  // vector is converted through the to_json overload of its element type.
  for (const auto* e : entries) j[e->first.hex()] = e->second;
  return j;
}

constexpr std::string_view kPairExpectation = "a tuple of size 2";

// [start, end] and nothing else.
bool read_range_pair(Reader& r, FileRange& out) {
  // Reading [5, 9] gives start 5 and end 9. An empty array fails with length 0, [5] fails with
  // length 1, and a third element is refused after the loop.
  if (!r.begin_array(kPairExpectation)) return false;
  std::uint64_t* fields[] = {&out.start, &out.end};
  for (std::size_t i = 0; i < 2; ++i) {
    if (!r.next_element()) {
      // No next element means either that the array closed early or that the reader has failed
      // already; in the second case its first error must stand.
      if (!r.ok()) return false;
      return r.fail(common::json::text::invalid_length(i, kPairExpectation));
    }
    if (!read_json(r, *fields[i])) return false;
  }
  if (r.next_element()) {
    return r.fail_at_next(std::string(common::json::text::kTrailingCharacters));
  }
  return r.ok();
}

// Accepts only 0 and 1. The reader is given 255 as its limit for a u8, and a smaller but unknown
// number such as 2 fails here with "invalid value: 2, expected 0 or 1". The output is written only
// once the value has passed.
bool read_shard_result(Reader& r, std::uint8_t& out) {
  std::uint64_t v = 0;
  if (!r.read_unsigned(v, 255, "u8")) return false;
  if (v > 1) return r.fail(fmt::format("invalid value: {}, expected {} or {}", v, 0, 1));
  out = static_cast<std::uint8_t>(v);
  return true;
}

template <typename T>
JsonResult<T> read_body(std::span<const std::uint8_t> body) {
  // read_json is an overload set and cannot be passed by name alone; the lambda lets the type of v
  // pick the overload.
  return common::json::read_document<T>(body, [](Reader& r, T& v) { return read_json(r, v); });
}

// Two absent subtrees are equal, and an absent one never equals a present one. Present ones are
// compared field by field, so a field added to the subtree has to be added here too.
bool same_subtree(const std::optional<core::MerkleHashSubtree>& a,
                  const std::optional<core::MerkleHashSubtree>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->nodes == b->nodes && a->levels == b->levels && a->at_start == b->at_start &&
         a->at_end == b->at_end;
}

// Nodes become objects with a hex hash and a size, while levels become bare [left, right] pairs.
ordered_json write_subtree(const core::MerkleHashSubtree& t) {
  ordered_json nodes = ordered_json::array();
  for (const auto& n : t.nodes) {
    ordered_json node = ordered_json::object();
    node["hash"] = n.hash.hex();
    node["size"] = n.size;
    nodes.push_back(std::move(node));
  }
  ordered_json levels = ordered_json::array();
  for (const auto& l : t.levels) levels.push_back(ordered_json::array({l.left, l.right}));
  ordered_json j = ordered_json::object();
  j["nodes"] = std::move(nodes);
  j["levels"] = std::move(levels);
  j["at_start"] = t.at_start;
  j["at_end"] = t.at_end;
  return j;
}

}  // namespace

bool FileChunkHashesResponse::operator==(const FileChunkHashesResponse& o) const {
  // The sizes are compared before std::equal runs, because its three-iterator form would read past
  // the end of a shorter second vector.
  return file_size == o.file_size && total_chunks == o.total_chunks && windows == o.windows &&
         gap_verification == o.gap_verification && hash_ranges.size() == o.hash_ranges.size() &&
         std::equal(hash_ranges.begin(), hash_ranges.end(), o.hash_ranges.begin(), same_subtree);
}

// ---- Readers ----

bool read_json(Reader& r, HexMerkleHash& out) { return core::read_json(r, out.hash); }

// The order of the required() calls matters in these readers: the array form carries no names, so
// its elements can be matched to fields by position only. Keep it equal to the declaration order
// in the header.
bool read_json(Reader& r, VorbReconstructionTerm& out) {
  return Record(r, "VorbReconstructionTerm")
      .required("hash", out.hash)
      .required("unpacked_length", out.unpacked_length)
      .required("range", out.range)
      .read();
}

bool read_json(Reader& r, VorbReconstructionFetchInfo& out) {
  return Record(r, "VorbReconstructionFetchInfo")
      .required("range", out.range)
      .required("url", out.url)
      .required("url_range", out.url_range)
      .read();
}

// The map field names its reader explicitly, as read_hash_map also has to turn each member name
// into a hash.
bool read_json(Reader& r, QueryReconstructionResponse& out) {
  return Record(r, "QueryReconstructionResponse")
      .required("offset_into_first_range", out.offset_into_first_range)
      .required("terms", out.terms)
      .required("fetch_info", out.fetch_info, read_hash_map<VorbReconstructionFetchInfo>)
      .read();
}

bool read_json(Reader& r, VorbRangeDescriptor& out) {
  return Record(r, "VorbRangeDescriptor")
      .required("chunks", out.chunks)
      .required("bytes", out.bytes)
      .read();
}

bool read_json(Reader& r, VorbMultiRangeFetch& out) {
  return Record(r, "VorbMultiRangeFetch")
      .required("url", out.url)
      .required("ranges", out.ranges)
      .read();
}

// Differs from the first form in its map: "vorbs" gives each hash entries that hold one URL with
// several ranges, where "fetch_info" has one range pair per URL.
bool read_json(Reader& r, QueryReconstructionResponseV2& out) {
  return Record(r, "QueryReconstructionResponseV2")
      .required("offset_into_first_range", out.offset_into_first_range)
      .required("terms", out.terms)
      .required("vorbs", out.vorbs, read_hash_map<VorbMultiRangeFetch>)
      .read();
}

// Here both members are maps, and the terms are grouped by the hash that keys "files".
bool read_json(Reader& r, BatchQueryReconstructionResponse& out) {
  return Record(r, "BatchQueryReconstructionResponse")
      .required("files", out.files, read_hash_map<VorbReconstructionTerm>)
      .required("fetch_info", out.fetch_info, read_hash_map<VorbReconstructionFetchInfo>)
      .read();
}

bool read_json(Reader& r, UploadVorbResponse& out) {
  return Record(r, "UploadVorbResponse").required("was_inserted", out.was_inserted).read();
}

// The field reader narrows the number to 0 or 1, which a plain integer read would not do.
bool read_json(Reader& r, UploadShardResponse& out) {
  return Record(r, "UploadShardResponse").required("result", out.result, read_shard_result).read();
}

// read_range_pair is named so that the range is taken only as a two-element array, for example [0,
// 4096].
bool read_json(Reader& r, ChunkWindow& out) {
  return Record(r, "ChunkWindow")
      .required("dirtyByteRange", out.dirty_byte_range, read_range_pair)
      .read();
}

// The JSON names are in camel case, unlike those of the other answers, and must match the writer's
// letter for letter.
bool read_json(Reader& r, FileChunkHashesResponse& out) {
  return Record(r, "FileChunkHashesResponse")
      .required("fileSize", out.file_size)
      .required("totalChunks", out.total_chunks)
      .required("windows", out.windows)
      .required("hashRanges", out.hash_ranges)
      .required("gapVerification", out.gap_verification)
      .read();
}

// The public readers each fix the record type for read_body, which keeps the template private to
// this file.
JsonResult<QueryReconstructionResponse> read_query_reconstruction_response(
    std::span<const std::uint8_t> body) {
  return read_body<QueryReconstructionResponse>(body);
}
JsonResult<QueryReconstructionResponseV2> read_query_reconstruction_response_v2(
    std::span<const std::uint8_t> body) {
  return read_body<QueryReconstructionResponseV2>(body);
}
JsonResult<BatchQueryReconstructionResponse> read_batch_query_reconstruction_response(
    std::span<const std::uint8_t> body) {
  return read_body<BatchQueryReconstructionResponse>(body);
}
JsonResult<UploadVorbResponse> read_upload_vorb_response(std::span<const std::uint8_t> body) {
  return read_body<UploadVorbResponse>(body);
}
JsonResult<UploadShardResponse> read_upload_shard_response(std::span<const std::uint8_t> body) {
  return read_body<UploadShardResponse>(body);
}
JsonResult<FileChunkHashesResponse> read_file_chunk_hashes_response(
    std::span<const std::uint8_t> body) {
  return read_body<FileChunkHashesResponse>(body);
}

// ---- Writers ----

void to_json(ordered_json& j, const HexMerkleHash& v) { j = v.hash.hex(); }

// Assigning an empty object first drops whatever j held. Members then appear in the order they are
// set, so these lines follow the declaration order; the hash becomes hex text through its own
// to_json.
void to_json(ordered_json& j, const VorbReconstructionTerm& v) {
  j = ordered_json::object();
  j["hash"] = v.hash;
  j["unpacked_length"] = v.unpacked_length;
  j["range"] = v.range;
}

void to_json(ordered_json& j, const VorbReconstructionFetchInfo& v) {
  j = ordered_json::object();
  j["range"] = v.range;
  j["url"] = v.url;
  j["url_range"] = v.url_range;
}

// The map goes through write_hash_map, since its own iteration order is unspecified and equal
// records could otherwise give different texts.
void to_json(ordered_json& j, const QueryReconstructionResponse& v) {
  j = ordered_json::object();
  j["offset_into_first_range"] = v.offset_into_first_range;
  j["terms"] = v.terms;
  j["fetch_info"] = write_hash_map(v.fetch_info);
}

void to_json(ordered_json& j, const VorbRangeDescriptor& v) {
  j = ordered_json::object();
  j["chunks"] = v.chunks;
  j["bytes"] = v.bytes;
}

void to_json(ordered_json& j, const VorbMultiRangeFetch& v) {
  j = ordered_json::object();
  j["url"] = v.url;
  j["ranges"] = v.ranges;
}

void to_json(ordered_json& j, const QueryReconstructionResponseV2& v) {
  j = ordered_json::object();
  j["offset_into_first_range"] = v.offset_into_first_range;
  j["terms"] = v.terms;
  j["vorbs"] = write_hash_map(v.vorbs);
}

void to_json(ordered_json& j, const BatchQueryReconstructionResponse& v) {
  j = ordered_json::object();
  j["files"] = write_hash_map(v.files);
  j["fetch_info"] = write_hash_map(v.fetch_info);
}

void to_json(ordered_json& j, const UploadVorbResponse& v) {
  j = ordered_json::object();
  j["was_inserted"] = v.was_inserted;
}

void to_json(ordered_json& j, const UploadShardResponse& v) {
  j = ordered_json::object();
  // The library writes a std::uint8_t as a number, so this gives 0 or 1 and not a character.
  j["result"] = v.result;
}

void to_json(ordered_json& j, const ChunkWindow& v) {
  j = ordered_json::object();
  // Written as a pair by hand, because read_range_pair accepts no other form.
  j["dirtyByteRange"] = ordered_json::array({v.dirty_byte_range.start, v.dirty_byte_range.end});
}

void to_json(ordered_json& j, const FileChunkHashesResponse& v) {
  j = ordered_json::object();
  j["fileSize"] = v.file_size;
  j["totalChunks"] = v.total_chunks;
  j["windows"] = v.windows;
  ordered_json ranges = ordered_json::array();
  // An absent subtree is written as null and not left out, so that the later ones keep their
  // positions in the array.
  for (const auto& t : v.hash_ranges) ranges.push_back(t ? write_subtree(*t) : ordered_json());
  j["hashRanges"] = std::move(ranges);
  j["gapVerification"] = v.gap_verification;
}

}  // namespace vek::api

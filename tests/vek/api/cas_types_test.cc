/*
 * Pins down how the API's JSON answers are read and written, down to the exact error texts. Most
 * reading tests call read_as or error_of, which parse one record type directly; others pass bytes
 * to the public read functions for whole answers. The writing tests turn records into ordered
 * JSON, compare it with golden text, and feed it back through the matching read function, so a
 * change to a field's name, order or form has to be made on both sides.
 */
#include "vek/api/cas_types.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json/read.h"

namespace vek::api {
namespace {

using common::json::Reader;

// Two valid 64-digit hashes. The second is 63 zeros and a 1, so it sorts before the first; the
// golden text below relies on that order.
const std::string kHashA(64, 'a');
const std::string kHashB = std::string(63, '0') + "1";

// For valid hex only: value() is taken without a check, so malformed names are tested through the
// JSON readers instead.
core::DataHash hash_of(const std::string& hex) { return core::DataHash::from_hex(hex).value(); }

// Views the text without copying it, so the text must outlive the span. A temporary string passed
// inside a read call lives until that whole expression ends, which is long enough for the read.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

template <typename T>
common::Result<T, common::json::Error> read_as(std::string_view text) {
  // The overload of read_json is chosen by T, so record types without a public read function of
  // their own can be read as whole documents, with the same check for trailing text.
  return common::json::read_document<T>(text, [](Reader& r, T& v) { return read_json(r, v); });
}

// The message of a read that must fail ("" and a test failure when it reads).
template <typename T>
std::string error_of(std::string_view text) {
  // EXPECT rather than ASSERT, because ASSERT returns nothing and cannot be used in a function
  // with a result. The code therefore goes on after a failure and must not ask a successful result
  // for its error.
  auto r = read_as<T>(text);
  EXPECT_FALSE(r.ok()) << "read without error: " << text;
  return r.ok() ? std::string() : r.error().message;
}

TEST(RangeJsonTest, ObjectAndArrayFormsReadAlike) {
  auto object = read_as<ChunkRange>(R"({"start": 3, "end": 7})");
  auto array = read_as<ChunkRange>("[3, 7]");
  ASSERT_TRUE(object.ok());
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*object, (ChunkRange{3, 7}));
  EXPECT_EQ(*array, *object);
}

TEST(RangeJsonTest, KeyOrderIsFreeAndUnknownMembersAreSkippedWhole) {
  // The nested "start": 99 must not reach the range. If skipping stopped at the outer member, it
  // would count as a duplicate or replace the 3.
  auto r = read_as<ChunkRange>(
      R"({"end": 7, "start": 3, "other": {"deep": [1, {"start": 99}, [null, "x"]]}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, (ChunkRange{3, 7}));
}

TEST(RangeJsonTest, MalformedRangesFailWithTheirTexts) {
  struct Case {
    const char* json;
    const char* message;
  };
  // An array that is too short reports the length it reached, while one that is too long fails at
  // the first thing after the second element. A field given twice is refused even when both values
  // are equal. 4294967296 is 2^32, one more than a u32 holds, and is reported as a bad value,
  // whereas 1.5 is a bad type.
  const Case cases[] = {
      {"[3]", "invalid length 1, expected struct Range with 2 elements"},
      {"[]", "invalid length 0, expected struct Range with 2 elements"},
      {"[3, 7, 9]", "trailing characters"},
      {"[3, 7,]", "trailing comma"},
      {R"({"start": 3, "start": 3, "end": 7})", "duplicate field `start`"},
      {R"({"start": 3})", "missing field `end`"},
      {R"("3-7")", "invalid type: string \"3-7\", expected struct Range"},
      {R"({"start": -1, "end": 7})", "invalid value: integer `-1`, expected u32"},
      {R"({"start": 1.5, "end": 7})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"start": 0, "end": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<ChunkRange>(c.json), c.message) << c.json;
  }
}

TEST(RangeJsonTest, HttpRangeTakesU64AndNoRangeChecksItsOrder) {
  auto wide = read_as<HttpRange>(R"({"start": 0, "end": 4294967296})");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->end, 4294967296u);
  auto max = read_as<HttpRange>("[0, 18446744073709551615]");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->end, UINT64_MAX);
  // A start above the end reads without error, so code that subtracts the two has to check their
  // order itself.
  auto backwards = read_as<ChunkRange>("[9, 2]");
  ASSERT_TRUE(backwards.ok());
  EXPECT_EQ(*backwards, (ChunkRange{9, 2}));
}

TEST(RangeTest, TextForms) {
  // A FileRange excludes its end and an HttpRange includes it, so 100 to 200 becomes 100-199. The
  // next line starts from an HttpRange, whose end is printed as it stands.
  EXPECT_EQ(to_string(to_http_range(FileRange{100, 200})), "100-199");
  EXPECT_EQ(to_string(HttpRange{0, 1023}), "0-1023");
  EXPECT_EQ((ChunkRange{0, 10}).debug(), "Range { start: 0, end: 10 }");
  EXPECT_EQ((FileRange{5, 18446744073709551615u}).debug(),
            "Range { start: 5, end: 18446744073709551615 }");
}

TEST(KeyTest, TextIsPrefixSlashLowerCaseHex) {
  // Upper-case digits are accepted on input, but the key text comes out in lower case, so both
  // spellings lead to the same key. The prefix is copied as it is, slashes and spaces included.
  auto hash = read_as<HexMerkleHash>("\"" + std::string(64, 'A') + "\"");
  ASSERT_TRUE(hash.ok());
  Key key{"p", hash->hash};
  EXPECT_EQ(key.to_string(), "p/" + kHashA);
  EXPECT_EQ((Key{"a/b c", hash->hash}).to_string(), "a/b c/" + kHashA);
}

TEST(HashJsonTest, HashesMustBeStringsOf64HexDigits) {
  EXPECT_EQ(error_of<HexMerkleHash>("5"), "invalid type: integer `5`, expected a merklehash");
  const std::string short_hex(63, 'a');
  EXPECT_EQ(error_of<HexMerkleHash>("\"" + short_hex + "\""),
            "Invalid hex input for DataHash (got '" + short_hex + "')");
  const std::string not_hex = std::string(63, 'a') + "g";
  EXPECT_EQ(error_of<HexMerkleHash>("\"" + not_hex + "\""),
            "Invalid hex input for DataHash (got '" + not_hex + "')");
}

TEST(HashMapJsonTest, RepeatedNameKeepsTheLaterArray) {
  // Unlike a repeated record field, which is an error, a repeated hash in a map replaces the
  // earlier entry. The arrays are not joined: one fetch remains, and it is the second.
  const std::string body = R"({"offset_into_first_range": 0, "terms": [], "vorbs": {")" + kHashA +
                           R"(": [{"url": "first", "ranges": []}], ")" + kHashA +
                           R"(": [{"url": "second", "ranges": []}]}})";
  auto r = read_query_reconstruction_response_v2(bytes(body));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->vorbs.size(), 1u);
  ASSERT_EQ(r->vorbs.at(hash_of(kHashA)).size(), 1u);
  EXPECT_EQ(r->vorbs.at(hash_of(kHashA))[0].url, "second");
}

TEST(HashMapJsonTest, MemberNamesMustBeHashesAndValuesMaps) {
  const std::string bad_name(63, 'b');
  // The value beside the bad name is a valid empty array, so the error can only come from the
  // name.
  EXPECT_EQ(error_of<BatchQueryReconstructionResponse>(R"({"files": {")" + bad_name +
                                                       R"(": []}, "fetch_info": {}})"),
            "Invalid hex input for DataHash (got '" + bad_name + "')");
  const std::string bad_char = std::string(63, 'b') + "z";
  EXPECT_EQ(error_of<BatchQueryReconstructionResponse>(R"({"files": {")" + bad_char +
                                                       R"(": []}, "fetch_info": {}})"),
            "Invalid hex input for DataHash (got '" + bad_char + "')");
  EXPECT_EQ(error_of<BatchQueryReconstructionResponse>(R"({"files": [], "fetch_info": {}})"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(error_of<QueryReconstructionResponse>(
                R"({"offset_into_first_range": 0, "terms": {}, "fetch_info": {}})"),
            "invalid type: map, expected a sequence");
}

// Every record names itself in its wrong-type and short-array errors.
template <typename T>
void expect_record_texts(const std::string& name, std::size_t fields) {
  // The name is the one used in messages, which can differ from the C++ type: ChunkRange reports
  // itself as "Range". The count is the number of array elements the record needs, so adding a
  // field to a record means changing its count below.
  EXPECT_EQ(error_of<T>("true"), "invalid type: boolean `true`, expected struct " + name);
  EXPECT_EQ(error_of<T>("[]"), "invalid length 0, expected struct " + name + " with " +
                                   std::to_string(fields) +
                                   (fields == 1 ? " element" : " elements"));
}

TEST(RecordJsonTest, WrongTypesAndShortArraysNameTheRecord) {
  expect_record_texts<ChunkRange>("Range", 2);
  expect_record_texts<VorbReconstructionTerm>("VorbReconstructionTerm", 3);
  expect_record_texts<VorbReconstructionFetchInfo>("VorbReconstructionFetchInfo", 3);
  expect_record_texts<QueryReconstructionResponse>("QueryReconstructionResponse", 3);
  expect_record_texts<QueryReconstructionResponseV2>("QueryReconstructionResponseV2", 3);
  expect_record_texts<VorbMultiRangeFetch>("VorbMultiRangeFetch", 2);
  expect_record_texts<VorbRangeDescriptor>("VorbRangeDescriptor", 2);
  expect_record_texts<BatchQueryReconstructionResponse>("BatchQueryReconstructionResponse", 2);
  expect_record_texts<UploadVorbResponse>("UploadVorbResponse", 1);
  expect_record_texts<UploadShardResponse>("UploadShardResponse", 1);
  expect_record_texts<ChunkWindow>("ChunkWindow", 1);
  expect_record_texts<FileChunkHashesResponse>("FileChunkHashesResponse", 5);
}

TEST(RecordJsonTest, MissingAndRepeatedFieldsAreRefused) {
  EXPECT_EQ(error_of<VorbReconstructionTerm>(R"({"hash": ")" + kHashA + R"(", "range": [0, 1]})"),
            "missing field `unpacked_length`");
  EXPECT_EQ(error_of<UploadVorbResponse>(R"({"was_inserted": true, "was_inserted": true})"),
            "duplicate field `was_inserted`");
  // Field names are matched with their case. "Was_Inserted" is skipped as an unknown member, and
  // the error is then about the field that never came.
  EXPECT_EQ(error_of<UploadVorbResponse>(R"({"Was_Inserted": true})"),
            "missing field `was_inserted`");
  EXPECT_EQ(error_of<UploadVorbResponse>(R"({"was_inserted": 1})"),
            "invalid type: integer `1`, expected a boolean");
}

TEST(RecordJsonTest, ArrayFormNestsFreely) {
  // Records may be arrays with their fields in order, but maps keyed by hash stay objects. Here 5
  // is the offset, the next array holds one term, and the object holds one fetch: a URL and a list
  // with the single descriptor [[0, 2], [0, 99]]. The term's own range uses the object form, so
  // both forms can mix in one answer.
  const std::string body = "[5, [[\"" + kHashA + "\", 100, {\"start\": 0, \"end\": 2}]], {\"" +
                           kHashA + "\": [[\"https://u\", [[[0, 2], [0, 99]]]]]}]";
  auto r = read_query_reconstruction_response_v2(bytes(body));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->offset_into_first_range, 5u);
  ASSERT_EQ(r->terms.size(), 1u);
  EXPECT_EQ(r->terms[0], (VorbReconstructionTerm{{hash_of(kHashA)}, 100, {0, 2}}));
  const auto& fetches = r->vorbs.at(hash_of(kHashA));
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].url, "https://u");
  EXPECT_EQ(fetches[0].ranges, (std::vector<VorbRangeDescriptor>{{{0, 2}, {0, 99}}}));
}

TEST(UploadShardResponseTest, ResultIsZeroOrOne) {
  EXPECT_EQ(read_upload_shard_response(bytes(R"({"result": 0})"))->result, 0);
  EXPECT_EQ(read_upload_shard_response(bytes("[1]"))->result, 1);
  // Two checks apply in turn: 256 does not fit a u8 and fails as an integer, while 2 fits and
  // fails the check for 0 or 1. The texts differ accordingly.
  EXPECT_EQ(error_of<UploadShardResponse>(R"({"result": 2})"), "invalid value: 2, expected 0 or 1");
  EXPECT_EQ(error_of<UploadShardResponse>(R"({"result": 256})"),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of<UploadShardResponse>(R"({"result": true})"),
            "invalid type: boolean `true`, expected u8");
}

TEST(ChunkWindowTest, DirtyByteRangeTakesOnlyTheArrayForm) {
  auto ok = read_as<ChunkWindow>(R"({"dirtyByteRange": [0, 10]})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->dirty_byte_range, (FileRange{0, 10}));
  // The object form that other ranges accept is refused here, so this field cannot share their
  // reader unchanged.
  EXPECT_EQ(error_of<ChunkWindow>(R"({"dirtyByteRange": {"start": 0, "end": 10}})"),
            "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(error_of<ChunkWindow>(R"({"dirtyByteRange": [0]})"),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(error_of<ChunkWindow>(R"({"dirtyByteRange": [0, 1, 2]})"), "trailing characters");
}

TEST(FileChunkHashesResponseTest, NullHashRangesAreEmptyEntries) {
  // A null keeps its place in the list, so two nulls give two empty entries and later entries keep
  // their index.
  auto r = read_file_chunk_hashes_response(
      bytes(R"({"fileSize": 10, "totalChunks": 1, "windows": [], "hashRanges": [null, null],)"
            R"( "gapVerification": []})"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->hash_ranges.size(), 2u);
  EXPECT_FALSE(r->hash_ranges[0].has_value());
  EXPECT_FALSE(r->hash_ranges[1].has_value());
}

TEST(DocumentTest, OnlyWhiteSpaceMayFollowTheAnswer) {
  auto spaced = read_upload_vorb_response(bytes(" {\"was_inserted\": true} \r\n\t"));
  ASSERT_TRUE(spaced.ok());
  EXPECT_TRUE(spaced->was_inserted);
  EXPECT_EQ(read_upload_vorb_response(bytes(R"({"was_inserted": true} {})")).error().message,
            "trailing characters");
  EXPECT_EQ(read_upload_vorb_response(bytes(R"({"was_inserted": true}x)")).error().message,
            "trailing characters");
  EXPECT_EQ(read_upload_vorb_response(bytes("")).error().message, "EOF while parsing a value");
  EXPECT_EQ(read_upload_vorb_response(bytes("  \n")).error().message, "EOF while parsing a value");
}

TEST(DocumentTest, ErrorsCarryTheirLine) {
  // The 7 is on the third line, counting from 1. It is well-formed JSON that breaks a rule of the
  // record, so such errors must carry a position as syntax errors do. The column is only required
  // to be set, not to have an exact value.
  auto r = read_upload_shard_response(bytes("{\n  \"result\":\n  7\n}"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid value: 7, expected 0 or 1");
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_GT(r.error().column, 0u);
}

TEST(DocumentTest, NestingDeeperThanTheLimitIsRefused) {
  // The deep value sits under an unknown member, so the depth limit must hold while skipping as
  // well as while reading known fields.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto r = read_upload_vorb_response(bytes(R"({"x": )" + deep + R"(, "was_inserted": true})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

// Adjacent entries show how ends are counted: chunk ranges 0 to 2 and 2 to 3 share the bound 2, as
// their end is excluded, while byte ranges 0 to 99 and 100 to 199 do not, as theirs is included.
QueryReconstructionResponseV2 sample_v2() {
  QueryReconstructionResponseV2 v;
  v.offset_into_first_range = 7;
  v.terms = {{{hash_of(kHashA)}, 1000, {0, 3}}, {{hash_of(kHashB)}, 24, {5, 6}}};
  v.vorbs[hash_of(kHashB)] = {{"https://s/b?sig=1", {{{5, 6}, {300, 339}}}}};
  v.vorbs[hash_of(kHashA)] = {{"https://s/a", {{{0, 2}, {0, 99}}, {{2, 3}, {100, 199}}}}};
  return v;
}

TEST(WriteJsonTest, GoldenTextKeepsFieldOrderAndSortsMapsByHash) {
  // ordered_json keeps members in the order they were added; plain json would sort them by name
  // and hide a change in field order. In the expected text the terms keep their given order, A
  // then B, while the map puts B first.
  const nlohmann::ordered_json j = sample_v2();
  const std::string expected =
      R"({"offset_into_first_range":7,"terms":[{"hash":")" + kHashA +
      R"(","unpacked_length":1000,"range":{"start":0,"end":3}},{"hash":")" + kHashB +
      R"(","unpacked_length":24,"range":{"start":5,"end":6}}],"vorbs":{")" + kHashB +
      R"(":[{"url":"https://s/b?sig=1","ranges":[{"chunks":{"start":5,"end":6},)"
      R"("bytes":{"start":300,"end":339}}]}],")" +
      kHashA +
      R"(":[{"url":"https://s/a","ranges":[{"chunks":{"start":0,"end":2},)"
      R"("bytes":{"start":0,"end":99}},{"chunks":{"start":2,"end":3},)"
      R"("bytes":{"start":100,"end":199}}]}]}})";
  EXPECT_EQ(j.dump(), expected);
  // The window is written in the array form, the only one its reader takes.
  const nlohmann::ordered_json window = ChunkWindow{{4, 8}};
  EXPECT_EQ(window.dump(), R"({"dirtyByteRange":[4,8]})");
}

template <typename T>
void expect_round_trip(const T& value, JsonResult<T> (*read)(std::span<const std::uint8_t>)) {
  // T is deduced from both the value and the reader, so pairing a record with another record's
  // reader does not compile. A failed ASSERT leaves only this helper, and the calling test goes on
  // to its next answer.
  const nlohmann::ordered_json j = value;
  const std::string text = j.dump();
  auto back = read(bytes(text));
  ASSERT_TRUE(back.ok()) << back.error().to_string() << "\n" << text;
  EXPECT_TRUE(*back == value) << text;
  // The pretty layout reads the same.
  auto pretty = read(bytes(j.dump(2)));
  ASSERT_TRUE(pretty.ok());
  EXPECT_TRUE(*pretty == value);
}

TEST(WriteJsonTest, EveryAnswerRoundTrips) {
  expect_round_trip(sample_v2(), read_query_reconstruction_response_v2);

  QueryReconstructionResponse v1;
  // The largest values must come back exactly; a detour through a double or a signed integer would
  // change them. The quotes and the é in the URL test string escaping.
  v1.offset_into_first_range = UINT64_MAX;
  v1.terms = {{{hash_of(kHashA)}, UINT32_MAX, {0, UINT32_MAX}}};
  v1.fetch_info[hash_of(kHashA)] = {{{0, 1}, "https://x/\"quoted\"\u00e9", {0, UINT64_MAX}}};
  // A hash with no fetches must survive as an entry with an empty array. Dropping it while writing
  // or reading would make the maps unequal.
  v1.fetch_info[hash_of(kHashB)] = {};
  expect_round_trip(v1, read_query_reconstruction_response);

  BatchQueryReconstructionResponse batch;
  batch.files[hash_of(kHashB)] = {{{hash_of(kHashA)}, 3, {1, 2}}};
  batch.fetch_info[hash_of(kHashA)] = {{{1, 2}, "u", {10, 20}}};
  expect_round_trip(batch, read_batch_query_reconstruction_response);

  expect_round_trip(UploadVorbResponse{true}, read_upload_vorb_response);
  expect_round_trip(UploadShardResponse{1}, read_upload_shard_response);

  FileChunkHashesResponse chunks;
  chunks.file_size = 1 << 20;
  chunks.total_chunks = 16;
  chunks.windows = {{{0, 4096}}, {{8192, 16384}}};
  const core::MerkleNode leaves[] = {{hash_of(kHashA), 100}, {hash_of(kHashB), 200}};
  // One empty and one filled entry, so that both null and a written subtree are read back.
  chunks.hash_ranges = {std::nullopt, core::MerkleHashSubtree::from_chunks(true, leaves, false)};
  chunks.gap_verification = {{hash_of(kHashA)}, {hash_of(kHashB)}};
  expect_round_trip(chunks, read_file_chunk_hashes_response);
}

}  // namespace
}  // namespace vek::api

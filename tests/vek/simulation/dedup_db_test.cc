/*
 * Exercises the LMDB-backed index that maps chunk hashes to shards and file hashes to records
 * inside shard files. A test opens a handle through a cache keyed by path and calls prepare_tables
 * before it records or looks up anything. Recording takes the shard's bytes, while a file lookup
 * finds the shard in the table and then reads the record from that shard's file on disk, so table
 * and directory have to agree. Further tests drive the record walk on hand-made bytes, and the
 * errors from opening, from table types and from malformed shards.
 */
#include "vek/simulation/dedup_db.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <fstream>

#include "sim_fixtures.h"
#include "support/temp_dir.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/shard_names.h"
#include "vek_log_capture.h"

namespace vek::simulation {
namespace {

namespace fs = std::filesystem;
using api::ClientError;
using testing::hash_of;

// A file record with `n` segments, and the given flag bits (verification entries and a
// metadata extension follow when flagged).
core::MDBFileInfo file_record(std::uint64_t id, std::uint32_t n, std::uint32_t flags) {
  // num_entries counts the segments alone; verification entries and the extension are announced by
  // the flags. Lookups are later compared with this record as a whole, so flags and vectors must
  // match for it to survive encoding and decoding. For id 1 and n 2, the segments hash from 100
  // and 101 and are 10 and 11 bytes long.
  core::MDBFileInfo f;
  f.header.file_hash = hash_of(id);
  f.header.file_flags = flags;
  f.header.num_entries = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    f.segments.push_back({hash_of(id * 100 + i), 0, 10 + i, i, i + 1});
    if (flags & core::kFileFlagWithVerification) f.verification.push_back({hash_of(id + i), {}});
  }
  if (flags & core::kFileFlagWithMetadataExt) f.metadata_ext = core::FileMetadataExtension{};
  return f;
}

// Uses EXPECT because ASSERT needs a function returning void; a failed encoding is reported and
// yields an empty vector.
std::vector<std::uint8_t> shard_bytes(const std::vector<core::MDBFileInfo>& files) {
  core::MDBInMemoryShard shard;
  for (const auto& f : files) EXPECT_TRUE(shard.add_file_reconstruction_info(f).ok());
  auto bytes = shard.to_bytes();
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

class DedupDbTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return dir_.path() / kDedupDbFileName; }
  fs::path shard_dir() const { return dir_.path() / "shards"; }

  // Returns null after a reported failure, so callers assert on the pointer before using it. When
  // the cache hands back an already prepared handle, prepare_tables runs on it again and has to
  // succeed then too.
  std::shared_ptr<DedupDb> open_prepared() {
    auto db = get_or_open_db(db_path());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return nullptr;
    EXPECT_TRUE((*db)->prepare_tables().ok());
    return *db;
  }

  // Writes the shard's file and records it.
  core::DataHash store_shard(DedupDb& db, const std::vector<std::uint8_t>& bytes,
                             const std::vector<core::DataHash>& chunks) {
    // The file is named after the hash of its content, so storing the same bytes again overwrites
    // the same file and gives the same key.
    const core::DataHash shard_hash = core::compute_data_hash(bytes);
    fs::create_directories(shard_dir());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the shard is recorded and before a lookup can read the file.
    std::ofstream(shard_dir() / core::shard_file_name(shard_hash), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto r = record_shard_in_db(db, shard_hash, chunks, bytes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return shard_hash;
  }

  test_support::TempDir dir_{"vek-dedup-db"};
};

TEST_F(DedupDbTest, ClientsOnOnePathShareOneHandleUntilTheLastLetsGo) {
  // Must exist before the first open, since the miss is logged there.
  testing::VekLogCapture log;
  auto a = open_prepared();
  auto b = open_prepared();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(log.starting_with(spdlog::level::trace, "DB_CACHE miss").size(), 1u);
  EXPECT_EQ(log.starting_with(spdlog::level::trace, "DB_CACHE hit").size(), 1u);
  EXPECT_TRUE(fs::exists(db_path()));

  const auto record = file_record(1, 2, 0);
  const auto shard = store_shard(*a, shard_bytes({record}), {hash_of(50)});

  // Some other holder keeps the entry alive through one client's release.
  std::shared_ptr<DedupDb> elsewhere = a;
  // Releasing clears the caller's pointer and gives up that one share. The entry outlives both
  // releases because elsewhere still owns the handle.
  release_db(a);
  EXPECT_EQ(a, nullptr);
  EXPECT_TRUE(db_cache_holds(db_path()));
  release_db(b);
  EXPECT_TRUE(db_cache_holds(db_path()));
  // A plain reset, without release_db, also ends the entry: what counts is the last shared owner
  // going away, not the number of release calls.
  elsewhere.reset();
  EXPECT_FALSE(db_cache_holds(db_path()));

  // Released by both: the next client opens the file again and finds what was written.
  log.clear();
  auto c = open_prepared();
  ASSERT_TRUE(c);
  EXPECT_EQ(log.starting_with(spdlog::level::trace, "DB_CACHE miss").size(), 1u);
  EXPECT_TRUE(log.starting_with(spdlog::level::trace, "DB_CACHE hit").empty());
  auto got = c->get_shard_for_chunk(hash_of(50));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, shard);
  // The record is read through a fresh handle, which shows that the file table as well as the
  // chunk table was written to disk.
  auto info = get_file_info_from_table(*c, shard_dir(), record.header.file_hash);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->first, record);
  EXPECT_EQ((*info)->second, shard);
  release_db(c);
  EXPECT_FALSE(db_cache_holds(db_path()));
}

TEST_F(DedupDbTest, LookupsAnswerTheLatestRecordingAndNothingForUnknownKeys) {
  auto db = open_prepared();
  ASSERT_TRUE(db);
  // Three flag combinations give records of different lengths, so finding files 2 and 3 depends on
  // the walk having stepped correctly over the ones before them.
  const std::vector<core::MDBFileInfo> files = {
      file_record(1, 3, core::kFileFlagWithVerification),
      file_record(2, 1, core::kFileFlagWithVerification | core::kFileFlagWithMetadataExt),
      file_record(3, 2, 0),
  };
  const auto bytes = shard_bytes(files);
  const auto first = store_shard(*db, bytes, {hash_of(60), hash_of(61)});
  // Recording the same shard again leaves one value per key.
  const auto again = store_shard(*db, bytes, {hash_of(60), hash_of(61)});
  EXPECT_EQ(first, again);
  for (const auto& f : files) {
    auto info = get_file_info_from_table(*db, shard_dir(), f.header.file_hash);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->first, f);
    EXPECT_EQ((*info)->second, first);
  }

  // A later shard claiming chunk 61 and file 3 takes them over.
  const auto other = store_shard(*db, shard_bytes({file_record(3, 2, 0), file_record(4, 1, 0)}),
                                 {hash_of(61)});
  // Chunk 60 was not claimed by the later shard and stays with the first. File 3 has the same
  // record in both shards, so the returned shard hash is what tells which recording won.
  EXPECT_EQ(*db->get_shard_for_chunk(hash_of(60)), first);
  EXPECT_EQ(*db->get_shard_for_chunk(hash_of(61)), other);
  EXPECT_EQ((*get_file_info_from_table(*db, shard_dir(), hash_of(3)))->second, other);

  // Unknown keys: nothing, and the shard directory is not consulted.
  EXPECT_EQ(*db->get_shard_for_chunk(hash_of(999)), std::nullopt);
  // The directory does not exist, so a lookup that opened a shard file before finding the key in
  // the table would fail here instead of answering with an empty optional.
  auto none = get_file_info_from_table(*db, dir_.path() / "no-such-dir", hash_of(999));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  release_db(db);
}

TEST_F(DedupDbTest, MissingOrShortShardFileIsAnIOError) {
  auto db = open_prepared();
  ASSERT_TRUE(db);
  const auto record = file_record(7, 2, 0);
  const auto bytes = shard_bytes({record});
  const auto shard = store_shard(*db, bytes, {});
  const fs::path file = shard_dir() / core::shard_file_name(shard);

  // The table still points at the record, but 60 bytes hold the 48-byte shard header and just 12
  // bytes of the first record, so the read comes up short.
  fs::resize_file(file, 60);
  auto short_read = get_file_info_from_table(*db, shard_dir(), record.header.file_hash);
  ASSERT_FALSE(short_read.ok());
  EXPECT_TRUE(short_read.error().is<ClientError::IOError>()) << short_read.error().debug();

  // With the file gone, the table entry remains. That is an error, unlike an unknown hash, which
  // gives a successful empty answer.
  fs::remove(file);
  auto missing = get_file_info_from_table(*db, shard_dir(), record.header.file_hash);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<ClientError::IOError>()) << missing.error().debug();
  release_db(db);
}

TEST(ShardFileRecordsTest, RecordLengthsFollowTheFlagsAndTheListEndsAtTheTerminator) {
  // Header (48 bytes), then hand-made record headers: only their first 48 bytes are read.
  std::vector<std::uint8_t> bytes(core::MDB_SHARD_HEADER_TAG.begin(),
                                  core::MDB_SHARD_HEADER_TAG.end());
  // Zeros fill the header after the tag; the walk accepts this, so it needs no other header field
  // to be set.
  bytes.resize(48);
  struct Rec {
    std::uint32_t flags;
    std::uint32_t entries;
    std::uint64_t length;
  };
  // Each part takes 48 bytes: one header, one block per segment, one more per segment with
  // verification, and one for the metadata extension. Three verified segments give (1 + 3 + 3) *
  // 48 = 336, and the extension makes it 384. With no segments, header and extension give 96.
  const std::vector<Rec> recs = {
      {core::kFileFlagWithVerification, 3, 336},
      {core::kFileFlagWithVerification | core::kFileFlagWithMetadataExt, 3, 384},
      {0, 3, 192},
      {core::kFileFlagWithMetadataExt, 0, 96},
  };
  std::vector<FileRecordLocation> expected;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    std::uint8_t header[48];
    core::FileDataSequenceHeader{hash_of(i), recs[i].flags, recs[i].entries, 0}.encode(header);
    // The size is read before the header is appended, so it is the record's own offset: 48, 384,
    // 768 and 960 for the four records. The resize afterwards pads the body with zeros up to the
    // stated length.
    expected.push_back({hash_of(i), bytes.size(), recs[i].length});
    bytes.insert(bytes.end(), header, header + 48);
    bytes.resize(bytes.size() + recs[i].length - 48);
  }
  std::uint8_t term[48];
  core::write_section_terminator(term);
  bytes.insert(bytes.end(), term, term + 48);
  // If the walk went past the terminator, this filler would be taken for a record header and the
  // list would no longer match.
  bytes.resize(bytes.size() + 480, 0x11);  // what follows the section is never read

  auto listed = list_shard_file_records(bytes);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(*listed, expected);

  // A record running past the end is still noted; the walk stops at the end.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 48 + 100);
  auto partial = list_shard_file_records(cut);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, std::vector<FileRecordLocation>{expected[0]});
}

TEST(ShardFileRecordsTest, WrongTagOrShortBytesAreFormatErrorsAndWriteNothing) {
  // Declared before the handle and therefore destroyed after it, even when an assertion leaves the
  // test early.
  test_support::TempDir dir("vek-dedup-db");
  auto db = get_or_open_db(dir.path() / kDedupDbFileName);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->prepare_tables().ok());

  std::vector<std::uint8_t> good(core::MDB_SHARD_HEADER_TAG.begin(),
                                 core::MDB_SHARD_HEADER_TAG.end());
  good.resize(48);
  std::vector<std::uint8_t> wrong = good;
  wrong[0] ^= 1;
  // One flipped bit in the tag gives the wrong-tag text. The other two keep the right leading
  // bytes but stop short of the 48-byte header, one at 31 and one at 40.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {wrong, "File does not appear to be a valid Ruduvu ZI Shard file (Wrong Magic Number)."},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 31), "failed to fill whole buffer"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 40), "failed to fill whole buffer"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = record_shard_in_db(**db, hash_of(1), {hash_of(2)}, bytes);
    ASSERT_FALSE(r.ok()) << text;
    ASSERT_TRUE(r.error().is<ClientError::FormatError>()) << r.error().debug();
    EXPECT_NE(r.error().to_string().find(text), std::string::npos) << r.error().to_string();
  }
  // The chunk hash was passed along with each refused shard, so an empty answer shows that the
  // bytes are checked before anything is kept.
  EXPECT_EQ(*(*db)->get_shard_for_chunk(hash_of(2)), std::nullopt);
  release_db(*db);
}

TEST(DedupDbErrorTest, ErrorsBecomeOtherWithTheDebugFormAndAWarning) {
  testing::VekLogCapture log;
  // The message contains quotes on purpose: the debug form has to escape them, so they appear with
  // backslashes inside the quoted message.
  const ClientError e =
      map_db_error(DbError{DbError::Kind::kStorage, -30798, "MDB_NOTFOUND: \"x\""});
  ASSERT_TRUE(e.is<ClientError::Other>());
  const std::string text =
      "Global shard dedup database error: Storage { code: -30798, message: "
      "\"MDB_NOTFOUND: \\\"x\\\"\" }";
  EXPECT_EQ(e.to_string(), text);
  // The comparison with a one-element list also requires that the conversion logs exactly one
  // warning, with the same text as the error.
  EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{text});
}

TEST(DedupDbErrorTest, TableWithOtherRegisteredTypesIsRefused) {
  test_support::TempDir dir("vek-dedup-db");
  const fs::path path = dir.path() / kDedupDbFileName;
  {
    // Another program's database: "global_dedup" registered with other value types.
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    // LMDB needs room for named databases to be reserved before the environment is opened.
    // MDB_NOSUBDIR makes the path the data file itself rather than a directory.
    ASSERT_EQ(mdb_env_set_maxdbs(env, 3), 0);
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi types = 0;
    ASSERT_EQ(mdb_dbi_open(txn, "table_types", MDB_CREATE, &types), 0);
    std::string k = "global_dedup", v = "MerkleHash:u64";
    // The lengths leave out the terminating zero, so key and value are stored as bare text.
    MDB_val key{k.size(), k.data()}, val{v.size(), v.data()};
    ASSERT_EQ(mdb_put(txn, types, &key, &val, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    // Closed before the code under test opens the path, since LMDB does not allow one process to
    // have the same environment open twice.
    mdb_env_close(env);
  }
  // Opening succeeds because the registered types are compared in prepare_tables, not when the
  // file is opened.
  auto db = get_or_open_db(path);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  auto prepared = (*db)->prepare_tables();
  ASSERT_FALSE(prepared.ok());
  EXPECT_TRUE(map_db_error(prepared.error()).to_string().starts_with(
      "Global shard dedup database error: Table {"));
  // Without its tables the handle refuses every operation instead of reading the wrong table.
  auto lookup = (*db)->get_shard_for_chunk(hash_of(1));
  EXPECT_FALSE(lookup.ok());
  release_db(*db);
}

TEST(DedupDbErrorTest, OpenFailureIsTheEnginesError) {
  test_support::TempDir dir("vek-dedup-db");
  // The parent directory is never created, and LMDB does not create it. The caller gets the
  // DbError itself here, as map_db_error has not been applied.
  auto db = get_or_open_db(dir.path() / "missing-dir" / kDedupDbFileName);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind, DbError::Kind::kOpen);
  EXPECT_FALSE(db.error().message.empty());
}

}  // namespace
}  // namespace vek::simulation

/*
 * Checks shard files on disk, from loading a directory through the path-keyed cache to the manager
 * that indexes their chunks. Each test gets its own directory, cache and recording logger from the
 * fixture, so files, cache entries and log lines can be compared after a load. Shards are made in
 * memory, patched in the footer and written under the hash of their final bytes. The manager tests
 * then read the bookkeeper to see which shards were registered and which chunks can be looked up.
 */
#include "vek/core/shard_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "shard_test_util.h"
#include "vek/core/log.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/shard_file_manager.h"
#include "vek/core/shard_names.h"

namespace vek::core {
namespace {

namespace fs = std::filesystem;

// Keeps every log line with its level.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Line> lines() {
    // The base class holds this same mutex while it calls sink_it_, so readers on other threads
    // need it too. It is not recursive: sink_it_ must not lock it, and at() must not hold it when
    // it calls this.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view that is valid during the call, so its text is copied.
    lines_.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<Line> lines_;
};

// Tests fill this with designated initializers, which must follow the order of declaration; moving
// a field breaks their calls.
struct ShardSpec {
  std::uint64_t seed = 1;
  std::uint32_t chunks = 3;
  std::uint64_t creation = 0;
  // The largest value stands for a shard that does not expire.
  std::uint64_t expiry = ~0ull;
  std::uint8_t key_byte = 0;
};

class ShardFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vek_shards_XXXXXX").string();
    // mkdtemp replaces the X's in tmpl itself, so dir_ is set only after it has succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sink_ = std::make_shared<RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>("vek-test", sink_);
    // Registered shards are logged at debug level, which the logger's default level would drop
    // before the sink sees it.
    logger->set_level(spdlog::level::trace);
    set_vek_logger(logger);
    cache_ = new_shard_file_cache();
  }
  void TearDown() override {
    set_vek_logger(nullptr);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // Writes a shard into the directory under its hash name; returns its path.
  fs::path write_shard(const ShardSpec& spec, const fs::path& where = {}) {
    MDBInMemoryShard shard;
    shard.add_vorb_block(testing::make_vorb(spec.seed, spec.chunks));
    auto bytes = *shard.to_bytes();
    // The footer is the last 200 bytes: the 32-byte key at 72, the creation time at 104 and the
    // expiry at 112. These are patched before the hash is taken, since a later change would leave
    // the file under a name that does not match its bytes.
    std::uint8_t* footer = bytes.data() + bytes.size() - 200;
    std::fill(footer + 72, footer + 104, spec.key_byte);
    store_u64(footer + 104, spec.creation);
    store_u64(footer + 112, spec.expiry);
    return write_bytes(shard_file_name(compute_data_hash(bytes)), bytes, where);
  }
  fs::path write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes,
                       const fs::path& where = {}) {
    fs::path p = (where.empty() ? dir_ : where) / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  static std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // A limit of 0 turns pruning off. The three flags keep the order that load_managed_directory
  // takes them in.
  CoreResult<std::vector<SharedShardFile>> load(bool skip_errors, bool keep_expired,
                                                bool delete_expired, std::uint64_t limit = 0) {
    return MDBShardFile::load_managed_directory(dir_, skip_errors, keep_expired, delete_expired,
                                                limit, *cache_);
  }

  fs::path dir_;
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<ShardFileCache> cache_;
};

// A negative count gives a time ahead: the product wraps modulo 2^64 and the subtraction wraps
// back, so days_ago(-1) is now + 86400.
std::uint64_t days_ago(int days) { return current_timestamp() - 86400ull * days; }

TEST_F(ShardFileTest, OnlyShardNamesAreLoaded) {
  auto shard = write_shard({});
  auto name = shard.filename().string();
  write_bytes("notes.txt", {1, 2, 3});
  write_bytes(name.substr(1), {1, 2, 3});  // 63 hex digits + ".mdb"
  write_bytes(name + ".tmp", {1, 2, 3});
  auto loaded = load(false, false, false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0]->path, shard);
  EXPECT_EQ((*loaded)[0]->shard_hash, *parse_shard_filename(shard));
  EXPECT_EQ((*loaded)[0]->size(), fs::file_size(shard));
  // Files with other names are passed over without a line at info level, and the debug log below
  // holds the one registered shard and nothing else.
  EXPECT_TRUE(sink_->at(spdlog::level::info).empty());
  EXPECT_EQ(sink_->at(spdlog::level::debug),
            std::vector<std::string>{"Registered shard file '" + quoted_path(shard) + "'."});
}

TEST_F(ShardFileTest, PathsThatAreNotDirectories) {
  // skip_errors is true here, yet a path that does not exist still fails the load: the flag covers
  // bad shards, not a bad argument.
  auto missing =
      MDBShardFile::load_managed_directory(dir_ / "none", true, false, false, 0, *cache_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Bad filename: Filename " + quoted_path(dir_ / "none") + " not valid shard file name.");
  auto a = write_shard({.seed = 1});
  write_shard({.seed = 2});
  // Given a shard file instead of a directory, the load returns that shard alone and leaves its
  // neighbour out.
  auto one = MDBShardFile::load_managed_directory(a, false, false, false, 0, *cache_);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->path, a);
}

TEST_F(ShardFileTest, ExpiredShards) {
  // `retained` is whether the load returns the shard, `file_stays` whether its file survives.
  // Deletion waits for some time after the expiry: at 3 days the shard is left out but its file
  // stays, at 8 days the file goes. keep_expired wins over delete_expired, as "zero, kept" shows.
  struct Case {
    const char* name;
    std::uint64_t expiry;
    bool keep_expired, delete_expired;
    bool retained, file_stays;
  } cases[] = {
      {"never", ~0ull, false, true, true, true},
      {"zero, deleted", 0, false, true, false, false},
      {"zero, left out", 0, false, false, false, true},
      {"zero, kept", 0, true, true, true, true},
      {"3 days ago", days_ago(3), false, true, false, true},
      {"8 days ago", days_ago(8), false, true, false, false},
      {"8 days ago, no deletion", days_ago(8), false, false, false, true},
      {"tomorrow", days_ago(-1), false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Several cases write the same spec, and remove_all does not tell the cache, so an old entry
    // could stand in for a file written anew under the same path.
    cache_ = new_shard_file_cache();
    auto p = write_shard({.expiry = c.expiry});
    auto loaded = load(true, c.keep_expired, c.delete_expired);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->size(), c.retained ? 1u : 0u);
    EXPECT_EQ(fs::exists(p), c.file_stays);
    // The cache follows the file and not the result: an expired shard that is left out but not
    // deleted stays cached.
    EXPECT_EQ(cache_->get(p) != nullptr, c.file_stays);
  }
}

TEST_F(ShardFileTest, SizeLimitPrunesTheOldest) {
  // Equal chunk counts give equal file sizes, so only the creation times, out of order with the
  // seeds, decide which shard goes.
  auto a = write_shard({.seed = 1, .creation = 20});
  auto b = write_shard({.seed = 2, .creation = 10});
  auto c = write_shard({.seed = 3, .creation = 30});
  const auto size = fs::file_size(a);
  ASSERT_EQ(fs::file_size(b), size);

  auto unlimited = load(false, false, false, 0);
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->size(), 3u);

  // The limit is two and a half shards. Three exceed it, and dropping b, whose creation time 10 is
  // the lowest, brings the total down to two.
  auto limited = load(false, false, false, size * 5 / 2);
  ASSERT_TRUE(limited.ok());
  ASSERT_EQ(limited->size(), 2u);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(a) && fs::exists(c));
  EXPECT_EQ(cache_->get(b), nullptr);
  EXPECT_EQ(sink_->at(spdlog::level::info),
            std::vector<std::string>{"Pruning shard to maintain cache size: " + quoted_path(b)});
}

// A shard's size comes from its footer offset. A damaged file whose offset claims a huge size
// (or wraps to a tiny one) must not drive the pruning: it is refused like any corrupt shard,
// and the good shards stay.
TEST_F(ShardFileTest, FooterOffsetMustBeTheFootersPosition) {
  auto a = write_shard({.seed = 1, .creation = 10});
  auto b = write_shard({.seed = 2, .creation = 20});
  const auto size = fs::file_size(a);
  struct Case {
    const char* name;
    std::uint64_t offset;
  };
  // The right offset is size - 200, where the footer begins. Adding the footer's 200 bytes to
  // ~0ull - 150 wraps round to 49, the tiny size in the second case.
  const Case cases[] = {
      {"claims a huge size", 1ull << 40},
      {"wraps the size to almost nothing", ~0ull - 150},
      {"one byte off", size - 200 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_file(b);
    store_u64(bytes.data() + bytes.size() - 8, c.offset);
    // The name only has to have the form of a shard name; it is not the hash of these bytes. All
    // cases share it, so the path is cleared from the cache before each load.
    auto bad = write_bytes(shard_file_name(testing::hash_of(77)), bytes);
    cache_->remove(bad);
    // This is two and a half sizes, enough for the two good shards. If the claimed 1 << 40 bytes
    // were counted, the total would pass the limit and pruning would begin.
    auto loaded = load(true, false, false, size * 3 / 2 + size);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded->size(), 2u);
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
    EXPECT_EQ(cache_->get(bad), nullptr);

    auto alone = MDBShardFile::load_from_file(bad, *cache_);
    ASSERT_FALSE(alone.ok());
    EXPECT_TRUE(alone.error().is<CoreError::InvalidShard>()) << alone.error().to_string();
    EXPECT_EQ(alone.error().to_string(),
              fmt::format("Invalid shard: shard footer offset {} does not match the footer's "
                          "position {}",
                          c.offset, size - 200));
    fs::remove(bad);
  }
}

TEST_F(ShardFileTest, CorruptShards) {
  write_shard({.seed = 1});
  auto bad = write_bytes(shard_file_name(testing::hash_of(99)), std::vector<std::uint8_t>(300, 7));
  // With skip_errors the damaged file costs one info line and the good shard is still returned.
  auto skipped = load(true, false, false);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped->size(), 1u);
  const std::string magic =
      "Shard version error: File does not appear to be a valid Ruduvu ZI Shard file (Wrong Magic "
      "Number).";
  EXPECT_EQ(sink_->at(spdlog::level::info),
            std::vector<std::string>{"Error loading shard " + quoted_path(bad) + ": " + magic +
                                     "; skipping."});

  // Without skip_errors the same file fails the whole load, good shard included, and the line is
  // logged as an error.
  auto failed = load(false, false, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), magic);
  EXPECT_EQ(sink_->at(spdlog::level::err),
            std::vector<std::string>{"Error reading shard " + quoted_path(bad) + ": " + magic +
                                     "; skipping."});
}

TEST_F(ShardFileTest, CacheIsKeyedByAbsolutePath) {
  auto p = write_shard({});
  // Loaded by its name relative to the current directory, then by its absolute path.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto first = MDBShardFile::load_from_hash_and_path(testing::hash_of(1), p.filename(), *cache_);
  // The working directory belongs to the whole process, so it is restored before the first ASSERT,
  // which could otherwise leave the test with it changed.
  fs::current_path(cwd);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->path, p);
  auto second = MDBShardFile::load_from_hash_and_path(testing::hash_of(2), p, *cache_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);  // from the cache: nothing re-read, the hash not compared
  EXPECT_EQ(cache_->size(), 1u);
  // The entry still carries hash_of(1) from the first load. It is dropped so that load_from_file
  // reads the file afresh and takes the hash from its name.
  MDBShardFile::drop_from_cache(**first, *cache_);
  EXPECT_EQ(cache_->size(), 0u);

  auto by_name = MDBShardFile::load_from_file(p, *cache_);
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ((*by_name)->shard_hash, *parse_shard_filename(p));
  auto bad_name = MDBShardFile::load_from_file(dir_ / "x.mdb", *cache_);
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().to_string(),
            "Bad filename: " + quoted_path(dir_ / "x.mdb") + " not a valid MerkleDB filename.");
  auto empty = MDBShardFile::load_from_hash_and_path(testing::hash_of(1), "", *cache_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_string(), "I/O error: cannot make an empty path absolute");
  auto missing = MDBShardFile::load_from_hash_and_path(testing::hash_of(1), dir_ / "gone", *cache_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().get_if<CoreError::Io>()->error.kind, IoErrorKind::kNotFound);

  auto reader = (*by_name)->get_reader();
  ASSERT_TRUE(reader.ok());
  auto triples = MDBShardInfo::read_all_truncated_hashes((*by_name)->shard, **reader);
  ASSERT_TRUE(triples.ok());
  // Three is the default chunk count of ShardSpec, with one truncated hash for each chunk.
  EXPECT_EQ(triples->size(), 3u);
}

// Adds nothing to the fixture; it gives the manager tests a suite name of their own with the same
// setup.
class ShardFileManagerTest : public ShardFileTest {};

TEST_F(ShardFileManagerTest, RegistersEachShardOnceAndGroupsByKey) {
  auto sub = dir_ / "a" / "b";
  // The session directory does not exist yet, nor does its parent "a"; both are made. With the
  // last argument false no shards are loaded at this point.
  auto manager = ShardFileManager::new_in_session_directory(cache_, 1000, sub, false);
  ASSERT_TRUE(manager.ok()) << manager.error().to_string();
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_EQ((*manager)->target_shard_size(), 64u << 20);
  (*manager)->read_bookkeeper([](const ShardBookkeeper& b) {
    EXPECT_EQ(b.collections.size(), 1u);
    EXPECT_TRUE(b.shard_lookup.empty());
    return 0;
  });

  write_shard({.seed = 1, .chunks = 3}, sub);
  write_shard({.seed = 2, .chunks = 2, .key_byte = 5}, sub);
  ASSERT_TRUE((*manager)->refresh_shard_dir(0, true).ok());
  // The second refresh finds the same two files and must add nothing, so the counts below stay at
  // two shards and 3 + 2 = 5 chunks.
  ASSERT_TRUE((*manager)->refresh_shard_dir(0, true).ok());
  (*manager)->read_bookkeeper([](const ShardBookkeeper& b) {
    EXPECT_EQ(b.shard_lookup.size(), 2u);
    EXPECT_EQ(b.collections.size(), 2u);
    // Collections are split by the footer key: the one present from the start takes the all-zero
    // key, and the key of fives opens a second.
    EXPECT_EQ(b.collections[0].shard_list.size(), 1u);
    EXPECT_EQ(b.collections[1].shard_list.size(), 1u);
    EXPECT_EQ(b.collections[1].key[0], 5);
    EXPECT_EQ(b.indexed_chunk_count, 5u);
    auto v = testing::make_vorb(1, 3);
    // The index is keyed by the first 64-bit word of the chunk hash, not by the whole hash. The 2
    // in the element agrees with chunks[2].
    auto it = b.collections[0].chunk_lookup.find(v.chunks[2].chunk_hash.word(0));
    EXPECT_TRUE(it != b.collections[0].chunk_lookup.end());
    if (it != b.collections[0].chunk_lookup.end()) {
      EXPECT_EQ(it->second, ChunkCacheElement(0, 2, 0));
    }
    return 0;
  });
}

TEST_F(ShardFileManagerTest, RefreshOnConstructionAndFailedHashReads) {
  auto p = write_shard({.seed = 1});
  auto manager = ShardFileManager::new_in_session_directory(cache_, 1000, dir_, true);
  ASSERT_TRUE(manager.ok());
  // read_bookkeeper hands back what the callback returns, so a single count can be read without
  // capturing anything.
  EXPECT_EQ((*manager)->read_bookkeeper([](const auto& b) { return b.shard_lookup.size(); }), 1u);

  // A shard whose file is gone by the time its hashes are read stays in its collection without
  // index entries and without being registered.
  auto q = write_shard({.seed = 2});
  auto loaded = MDBShardFile::load_from_file(q, *cache_);
  ASSERT_TRUE(loaded.ok());
  fs::remove(q);
  // The shard was loaded while its file existed, but its chunk hashes are read only now. Their
  // failure is logged as a warning and registration still reports success.
  ASSERT_TRUE((*manager)->register_shards({*loaded}).ok());
  (*manager)->read_bookkeeper([&](const ShardBookkeeper& b) {
    EXPECT_EQ(b.collections[0].shard_list.size(), 2u);
    EXPECT_FALSE(b.shard_lookup.contains((*loaded)->shard_hash));
    return 0;
  });
  auto warns = sink_->at(spdlog::level::warn);
  ASSERT_EQ(warns.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests a prefix and leaves the rest
  // of the error text open.
  EXPECT_EQ(warns[0].rfind("Error reading hashes from " + q.string() + ": Io(", 0), 0u);
}

TEST_F(ShardFileManagerTest, IndexLimits) {
  // Chunk 70000 of one vorb record does not fit the packed index; the chunks before it do.
  write_shard({.seed = 1, .chunks = 70001, .creation = 1});
  // The limit of 1 does not cut a shard short: it still gets 65536 entries, for chunks 0 to 65535,
  // the range of a 16-bit number. The limit takes effect for the shards registered after it.
  auto manager = ShardFileManager::new_in_session_directory(cache_, 1, dir_, true);
  ASSERT_TRUE(manager.ok());
  auto v = testing::make_vorb(1, 70001);
  (*manager)->read_bookkeeper([&](const ShardBookkeeper& b) {
    const auto& lookup = b.collections[0].chunk_lookup;
    EXPECT_TRUE(lookup.contains(v.chunks[65535].chunk_hash.word(0)));
    EXPECT_FALSE(lookup.contains(v.chunks[65536].chunk_hash.word(0)));
    EXPECT_FALSE(lookup.contains(v.chunks[70000].chunk_hash.word(0)));
    EXPECT_EQ(b.indexed_chunk_count, 65536u);
    return 0;
  });
  // The limit (1) is passed: a later shard is registered without index entries.
  auto later = write_shard({.seed = 1000000, .chunks = 2});
  ASSERT_TRUE((*manager)->refresh_shard_dir(0, false).ok());
  auto w = testing::make_vorb(1000000, 2);
  (*manager)->read_bookkeeper([&](const ShardBookkeeper& b) {
    // Both shards are registered, so a shard missing from chunk_lookup may still be present in
    // shard_lookup.
    EXPECT_EQ(b.shard_lookup.size(), 2u);
    EXPECT_FALSE(b.collections[0].chunk_lookup.contains(w.chunks[0].chunk_hash.word(0)));
    return 0;
  });
}

}  // namespace
}  // namespace vek::core

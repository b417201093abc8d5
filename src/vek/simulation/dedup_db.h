// The dedup lookup database of the local-directory CAS: one file in the CAS's base directory
// with two tables of fixed-width records, keyed by 32-byte hashes (four little-endian words):
//
//   "global_dedup"   chunk hash -> shard hash ("MerkleHash" -> "MerkleHash")
//   "file_to_shard"  file hash  -> FileShardRef ("MerkleHash" -> "FileShardRef")
//
// A FileShardRef (48 bytes) is the shard hash, then the byte offset and byte length (u64
// little-endian each) of the file's record inside that shard's file. The key and value type
// names of each table are stored with the database; a table whose stored names differ is
// refused. Writing a key that exists replaces its value.
//
// Handles are shared: get_or_open_db keeps one open handle per path for as long as some client
// holds it (DB_CACHE keeps only weak references), so that clients on the same directory share
// one engine instance. Every read and write runs in its own transaction; a write transaction
// stores all of its records or none. Handles are thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "vek/api/client_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"

typedef struct MDB_env MDB_env;

namespace vek::simulation {

// The database file's name in the base directory, engine extension included.
inline constexpr const char* kDedupDbFileName = "global_dedup_lookup.lmdb";

// A failure of the database engine.
struct DbError {
  enum class Kind { kOpen, kTransaction, kTable, kStorage, kCommit };
  Kind kind = Kind::kStorage;
  int code = 0;  // the engine's code; 0 for failures found by this layer
  std::string message;

  const std::string& to_string() const { return message; }
  // "Storage { code: -30798, message: \"...\" }"
  std::string debug() const;
};

template <typename T>
using DbResult = common::Result<T, DbError>;

using DedupDbHash = std::array<std::uint8_t, 32>;
DedupDbHash to_db_hash(const core::DataHash& h);
core::DataHash from_db_hash(std::span<const std::uint8_t, 32> bytes);

struct FileShardRef {
  core::DataHash shard_hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static constexpr std::size_t kSize = 48;
  std::array<std::uint8_t, kSize> encode() const;
  static FileShardRef decode(std::span<const std::uint8_t, kSize> bytes);
  bool operator==(const FileShardRef&) const = default;
};

// Where one file record lies in a serialized shard.
struct FileRecordLocation {
  core::DataHash file_hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const FileRecordLocation&) const = default;
};

class DedupDb {
 public:
  // Opens the database file at `path`, creating it when missing. Callers go through
  // get_or_open_db: one file must not be opened twice by one process.
  static DbResult<std::shared_ptr<DedupDb>> open(const std::filesystem::path& path);
  ~DedupDb();
  DedupDb(const DedupDb&) = delete;
  DedupDb& operator=(const DedupDb&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // One write transaction creating both tables when missing (and checking their type names).
  // Done once per handle; later calls find the tables ready.
  DbResult<void> prepare_tables();

  DbResult<std::optional<core::DataHash>> get_shard_for_chunk(const core::DataHash& chunk);
  DbResult<std::optional<FileShardRef>> get_file_ref(const core::DataHash& file);
  // One write transaction: every chunk maps to the shard, every file to its record location.
  DbResult<void> record_shard(const core::DataHash& shard_hash,
                              const std::vector<core::DataHash>& chunks,
                              const std::vector<FileRecordLocation>& files);

 private:
  DedupDb(std::filesystem::path path, MDB_env* env) : path_(std::move(path)), env_(env) {}
  DbResult<std::optional<std::vector<std::uint8_t>>> get(unsigned dbi, const DedupDbHash& key,
                                                         std::size_t width);

  const std::filesystem::path path_;
  MDB_env* env_;
  std::mutex prepare_mu_;
  // Written once, before prepared_ is set (release); read after prepared_ (acquire).
  unsigned global_dedup_ = 0;
  unsigned file_to_shard_ = 0;
  std::atomic<bool> prepared_{false};
};

// The shared handle for `path`: the open one when some holder keeps it, else a fresh open
// ("DB_CACHE hit" / "DB_CACHE miss" at trace level). The cache lock is held through the open.
DbResult<std::shared_ptr<DedupDb>> get_or_open_db(const std::filesystem::path& path);
// Gives a client's handle back: the cache entry goes with the last holder. `handle` is empty
// afterwards.
void release_db(std::shared_ptr<DedupDb>& handle);
// Whether the cache holds a live handle for `path` (for status and tests).
bool db_cache_holds(const std::filesystem::path& path);

// ClientError::Other "Global shard dedup database error: {debug form}", logged at warning level.
api::ClientError map_db_error(const DbError& error);

// The file records of a serialized shard: (file hash, offset, length) of each, in order.
// FormatError for a wrong header tag or bytes too short for the tag and the header.
api::ClientResult<std::vector<FileRecordLocation>> list_shard_file_records(
    std::span<const std::uint8_t> shard);

// The file's record read from its shard file in `shard_dir`, and the shard hash; nothing when
// the table has no entry. IOError for a missing, short or unreadable shard file or record.
api::ClientResult<std::optional<std::pair<core::MDBFileInfo, core::DataHash>>>
get_file_info_from_table(DedupDb& db, const std::filesystem::path& shard_dir,
                         const core::DataHash& file_hash);

// Records an uploaded shard: its eligible chunks and every file record of its bytes.
api::ClientResult<void> record_shard_in_db(DedupDb& db, const core::DataHash& shard_hash,
                                           const std::vector<core::DataHash>& eligible_chunks,
                                           std::span<const std::uint8_t> shard_bytes);

}  // namespace vek::simulation

// Shard files on disk: MDBShardFile (one loaded shard file, never changed after loading), the
// shared cache of loaded files, and the loading of a managed directory with expiry and a size
// limit.
//
// A shard file is loaded once per absolute path and cache; later loads return the cached object
// until it is dropped from the cache. Only header and footer are read at load time; the file is
// not kept open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/file_reader.h"
#include "vek/core/shard_format.h"

namespace vek::core {

class MDBShardFile;
using SharedShardFile = std::shared_ptr<const MDBShardFile>;

// Absolute path to loaded shard file. Thread-safe: lookups share the lock, changes take it
// alone; no file I/O happens under it.
class ShardFileCache {
 public:
  SharedShardFile get(const std::filesystem::path& absolute) const;
  // Stores the file under its path, replacing any entry there.
  void insert(SharedShardFile file);
  void remove(const std::filesystem::path& absolute);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SharedShardFile> files_ GUARDED_BY(mu_);
};

std::shared_ptr<ShardFileCache> new_shard_file_cache();

// The path made absolute against the current directory, without resolving links; an empty path
// fails with "cannot make an empty path absolute".
IoResult<std::filesystem::path> make_absolute(const std::filesystem::path& path);

class MDBShardFile {
 public:
  std::filesystem::path path;  // absolute
  DataHash shard_hash;         // from the file name
  std::filesystem::file_time_type last_modified_time;
  MDBShardInfo shard;

  // Size on disk: footer offset + 200.
  std::uint64_t size() const { return shard.num_bytes(); }

  // The cached object for the absolute path, or the file's header and footer read and cached.
  static CoreResult<SharedShardFile> load_from_hash_and_path(const DataHash& shard_hash,
                                                             const std::filesystem::path& path,
                                                             ShardFileCache& cache);
  // The same, with the hash taken from the file name ("<path> not a valid MerkleDB filename."
  // otherwise).
  static CoreResult<SharedShardFile> load_from_file(const std::filesystem::path& path,
                                                    ShardFileCache& cache);
  // The file opened anew behind a 2048-byte buffer.
  CoreResult<std::unique_ptr<FileReader>> get_reader() const;
  static void drop_from_cache(const MDBShardFile& file, ShardFileCache& cache);

  // Loads every shard file of a directory (or the one shard file the path names). Expired shards
  // are left out unless keep_expired; with delete_expired their files are deleted once the
  // expiration buffer has passed too. With a size limit (0: none), the oldest shards by creation
  // time are deleted until the rest fit. Single-file failures are logged and skipped with
  // skip_errors, else they end the load.
  static CoreResult<std::vector<SharedShardFile>> load_managed_directory(
      const std::filesystem::path& path, bool skip_errors, bool keep_expired, bool delete_expired,
      std::uint64_t size_limit, ShardFileCache& cache);
};

// The path in quoted form, as log lines and errors show it.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vek::core

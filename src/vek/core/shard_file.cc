/*
 * Loads shard files through a cache keyed by absolute path, and decides which shards of a
 * directory stay in use. A load first makes the path absolute, then returns the cached object or
 * reads the file's metadata and publishes a new one. The directory load sends each candidate
 * through that same path, sorts out expired shards, and then prunes by size. Whenever it deletes a
 * file it also drops the cache entry, while callers holding the shared pointer keep a valid
 * object.
 */
#include "vek/core/shard_file.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "vek/core/log.h"
#include "vek/core/shard_constants.h"
#include "vek/core/shard_names.h"

namespace vek::core {

namespace fs = std::filesystem;

namespace {

IoError from_error_code(const std::error_code& ec) {
  // Only codes of these two categories are treated as errno values; a number from another category
  // would name an unrelated error, so just its message is kept.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return IoError::from_errno(ec.value());
  }
  return IoError{IoErrorKind::kOther, ec.message()};
}

constexpr std::size_t kReaderBuffer = 2048;

}  // namespace

std::string quoted_path(const fs::path& path) { return fmt::format("{:?}", path.string()); }

SharedShardFile ShardFileCache::get(const fs::path& absolute) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(absolute.string());
  return it == files_.end() ? nullptr : it->second;
}

void ShardFileCache::insert(SharedShardFile file) {
  std::unique_lock lock(mu_);
  // The key string is built from the file before its pointer is moved into the map, because
  // std::move here is only a cast and the move itself happens inside the call.
  files_.insert_or_assign(file->path.string(), std::move(file));
}

void ShardFileCache::remove(const fs::path& absolute) {
  std::unique_lock lock(mu_);
  files_.erase(absolute.string());
}

std::size_t ShardFileCache::size() const {
  std::shared_lock lock(mu_);
  return files_.size();
}

std::shared_ptr<ShardFileCache> new_shard_file_cache() {
  return std::make_shared<ShardFileCache>();
}

IoResult<fs::path> make_absolute(const fs::path& path) {
  if (path.empty()) {
    return common::err(IoError{IoErrorKind::kInvalidInput, "cannot make an empty path absolute"});
  }
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return common::err(from_error_code(ec));
  return abs;
}

CoreResult<SharedShardFile> MDBShardFile::load_from_hash_and_path(const DataHash& shard_hash,
                                                                  const fs::path& path,
                                                                  ShardFileCache& cache) {
  auto abs = make_absolute(path);
  if (!abs.ok()) return common::err(CoreError(std::move(abs).error()));
  // A hit returns the object as first loaded: the file is not looked at again, and the shard_hash
  // argument is not compared with the cached one.
  if (auto cached = cache.get(*abs)) return cached;

  auto reader = FileReader::open(*abs, kReaderBuffer);
  if (!reader.ok()) return common::err(CoreError(std::move(reader).error()));
  std::error_code ec;
  auto status = fs::status(*abs, ec);
  if (ec) return common::err(CoreError(from_error_code(ec)));
  (void)status;
  // Kept because ShardFileManager registers shards in order of this time, newest first.
  auto mtime = fs::last_write_time(*abs, ec);
  if (ec) return common::err(CoreError(from_error_code(ec)));
  auto info = MDBShardInfo::load_from_reader(**reader);
  if (!info.ok()) return common::err(std::move(info).error());
  // This resets the unique_ptr inside the result, destroying the reader as soon as the metadata
  // has been read.
  reader->reset();

  auto file = std::make_shared<MDBShardFile>();
  file->path = *abs;
  file->shard_hash = shard_hash;
  file->last_modified_time = mtime;
  file->shard = *info;
  SharedShardFile shared = file;
  // The object is complete before it enters the cache, since other threads can obtain it from then
  // on.
  cache.insert(shared);
  return shared;
}

CoreResult<SharedShardFile> MDBShardFile::load_from_file(const fs::path& path,
                                                         ShardFileCache& cache) {
  auto hash = parse_shard_filename(path);
  if (!hash) {
    return common::err(CoreError::BadFilename{
        fmt::format("{} not a valid MerkleDB filename.", quoted_path(path))});
  }
  return load_from_hash_and_path(*hash, path, cache);
}

CoreResult<std::unique_ptr<FileReader>> MDBShardFile::get_reader() const {
  // Every call opens its own reader, so callers do not share a read position.
  auto r = FileReader::open(path, kReaderBuffer);
  if (!r.ok()) return common::err(CoreError(std::move(r).error()));
  return std::move(*r);
}

void MDBShardFile::drop_from_cache(const MDBShardFile& file, ShardFileCache& cache) {
  cache.remove(file.path);
}

CoreResult<std::vector<SharedShardFile>> MDBShardFile::load_managed_directory(
    const fs::path& path, bool skip_errors, bool keep_expired, bool delete_expired,
    std::uint64_t size_limit, ShardFileCache& cache) {
  auto log = vek_logger();
  const std::uint64_t now = current_timestamp();
  const auto buffer = static_cast<std::uint64_t>(MDB_SHARD_EXPIRATION_BUFFER.count());
  std::uint64_t total = 0;
  std::vector<SharedShardFile> kept;

  auto per_file = [&](const fs::path& file_path, const DataHash& hash) -> CoreResult<void> {
    auto loaded = load_from_hash_and_path(hash, file_path, cache);
    if (!loaded.ok()) {
      if (skip_errors) {
        log->info("Error loading shard {}: {}; skipping.", quoted_path(file_path),
                  loaded.error().to_string());
        return {};
      }
      log->error("Error reading shard {}: {}; skipping.", quoted_path(file_path),
                 loaded.error().to_string());
      return common::err(std::move(loaded).error());
    }
    const auto& sf = *loaded;
    const std::uint64_t expiry = sf->shard.metadata.expiry_timestamp;
    // The expiry second itself still counts as valid. With expiry 1000000 and the buffer of
    // 604800, a shard is left out from 1000001 on, but its file can be deleted only from 1604800.
    if (keep_expired || now <= expiry) {
      total += sf->size();
      kept.push_back(sf);
    } else {
      std::uint64_t deadline;
      // A sum past 64 bits is clamped to the maximum, since a wrapped deadline would be small and
      // look long past.
      if (__builtin_add_overflow(expiry, buffer, &deadline)) deadline = ~std::uint64_t{0};
      if (delete_expired && now >= deadline) {
        log->info("Deleting expired shard {}", quoted_path(sf->path));
        std::error_code ec;
        fs::remove(sf->path, ec);
        drop_from_cache(*sf, cache);
      }
    }
    log->debug("Registered shard file '{}'.", quoted_path(sf->path));
    return {};
  };

  std::error_code ec;
  // A path that does not exist also lands here, so a missing directory is reported as a bad file
  // name unless its name parses as a shard's.
  if (!fs::is_directory(path, ec)) {
    auto hash = parse_shard_filename(path);
    if (!hash) {
      return common::err(CoreError::BadFilename{
          fmt::format("Filename {} not valid shard file name.", quoted_path(path))});
    }
    if (auto r = per_file(path, *hash); !r.ok()) return common::err(std::move(r).error());
  } else {
    fs::directory_iterator it(path, ec);
    if (ec) return common::err(CoreError(from_error_code(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) {
        if (skip_errors) {
          ec.clear();
          // A failed step leaves the iterator at its end.
          break;
        }
        return common::err(CoreError(from_error_code(ec)));
      }
      const auto name = it->path().filename().string();
      auto hash = is_shard_file_name(name) ? parse_shard_filename(it->path()) : std::nullopt;
      // Other files in a directory are passed over silently, whereas a single path with such a
      // name is an error.
      if (!hash) continue;
      if (auto r = per_file(it->path(), *hash); !r.ok()) return common::err(std::move(r).error());
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop, which
    // leaves its error to be reported here.
    if (ec && !skip_errors) return common::err(CoreError(from_error_code(ec)));
  }

  if (size_limit != 0 && total > size_limit) {
    // With sizes 50, 40 and 30 from oldest to newest and a limit of 60, the total of 120 drops to
    // 70 and then to 30, leaving only the newest. Expired shards that were left out do not count
    // towards the total.
    while (total > size_limit && !kept.empty()) {
      auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a->shard.metadata.creation_timestamp < b->shard.metadata.creation_timestamp;
      });
      // Copied before the erase, which invalidates the iterator; the copy keeps the shard alive
      // for the steps below.
      SharedShardFile victim = *oldest;
      kept.erase(oldest);
      log->info("Pruning shard to maintain cache size: {}", quoted_path(victim->path));
      total -= victim->size();
      std::error_code rm;
      fs::remove(victim->path, rm);
      drop_from_cache(*victim, cache);
    }
  }
  return kept;
}

}  // namespace vek::core

// StreamedHashes: the SHA-256 digests of files that a download hashed while it
// wrote them, so that the integrity check after the download need not read
// them again.
//
// An entry names the file by device and inode, with its length and
// modification time (nanoseconds) when the digest was recorded; a file that
// has been written to, truncated or replaced since no longer matches. Entries
// live as long as the repository client that recorded them (one request).
// Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/thread_annotations.h"

namespace cartridge {

class StreamedHashes {
 public:
  // Records `sha256` (lowercase hex) for the file at `path` as it is now;
  // nothing when the file cannot be inspected.
  void record(const std::filesystem::path& path, std::string sha256);

  // The digest recorded for the file that `st` describes, when it has not
  // changed since.
  std::optional<std::string> digest_if_unchanged(const struct stat& st) const;

 private:
  struct Entry {
    uint64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
    std::string sha256;
  };
  mutable std::mutex mu_;
  std::map<std::pair<uint64_t, uint64_t>, Entry> entries_ GUARDED_BY(mu_);  // by device, inode
};

}  // namespace cartridge

/*
 * Stores digests by file identity under one mutex and returns one only while the caller's stat
 * still matches the recorded size and modification time.
 */
#include "cartridge/repository/vezivirorur/streamed_hashes.h"

namespace cartridge {

void StreamedHashes::record(const std::filesystem::path& path, std::string sha256) {
  struct stat st {};
  // stat follows links, so a link is recorded under its target's inode.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lock(mu_);
  // Recording the same inode again replaces its older entry.
  entries_[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}] = Entry{
      static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, std::move(sha256)};
}

std::optional<std::string> StreamedHashes::digest_if_unchanged(const struct stat& st) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.size != static_cast<uint64_t>(st.st_size) || e.mtime_sec != st.st_mtim.tv_sec ||
      e.mtime_nsec != st.st_mtim.tv_nsec) {
    return std::nullopt;
  }
  return e.sha256;
}

}  // namespace cartridge

// OutsideEntry: what a stranger's symbolic link in the cache leads to, laid out
// outside the cache, for the tests of the opens that must never follow such a
// link. A link may lead to a path that does not exist, to a file or to a
// folder; each kind is laid out with content of its own, and untouched() tells
// whether it is still exactly as remembered: a missing path still missing, the
// file with its bytes, the folder with its entries and nothing more.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/text_files.h"

namespace test_support {

enum class LinkTo { kMissingPath, kFileOutside, kFolderOutside };

struct LinkKind {
  LinkTo to;
  const char* label;
};

// The three kinds, for tables.
inline constexpr LinkKind kLinkKinds[] = {
    {LinkTo::kMissingPath, "a link to a missing path"},
    {LinkTo::kFileOutside, "a link to a file outside"},
    {LinkTo::kFolderOutside, "a link to a folder outside"},
};

class OutsideEntry {
 public:
  static constexpr std::string_view kFileBytes = "bytes of a file outside the cache";

  // Lays the entry out in `outside` (made when missing), under a name of its
  // kind: nothing for a missing path, a file of kFileBytes, a folder holding
  // one file. Remembers what it laid out.
  OutsideEntry(LinkTo to, const std::filesystem::path& outside) {
    namespace fs = std::filesystem;
    fs::create_directories(outside);
    switch (to) {
      case LinkTo::kMissingPath:
        path_ = outside / "missing";
        break;
      case LinkTo::kFileOutside:
        path_ = outside / "file.bin";
        write_text(path_, kFileBytes);
        break;
      case LinkTo::kFolderOutside:
        path_ = outside / "folder";
        write_text(path_ / "kept.txt", "kept in a folder outside the cache");
        break;
    }
    remember();
  }

  const std::filesystem::path& path() const { return path_; }

  // Makes a symbolic link at `at` leading to the entry (its folder made).
  void link_at(const std::filesystem::path& at) const {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(path_, at);
  }

  // Takes what stands there now as what must stay: for a test that adds to
  // the folder before the link is met.
  void remember() { remembered_ = state(); }

  ::testing::AssertionResult untouched() const {
    const auto now = state();
    if (now == remembered_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << path_ << " changed: it was " << describe(remembered_) << ", it is " << describe(now);
  }

 private:
  // Each entry at and below the path, by its path relative to the path's
  // parent: "dir", "link -> <target>", or "file: <bytes>". None when nothing
  // stands there.
  using State = std::optional<std::map<std::string, std::string>>;

  static std::string entry_state(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) return "link -> " + fs::read_symlink(p, ec).string();
    if (fs::is_directory(st)) return "dir";
    if (fs::is_regular_file(st)) return "file: " + read_text(p);
    return "other";
  }

  State state() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path_, ec))) return std::nullopt;
    std::map<std::string, std::string> entries;
    const fs::path base = path_.parent_path();
    entries[path_.lexically_relative(base).string()] = entry_state(path_);
    if (fs::is_directory(fs::symlink_status(path_, ec))) {
      for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end;
           it.increment(ec)) {
        entries[it->path().lexically_relative(base).string()] = entry_state(it->path());
      }
    }
    return entries;
  }

  static std::string describe(const State& s) {
    if (!s) return "missing";
    std::string out = "{";
    for (const auto& [name, what] : *s) out += " " + name + " (" + what + ")";
    return out + " }";
  }

  std::filesystem::path path_;
  State remembered_;
};

}  // namespace test_support

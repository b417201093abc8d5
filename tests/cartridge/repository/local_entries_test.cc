// Which entries of a repository's listing a model folder holds: files,
// directories and the root marked local at their paths in the folder, and
// nothing marked for names that would lie outside it.
#include "cartridge/repository/local_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cartridge/repository/vezivirorur/repository_description.h"
#include "fake_hub.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using fake_hub::sibling;

// Every entry of the tree ("/" for the root, "dir:PATH" for a directory, the
// name for a file) with its local path, "-" when it is not local. An entry
// whose flag and path disagree shows as "flag and path disagree".
using LocalMap = std::map<std::string, std::string>;

template <typename Entry>
std::string local_of(const Entry& e) {
  if (e.local_available != e.local_path.has_value()) return "flag and path disagree";
  return e.local_path ? e.local_path->string() : "-";
}

void collect(const ModelDirectory& d, bool root, LocalMap& out) {
  out[root ? "/" : "dir:" + d.path] = local_of(d);
  for (const ModelFile& f : d.files) out[f.name] = local_of(f);
  for (const ModelDirectory& sub : d.subdirectories) collect(sub, false, out);
}

LocalMap locals(const RepositoryContents& contents) {
  LocalMap out;
  collect(contents.root, true, out);
  return out;
}

LocalMap flat_locals(const std::vector<ModelFile>& files) {
  LocalMap out;
  for (const ModelFile& f : files) out[f.name] = local_of(f);
  return out;
}

RepositoryContents listing(const std::vector<std::string>& names) {
  std::vector<VoModelFile> siblings;
  for (const std::string& name : names) siblings.push_back(sibling(name, 3));
  return RepositoryContents::create("vo:o/m", "vezivirorur", directory_tree_from_siblings(siblings));
}

TEST(LocalEntriesTest, MarksWhatTheFolderHoldsAtItsPathThere) {
  test_support::TempDir tmp("local-entries");
  const fs::path dir = tmp.path() / "vo_o_m";
  test_support::write_text(dir / "README.md", "hi");
  test_support::write_text(dir / "w" / "m.gguf", "weights");
  test_support::write_text(dir / "x", "a file where the listing has a directory");
  fs::create_directories(dir / "empty");
  test_support::write_text(tmp.path() / "secret", "outside");
  test_support::write_text(tmp.path() / "elsewhere.bin", "linked");
  fs::create_symlink(tmp.path() / "elsewhere.bin", dir / "linked.bin");
  fs::create_symlink("missing-target", dir / "dangling.bin");

  RepositoryContents contents =
      listing({"README.md", "w/m.gguf", "w/deep/x.bin", "x/y.bin", "empty/gone.bin", "linked.bin",
               "dangling.bin", "../secret", "/etc/passwd", "w/../README.md"});
  const RepositoryContents before = contents;
  mark_local_entries(contents, dir);

  const std::string d = dir.string();
  const LocalMap expected = {
      {"/", d},
      {"README.md", d + "/README.md"},
      {"dir:w", d + "/w"},
      {"w/m.gguf", d + "/w/m.gguf"},
      {"dir:w/deep", "-"},
      {"w/deep/x.bin", "-"},
      // A file standing where the listing has a directory is no directory.
      {"dir:x", "-"},
      {"x/y.bin", "-"},
      {"dir:empty", d + "/empty"},
      {"empty/gone.bin", "-"},
      // A link is followed, as a loader would follow it; a dangling one
      // cannot be described.
      {"linked.bin", d + "/linked.bin"},
      {"dangling.bin", "-"},
      // Names that leave the folder are never looked up.
      {"dir:..", "-"},
      {"../secret", "-"},
      {"dir:", "-"},
      {"dir:/etc", "-"},
      {"/etc/passwd", "-"},
      {"dir:w/..", "-"},
      {"w/../README.md", "-"},
  };
  EXPECT_EQ(locals(contents), expected);

  // The flattened list says the same of every file, in the same order.
  LocalMap files = expected;
  std::erase_if(files, [](const auto& e) { return e.first == "/" || e.first.starts_with("dir:"); });
  EXPECT_EQ(flat_locals(contents.all_files), files);
  EXPECT_EQ(RepositoryContents::collect_all_files(contents.root), contents.all_files);

  // Only the local fields change.
  EXPECT_EQ(contents.file_count, before.file_count);
  EXPECT_EQ(contents.directory_count, before.directory_count);
  EXPECT_EQ(contents.total_size_bytes, before.total_size_bytes);
  EXPECT_EQ(contents.model_name, before.model_name);
  EXPECT_EQ(contents.metadata, before.metadata);
}

TEST(LocalEntriesTest, AFolderThatIsNotThereMarksNothing) {
  test_support::TempDir tmp("local-entries");
  struct Case {
    const char* label;
    fs::path dir;
  } cases[] = {{"missing", tmp.path() / "vo_o_m"}, {"a file", tmp.path() / "plain"}};
  test_support::write_text(tmp.path() / "plain", "not a folder");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RepositoryContents contents = listing({"README.md", "w/m.gguf"});
    const RepositoryContents before = contents;
    mark_local_entries(contents, c.dir);
    EXPECT_EQ(contents, before);
  }
}

}  // namespace
}  // namespace cartridge

// The listing tree: flattening, totals and the model-contents answer.
#include "cartridge/model/repository_contents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cartridge {
namespace {

// Makes a listing entry with just a name unless a size or kind is given. A size left out stays
// absent and does not become zero, a difference the totals depend on.
ModelFile file(std::string name, std::optional<uint64_t> size = std::nullopt,
               FileEntryType type = FileEntryType::file()) {
  ModelFile f;
  f.name = std::move(name);
  f.size_bytes = size;
  f.entry_type = std::move(type);
  return f;
}

std::vector<std::string> names(const std::vector<ModelFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name);
  return out;
}

TEST(RepositoryContentsTest, FlattensDepthFirstAndCounts) {
  // The tree: m holds the files a and b and the folders x and z, and x holds y. File names carry
  // their path from the root, as in x/y/d.
  ModelDirectory root = ModelDirectory::create("m", "");
  root.files = {file("a", 10), file("b")};
  ModelDirectory first = ModelDirectory::create("x", "x");
  first.files = {file("x/c", 5)};
  ModelDirectory nested = ModelDirectory::create("y", "x/y");
  nested.files = {file("x/y/d")};
  first.subdirectories = {nested};
  ModelDirectory second = ModelDirectory::create("z", "z");
  second.files = {file("z/e")};
  root.subdirectories = {first, second};

  const RepositoryContents c = RepositoryContents::create("m", "vo", root);
  // A folder's own files come before those of its subfolders, and x is finished, y included,
  // before z begins.
  EXPECT_EQ(names(c.all_files), (std::vector<std::string>{"a", "b", "x/c", "x/y/d", "z/e"}));
  // The root counts as well: m, x, y and z.
  EXPECT_EQ(c.directory_count, 4u);
  EXPECT_EQ(c.file_count, 5u);
  EXPECT_EQ(c.total_size_bytes, 15u);  // sizes 10 and 5; the others have none
  EXPECT_EQ(RepositoryContents::count_directories(nested), 1u);
  EXPECT_EQ(names(RepositoryContents::collect_all_files(first)),
            (std::vector<std::string>{"x/c", "x/y/d"}));
  EXPECT_TRUE(c.metadata.empty());
  EXPECT_EQ(c.root, root);
}

TEST(RepositoryContentsTest, Totals) {
  struct Case {
    const char* name;
    std::vector<ModelFile> files;
    std::optional<uint64_t> total;
    uint64_t file_count;
  };
  // A total of nullopt means that no entry had a size, while 0 means that a size was given and the
  // sum is zero, as the directory entry of size 0 shows. Sizes add up whatever the kind, so a file
  // of 10 and a symlink of 3 give 13, yet file_count takes in only entries of kind file. A sum
  // beyond UINT64_MAX stays at that maximum and does not wrap round to a small number.
  const Case cases[] = {
      {"empty", {}, std::nullopt, 0},
      {"no sizes", {file("a"), file("b")}, std::nullopt, 2},
      {"sizes of every kind count", {file("a", 10), file("l", 3, FileEntryType::symlink())}, 13, 1},
      {"only files are counted",
       {file("a"), file("d", 0, FileEntryType::directory()),
        file("l", std::nullopt, FileEntryType::symlink()),
        file("s", std::nullopt, FileEntryType::make_other("socket"))},
       0,
       1},
      {"sum saturates", {file("a", UINT64_MAX), file("b", 2)}, UINT64_MAX, 2},
  };
  for (const Case& c : cases) {
    ModelDirectory root = ModelDirectory::create("m", "");
    root.files = c.files;
    const RepositoryContents contents = RepositoryContents::create("m", "vo", root);
    EXPECT_EQ(contents.total_size_bytes, c.total) << c.name;
    EXPECT_EQ(contents.file_count, c.file_count) << c.name;
    // Directory entries in the files list do not raise this count; it goes by the ModelDirectory
    // nodes, and here the root is the only one.
    EXPECT_EQ(contents.directory_count, 1u) << c.name;
  }
}

TEST(RepositoryContentsTest, TotalsAreNotUpdatedLater) {
  RepositoryContents c = RepositoryContents::create("m", "vo", ModelDirectory::create("m", ""));
  // all_files and the totals are worked out once, in create(). Code that edits root afterwards has
  // to call create() again if they are to match.
  c.root.files.push_back(file("late", 9));
  EXPECT_TRUE(c.all_files.empty());
  EXPECT_EQ(c.file_count, 0u);
  EXPECT_EQ(c.total_size_bytes, std::nullopt);
}

TEST(RepositoryContentsJsonTest, EmptyListing) {
  const RepositoryContents c =
      RepositoryContents::create("org/m", "vo", ModelDirectory::create("m", ""));
  // Absent values are written as null and empty collections as [] or {}, so the set of keys stays
  // the same for an empty listing.
  EXPECT_EQ(*c.to_json_compact(),
            R"({"model_name":"org/m","repository":"vo","root":{"name":"m","path":"",)"
            R"("files":[],"subdirectories":[],"metadata":{},"local_available":false,)"
            R"("local_path":null},"all_files":[],"metadata":{},"total_size_bytes":null,)"
            R"("file_count":0,"directory_count":1})");
}

TEST(RepositoryContentsJsonTest, EveryKeyOfNestedRecords) {
  ModelFile weights = file("sub/w.gguf", 42);
  weights.checksum = "ab12";
  weights.checksum_algorithm = "sha256";
  weights.local_available = true;
  weights.local_path = "/cache/w.gguf";
  weights.blob_id = "blob";
  weights.metadata["lfs"] = true;
  // A kind that carries its own text is written as an object, {"Other":"socket"}, whereas File and
  // Symlink are plain strings.
  ModelFile sock = file("sub/s", std::nullopt, FileEntryType::make_other("socket"));
  ModelDirectory sub = ModelDirectory::create("sub", "sub");
  sub.files = {weights, sock};
  sub.metadata["n"] = nlohmann::json::array({1, "two"});
  sub.local_available = true;
  sub.local_path = "/cache/sub";
  ModelDirectory root = ModelDirectory::create("m", "");
  root.files = {file("link", std::nullopt, FileEntryType::symlink())};
  root.subdirectories = {sub};
  RepositoryContents c = RepositoryContents::create("org/m", "vo", root);
  // Set on the contents after create(), so it is written beside the totals and not in the root
  // folder's own metadata.
  c.metadata["revision"] = "main";

  const std::string weights_json =
      R"({"name":"sub/w.gguf","entry_type":"File","size_bytes":42,"checksum":"ab12",)"
      R"("checksum_algorithm":"sha256","local_available":true,"local_path":"/cache/w.gguf",)"
      R"("blob_id":"blob","metadata":{"lfs":true}})";
  const std::string sock_json =
      R"({"name":"sub/s","entry_type":{"Other":"socket"},"size_bytes":null,"checksum":null,)"
      R"("checksum_algorithm":null,"local_available":false,"local_path":null,"blob_id":null,)"
      R"("metadata":{}})";
  const std::string link_json =
      R"({"name":"link","entry_type":"Symlink","size_bytes":null,"checksum":null,)"
      R"("checksum_algorithm":null,"local_available":false,"local_path":null,"blob_id":null,)"
      R"("metadata":{}})";
  // Each file record appears twice, once inside its folder and once in all_files, and must read
  // the same in both places. The total of 42 comes from the weights alone, and file_count is 1
  // because link is a symlink and s a socket.
  EXPECT_EQ(*c.to_json_compact(),
            R"({"model_name":"org/m","repository":"vo","root":{"name":"m","path":"","files":[)" +
                link_json + R"(],"subdirectories":[{"name":"sub","path":"sub","files":[)" +
                weights_json + "," + sock_json +
                R"(],"subdirectories":[],"metadata":{"n":[1,"two"]},"local_available":true,)"
                R"("local_path":"/cache/sub"}],"metadata":{},"local_available":false,)"
                R"("local_path":null},"all_files":[)" +
                link_json + "," + weights_json + "," + sock_json +
                R"(],"metadata":{"revision":"main"},"total_size_bytes":42,"file_count":1,)"
                R"("directory_count":2})");
}

TEST(RepositoryContentsJsonTest, PathThatIsNotUtf8FailsTheWholeWrite) {
  ModelFile f = file("w.gguf");
  // The byte 0xFF cannot occur in UTF-8. A local path is not patched with replacement characters,
  // since that would name a different file; the write returns an error and no text.
  f.local_path = "/cache/\xFFw.gguf";
  ModelDirectory root = ModelDirectory::create("m", "");
  root.files = {f};
  auto text = RepositoryContents::create("m", "vo", root).to_json_compact();
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().text, "path contains invalid UTF-8 characters");

  // The same rule reaches a folder's path below the root, here broken by a lone 0xC3 in a listing
  // that has no files at all.
  ModelDirectory deep = ModelDirectory::create("m", "");
  ModelDirectory sub = ModelDirectory::create("s", "s");
  sub.local_path = "/cache/\xC3";
  deep.subdirectories = {sub};
  EXPECT_FALSE(RepositoryContents::create("m", "vo", deep).to_json_compact().ok());
}

}  // namespace
}  // namespace cartridge

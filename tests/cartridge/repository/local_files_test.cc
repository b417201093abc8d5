// The downloaded files of a stage on disk: whether one is complete, hashing
// and removing one, and the strangers' symbolic links on the way to one, which
// no download follows.
#include "cartridge/repository/vezivirorur/local_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "support/named_pipe.h"
#include "support/outside_entry.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::LinkKind;
using test_support::LinkTo;
using test_support::OutsideEntry;

class LocalFilesTest : public ::testing::Test {
 protected:
  // A fresh stage and a fresh folder outside it, for each case of a table.
  void start_case() {
    fs::remove_all(tmp.path());
    fs::create_directories(stage);
  }

  test_support::TempDir tmp{"local-files"};
  const fs::path stage = tmp.path() / "stage";
  const fs::path outside = tmp.path() / "outside";
};

// `count` segments of `length` bytes each, joined by "/".
std::string segments(size_t count, size_t length) {
  std::string name;
  for (size_t i = 0; i < count; ++i) name += (i > 0 ? "/" : "") + std::string(length, 'n');
  return name;
}

// A name from the hub's listing is refused exactly when it has a fault to
// name, and the refusal of model_file_path names it. Names with dots inside a
// segment, blanks and any other character are files like any other, and so
// are names as long as a file system lets a file's name and a path be.
TEST(ModelFileNameTest, EveryRefusedNameSaysWhatIsWrongWithIt) {
  const std::string long_segment = "a segment longer than the 255 bytes a file name may have";
  const std::string long_path = "more than the 4095 bytes a path may hold";
  const struct {
    std::string name;
    std::string reason;  // empty: a name the cache stores
  } cases[] = {
      {"model.safetensors", ""},
      {"onnx/model.onnx", ""},
      {"sub dir/..weights..gguf", ""},
      {"a/b/c/d/deep.safetensors", ""},
      {"sub/.quorvex-model-spec.json", ""},
      {std::string(243, 'K') + ".safetensors", ""},
      {segments(1, 255) + "/" + segments(1, 255), ""},
      {segments(16, 255), ""},  // 4095 bytes
      {"", "an empty name"},
      {"/etc/passwd", "an absolute path, outside the model directory"},
      {"../x", "\"..\" segments that climb out of the model directory"},
      {"a/../../x", "\"..\" segments that climb out of the model directory"},
      {"a/../x", "a \"..\" segment"},
      {"./a/./b.safetensors", "a \".\" segment"},
      {"a//b", "an empty segment"},
      {"dir/", "an empty segment"},
      {"line\nbreak", "a control character"},
      {"csi\xc2\x9bname", "a control character"},
      {".quorvex-model-spec.json", "the name of the model's record"},
      {".quorvex-model-spec.json.17.42.3.tmp",
       "the name of a temporary file of the model's record"},
      {"/./a", "an absolute path, outside the model directory, a \".\" segment"},
      {std::string(290, 'L') + ".safetensors", long_segment},
      {segments(1, 256) + "/model.safetensors", long_segment},
      {"sub/" + segments(1, 256), long_segment},
      {segments(15, 255) + "/" + segments(1, 256), long_segment + ", " + long_path},
      {segments(15, 255) + "/" + segments(1, 254) + "/n", long_path},  // 4096 bytes
      {segments(21, 200) + "/deep.safetensors", long_path},
      {"../" + segments(1, 300),
       "\"..\" segments that climb out of the model directory, " + long_segment},
      {std::string(5000, 'x'), long_segment + ", " + long_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size() > 80
                     ? c.name.substr(0, 80) + "… (" + std::to_string(c.name.size()) + " bytes)"
                     : c.name);
    EXPECT_EQ(unsafe_file_name_reason(c.name), c.reason);
    EXPECT_EQ(is_model_file_name(c.name), c.reason.empty());
    // A control character is the hub's URL's fault, not the folder's.
    if (c.reason != "a control character") {
      EXPECT_EQ(model_file_path("/cache/vo_o_m", c.name, "o/m").ok(), c.reason.empty());
    }
  }
  // A NUL byte inside a name is a control character too.
  const std::string with_nul("nul\0name", 8);
  EXPECT_EQ(unsafe_file_name_reason(with_nul), "a control character");
  EXPECT_FALSE(is_model_file_name(with_nul));

  auto refused = model_file_path("/cache/vo_o_m", "./a/./b.safetensors", "o/m");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Repository error: Refusing file name \"./a/./b.safetensors\" of o/m: it has a "
            "\".\" segment");
  const std::string too_long = std::string(290, 'L') + ".safetensors";
  auto unheld = model_file_path("/cache/vo_o_m", too_long, "o/m");
  ASSERT_FALSE(unheld.ok());
  EXPECT_EQ(unheld.error().to_string(), "Repository error: Refusing file name \"" + too_long +
                                            "\" of o/m: it has " + long_segment);
}

TEST_F(LocalFilesTest, ExistenceHashingAndRemoval) {
  test_support::TempDir dir("local-files");
  const auto path = dir.path() / "f.bin";
  EXPECT_EQ(file_exists_locally(10, path).value(), false);
  EXPECT_EQ(file_exists_locally(std::nullopt, path).value(), false);
  test_support::write_text(path, "0123456789");
  EXPECT_EQ(file_exists_locally(10, path).value(), true);
  EXPECT_EQ(file_exists_locally(9, path).value(), false);
  auto unknown = file_exists_locally(std::nullopt, path);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Repository error: Refusing to treat " + path.string() +
                                             " as complete because the remote file size is "
                                             "unknown");

  EXPECT_EQ(sha256_of_file(path).value(), common::sha256_hex("0123456789"));
  common::Sha256 hasher;
  ASSERT_TRUE(hash_file_prefix(path, hasher, 4).ok());
  EXPECT_EQ(hasher.finish_hex(), common::sha256_hex("0123"));
  auto short_file = hash_file_prefix(path, hasher, 15);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().to_string(), "File system error: Partial file " + path.string() +
                                                " ended 5 bytes short of its recorded length");

  ASSERT_TRUE(remove_incomplete_local_file(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(remove_incomplete_local_file(path).ok());
}

// A file removed gives back its room at once, though another descriptor still
// holds it open (a thread of the transfer letting go of it, another program
// reading it): the descriptor finds it empty, its blocks freed. A file that
// has another name keeps its bytes under that name, and a link in the
// file's place goes as a link, what it leads to untouched.
TEST_F(LocalFilesTest, ARemovedFileGivesBackItsRoomWhoeverHoldsItOpen) {
  const std::string bytes(256 * 1024, 'p');
  const fs::path path = stage / "model.safetensors";

  start_case();
  test_support::write_text(path, bytes);
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(remove_incomplete_local_file(path).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  struct stat st {};
  ASSERT_EQ(::fstat(held, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the file held open kept its bytes";
  EXPECT_EQ(st.st_blocks, 0) << "the file held open kept its blocks";
  ::close(held);

  start_case();
  test_support::write_text(path, bytes);
  fs::create_directories(outside);
  fs::create_hard_link(path, outside / "published.safetensors");
  ASSERT_TRUE(remove_incomplete_local_file(path).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(test_support::read_text(outside / "published.safetensors"), bytes)
      << "the file's other name lost its bytes";

  start_case();
  const OutsideEntry target(LinkTo::kFileOutside, outside);
  fs::create_symlink(target.path(), path);
  ASSERT_TRUE(remove_incomplete_local_file(path).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(target.untouched()) << "the file the link led to was changed";
}

// A partial file is hashed only when it is a regular file: a named pipe or a
// directory in its place fails at once, naming it, and is never waited on.
TEST_F(LocalFilesTest, OnlyARegularFileIsHashed) {
  test_support::TempDir dir("local-files");
  const auto pipe = dir.path() / "pipe.bin";
  ASSERT_TRUE(test_support::make_named_pipe(pipe));
  std::filesystem::create_directories(dir.path() / "dir.bin");
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {pipe, "not a regular file"},
      {dir.path() / "dir.bin", "EISDIR: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    common::Sha256 hasher;
    auto hashed =
        test_support::without_waiting_on(pipe, [&] { return hash_file_prefix(c.path, hasher, 4); });
    ASSERT_FALSE(hashed.ok());
    EXPECT_EQ(hashed.error().to_string(), "File system error: Failed to open partial file " +
                                              c.path.string() + " for hashing: " + c.reason);
    auto opened = test_support::without_waiting_on(
        pipe, [&] { return open_local_file(c.path, O_WRONLY | O_CREAT | O_TRUNC); });
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), c.reason);
  }
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
}

// Every link on the way from the stage to its file goes as an entry, never
// followed, wherever it leads, and its path is answered; what it led to stays
// exactly as it was. Where the link leads to a folder, that folder holds the
// very file a download would otherwise find complete (or write) through it.
TEST_F(LocalFilesTest, RemovesEachLinkOnTheWayAndAnswersItsPath) {
  const std::string name = "sub/deeper/model.gguf";
  struct Place {
    const char* label;
    fs::path link;                  // where the link stands
    std::function<void()> lay_way;  // the real directories before it
  };
  const Place places[] = {
      {"in place of the file", stage / "sub" / "deeper" / "model.gguf",
       [&] { fs::create_directories(stage / "sub" / "deeper"); }},
      {"in place of the first directory on the way", stage / "sub", [] {}},
      {"in place of a directory further on", stage / "sub" / "deeper",
       [&] { fs::create_directories(stage / "sub"); }},
  };
  for (const Place& place : places) {
    for (const LinkKind& kind : test_support::kLinkKinds) {
      SCOPED_TRACE(std::string(place.label) + ", " + kind.label);
      start_case();
      OutsideEntry target(kind.to, outside);
      if (kind.to == LinkTo::kFolderOutside) {
        // What the rest of the name finds through the link, were it followed.
        const fs::path below = place.link.lexically_relative(stage);
        const fs::path rest = fs::path(name).lexically_relative(below);
        if (rest != ".") test_support::write_text(target.path() / rest, "GGUF");
        target.remember();
      }
      place.lay_way();
      target.link_at(place.link);

      auto removed = remove_links_on_the_way(stage, name);
      ASSERT_TRUE(removed.ok()) << removed.error().to_string();
      EXPECT_EQ(*removed, std::vector<fs::path>{place.link});
      EXPECT_FALSE(fs::exists(fs::symlink_status(place.link)));
      EXPECT_TRUE(target.untouched());
      // The real directories before the link stay.
      for (fs::path dir = place.link.parent_path(); dir != stage; dir = dir.parent_path()) {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << dir;
      }
    }
  }
}

// Links at two places on the way: the first goes, and what stood behind it
// with it; the answer names the one link removed.
TEST_F(LocalFilesTest, ALinkBehindARemovedLinkIsNeverReached) {
  start_case();
  OutsideEntry folder(LinkTo::kFolderOutside, outside);
  fs::create_directory_symlink(folder.path(), folder.path() / "loop");
  folder.remember();
  folder.link_at(stage / "sub");

  auto removed = remove_links_on_the_way(stage, "sub/loop/model.gguf");
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(*removed, std::vector<fs::path>{stage / "sub"});
  EXPECT_TRUE(folder.untouched());
}

// Without a link on the way, nothing is removed or made, and the answer is
// empty: nothing there yet, real directories and the file itself, a file where
// a directory belongs (the download's own open fails there, naming it).
TEST_F(LocalFilesTest, WithoutALinkOnTheWayNothingChanges) {
  struct Case {
    const char* label;
    std::function<void()> lay;
  };
  const Case cases[] = {
      {"nothing on the way", [] {}},
      {"real directories on the way", [&] { fs::create_directories(stage / "sub" / "deeper"); }},
      {"real directories and the file",
       [&] { test_support::write_text(stage / "sub" / "deeper" / "model.gguf", "GGUF"); }},
      {"a file in place of a directory",
       [&] { test_support::write_text(stage / "sub", "a file"); }},
      {"a directory in place of the file",
       [&] { fs::create_directories(stage / "sub" / "deeper" / "model.gguf" / "inner"); }},
  };
  const auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(stage)) {
      out.push_back(e.path().lexically_relative(stage).string() + ":" +
                    (e.is_directory() ? "dir" : test_support::read_text(e.path())));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start_case();
    c.lay();
    const std::vector<std::string> before = listing();

    auto removed = remove_links_on_the_way(stage, "sub/deeper/model.gguf");
    ASSERT_TRUE(removed.ok()) << removed.error().to_string();
    EXPECT_TRUE(removed->empty());
    EXPECT_EQ(listing(), before);
  }
}

// A link in a file's place is never a complete file, not even one leading to a
// file of exactly the expected size; a regular file of that size is.
TEST_F(LocalFilesTest, ALinkIsNeverACompleteFile) {
  const uint64_t size = OutsideEntry::kFileBytes.size();
  for (const LinkKind& kind : test_support::kLinkKinds) {
    SCOPED_TRACE(kind.label);
    start_case();
    const OutsideEntry target(kind.to, outside);
    target.link_at(stage / "model.gguf");

    auto complete = file_exists_locally(size, stage / "model.gguf");
    ASSERT_TRUE(complete.ok()) << complete.error().to_string();
    EXPECT_FALSE(*complete);
    // Without a size to compare to, a link is still no file to refuse judging.
    auto unsized = file_exists_locally(std::nullopt, stage / "model.gguf");
    ASSERT_TRUE(unsized.ok()) << unsized.error().to_string();
    EXPECT_FALSE(*unsized);
    EXPECT_TRUE(target.untouched());
  }
  start_case();
  test_support::write_text(stage / "model.gguf", OutsideEntry::kFileBytes);
  auto regular = file_exists_locally(size, stage / "model.gguf");
  ASSERT_TRUE(regular.ok()) << regular.error().to_string();
  EXPECT_TRUE(*regular);
  auto shorter = file_exists_locally(size + 1, stage / "model.gguf");
  ASSERT_TRUE(shorter.ok()) << shorter.error().to_string();
  EXPECT_FALSE(*shorter);
}

}  // namespace
}  // namespace cartridge

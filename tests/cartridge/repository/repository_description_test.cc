// A hub repository described without downloading: its contents as a directory
// tree and its files with the model's availability and status.
#include "cartridge/repository/vezivirorur/repository_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/progress.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/unix_time.h"
#include "fake_hub.h"
#include "support/captured_diagnostics.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

using fake_hub::kNoToken;
using fake_hub::sibling;
using test_support::Reply;

// Takes only the files of the list it is given, in their order, without going into subdirectories.
std::vector<std::string> file_names(const std::vector<ModelFile>& files) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  return names;
}

std::vector<std::string> dir_paths(const std::vector<ModelDirectory>& dirs) {
  std::vector<std::string> paths;
  for (const auto& d : dirs) paths.push_back(d.path);
  return paths;
}

// The text must be a valid spec, since the result is unwrapped without a check.
ModelSpec spec_of(std::string_view text) { return ModelSpec::from_string(text).value(); }

// The listing is deliberately out of order: b comes before a, and the files of a are interrupted
// by those of a/c. Each directory must still appear once, with all its files gathered in it.
TEST(DirectoryTreeTest, NestsFlatPathsOnceEach) {
  ModelDirectory root = directory_tree_from_siblings({sibling("README.md"), sibling("b/x.bin"),
                                                      sibling("a/y.bin"), sibling("a/c/z.bin"),
                                                      sibling("a/c/w.bin"), sibling("a/y2.bin")});
  EXPECT_EQ(root.name, "");
  EXPECT_EQ(root.path, "");
  EXPECT_EQ(file_names(root.files), std::vector<std::string>{"README.md"});
  // Directories are sorted by path, unlike files: b/x.bin was listed first, yet a comes before b.
  ASSERT_EQ(dir_paths(root.subdirectories), (std::vector<std::string>{"a", "b"}));

  // A reference into `root`, like `b` and `c` below, so the tree must stay alive and unchanged
  // while they are in use.
  const ModelDirectory& a = root.subdirectories[0];
  EXPECT_EQ(a.name, "a");
  // Files keep the listing's order and their whole path as name.
  EXPECT_EQ(file_names(a.files), (std::vector<std::string>{"a/y.bin", "a/y2.bin"}));
  ASSERT_EQ(dir_paths(a.subdirectories), std::vector<std::string>{"a/c"});
  const ModelDirectory& c = a.subdirectories[0];
  EXPECT_EQ(c.name, "c");
  EXPECT_EQ(file_names(c.files), (std::vector<std::string>{"a/c/z.bin", "a/c/w.bin"}));
  EXPECT_TRUE(c.subdirectories.empty());

  const ModelDirectory& b = root.subdirectories[1];
  EXPECT_EQ(b.name, "b");
  EXPECT_EQ(file_names(b.files), std::vector<std::string>{"b/x.bin"});

  // The counts cover the whole tree and not just the top level: one file in the root, two in a,
  // two in a/c and one in b make 6.
  RepositoryContents contents = RepositoryContents::create("vo:o/m", "vezivirorur", root);
  EXPECT_EQ(contents.file_count, 6u);
  EXPECT_EQ(contents.directory_count, 4u);  // the root, a, a/c and b
}

// Paths are split at each slash without any tidying, so unusual names still give a definite tree
// and no file is lost.
TEST(DirectoryTreeTest, DirectoriesWithoutOwnFilesAndOddPaths) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    // Every directory of the tree, depth first, as "path=name[files]".
    std::string expected;
  };
  // In "a//f" the components before the file name are "a" and an empty one, giving a directory
  // with path "a/" and no name. For "/f" both path and name are empty, hence "=[/f]". Byte order
  // puts "B" (0x42) before "a" (0x61).
  const Case cases[] = {
      {"intermediate directories are created", {"x/y/z/f"}, "x=x[] x/y=y[] x/y/z=z[x/y/z/f]"},
      {"siblings of one depth in byte order", {"b/f", "B/f", "a/f"}, "B=B[B/f] a=a[a/f] b=b[b/f]"},
      {"empty components count", {"a//f"}, "a=a[] a/=[a//f]"},
      {"a leading slash gives an unnamed directory", {"/f"}, "=[/f]"},
      {"a trailing slash files the entry in its directory", {"d/"}, "d=d[d/]"},
  };
  for (const Case& c : cases) {
    std::vector<VoModelFile> siblings;
    for (const auto& f : c.files) siblings.push_back(sibling(f));
    ModelDirectory root = directory_tree_from_siblings(siblings);
    std::string seen;
    // A generic lambda cannot name itself, so it receives itself as a parameter in order to
    // recurse. It writes a directory before its children and leaves out the root that it is
    // started on.
    auto walk = [&](auto& self, const ModelDirectory& d) -> void {
      for (const ModelDirectory& sub : d.subdirectories) {
        if (!seen.empty()) seen += " ";
        seen += sub.path + "=" + sub.name + "[";
        for (size_t i = 0; i < sub.files.size(); ++i) seen += (i ? "," : "") + sub.files[i].name;
        seen += "]";
        self(self, sub);
      }
    };
    walk(walk, root);
    EXPECT_EQ(seen, c.expected) << c.label;
    // The walk does not print files lying directly in the root, so this count also catches a file
    // that was put there by mistake.
    EXPECT_EQ(RepositoryContents::collect_all_files(root).size(), c.files.size()) << c.label;
  }
}

// Two limits are tested apart from each other: how deep a file may lie, and how many bytes the
// directory paths of a listing may take together.
TEST(DirectoryTreeTest, ListingsTooDeepOrTooLargeForATreeAreRefused) {
  // `count` components of `component` joined by "/", then a file name.
  auto nested = [](size_t count, const std::string& component, const std::string& file) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += component + "/";
    return path + file;
  };
  // The length makes nested paths expensive, because the path of each directory repeats the names
  // of all its parents.
  const std::string long_dir(4000, 'x');
  // Shows that the byte limit applies to directories and not to file names: each of the 5000 names
  // repeats the 4000-byte directory, but that directory exists only once in the tree.
  std::vector<VoModelFile> shared_dir;  // 20 MB of names, one directory
  for (int i = 0; i < 5000; ++i) shared_dir.push_back(sibling(long_dir + "/f" + std::to_string(i)));

  struct Case {
    const char* label;
    std::vector<VoModelFile> siblings;
    std::string error;     // empty: the tree is built
    // Compared only when the tree is built; the refused rows hold 0 as a filler.
    uint64_t directories;  // the root included
  };
  // 256 nested directories plus the root make 257, the deepest tree allowed. With 100 levels of
  // 4000 bytes the depth is fine, but level k has a path of 4000k + k - 1 bytes, and these add up
  // to 20,204,950.
  const Case cases[] = {
      {"as deep as allowed", {sibling(nested(256, "d", "f"))}, "", 257},
      {"one level deeper",
       {sibling("top.txt"), sibling(nested(257, "d", "f"))},
       "Repository error: Refusing the file listing of vo:o/m: a file lies 257 directories "
       "deep, more than the 256 a listing may nest",
       0},
      {"long names nested",
       {sibling(nested(100, long_dir, "f"))},
       "Repository error: Refusing the file listing of vo:o/m: its directory paths exceed the " +
           format_bytes(kMaxListedDirectoryPathBytes) + " a listing may hold",
       0},
      {"a long directory counts once", shared_dir, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    VoModelInfo info;
    info.siblings = c.siblings;
    // A refusal fails the whole listing: in the second row top.txt would be fine on its own, but
    // no partial tree is returned.
    auto contents = contents_from_model_info("vo:o/m", info, 0);
    if (c.error.empty()) {
      ASSERT_TRUE(contents.ok()) << contents.error().to_string();
      EXPECT_EQ(contents->directory_count, c.directories);
      EXPECT_EQ(contents->file_count, c.siblings.size());
    } else {
      ASSERT_FALSE(contents.ok());
      EXPECT_EQ(contents.error().to_string(), c.error);
    }
  }
}

// The digest is taken from the large-file record, sha256 first and then oid, and is copied without
// normalizing prefix or case.
TEST(DirectoryTreeTest, FileFieldsFromTheListing) {
  struct Case {
    const char* label;
    VoModelFile sibling;
    std::optional<std::string> checksum;
  };
  const Case cases[] = {
      {"sha256 wins over oid", sibling("w.bin", 10, VoLfsInfo{"abc", "def"}, "blob1"), "abc"},
      {"oid alone", sibling("w.bin", 10, VoLfsInfo{std::nullopt, "def"}), "def"},
      {"prefix and case kept", sibling("w.bin", 10, VoLfsInfo{"sha256:ABCdef", std::nullopt}),
       "sha256:ABCdef"},
      {"large-file record without a digest", sibling("w.bin", 10, VoLfsInfo{}), std::nullopt},
      {"no large-file record", sibling("w.bin"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The flag affects nothing but the "lfs_pointer" entry, so each row is run both ways and all
    // other fields must come out the same.
    for (bool mark : {true, false}) {
      ModelFile f = model_file_from_sibling(c.sibling, mark);
      EXPECT_EQ(f.name, "w.bin") << c.label;
      EXPECT_EQ(f.entry_type, FileEntryType::file()) << c.label;
      EXPECT_EQ(f.size_bytes, c.sibling.size) << c.label;
      EXPECT_EQ(f.blob_id, c.sibling.blob_id) << c.label;
      EXPECT_EQ(f.checksum, c.checksum) << c.label;
      // The algorithm is given as "sha256" whenever there is a digest, even if it came from the
      // oid, and stays absent when there is none.
      EXPECT_EQ(f.checksum_algorithm,
                c.checksum ? std::optional<std::string>("sha256") : std::nullopt)
          << c.label;
      Metadata expected;
      // Both conditions are needed: a large-file record without any digest is not marked, even
      // when marking is asked for.
      if (mark && c.checksum) expected["lfs_pointer"] = true;
      EXPECT_EQ(f.metadata, expected) << c.label;
      // Converting a listed entry does not look at the disk, so a file starts out as not local,
      // with no path.
      EXPECT_FALSE(f.local_available) << c.label;
      EXPECT_FALSE(f.local_path) << c.label;
    }
  }
}

class RepositoryDescriptionTest : public fake_hub::HubTest {
 protected:
  // Sets the hub's answer for the one model these tests use. It has to be called before the
  // request it should answer; tests that change the answer halfway call it again.
  void serve_info(std::string body, int status = 200) {
    server.script("GET", "/api/models/o/m", {Reply::with_status(status, std::move(body))});
  }
};

constexpr char kInfo[] = R"({"modelId":"o/m","sha":"abc","downloads":12,"likes":3,
  "tags":["gguf","llama"],"pipeline_tag":"ignored","modelType":"text-generation",
  "config":{"model_type":"llama"},
  "siblings":[{"rfilename":"README.md","size":100},
              {"rfilename":"w/m.gguf","size":4000,"blobId":"b1","lfs":{"oid":"OID1"}},
              {"rfilename":"w/deep/x.bin"}]})";

// The include filter in the spec stays part of the reported model name but does not narrow the
// listing: README.md and x.bin do not match *.gguf and are still returned.
TEST_F(RepositoryDescriptionTest, ContentsListing) {
  serve_info(kInfo);
  auto repo = make();
  // Taken right before and after the call so that fetched_at can be checked against a range, since
  // its exact value cannot be known.
  uint64_t before = now_unix_seconds();
  auto contents = repo->list_repository_contents(spec_of("vo:o/m?include=*.gguf"), kNoToken);
  uint64_t after = now_unix_seconds();
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();

  EXPECT_EQ(contents->model_name, "vo:o/m?include=*.gguf");
  EXPECT_EQ(contents->repository, "vezivirorur");
  EXPECT_EQ(file_names(contents->all_files),
            (std::vector<std::string>{"README.md", "w/m.gguf", "w/deep/x.bin"}));
  EXPECT_EQ(contents->total_size_bytes, 4100u);
  EXPECT_EQ(contents->file_count, 3u);
  // The root, w and w/deep; the last one exists only because a file lies in it.
  EXPECT_EQ(contents->directory_count, 3u);
  const ModelFile& weights = contents->all_files[1];
  EXPECT_EQ(weights.checksum, "OID1");
  EXPECT_EQ(weights.blob_id, "b1");
  // The contents listing marks large files this way. The model information leaves the mark out, as
  // the FilesAndMetadata test checks.
  EXPECT_EQ(weights.metadata.at("lfs_pointer"), true);

  ASSERT_EQ(contents->metadata.size(), 3u);
  EXPECT_EQ(contents->metadata.at("api_version"), "siblings");
  EXPECT_EQ(contents->metadata.at("model_arch"), "llama");
  const nlohmann::json& fetched = contents->metadata.at("fetched_at");
  ASSERT_TRUE(fetched.is_string());
  // The timestamp is stored as a string of decimal digits and not as a JSON number, so it has to
  // be parsed before comparing.
  uint64_t at = std::stoull(fetched.get<std::string>());
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);

  // The answer's JSON keeps the metadata's key order.
  std::string json = contents->to_json_compact().value();
  EXPECT_NE(json.find(R"("metadata":{"api_version":"siblings","fetched_at":")"), std::string::npos)
      << json;

  // A second listing within the cache's lifetime sends no request.
  ASSERT_TRUE(repo->list_repository_contents(spec_of("vo:o/m"), kNoToken).ok());
  // The two specs differ in their include filter but name the same model, so the second is
  // answered from what the first one fetched.
  EXPECT_EQ(server.request_count("/api/models/o/m"), 1u);
}

// Names no file of a model's folder may take are no entries of the contents
// listing, whatever directories they would make, and the warning names each
// with what is wrong with it (once per process and listing: each run lists a
// repository of its own).
TEST_F(RepositoryDescriptionTest, ContentsListingLeavesOutUnsafeNames) {
  // A counter that survives repeated runs of the test within one process, so that each run uses an
  // id whose warning has not been given yet.
  static int run = 0;
  const std::string id = "o/unsafe" + std::to_string(run++);
  // 290 letters plus the 12 characters of ".safetensors" make 302 bytes, above the limit of 255
  // for one path segment.
  const std::string too_long = std::string(290, 'L') + ".safetensors";
  server.script("GET", "/api/models/" + id,
                {Reply::with_status(200, R"({"modelId":")" + id +
                                             R"(","siblings":[)"
                                             R"({"rfilename":"../up.safetensors"},)"
                                             R"({"rfilename":"model.safetensors","size":7},)"
                                             R"({"rfilename":"a/../b.json"},)"
                                             R"({"rfilename":"./c.json"},)"
                                             R"({"rfilename":")" +
                                             too_long +
                                             R"("},)"
                                             R"({"rfilename":"sub/d.json","size":2}]})")});
  // Must exist before the listing is requested, or the warning checked at the end would not be
  // captured.
  test_support::CapturedDiagnostics diagnostics;
  auto contents = make()->list_repository_contents(spec_of("vo:" + id), kNoToken);
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();
  // "a/../b.json" would amount to a plain b.json, but it is left out and not rewritten, and no
  // directory "a" appears for it.
  EXPECT_EQ(file_names(contents->root.files), std::vector<std::string>{"model.safetensors"});
  EXPECT_EQ(dir_paths(contents->root.subdirectories), std::vector<std::string>{"sub"});
  EXPECT_EQ(file_names(contents->all_files),
            (std::vector<std::string>{"model.safetensors", "sub/d.json"}));
  EXPECT_EQ(contents->file_count, 2u);
  EXPECT_EQ(contents->directory_count, 2u);
  // Only the two files that were kept count towards the sum: 7 + 2.
  EXPECT_EQ(contents->total_size_bytes, 9u);
  // A single warning covers the four rejected names in listing order. A \"..\" that climbs out of
  // the directory is worded differently from one that stays inside.
  EXPECT_EQ(diagnostics.warnings(),
            std::vector<std::string>{
                "Ignoring unsafe file names listed for " + id +
                ": \"../up.safetensors\" (\"..\" segments that climb out of the model "
                "directory), \"a/../b.json\" (a \"..\" segment), \"./c.json\" (a \".\" "
                "segment), \"" +
                too_long + "\" (a segment longer than the 255 bytes a file name may have)"});
}

// The listing has no model type, while the repository's config.json does. The contents must then
// go without "model_arch" instead of fetching the file to find out.
TEST_F(RepositoryDescriptionTest, ModelArchComesOnlyFromTheModelInformation) {
  serve_info(R"({"modelId":"o/m","siblings":[{"rfilename":"config.json","size":20}]})");
  // The route answers with a usable type, so an unwanted fetch would show up both in the metadata
  // and in the request count.
  server.route("GET", "/o/m/resolve/main/config.json",
               [](const auto&) { return Reply::with_status(200, R"({"model_type":"llama"})"); });
  auto contents = make()->list_repository_contents(spec_of("vo:o/m"), kNoToken);
  ASSERT_TRUE(contents.ok()) << contents.error().to_string();
  EXPECT_FALSE(contents->metadata.contains("model_arch"));
  EXPECT_TRUE(contents->metadata.contains("fetched_at"));
  EXPECT_EQ(server.request_count("/o/m/resolve/main/config.json"), 0u);
  EXPECT_TRUE(contents->all_files[0].metadata.empty());
}

TEST_F(RepositoryDescriptionTest, Failures) {
  struct Case {
    const char* label;
    std::string spec;
    // Also decides the expected number of requests: a spec with a foreign prefix is turned down
    // before the hub is asked.
    std::optional<int> status;  // of the hub's answer; none: no request expected
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"another prefix", "other:o/m", std::nullopt, "",
       "Repository error: Repository mismatch: expected 'vo', got 'other'"},
      {"unknown model", "vo:o/m", 404, "", "Model 'o/m' not found in repository"},
      {"no file list", "vo:o/m?include=*.gguf", 200, R"({"modelId":"o/m"})",
       "Repository error: Model vo:o/m?include=*.gguf has no file listing in repository "
       "metadata"},
  };
  for (const Case& c : cases) {
    // The last two rows ask for the same model, so each row gets its own caches and cannot be
    // answered with something an earlier row stored.
    fake_hub::OwnCaches fresh;
    if (c.status) serve_info(c.body, *c.status);
    auto repo = make();
    repo->use_caches(fresh.caches());
    size_t requests_before = server.requests().size();
    auto contents = repo->list_repository_contents(spec_of(c.spec), kNoToken);
    ASSERT_FALSE(contents.ok()) << c.label;
    EXPECT_EQ(contents.error().to_string(), c.error) << c.label;
    EXPECT_EQ(server.requests().size() - requests_before, c.status ? 1u : 0u) << c.label;

    // The model information fails the same way before any availability check.
    if (c.body.empty()) {
      // The cache directory does not exist and is never the reason for the failure, because the
      // error arises earlier. The row without a file list is skipped here: for it the availability
      // check does run first, which a later test covers.
      auto info = repo->get_model_info(spec_of(c.spec), "/nonexistent-cache", kNoToken);
      ASSERT_FALSE(info.ok()) << c.label;
      EXPECT_EQ(info.error().to_string(), c.error) << c.label;
    }
  }
}

// A local copy makes the model Ready; without one, the hub's answer decides between NotDownloaded
// and Unavailable.
TEST(ModelInfoTest, StatusFollowsTheAvailability) {
  VoModelInfo info = parse_vo_model_info(kInfo).value();
  struct Case {
    bool local;
    bool remote;
    ModelState state;
  };
  const Case cases[] = {
      {true, true, ModelState::Ready},
      {false, true, ModelState::NotDownloaded},
      {false, false, ModelState::Unavailable},
  };
  for (const Case& c : cases) {
    ModelAvailability availability;
    availability.local_available = c.local;
    availability.remote_available = c.remote;
    // Path and size are set only for the local row. The other rows leave them absent, so the 4100
    // expected below must then come from adding up the listed sizes.
    if (c.local) {
      availability.local_path = "/cache/vo_o_m";
      availability.size_bytes = 4100;
    }
    auto answer = model_info_from("vo:o/m", info, availability);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->availability, availability);
    EXPECT_EQ(answer->model_spec, "vo:o/m");
    EXPECT_EQ(answer->repository, "vezivirorur");
    const DownloadStatus& status = answer->status;
    EXPECT_EQ(status.model_spec, "vo:o/m");
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.local_available, c.local);
    EXPECT_EQ(status.remote_available, c.remote);
    EXPECT_EQ(status.local_path, availability.local_path);
    EXPECT_EQ(status.size_bytes, 4100u);
    EXPECT_EQ(status.total_bytes, 4100u);
    // No refinement took place, so the status carries the spec text as an unrefined one.
    EXPECT_EQ(status.refined, RefinedModelSpec::unrefined("vo:o/m"));
  }

  // Without any size the sums are 0, not absent.
  info.siblings = std::vector<VoModelFile>{sibling("a"), sibling("b")};
  auto unsized = model_info_from("vo:o/m", info, ModelAvailability{});
  ASSERT_TRUE(unsized.ok());
  EXPECT_EQ(unsized->status.size_bytes, 0u);
  EXPECT_EQ(unsized->status.total_bytes, 0u);

  // A missing list is not the same as a list without sizes: the one above gave sums of 0, while
  // this one is an error.
  info.siblings.reset();
  auto none = model_info_from("vo:o/m", info, ModelAvailability{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "Repository error: Model vo:o/m has no file listing in repository metadata");
}

// Looks at what each listed file becomes when part of the model is on disk, then at which hub
// fields end up in the metadata.
TEST(ModelInfoTest, FilesAndMetadata) {
  test_support::TempDir cache;
  std::filesystem::path model_dir = cache.path() / "vo_o_m";
  std::filesystem::create_directories(model_dir / "w");
  std::ofstream(model_dir / "README.md") << "readme";
  // The link itself exists but its target does not, so checking only for a directory entry would
  // wrongly report the file as local.
  std::filesystem::create_symlink("missing-target", model_dir / "w" / "m.gguf");
  // A real file just outside the model directory, reachable through both names added below. If
  // either were looked up it would be found, so a result of not local shows that the lookup was
  // refused.
  std::ofstream(cache.path() / "secret") << "outside";

  VoModelInfo info = parse_vo_model_info(kInfo).value();
  info.siblings->push_back(sibling("../secret", 1));
  // An absolute name needs its own case: joining it to the model directory with std::filesystem
  // drops the directory and leaves the absolute path.
  info.siblings->push_back(sibling((cache.path() / "secret").string(), 1));
  ModelAvailability availability;
  // The model as a whole is not available, yet its directory is known. That path is enough for
  // single files to be looked up, so README.md can be local in an incomplete model.
  availability.local_available = false;
  availability.remote_available = true;
  availability.local_path = model_dir;

  auto answer = model_info_from("vo:o/m", info, availability);
  ASSERT_TRUE(answer.ok());
  const std::vector<ModelFile>& files = answer->files;
  // Unlike the contents listing, which drops unsafe names, this conversion keeps them as entries
  // and merely does not look them up.
  ASSERT_EQ(file_names(files),
            (std::vector<std::string>{"README.md", "w/m.gguf", "w/deep/x.bin", "../secret",
                                      (cache.path() / "secret").string()}));
  EXPECT_TRUE(files[0].local_available);
  EXPECT_EQ(files[0].local_path, model_dir / "README.md");
  // A dangling link cannot be described, so the file is not local.
  EXPECT_FALSE(files[1].local_available);
  EXPECT_FALSE(files[1].local_path);
  EXPECT_EQ(files[1].checksum, "OID1");
  EXPECT_TRUE(files[1].metadata.empty());  // no "lfs_pointer" here
  EXPECT_FALSE(files[2].local_available);
  // Listed paths that leave the model directory are never looked up.
  EXPECT_FALSE(files[3].local_available);
  EXPECT_FALSE(files[4].local_available);

  EXPECT_EQ(answer->metadata.at("downloads"), 12);
  EXPECT_EQ(answer->metadata.at("likes"), 3);
  EXPECT_EQ(answer->metadata.at("tags"), nlohmann::json({"gguf", "llama"}));
  // The value comes from "modelType"; the \"ignored\" text stood in the hub's \"pipeline_tag\"
  // field.
  EXPECT_EQ(answer->metadata.at("pipeline_tag"), "text-generation");
  EXPECT_EQ(answer->metadata.at("model_arch"), "llama");

  // Without a local directory no file is looked up; absent values add no entry.
  VoModelInfo bare =
      parse_vo_model_info(R"({"modelId":"o/m","siblings":[{"rfilename":"README.md"}]})").value();
  // A default availability has no local path, so there is nowhere to look for README.md even
  // though it is listed.
  auto plain = model_info_from("vo:o/m", bare, ModelAvailability{});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->metadata.empty());
  EXPECT_FALSE(plain->files[0].local_available);
}

// The same repository is asked twice about the same model, before and after its files are put in
// the cache directory.
TEST_F(RepositoryDescriptionTest, ModelInformationCombinesTheListingWithTheAvailability) {
  test_support::TempDir cache;
  const std::filesystem::path dir = cache.path() / "vo_o_m";
  fake_hub::HubModel m;
  m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = "{}"},
                                           {.name = "w/m-Q4_K_M.gguf", .body = "weights"}};
  publish(m);
  auto repo = make();

  // Served by the hub, not in the cache.
  auto remote = repo->get_model_info(spec_of("vo:o/m"), cache.path(), kNoToken);
  ASSERT_TRUE(remote.ok()) << remote.error().to_string();
  EXPECT_EQ(remote->status.state, ModelState::NotDownloaded);
  EXPECT_FALSE(remote->status.local_available);
  EXPECT_TRUE(remote->status.remote_available);
  EXPECT_FALSE(remote->status.local_path);
  // The listed sizes of both files: 2 bytes for "{}" and 7 for "weights".
  EXPECT_EQ(remote->status.total_bytes, 9u);
  EXPECT_EQ(file_names(remote->files),
            (std::vector<std::string>{"config.json", "w/m-Q4_K_M.gguf"}));
  for (const ModelFile& f : remote->files) EXPECT_FALSE(f.local_available) << f.name;

  // Complete in the cache.
  ASSERT_TRUE(write_model_spec_metadata(dir, fake_hub::published_identity("vo:o/m")).ok());
  // The names and contents equal those published above, and the identity was written just before.
  // Together they make the directory count as a complete copy of the model.
  fake_hub::write_file(dir / "config.json", "{}");
  fake_hub::write_file(dir / "w" / "m-Q4_K_M.gguf", "weights");
  // The answer has to change although the repository object is the same, so the state of the
  // directory is examined anew on each call.
  auto local = repo->get_model_info(spec_of("vo:o/m"), cache.path(), kNoToken);
  ASSERT_TRUE(local.ok()) << local.error().to_string();
  EXPECT_EQ(local->status.state, ModelState::Ready);
  EXPECT_TRUE(local->status.local_available);
  EXPECT_TRUE(local->status.remote_available);
  EXPECT_EQ(local->status.local_path, dir);
  EXPECT_EQ(local->availability.local_path, dir);
  for (const ModelFile& f : local->files) {
    EXPECT_TRUE(f.local_available) << f.name;
    // Each path is the model directory joined with the listed name, subdirectory included.
    EXPECT_EQ(f.local_path, dir / f.name);
  }
  EXPECT_EQ(local->model_spec, "vo:o/m");
  EXPECT_EQ(local->repository, "vezivirorur");
}

// The order matters for what a caller sees: a failing availability check hides a missing file
// list, while a passing one lets the missing list be reported.
TEST_F(RepositoryDescriptionTest, AvailabilityRunsBeforeTheFileListIsRequired) {
  test_support::TempDir cache;
  std::vector<std::string> warnings;
  std::mutex mu;
  // The sink holds references to the two locals above and takes the lock on every call, so it may
  // be used from another thread but must not outlive this test.
  set_diagnostic_sink([&](DiagnosticLevel level, std::string_view, std::string_view text) {
    std::lock_guard lock(mu);
    if (level == DiagnosticLevel::kWarn) warnings.emplace_back(text);
  });
  // Removes the sink on every way out, including a failed ASSERT, which returns early. Being
  // declared after the list and the mutex, it is destroyed before them, so the sink never refers
  // to dead objects.
  struct Uninstall {
    ~Uninstall() { set_diagnostic_sink({}); }
  } uninstall;

  // Without a file list the availability check still runs (and warns that it
  // could not check the hub), then the missing list fails the call.
  serve_info(R"({"modelId":"o/m"})");
  auto repo = make();
  auto answer = repo->get_model_info(spec_of("vo:o/m"), cache.path(), kNoToken);
  ASSERT_FALSE(answer.ok());
  const std::string no_listing =
      "Repository error: Model vo:o/m has no file listing in repository metadata";
  EXPECT_EQ(answer.error().to_string(), no_listing);
  {
    // The lock is held only in this block and released before the next calls, which may log and
    // would otherwise block in the sink.
    std::lock_guard lock(mu);
    ASSERT_EQ(warnings.size(), 1u);
    // The check itself only warns that it could not ask the hub; the same text then comes back as
    // the error of the whole call.
    EXPECT_EQ(warnings[0], "Could not check remote availability for vo:o/m: " + no_listing);
  }

  // A failing availability check is the answer, unchanged.
  server.route("GET", "/o/m/resolve/main/config.json",
               [](const auto&) { return Reply::with_status(401); });
  serve_info(R"({"modelId":"o/m","siblings":[{"rfilename":"w.gguf","size":3}]})");
  const std::optional<std::string> token = "tok";
  auto refused = repo->get_model_info(spec_of("vo:o/m"), cache.path(), token);
  ASSERT_FALSE(refused.ok());
  // The check is run on its own to get the reference error. Comparing the texts shows that the
  // model information passes it on without adding words of its own.
  auto availability = repo->check_availability(spec_of("vo:o/m"), cache.path(), token);
  ASSERT_FALSE(availability.ok());
  EXPECT_EQ(refused.error().to_string(), availability.error().to_string());
  EXPECT_TRUE(refused.error().get_if<VantorelError::AuthenticationRequired>())
      << refused.error().to_string();
}

}  // namespace
}  // namespace cartridge

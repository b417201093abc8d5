// What model-contents tells of the local cache, through the command line
// against a test hub: the listed entries a downloaded model's folder holds are
// local at their paths there, nothing is local for a model the cache does not
// hold whole, and names no file of the folder may take are no entries at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;
using ::testing::Not;

// Every entry of a contents answer ("/" for the root, "dir:PATH" for a
// directory, the name for a file) with its local path, "-" when it is not
// local. An entry whose flag and path disagree shows as such.
using LocalMap = std::map<std::string, std::string>;

std::string local_of(const nlohmann::json& entry) {
  const nlohmann::json& path = entry["local_path"];
  if (entry["local_available"] != path.is_string()) return "flag and path disagree";
  return path.is_string() ? path.get<std::string>() : "-";
}

void collect(const nlohmann::json& dir, bool root, LocalMap& out) {
  out[root ? "/" : "dir:" + dir["path"].get<std::string>()] = local_of(dir);
  for (const auto& f : dir["files"]) out[f["name"].get<std::string>()] = local_of(f);
  for (const auto& sub : dir["subdirectories"]) collect(sub, false, out);
}

// The map of an answer's tree; its flattened file list must say the same of
// every file.
LocalMap locals(const nlohmann::json& contents) {
  LocalMap tree;
  if (!contents.contains("root")) return tree;
  collect(contents["root"], true, tree);
  LocalMap flat;
  for (const auto& f : contents["all_files"]) flat[f["name"].get<std::string>()] = local_of(f);
  LocalMap tree_files = tree;
  std::erase_if(tree_files,
                [](const auto& e) { return e.first == "/" || e.first.starts_with("dir:"); });
  EXPECT_EQ(flat, tree_files) << "all_files and the tree disagree";
  return tree;
}

// The map of a listing of which nothing is local.
LocalMap nothing_local(const std::vector<std::string>& entries) {
  LocalMap out;
  for (const std::string& e : entries) out[e] = "-";
  return out;
}

class ProgramContentsLocalTest : public ProgramStoreTest {
 protected:
  // The answer of `model-contents SPEC`, which must succeed; what it printed
  // on standard error goes to `err`.
  nlohmann::json contents(const std::string& spec, std::string* err = nullptr) {
    ChildRun r = run_command({"model-contents", spec});
    if (err != nullptr) *err = r.err;
    return success_answer(r, "model-contents " + spec);
  }

  void download(const std::string& spec, const std::string& pattern) {
    nlohmann::json done =
        success_answer(run_command({"model-download", spec, "--expected-pattern", pattern}),
                       "model-download " + spec);
    ASSERT_EQ(done["success"], true) << done;
  }

  // The fixture's safetensors model under `id`, with `extra` files listed
  // after its own, as the hub serves it.
  void publish_qwen_as(const std::string& id, std::vector<fake_hub::HubFile> extra = {}) {
    fake_hub::HubModel m = qwen_repo();
    m.id = id;
    for (fake_hub::HubFile& f : extra) m.files->push_back(std::move(f));
    fake_hub::publish(hub_, m);
    hub_.route("GET", "/" + id + "/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
  }
};

constexpr char kSafetensorsPattern[] = "media:candle;enc=utf-8;llm;model-spec;repo-safetensors";

// Of a repository with two quantisations, the folder holds the downloaded
// one: its file and the root are local for its spec, the other file is not,
// and for the other variant's spec nothing is.
TEST_F(ProgramContentsLocalTest, TheDownloadedVariantsFileIsLocalAndTheOtherNot) {
  const std::string q4 = variant_spec(kQ4File);
  const std::string q8 = variant_spec(kQ8File);
  const LocalMap none = nothing_local({"/", kQ4File, kQ8File});
  EXPECT_EQ(locals(contents(q4)), none) << "before any download";
  EXPECT_EQ(locals(contents(q8)), none) << "before any download";

  download(q4, kStoreAnyModel);
  const std::string dir = model_dir().string();
  EXPECT_EQ(locals(contents(q4)),
            (LocalMap{{"/", dir}, {kQ4File, dir + "/" + kQ4File}, {kQ8File, "-"}}));
  EXPECT_EQ(locals(contents(q8)), none) << "the folder holds the other variant";
}

// Every file a safetensors download brought is local at its path in the
// folder. Once the folder is damaged, nothing is: with a weight gone the model
// is not in the cache; with a weight the check cannot inspect, the listing
// still answers, with a warning that it could not tell.
TEST_F(ProgramContentsLocalTest, EveryDownloadedFileIsLocalUntilTheFolderIsDamaged) {
  const std::string listed[] = {"config.json", "model.safetensors", "tokenizer.json"};
  struct Case {
    const char* label;
    std::string id;
    void (*damage)(const fs::path& weight);
    bool warns;
  };
  const Case cases[] = {
      {"a weight removed", "org/Removed-7B", [](const fs::path& w) { fs::remove(w); }, false},
      {"a weight that cannot be inspected", "org/Looped-7B",
       [](const fs::path& w) {
         fs::remove(w);
         fs::create_symlink(w.filename(), w);  // a link to itself
       },
       true},
  };
  const std::string warning = "are in the local cache";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    publish_qwen_as(c.id);
    const std::string spec = "vo:" + c.id;
    const fs::path folder = cache_.path() / ("vo_org_" + c.id.substr(4));
    const LocalMap none = nothing_local({"/", listed[0], listed[1], listed[2]});
    EXPECT_EQ(locals(contents(spec)), none) << "before the download";

    download(spec, kSafetensorsPattern);
    LocalMap all = {{"/", folder.string()}};
    for (const std::string& name : listed) all[name] = (folder / name).string();
    EXPECT_EQ(locals(contents(spec)), all);

    c.damage(folder / "model.safetensors");
    std::string err;
    EXPECT_EQ(locals(contents(spec, &err)), none);
    if (c.warns) {
      EXPECT_THAT(err, HasSubstr("WARN"));
      EXPECT_THAT(err, HasSubstr("Could not tell which files of " + spec + " " + warning));
      EXPECT_THAT(err, HasSubstr("model.safetensors"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr(warning)));
    }
  }
}

// Names no file of the model's folder may take (a folder ".." holding
// "../up.safetensors", files under "a/.." and ".", a name longer than a file's
// may be) are no entries of the listing, whether or not the cache holds the
// model, and each listing names them in its warning.
TEST_F(ProgramContentsLocalTest, UnsafeListedNamesAreNoEntriesWhetherOrNotTheModelIsCached) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> unsafe;  // names, and what is wrong
  };
  const Case cases[] = {
      {"org/Unsafe-7B",
       {{"../up.safetensors", "\"..\" segments that climb out of the model directory"},
        {"a/../b.safetensors", "a \"..\" segment"},
        {"./c.json", "a \".\" segment"}}},
      {"org/Long-7B",
       {{std::string(290, 'L') + ".safetensors",
         "a segment longer than the 255 bytes a file name may have"}}},
  };
  const std::string listed[] = {"config.json", "model.safetensors", "tokenizer.json"};
  for (const Case& c : cases) {
    std::vector<fake_hub::HubFile> extra;
    for (const auto& [name, why] : c.unsafe) extra.push_back({.name = name, .body = "unsafe"});
    publish_qwen_as(c.id, std::move(extra));
    const std::string spec = "vo:" + c.id;
    const fs::path folder = cache_.path() / folder_name_of(c.id);
    std::string warning = "Ignoring unsafe file names listed for " + c.id + ": ";
    for (size_t i = 0; i < c.unsafe.size(); ++i) {
      warning += (i > 0 ? ", \"" : "\"") + c.unsafe[i].first + "\" (" + c.unsafe[i].second + ")";
    }
    for (const bool cached : {false, true}) {
      SCOPED_TRACE(c.id + (cached ? ", cached" : ", not cached"));
      if (cached) download(spec, kSafetensorsPattern);
      LocalMap expected = nothing_local({"/", listed[0], listed[1], listed[2]});
      if (cached) {
        expected["/"] = folder.string();
        for (const std::string& name : listed) expected[name] = (folder / name).string();
      }
      std::string err;
      const nlohmann::json answer = contents(spec, &err);
      EXPECT_EQ(locals(answer), expected);
      EXPECT_EQ(answer["file_count"], 3) << answer;
      EXPECT_EQ(answer["directory_count"], 1) << answer;
      EXPECT_THAT(err, HasSubstr(warning));
    }
  }
}

}  // namespace
}  // namespace cartridge

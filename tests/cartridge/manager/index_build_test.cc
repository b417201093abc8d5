// The staging sweep and the index scan of the cache root: what stays, what is
// removed, and what the index holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class IndexBuildTest : public ManagerTest {
 protected:
  IndexBuildTest() { alive.insert(kLivePid); }

  // The refined identity of vo:owner/<name>, whose directories are
  // vo_owner_<name>.
  static RefinedModelSpec identity(const std::string& name, const std::string& quant = "q4") {
    return refined_variant("vo:owner/" + name, "media:enc=utf-8;gguf;" + quant + ";model-spec");
  }

  void plant_stage(const std::string& name, const RefinedModelSpec& refined) {
    write_text(stage_root / ("vo_owner_" + name) / "model.gguf", "partial");
    ASSERT_TRUE(write_model_spec_metadata(stage_root / ("vo_owner_" + name), refined).ok());
  }

  void plant_row(const RefinedModelSpec& refined, ModelState state,
                 std::optional<uint32_t> pid = std::nullopt) {
    DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
    row.refined = refined;
    row.state = state;
    row.process_id = pid;
    ASSERT_TRUE(manager->status_store().write(row).ok());
  }

  static void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  std::optional<DownloadStatus> stored(const RefinedModelSpec& refined) {
    return *manager->status_store().read_by_identity(refined.identity_key());
  }

  std::vector<std::string> indexed_paths() {
    std::vector<std::string> out;
    for (const IndexEntry& e : manager->index().entries()) out.push_back(e.path.filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IndexBuildTest, StagingSweepKeepsLiveAndResumableStagesOnly) {
  const auto live = identity("live");
  const auto crashed = identity("crashed");
  const auto crashed_other = identity("crashedother");
  const auto ready = identity("ready");
  const auto untracked = identity("untracked");
  plant_stage("live", live);
  plant_row(live, ModelState::Downloading, kLivePid);
  plant_stage("crashed", crashed);
  plant_row(crashed, ModelState::Downloading, kDeadPid);
  // The stage names another variant than the dead download's row: it has no
  // row of its own, and the other variant's row is not the sweep's business.
  plant_stage("crashedother", identity("crashedother", "q8"));
  plant_row(crashed_other, ModelState::Downloading, kDeadPid);
  plant_stage("ready", ready);
  plant_row(ready, ModelState::Ready);
  plant_stage("untracked", untracked);
  write_text(stage_root / "vo_owner_nosidecar" / "model.gguf", "x");
  age(stage_root / "vo_owner_nosidecar");
  write_text(stage_root / "vo_owner_badsidecar" / ".quorvex-model-spec.json", "{");
  write_text(stage_root / "stray.tmp", "x");
  write_text(tmp.path() / "elsewhere" / "keep.bin", "keep");
  fs::create_directory_symlink(tmp.path() / "elsewhere", stage_root / "vo_owner_link");

  ASSERT_TRUE(manager->ensure_index_built().ok());

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(stage_root)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"vo_owner_crashed", "vo_owner_live"}));
  EXPECT_EQ(read_text(tmp.path() / "elsewhere" / "keep.bin"), "keep");

  auto row = stored(crashed);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, "download process exited before completion");
  EXPECT_EQ(row->retryable_error, true);
  EXPECT_EQ(row->resume_available, true);
  EXPECT_EQ(stored(crashed_other)->state, ModelState::Downloading);
  EXPECT_EQ(stored(live)->state, ModelState::Downloading);
}

TEST_F(IndexBuildTest, FreshStageWithoutSidecarMayBeADownloadStartingElsewhere) {
  write_text(stage_root / "vo_owner_starting" / "model.gguf", "x");
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_TRUE(fs::exists(stage_root / "vo_owner_starting"));
  age(stage_root / "vo_owner_starting");
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_starting"));
}

TEST_F(IndexBuildTest, ScanIndexesUsableModelsAndDeletesTheRest) {
  plant_model_dir(root / "vo_owner_good", identity("good"));
  RefinedModelSpec partial = identity("partial");
  partial.status = "partial";
  plant_model_dir(root / "vo_owner_partial", partial);
  RefinedModelSpec failed = identity("failed");
  failed.status = "failed";
  plant_model_dir(root / "vo_owner_failed", failed);
  RefinedModelSpec no_urn = identity("nourn");
  no_urn.narrowed_urn = "";
  plant_model_dir(root / "vo_owner_nourn", no_urn);
  write_text(root / "vo_owner_nosidecar" / "model.gguf", "x");
  write_text(root / "vo_owner_badsidecar" / ".quorvex-model-spec.json", "[1");
  write_text(root / ".quorvex-other" / "file", "x");
  write_text(root / ".vo-vek-cache" / "chunk", "x");
  write_text(root / "loose-file", "x");
  write_text(tmp.path() / "elsewhere" / "model.gguf", "keep");
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "vo_owner_link");

  ASSERT_TRUE(manager->ensure_index_built().ok());

  EXPECT_EQ(indexed_paths(), (std::vector<std::string>{"vo_owner_good", "vo_owner_partial"}));
  for (const char* gone :
       {"vo_owner_failed", "vo_owner_nourn", "vo_owner_nosidecar", "vo_owner_badsidecar"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  for (const char* kept :
       {".quorvex-other/file", ".vo-vek-cache/chunk", "loose-file", "vo_owner_link/model.gguf"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  for (const IndexEntry& e : manager->index().entries()) {
    EXPECT_EQ(e.model_type, "llama");
    EXPECT_EQ(e.model_spec, e.refined.canonical_spec);
  }
}

TEST_F(IndexBuildTest, DirectoriesOfOneSpecGiveOneEntryTheLaterListed) {
  plant_model_dir(root / "first", identity("same"));
  plant_model_dir(root / "second", identity("same", "q8"));
  std::string last;
  for (const auto& e : fs::directory_iterator(root)) last = e.path().filename();

  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_EQ(indexed_paths(), std::vector<std::string>{last});
}

TEST_F(IndexBuildTest, IndexIsScannedOnceButTheSweepRunsEveryTime) {
  plant_model_dir(root / "vo_owner_one", identity("one"));
  ASSERT_TRUE(manager->ensure_index_built().ok());
  plant_model_dir(root / "vo_owner_two", identity("two"));
  plant_stage("stale", identity("stale"));

  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_EQ(indexed_paths(), std::vector<std::string>{"vo_owner_one"});
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_stale"));
}

TEST_F(IndexBuildTest, UnlistableDirectoriesFailAndLeaveTheIndexUnbuilt) {
  struct Case {
    const char* name;
    fs::path file;  // a file where a directory belongs
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cache root", root,
       "File system error: Failed to read cache directory " + quoted_path(root) +
           ": ENOTDIR: Not a directory"},
      {"stage root", stage_root,
       "File system error: Failed to read model download staging directory " + stage_root.string() +
           ": ENOTDIR: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    write_text(c.file, "x");
    auto built = manager->ensure_index_built();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().to_string(), c.message);
    EXPECT_FALSE(manager->index().built());
  }
  fs::remove_all(root);
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_TRUE(manager->index().built());
}

}  // namespace
}  // namespace cartridge

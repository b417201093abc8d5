// The staging sweep and the index scan of the cache root: what stays, what is
// removed, and what the index holds afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/vek_partials.h"
#include "manager_fixture.h"
#include "platform/process_liveness.h"
#include "support/captured_diagnostics.h"
#include "support/refused_writes.h"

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

  // Files and folders a user keeps in a folder of theirs: some untouched for
  // two days, nested folders, an empty one, one named like a stage (without
  // sidecar or lock), and names ending in ".tmp" that are not of the store's
  // temporary naming.
  static const std::vector<std::pair<std::string, std::string>>& user_files() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "my notes"},
        {"fresh-photo.jpg", "pixels"},
        {"draft.tmp", "draft"},
        {"backup.2.3.tmp", "backup"},
        {"photos/2019/beach.jpg", "sand"},
        {"vo_owner_mine/weights.bin", "my own weights"},
    };
    return files;
  }

  static void plant_user_things(const fs::path& dir) {
    for (const auto& [name, body] : user_files()) write_text(dir / name, body);
    fs::create_directories(dir / "empty-folder");
    // Deepest first: writing into a folder makes it new again.
    for (const char* name :
         {"notes.txt", "draft.tmp", "backup.2.3.tmp", "photos/2019/beach.jpg", "photos/2019",
          "photos", "vo_owner_mine/weights.bin", "vo_owner_mine", "empty-folder"}) {
      fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
  }

  static void expect_user_things(const fs::path& dir) {
    for (const auto& [name, body] : user_files()) EXPECT_EQ(read_text(dir / name), body) << name;
    EXPECT_TRUE(fs::is_directory(dir / "empty-folder"));
  }

  // A name of the store's temporary naming, written by process `pid`.
  static std::string temp_name(const std::string& target, uint32_t pid, int counter) {
    return target + "." + std::to_string(pid) + ".1700000000000000000." + std::to_string(counter) +
           ".tmp";
  }

  std::optional<DownloadStatus> stored(const RefinedModelSpec& refined) {
    return *manager->status_store().read_by_identity(refined.identity_key());
  }

  // Holds the stage's lock, as a download staging or publishing the model
  // does.
  static FileLock hold_stage_lock(const fs::path& stage) {
    fs::create_directories(stage.parent_path());
    auto lock = FileLock::try_lock(stage_lock_path(stage));
    EXPECT_TRUE(lock.ok() && lock->has_value());
    return std::move(**lock);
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
  FileLock live_download = hold_download_lock(live);
  plant_stage("crashed", crashed);
  plant_row(crashed, ModelState::Downloading, kDeadPid);
  // The stage names another variant than the dead download's row: it has no
  // row of its own, and the other variant's row is not the sweep's business.
  plant_stage("crashedother", identity("crashedother", "q8"));
  plant_row(crashed_other, ModelState::Downloading, kDeadPid);
  plant_stage("ready", ready);
  plant_row(ready, ModelState::Ready);
  plant_stage("untracked", untracked);
  // Failed for lack of room: not retryable, but resumed once space is freed.
  const auto roomless = identity("roomless");
  plant_stage("roomless", roomless);
  plant_row(roomless, ModelState::Failed);
  {
    DownloadStatus row = *stored(roomless);
    row.mark_failed("Insufficient disk space at /c: needed 300 bytes, only 200 bytes available",
                    /*retryable=*/false, /*resume_available=*/true);
    ASSERT_TRUE(manager->status_store().write(row).ok());
  }
  // Failed for good: its stage has nothing to resume.
  const auto broken = identity("broken");
  plant_stage("broken", broken);
  plant_row(broken, ModelState::Failed);
  // A download that died before it wrote the sidecar: its lock lies beside.
  write_text(stage_root / "vo_owner_nosidecar" / "model.gguf", "x");
  write_text(stage_root / "vo_owner_nosidecar.lock", "");
  age(stage_root / "vo_owner_nosidecar");
  write_text(stage_root / "vo_owner_badsidecar" / ".quorvex-model-spec.json", "{");
  write_text(stage_root / ("stray.json." + std::to_string(kDeadPid) + ".1.0.tmp"), "x");

  ASSERT_TRUE(manager->ensure_index_built().ok());

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(stage_root)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept{
      "vo_owner_crashed", "vo_owner_live", "vo_owner_roomless", "vo_owner_nosidecar.lock",
      manager->status_store().download_lock_path_for_identity(live.identity_key()).filename()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);

  auto row = stored(crashed);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, "download process exited before completion");
  EXPECT_EQ(row->retryable_error, true);
  EXPECT_EQ(row->resume_available, true);
  EXPECT_EQ(stored(roomless)->resume_available, true);
  EXPECT_EQ(stored(roomless)->retryable_error, false);
  EXPECT_EQ(stored(crashed_other)->state, ModelState::Downloading);
  EXPECT_EQ(stored(live)->state, ModelState::Downloading);
}

TEST_F(IndexBuildTest, FreshStageWithoutSidecarMayBeADownloadStartingElsewhere) {
  write_text(stage_root / "vo_owner_starting.lock", "");
  write_text(stage_root / "vo_owner_starting" / "model.gguf", "x");
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_TRUE(fs::exists(stage_root / "vo_owner_starting"));
  age(stage_root / "vo_owner_starting");
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_starting"));
}

// A stage whose lock a download holds is in use, sidecar or not, row or
// not; and the lock files themselves are never swept.
TEST_F(IndexBuildTest, StagesInUseAndLockFilesStay) {
  write_text(stage_root / "vo_owner_starting" / "model.gguf", "x");
  age(stage_root / "vo_owner_starting");
  plant_stage("untracked", identity("untracked"));
  auto starting = FileLock::try_lock(stage_root / "vo_owner_starting.lock");
  ASSERT_TRUE(starting.ok() && starting->has_value());
  auto untracked = FileLock::try_lock(stage_root / "vo_owner_untracked.lock");
  ASSERT_TRUE(untracked.ok() && untracked->has_value());
  write_text(stage_root / "vo_owner_gone.lock", "");

  ASSERT_TRUE(manager->ensure_index_built().ok());
  for (const char* kept :
       {"vo_owner_starting/model.gguf", "vo_owner_untracked/model.gguf", "vo_owner_starting.lock",
        "vo_owner_untracked.lock", "vo_owner_gone.lock"}) {
    EXPECT_TRUE(fs::exists(stage_root / kept)) << kept;
  }

  // Once their downloads let go, the stages are stale like any other.
  starting->reset();
  untracked->reset();
  ASSERT_TRUE(manager->ensure_index_built().ok());
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_starting"));
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_untracked"));
  EXPECT_TRUE(fs::exists(stage_root / "vo_owner_starting.lock"));
}

// The staging folder may be a link to a folder of the user's (staging on
// another disk), and the user may keep things there: the sweep removes only
// what the store made (stale stages, a dead writer's temporary file), every
// file and folder of the user's stays, however old.
TEST_F(IndexBuildTest, StagingSweepRemovesOnlyWhatTheStoreMade) {
  const fs::path user_folder = tmp.path() / "user-staging";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "staging folder is a link" : "staging folder is a folder");
    fs::remove_all(root);
    fs::remove_all(user_folder);
    fs::create_directories(root);
    if (linked) {
      fs::create_directories(user_folder);
      fs::create_directory_symlink(user_folder, stage_root);
    }
    plant_user_things(stage_root);
    // A stale stage with a sidecar and no row, and one of a download that
    // died before it wrote the sidecar (its lock beside it).
    plant_stage("stale", identity("stale"));
    write_text(stage_root / "vo_owner_died" / "model.gguf", "partial");
    write_text(stage_root / "vo_owner_died.lock", "");
    age(stage_root / "vo_owner_died");
    const std::string dead_temp = temp_name("row.json", kDeadPid, 0);
    const std::string live_temp = temp_name("row.json", kLivePid, 1);
    write_text(stage_root / dead_temp, "x");
    write_text(stage_root / live_temp, "x");

    ASSERT_TRUE(manager->ensure_index_built().ok());
    ASSERT_TRUE(manager->ensure_index_built().ok());

    expect_user_things(stage_root);
    if (linked) {
      EXPECT_TRUE(fs::is_symlink(stage_root));
      expect_user_things(user_folder);
    }
    EXPECT_FALSE(fs::exists(stage_root / "vo_owner_stale"));
    EXPECT_FALSE(fs::exists(stage_root / "vo_owner_died"));
    EXPECT_TRUE(fs::exists(stage_root / "vo_owner_died.lock"));
    EXPECT_FALSE(fs::exists(stage_root / dead_temp));
    EXPECT_TRUE(fs::exists(stage_root / live_temp));
  }
}

// A download stopped while it wrote its stage's record leaves the temporary
// file it wrote through in the stage, which the sweep keeps for the next
// download, and one stopped in a Vek transfer the partial file it wrote: the
// sweep removes such a file once its writer is gone and it has stood a while. A living writer's
// file, a fresh one, the model's own files (one named like a temporary file too) and what lies
// deeper stay, and so does the stage.
TEST_F(IndexBuildTest, StagingSweepRemovesAbandonedRecordTempsFromTheStagesItKeeps) {
  const auto crashed = identity("crashed");
  plant_stage("crashed", crashed);
  plant_row(crashed, ModelState::Downloading, kDeadPid);
  const fs::path dir = stage_root / "vo_owner_crashed";
  const std::string sidecar(kModelSpecMetadataFileName);
  const std::string abandoned = temp_name(sidecar, kDeadPid, 0);
  const std::string abandoned_partial = temp_name(std::string(kVekPartialTarget), kDeadPid, 6);
  const std::vector<std::string> kept = {
      temp_name(sidecar, platform::current_process_id(), 1),
      temp_name(sidecar, kLivePid, 2),
      temp_name("model.gguf", kDeadPid, 3),
      "nested/" + temp_name(sidecar, kDeadPid, 4),
  };
  write_text(dir / abandoned, "{\"refined\"");
  age(dir / abandoned);
  write_text(dir / abandoned_partial, "the first bytes of a weight");
  age(dir / abandoned_partial);
  for (const std::string& name : kept) {
    write_text(dir / name, "mine");
    age(dir / name);
  }
  const std::string fresh = temp_name(sidecar, kDeadPid, 5);
  write_text(dir / fresh, "{");

  ASSERT_TRUE(manager->ensure_index_built().ok());

  EXPECT_FALSE(fs::exists(dir / abandoned));
  EXPECT_FALSE(fs::exists(dir / abandoned_partial));
  for (const std::string& name : kept) EXPECT_EQ(read_text(dir / name), "mine") << name;
  EXPECT_TRUE(fs::exists(dir / fresh));
  EXPECT_EQ(read_text(dir / "model.gguf"), "partial");
  auto meta = read_model_spec_metadata(dir);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined.identity_key(), crashed.identity_key());
  auto row = stored(crashed);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->resume_available, true);
}

// The first sweep of a request also removes the temporary files of rows and
// cancel markers that writers which are gone left in the store's folders.
TEST_F(IndexBuildTest, TheSweepRemovesAbandonedTempsOfRowsAndMarkers) {
  plant_row(q4, ModelState::Failed);
  const StatusStore& store = manager->status_store();
  const fs::path row_file = store.status_path_for_identity(q4.identity_key());
  const fs::path row_temp = row_file.parent_path() / temp_name(row_file.filename(), kDeadPid, 0);
  const fs::path marker = store.cancel_path_for_identity(q4.identity_key());
  const fs::path marker_temp = marker.parent_path() / temp_name(marker.filename(), kDeadPid, 1);
  const fs::path live_temp = row_file.parent_path() / temp_name(row_file.filename(), kLivePid, 2);
  for (const fs::path& p : {row_temp, marker_temp, live_temp}) {
    write_text(p, "{");
    age(p);
  }

  ASSERT_TRUE(manager->ensure_index_built().ok());

  EXPECT_FALSE(fs::exists(row_temp));
  EXPECT_FALSE(fs::exists(marker_temp));
  EXPECT_TRUE(fs::exists(live_temp));
  ASSERT_TRUE(stored(q4).has_value());
  EXPECT_EQ(stored(q4)->state, ModelState::Failed);
}

// A symbolic link inside the staging folder is neither followed nor taken for
// a stage, even when its name and a lock beside it make it look like one and
// its target holds an untracked model: links and targets stay as they are.
TEST_F(IndexBuildTest, LinksInsideTheStagingFolderStayAndAreNotFollowed) {
  const fs::path target = tmp.path() / "my-models";
  plant_model_dir(target, identity("linked"));
  write_text(target / "old" / "notes.txt", "notes");
  for (const fs::path& p : {target / "old" / "notes.txt", target / "old", target}) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  fs::create_directories(stage_root);
  fs::create_directory_symlink(target, stage_root / "vo_owner_linked");
  write_text(stage_root / "vo_owner_linked.lock", "");
  fs::create_symlink(target / "config.json", stage_root / "settings.json");
  fs::create_directory_symlink(tmp.path() / "nowhere", stage_root / "dangling");

  ASSERT_TRUE(manager->ensure_index_built().ok());

  for (const char* link : {"vo_owner_linked", "settings.json", "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(stage_root / link)) << link;
  }
  for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(target / name), content);
  EXPECT_EQ(read_text(target / "old" / "notes.txt"), "notes");
  auto meta = read_model_spec_metadata(target);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined.identity_key(), identity("linked").identity_key());
}

// A writer killed between writing a sidecar's temporary file and renaming it
// leaves that file in the model folder: the index build removes it once its
// writer is gone, and leaves a live writer's file and everything else alone.
TEST_F(IndexBuildTest, IndexBuildRemovesSidecarTempsOfWritersThatAreGone) {
  plant_model_dir(model_dir, q4);
  const std::string sidecar(kModelSpecMetadataFileName);
  const std::string dead = temp_name(sidecar, kDeadPid, 0);
  const std::vector<std::string> kept = {
      // This process is alive whatever the probe says.
      temp_name(sidecar, platform::current_process_id(), 1),
      temp_name(sidecar, kLivePid, 2),
      sidecar + "." + std::to_string(kDeadPid) + ".tmp",
      temp_name(sidecar + ".bak", kDeadPid, 3),
      temp_name("model.gguf", kDeadPid, 4),
      temp_name("my" + sidecar, kDeadPid, 5),
  };
  write_text(model_dir / dead, "{");
  for (const std::string& name : kept) write_text(model_dir / name, "mine");
  // Not a model of the store: not its to tidy.
  write_text(root / "my-folder" / dead, "mine");
  repo->availability_for = [this](const ModelSpec&) {
    return common::Result<ModelAvailability, VantorelError>(
        ModelAvailability{1, model_dir, true, true});
  };

  auto listed = manager->list_model_statuses(token);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();

  EXPECT_EQ(indexed_paths(), std::vector<std::string>{"vo_owner_model"});
  EXPECT_FALSE(fs::exists(model_dir / dead));
  for (const std::string& name : kept) EXPECT_EQ(read_text(model_dir / name), "mine") << name;
  EXPECT_EQ(read_text(root / "my-folder" / dead), "mine");
  for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(model_dir / name), content);
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined.identity_key(), q4.identity_key());
}

// A publication sets the folder it replaces aside in the cache root until the
// stage stands in its place; a publisher that died meanwhile leaves it there.
// The index build puts such a folder back where nothing took its place (and
// indexes it), and removes it where the new folder stands. Whether the
// publisher is gone is told by the model's stage lock alone: one a download
// holds (it may be publishing now) keeps the entry, whatever process id its
// name records; with the lock free, an id that names a live process (this
// one, or another: in a container every command may run as process 1, and
// ids come round again) keeps nothing.
TEST_F(IndexBuildTest, FoldersSetAsideByADeadPublicationAreSettled) {
  const auto published = [&](const std::string& name) { return root / ("vo_owner_" + name); };
  const auto aside = [&](const std::string& name, uint32_t pid) {
    return root / temp_name(".quorvex-replaced-vo_owner_" + name, pid, 0);
  };
  enum class Lock { kNoFile, kFree, kHeld };
  struct Case {
    const char* name;
    uint32_t publisher;
    bool published;  // the stage took the folder's place
    Lock lock;       // the model's stage lock
    const char* outcome;
  };
  const uint32_t self = platform::current_process_id();
  const std::vector<Case> cases = {
      {"back", kDeadPid, false, Lock::kNoFile, "put back"},
      {"done", kDeadPid, true, Lock::kNoFile, "removed"},
      {"live", kLivePid, false, Lock::kFree, "put back"},
      {"livedone", kLivePid, true, Lock::kFree, "removed"},
      {"self", self, false, Lock::kNoFile, "put back"},
      {"locked", kDeadPid, false, Lock::kHeld, "stays"},
      {"lockedlive", kLivePid, true, Lock::kHeld, "stays"},
  };
  std::vector<FileLock> locks;
  for (const Case& c : cases) {
    plant_model_dir(aside(c.name, c.publisher), identity(c.name, "q8"));
    if (c.published) plant_model_dir(published(c.name), identity(c.name));
    const fs::path stage_of = stage_root / published(c.name).filename();
    if (c.lock == Lock::kFree) hold_stage_lock(stage_of);
    if (c.lock == Lock::kHeld) locks.push_back(hold_stage_lock(stage_of));
  }

  test_support::CapturedDiagnostics diagnostics;
  ASSERT_TRUE(manager->ensure_index_built().ok());

  std::vector<std::string> indexed;
  std::vector<std::string> put_back;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = published(c.name);
    const std::string outcome = c.outcome;
    EXPECT_EQ(fs::exists(aside(c.name, c.publisher)), outcome == "stays");
    if (outcome == "stays") {
      EXPECT_EQ(fs::exists(dir), c.published);
      if (c.published) indexed.push_back(dir.filename());
      continue;
    }
    indexed.push_back(dir.filename());
    ASSERT_TRUE(fs::exists(dir));
    for (const auto& [file, content] : repo->files) EXPECT_EQ(read_text(dir / file), content);
    auto meta = read_model_spec_metadata(dir);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->refined, identity(c.name, outcome == "put back" ? "q8" : "q4"));
    if (outcome == "put back") {
      put_back.push_back("Put " + aside(c.name, c.publisher).string() + " back at " + dir.string() +
                         ": a download that stopped while publishing over it had set it aside");
    }
  }
  std::sort(indexed.begin(), indexed.end());
  EXPECT_EQ(indexed_paths(), indexed);
  std::vector<std::string> warnings = diagnostics.warnings();
  std::sort(warnings.begin(), warnings.end());
  std::sort(put_back.begin(), put_back.end());
  EXPECT_EQ(warnings, put_back);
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
  for (const char* gone : {"vo_owner_failed", "vo_owner_nourn", "vo_owner_badsidecar"}) {
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  }
  for (const char* kept : {".quorvex-other/file", ".vo-vek-cache/chunk", "loose-file",
                           "vo_owner_link/model.gguf", "vo_owner_nosidecar/model.gguf"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  for (const IndexEntry& e : manager->index().entries()) {
    EXPECT_EQ(e.model_type, "llama");
    EXPECT_EQ(e.model_spec, e.refined.canonical_spec);
  }
}

// A cache root may be a folder that holds the user's own things: a directory
// without any sidecar was never the store's, and stays untouched, with one
// warning per scan.
TEST_F(IndexBuildTest, DirectoriesWithoutAnySidecarAreNotTheStoresAndStay) {
  plant_model_dir(root / "vo_owner_good", identity("good"));
  write_text(root / "my-notes" / "todo.txt", "buy milk");
  write_text(root / ".hidden" / "state.txt", "state");
  write_text(root / "vo_org_lookalike" / "weights.bin", "weights");
  fs::create_directories(root / "empty-folder");

  test_support::CapturedDiagnostics diagnostics;
  ASSERT_TRUE(manager->ensure_index_built().ok());
  ASSERT_TRUE(manager->ensure_index_built().ok());

  EXPECT_EQ(indexed_paths(), std::vector<std::string>{"vo_owner_good"});
  EXPECT_EQ(read_text(root / "my-notes" / "todo.txt"), "buy milk");
  EXPECT_EQ(read_text(root / ".hidden" / "state.txt"), "state");
  EXPECT_EQ(read_text(root / "vo_org_lookalike" / "weights.bin"), "weights");
  EXPECT_TRUE(fs::is_directory(root / "empty-folder"));
  std::vector<std::string> skipped;
  for (const std::string& w : diagnostics.warnings()) {
    if (w.starts_with("Skipping ")) skipped.push_back(w);
  }
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> expected;
  for (const char* name : {".hidden", "empty-folder", "my-notes", "vo_org_lookalike"}) {
    expected.push_back("Skipping " + (root / name).string() +
                       " in the model cache: it holds no model provenance metadata "
                       "(.quorvex-model-spec.json), so it is not a model of this store");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(skipped, expected);
}

// A model is only at its own folder name. A copy of its folder (a backup, a
// renamed folder, one at another model's place) is no model, whatever the
// directory order and whether the model's own folder is there or gone: the
// index holds the own folders alone, and every copy stays as it is, a dead
// writer's temporary file included.
TEST_F(IndexBuildTest, CopiesOfAModelsFolderAreNoModelsAndStay) {
  const std::string dead_temp = temp_name(std::string(kModelSpecMetadataFileName), kDeadPid, 0);
  plant_model_dir(root / "vo_owner_kept", identity("kept"));
  // vo_owner_gone itself was removed; its copies were not.
  const std::vector<std::pair<std::string, RefinedModelSpec>> copies = {
      {"backup", identity("kept")},
      {"vo_owner_kept.bak", identity("kept", "q8")},
      {"vo_owner_other", identity("kept")},
      {"gone-backup", identity("gone")},
      {"vo_owner_gone.bak", identity("gone")},
  };
  for (const auto& [name, refined] : copies) {
    plant_model_dir(root / name, refined);
    write_text(root / name / dead_temp, "{");
  }

  test_support::CapturedDiagnostics diagnostics;
  ASSERT_TRUE(manager->ensure_index_built().ok());

  EXPECT_EQ(indexed_paths(), std::vector<std::string>{"vo_owner_kept"});
  std::vector<std::string> skipped;
  for (const std::string& w : diagnostics.warnings()) {
    if (w.starts_with("Skipping ")) skipped.push_back(w);
  }
  std::sort(skipped.begin(), skipped.end());
  std::vector<std::string> expected;
  for (const auto& [name, refined] : copies) {
    SCOPED_TRACE(name);
    for (const auto& [file, content] : repo->files) {
      EXPECT_EQ(read_text(root / name / file), content);
    }
    EXPECT_EQ(read_text(root / name / dead_temp), "{");
    auto meta = read_model_spec_metadata(root / name);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->refined.identity_key(), refined.identity_key());
    const std::string model = refined.canonical_spec;
    const std::string own = "vo_owner_" + model.substr(model.find('/') + 1);
    expected.push_back("Skipping " + (root / name).string() + " in the model cache: its record " +
                       "names " + model + ", whose folder is " + (root / own).string() +
                       "; a copy of a model's folder is not a model of this store");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(skipped, expected);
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

// A stage whose variant's status row cannot be read stays, and the sweep goes
// on: the other models' answers do not depend on that row.
TEST_F(IndexBuildTest, StageWithAnUnreadableRowStaysAndTheSweepGoesOn) {
  const RefinedModelSpec damaged = identity("damaged");
  const RefinedModelSpec stale = identity("stale");
  plant_stage("damaged", damaged);
  plant_stage("stale", stale);
  plant_row(stale, ModelState::NotDownloaded);
  write_text(manager->status_store().status_path_for_identity(damaged.identity_key()), "garbage");

  auto built = manager->ensure_index_built();
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  EXPECT_EQ(read_text(stage_root / "vo_owner_damaged" / "model.gguf"), "partial");
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_stale"));
  EXPECT_EQ(read_text(manager->status_store().status_path_for_identity(damaged.identity_key())),
            "garbage");
}

// Another user's model folder and resumable stage, which this user may not
// read (made under umask 077): no damage. The scan leaves the folder out of
// the index with a warning naming it, the sweep leaves the stage as it is and
// advises no removal, and neither removes anything of them; a record that
// reads but does not parse is removed as before, and the other models'
// folders and stages are judged as ever.
TEST_F(IndexBuildTest, FoldersAndStagesThisUserMayNotReadAreNoDamage) {
  const fs::path theirs = root / "vo_owner_theirs";
  const fs::path their_stage = stage_root / "vo_owner_resumable";
  plant_model_dir(theirs, identity("theirs"));
  plant_stage("resumable", identity("resumable"));
  write_text(stage_lock_path(their_stage), "");
  plant_model_dir(root / "vo_owner_good", identity("good"));
  write_text(root / "vo_owner_broken" / ".quorvex-model-spec.json", "[1");
  plant_stage("stale", identity("stale"));
  plant_row(identity("stale"), ModelState::NotDownloaded);
  for (const fs::path& kept_out : {theirs, their_stage}) {
    fs::permissions(kept_out, fs::perms::none);
  }

  test_support::CapturedDiagnostics diagnostics;
  // Twice, as a command that resolves several models sweeps each time.
  const std::string why_not = test_support::bound_by_modes([&] {
    for (int round = 0; round < 2; ++round) {
      auto built = manager->ensure_index_built();
      EXPECT_TRUE(built.ok()) << built.error().to_string();
    }
  });
  for (const fs::path& kept_out : {theirs, their_stage}) {
    fs::permissions(kept_out, fs::perms::owner_all);
  }
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  EXPECT_EQ(indexed_paths(), std::vector<std::string>{"vo_owner_good"});
  for (const auto& [file, content] : repo->files) EXPECT_EQ(read_text(theirs / file), content);
  EXPECT_EQ(read_text(their_stage / "model.gguf"), "partial");
  EXPECT_FALSE(fs::exists(root / "vo_owner_broken"));
  EXPECT_FALSE(fs::exists(stage_root / "vo_owner_stale"));

  const std::string refused = "EACCES: Permission denied";
  const std::vector<std::string> warnings = diagnostics.warnings();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "Skipping " + theirs.string() +
                          " in the model cache: this user may not read it (File system error: "
                          "Failed to read model-spec metadata " +
                          (theirs / ".quorvex-model-spec.json").string() + ": " + refused +
                          "); it is left as it is"),
            warnings.end())
      << ::testing::PrintToString(warnings);
  // Told once per manager, though the sweep runs on every call.
  const std::vector<std::string> infos = diagnostics.texts(DiagnosticLevel::kInfo);
  EXPECT_EQ(std::count(infos.begin(), infos.end(),
                       "staging sweep: leaving " + their_stage.string() +
                           " as it is: this user may not inspect it (File system error: Failed to "
                           "read model-spec metadata " +
                           (their_stage / ".quorvex-model-spec.json").string() + ": " + refused +
                           "); it may hold another user's download"),
            1)
      << ::testing::PrintToString(infos);
  for (DiagnosticLevel level : {DiagnosticLevel::kWarn, DiagnosticLevel::kError}) {
    for (const std::string& text : diagnostics.texts(level)) {
      EXPECT_EQ(text.find("rm -rf"), std::string::npos) << text;
      EXPECT_FALSE(text.starts_with("Deleting incompatible cached model at " + theirs.string()))
          << text;
    }
  }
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

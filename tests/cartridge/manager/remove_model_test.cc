// Removal of a model variant: what it removes, and how it stops a running
// download through the cancel marker and waits for the downloader.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "manager_fixture.h"
#include "support/gguf_writer.h"
#include "support/latch.h"
#include "support/outside_entry.h"
#include "support/refused_writes.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr uint32_t kDownloader = 4242;

class RemoveModelTest : public ManagerTest {
 public:
  // The cases' downloader scripts act through these.
  using ManagerTest::alive;
  using ManagerTest::manager;
  using ManagerTest::model_dir;
  using ManagerTest::plant_model_dir;

  void SetUp() override {
    // One GGUF weight file: one well-formed variant.
    test_support::GgufWriter header;
    header.string("general.architecture", "llama");
    repo->probe.prefixed("model.gguf", 4096, header.bytes());
    auto refined = manager->refine_single_status_target("vo:owner/model", std::nullopt);
    ASSERT_TRUE(refined.ok()) << refined.error().to_string();
    target = *refined;
  }

  DownloadStatus row_in(ModelState state, std::optional<std::string> message = std::nullopt) {
    DownloadStatus row = DownloadStatus::create("vo:owner/model");
    row.refined = target;
    row.state = state;
    row.error_message = std::move(message);
    row.process_id = kDownloader;
    return row;
  }
  void store(const DownloadStatus& row) { ASSERT_TRUE(manager->status_store().write(row).ok()); }
  std::optional<DownloadStatus> stored() {
    return *manager->status_store().read_by_identity(target.identity_key());
  }
  std::optional<std::string> marker() {
    return *manager->status_store().cancel_reason_by_identity(target.identity_key());
  }

  // A clock that moves only when the remover sleeps; `downloader` acts at
  // each poll, given the poll's number.
  CancelWait scripted(std::function<void(int)> downloader, steady_clock::duration step) {
    return {[this] { return clock; },
            [this, downloader, step](milliseconds slept) {
              EXPECT_EQ(slept, milliseconds(50));
              downloader(polls++);
              clock += step;
            }};
  }

  RefinedModelSpec target;
  // The running download's lock on its identity; it goes when the download
  // ends, however it ends.
  std::optional<FileLock> running_download;
  steady_clock::time_point clock{seconds(1000)};
  int polls = 0;
};

TEST_F(RemoveModelTest, RemovesStageDirectoryIndexEntryRowAndMarker) {
  plant_model_dir(model_dir, target);
  write_text(stage / "model.gguf", "partial");
  ASSERT_TRUE(manager->ensure_index_built().ok());
  ASSERT_EQ(manager->index().entries().size(), 1u);
  store(row_in(ModelState::Failed, "Network error: reset"));
  ASSERT_TRUE(manager->status_store().request_cancel_by_identity(target.identity_key(), "x").ok());
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  // The index is keyed by the variant's canonical spec.
  auto removed =
      manager->remove_model(target.canonical_spec, scripted([](int) {}, milliseconds(50)));
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(polls, 0) << "nothing was downloading";
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(manager->index().entries().empty());
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(marker().has_value());

  // Nothing left: removing again finds nothing and succeeds.
  EXPECT_TRUE(manager->remove_model(target.canonical_spec).ok());
}

// A symbolic link in the stage's place is no stage of any variant, wherever it
// leads: the removal takes it away as an entry, never followed, and succeeds;
// what it led to stays as it was, a folder holding a stage of this variant or
// of another one included.
TEST_F(RemoveModelTest, RemovesALinkInTheStagesPlaceNeverFollowingIt) {
  struct Case {
    std::string label;
    test_support::LinkTo to;
    std::optional<RefinedModelSpec> sidecar;  // of the stage in a folder outside
  };
  std::vector<Case> cases;
  for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
    if (kind.to != test_support::LinkTo::kFolderOutside) {
      cases.push_back({kind.label, kind.to, std::nullopt});
      continue;
    }
    cases.push_back({std::string(kind.label) + " holding this variant's stage", kind.to, target});
    cases.push_back({std::string(kind.label) + " holding another variant's stage", kind.to, q8});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(tmp.path());
    test_support::OutsideEntry outside(c.to, tmp.path() / "outside");
    if (c.sidecar) {
      write_text(outside.path() / "model.gguf", "partial");
      ASSERT_TRUE(write_model_spec_metadata(outside.path(), *c.sidecar).ok());
      outside.remember();
    }
    outside.link_at(stage);
    store(row_in(ModelState::Failed, "Network error: reset"));

    auto removed = manager->remove_model("vo:owner/model");
    ASSERT_TRUE(removed.ok()) << removed.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    EXPECT_TRUE(outside.untouched());
    EXPECT_FALSE(stored().has_value());
  }
}

TEST_F(RemoveModelTest, PathOfTheStatusRowIsTheOneRemoved) {
  const fs::path elsewhere = tmp.path() / "elsewhere" / "model";
  plant_model_dir(elsewhere, target);
  plant_model_dir(model_dir, target);
  repo->availability = {ModelAvailability{12, elsewhere, true, true}};

  ASSERT_TRUE(manager->remove_model("vo:owner/model").ok());
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(model_dir));
}

TEST_F(RemoveModelTest, StageOfAnotherVariantsLiveDownloadStays) {
  ASSERT_NE(q8.identity_key(), target.identity_key());
  plant_model_dir(model_dir, target);
  auto other = manager->status_store().begin_download("vo:owner/model", q8);
  ASSERT_TRUE(other.ok());
  other->process_id = kDownloader;
  store(*other);
  alive.insert(kDownloader);
  FileLock q8_download = hold_download_lock(q8);
  write_text(stage / "model.gguf", "q8 partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  ASSERT_TRUE(manager->remove_model("vo:owner/model").ok());
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_EQ(read_text(stage / "model.gguf"), "q8 partial");
  EXPECT_FALSE(stored().has_value());
}

// The published directory holds another variant of the model: removing this
// variant leaves it, with its sidecar, as it is.
TEST_F(RemoveModelTest, PublishedDirectoryOfAnotherVariantStays) {
  ASSERT_NE(q8.identity_key(), target.identity_key());
  plant_model_dir(model_dir, q8);
  store(row_in(ModelState::Failed, "Network error: reset"));
  // As the hub's cache answer for a directory it does not tell apart.
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  ASSERT_TRUE(manager->remove_model("vo:owner/model").ok());
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
  auto sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->refined, q8);
  EXPECT_FALSE(stored().has_value());
}

// Removing a variant whose files are not in the folder leaves the rows of the
// others, the one the folder holds among them.
TEST_F(RemoveModelTest, RowsOfOtherVariantsStayWhileTheFolderStays) {
  plant_model_dir(model_dir, q8);
  store(row_in(ModelState::Failed, "Network error: reset"));
  DownloadStatus held = DownloadStatus::create("vo:owner/model");
  held.refined = q8;
  held.mark_ready(model_dir, 12);
  ASSERT_TRUE(manager->status_store().write(held).ok());
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  ASSERT_TRUE(manager->remove_model("vo:owner/model").ok());
  EXPECT_TRUE(fs::exists(model_dir));
  auto row = manager->status_store().read_by_identity(q8.identity_key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Ready);
}

// A removal that takes the folder keeps the row of another variant whose
// stage this user may not inspect (another user's download, stopped part-way
// and resumable): for all this user can tell, the stage is that variant's,
// and without its row the owner's next command would remove it.
TEST_F(RemoveModelTest, ARemovalKeepsTheRowOfAStageThisUserMayNotInspect) {
  plant_model_dir(model_dir, target);
  DownloadStatus paused = DownloadStatus::create("vo:owner/model");
  paused.refined = q8;
  paused.mark_failed("Network error: reset", true, true);
  ASSERT_TRUE(manager->status_store().write(paused).ok());
  write_text(stage / "model.gguf", "q8 partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  fs::permissions(stage, fs::perms::none);
  const std::string why_not = test_support::bound_by_modes([&] {
    auto removed = manager->remove_model("vo:owner/model");
    EXPECT_TRUE(removed.ok()) << removed.error().to_string();
  });
  fs::permissions(stage, fs::perms::owner_all);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_EQ(read_text(stage / "model.gguf"), "q8 partial");
  auto row = manager->status_store().read_by_identity(q8.identity_key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Failed);
  EXPECT_EQ((*row)->resume_available, std::optional<bool>(true));
}

// A removal that takes the model's folder takes the rows of the variants
// whose files were there: none is listed afterwards. A variant whose partial
// files stay in the stage, one being downloaded, and another model keep
// their rows.
TEST_F(RemoveModelTest, RemovingTheModelsFolderTakesItsOtherVariantsRowsAlong) {
  const auto row_of = [&](const RefinedModelSpec& refined, ModelState state) {
    DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
    row.refined = refined;
    row.state = state;
    return row;
  };
  plant_model_dir(model_dir, target);
  store(row_in(ModelState::Ready));
  // Replaced in the folder long ago, its row left as it was.
  DownloadStatus replaced = row_of(q8, ModelState::Ready);
  replaced.local_available = true;
  replaced.local_path = model_dir;
  store(replaced);
  store(row_of(q4, ModelState::NotDownloaded));
  // Its partial files wait in the stage for the next attempt.
  DownloadStatus partial = row_of(f16, ModelState::Failed);
  partial.mark_failed("Network error: reset", /*retryable=*/true, /*resume_available=*/true);
  store(partial);
  write_text(stage / "model.gguf", "f16 partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, f16).ok());
  store(row_of(other_model_q4, ModelState::Ready));
  // Being downloaded in another process, which holds its identity's lock.
  DownloadStatus running = row_of(bf16, ModelState::Downloading);
  running.process_id = kDownloader;
  alive.insert(kDownloader);
  store(running);
  FileLock bf16_download = hold_download_lock(bf16);
  repo->availability = {ModelAvailability{12, model_dir, true, true}};

  ASSERT_TRUE(manager->remove_model("vo:owner/model").ok());
  EXPECT_FALSE(fs::exists(model_dir));
  const auto kept = [&](const RefinedModelSpec& refined) {
    return manager->status_store().read_by_identity(refined.identity_key())->has_value();
  };
  EXPECT_FALSE(stored().has_value());
  EXPECT_FALSE(kept(q8)) << "the replaced variant's row stayed";
  EXPECT_FALSE(kept(q4)) << "a row of the model stayed";
  EXPECT_TRUE(kept(f16)) << "the row of the staged variant went";
  EXPECT_EQ(read_text(stage / "model.gguf"), "f16 partial");
  EXPECT_TRUE(kept(other_model_q4)) << "another model's row went";
  ASSERT_TRUE(kept(bf16)) << "the running download's row went";
  EXPECT_EQ((*manager->status_store().read_by_identity(bf16.identity_key()))->state,
            ModelState::Downloading);
}

TEST_F(RemoveModelTest, RunningDownloadIsCancelledAndAwaited) {
  const std::string not_cancelled =
      "Failed to download model 'vo:owner/model': Active download did not terminate with user "
      "cancellation; final state was ";
  struct Case {
    const char* name;
    // What the downloader does at each poll.
    std::function<void(RemoveModelTest&, int)> downloader;
    steady_clock::duration step;
    std::optional<std::string> error;  // none: removed
    int polls;
  };
  const std::string own_answer =
      "Failed to download model 'vo:owner/model': download cancelled by user";
  const Case cases[] = {
      {"acknowledges with its own failed row",
       [&](RemoveModelTest& t, int) {
         EXPECT_EQ(t.marker(), "download cancelled by user");
         t.store(t.row_in(ModelState::Failed, own_answer));
         t.running_download.reset();
       },
       milliseconds(50), std::nullopt, 1},
      {"a live downloader that has not answered yet is awaited",
       [&](RemoveModelTest& t, int poll) {
         // Until it answers, the row is the remover's own Failed row.
         if (poll == 1) {
           t.store(t.row_in(ModelState::Failed, own_answer));
           t.running_download.reset();
         }
       },
       milliseconds(50), std::nullopt, 2},
      {"a downloader that died without answering is not awaited",
       [](RemoveModelTest& t, int) {
         t.alive.clear();
         t.running_download.reset();
       },
       milliseconds(50), std::nullopt, 1},
      // Killed without a word, and its process id handed to another process
      // since: the lock it held went with it.
      {"a downloader killed while its id names another process is not awaited",
       [](RemoveModelTest& t, int) { t.running_download.reset(); }, milliseconds(50), std::nullopt,
       1},
      {"blank failure keeps the wait going",
       [](RemoveModelTest& t, int poll) {
         t.store(poll == 0
                     ? t.row_in(ModelState::Failed, " \t")
                     : t.row_in(ModelState::Failed, "Download error: download cancelled by user"));
         if (poll > 0) t.running_download.reset();
       },
       milliseconds(50), std::nullopt, 2},
      {"rewrites Downloading, then dies",
       [](RemoveModelTest& t, int poll) {
         if (poll == 1) {
           t.alive.clear();
           t.running_download.reset();
         }
         t.store(t.row_in(ModelState::Downloading));
       },
       milliseconds(50), not_cancelled + "Failed (download process exited before completion)", 2},
      // It published before it saw the request to stop: the deletion removes
      // the published model as it would any other.
      {"finishes Ready first",
       [](RemoveModelTest& t, int) {
         t.plant_model_dir(t.model_dir, t.target);
         t.store(t.row_in(ModelState::Ready));
         t.running_download.reset();
       },
       milliseconds(50), std::nullopt, 1},
      {"never stops", [](RemoveModelTest& t, int) { t.store(t.row_in(ModelState::Downloading)); },
       seconds(30),
       "Failed to download model 'vo:owner/model': Timed out waiting for active download to stop "
       "after user cancellation",
       3},
      {"another deletion removed the row once the download stopped",
       [](RemoveModelTest& t, int) {
         t.running_download.reset();
         fs::remove(t.manager->status_store().status_path_for_identity(t.target.identity_key()));
       },
       milliseconds(50), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    running_download.reset();
    fs::remove_all(root);
    write_text(stage / "model.gguf", "partial");
    alive = {kDownloader};
    store(row_in(ModelState::Downloading));
    running_download = hold_download_lock(target);
    polls = 0;

    auto removed = manager->remove_model(
        "vo:owner/model", scripted([&](int poll) { c.downloader(*this, poll); }, c.step));
    EXPECT_EQ(polls, c.polls);
    if (!c.error) {
      ASSERT_TRUE(removed.ok()) << removed.error().to_string();
      EXPECT_FALSE(fs::exists(stage));
      EXPECT_FALSE(fs::exists(model_dir));
      EXPECT_FALSE(stored().has_value());
      EXPECT_FALSE(marker().has_value());
      continue;
    }
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().to_string(), *c.error);
    // A failed wait removes nothing, and takes back its marker: left behind,
    // it would stop every later download of the variant. The row it wrote
    // still tells a downloader that has not looked yet to stop.
    EXPECT_TRUE(fs::exists(stage));
    EXPECT_FALSE(marker().has_value());
  }
}

// A deletion of a running download whose row it may not write (another
// user's status folder) fails on that row, and takes back the cancel marker
// it wrote: the download goes on, and its user's later downloads of the
// variant are not stopped by a marker they may not remove.
TEST_F(RemoveModelTest, AFailedDeletionTakesBackItsRequestToStop) {
  write_text(stage / "model.gguf", "partial");
  alive = {kDownloader};
  store(row_in(ModelState::Downloading));
  running_download = hold_download_lock(target);
  const fs::path status_dir = manager->status_store().status_dir();
  const std::string why_not = test_support::on_refused_writes(
      status_dir, test_support::Refusal::kNotPermitted, [] {},
      [&] {
        auto removed = manager->remove_model(
            "vo:owner/model",
            scripted([](int) { FAIL() << "no download was stopped"; }, milliseconds(50)));
        ASSERT_FALSE(removed.ok());
        EXPECT_NE(removed.error().to_string().find("Permission denied"), std::string::npos)
            << removed.error().to_string();
        EXPECT_FALSE(marker().has_value());
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(read_text(stage / "model.gguf"), "partial");
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->state, ModelState::Downloading);
  EXPECT_FALSE(marker().has_value());
}

// A variant the cache holds nothing of (no row, no marker, no stage, no
// folder of its own) is removed at once, writing nothing: also where the
// cache refuses every write and has no staging folder yet.
TEST_F(RemoveModelTest, AVariantTheCacheHoldsNothingOfIsRemovedWithoutAWrite) {
  for (const test_support::Refusal refusal :
       {test_support::Refusal::kReadOnly, test_support::Refusal::kNotPermitted,
        test_support::Refusal::kFull}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    fs::remove_all(root);
    const std::string why_not = test_support::on_refused_writes(
        root, refusal, [] {},
        [&] {
          auto removed = manager->remove_model(
              "vo:owner/model", scripted([](int) { FAIL() << "nothing to wait for"; }, seconds(1)));
          ASSERT_TRUE(removed.ok()) << removed.error().to_string();
          EXPECT_FALSE(fs::exists(stage_root));
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

// Where the cache refuses part of the folder's removal, the removal fails
// with the system's error and the variant keeps its folder, its files and its
// row: it stays the model its owner has.
TEST_F(RemoveModelTest, AFolderThatCannotGoWholeKeepsTheVariant) {
  plant_model_dir(model_dir, target);
  write_text(model_dir / "sub" / "extra.bin", "extra");
  store(row_in(ModelState::Ready));
  repo->availability = {ModelAvailability{12, model_dir, true, true}};
  const std::string why_not = test_support::on_refused_writes(
      model_dir / "sub", test_support::Refusal::kNotPermitted, [] {},
      [&] {
        auto removed = manager->remove_model(
            "vo:owner/model", scripted([](int) { FAIL() << "nothing to wait for"; }, seconds(1)));
        ASSERT_FALSE(removed.ok());
        EXPECT_EQ(removed.error().to_string(),
                  "File system error: Failed to remove local model directory " +
                      model_dir.string() + ": EACCES: Permission denied");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_TRUE(fs::exists(model_dir / "model.gguf"));
  EXPECT_TRUE(fs::exists(model_dir / ".quorvex-model-spec.json"));
  EXPECT_EQ(read_text(model_dir / "sub" / "extra.bin"), "extra");
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->state, ModelState::Ready);
}

// The removal waits for the stage's lock, which a download of any variant of
// the model holds while it stages and publishes; past the deadline it gives
// up having removed nothing.
TEST_F(RemoveModelTest, RemovalWaitsForTheStageLockWithABound) {
  plant_model_dir(model_dir, target);
  store(row_in(ModelState::Ready));
  repo->availability = {ModelAvailability{12, model_dir, true, true}};
  fs::create_directories(stage_root);
  auto held = FileLock::try_lock(stage_lock_path(stage));
  ASSERT_TRUE(held.ok() && held->has_value());

  // Released at the third poll: the removal goes on.
  std::optional<FileLock> lock = std::move(**held);
  auto removed = manager->remove_model("vo:owner/model", scripted(
                                                             [&](int poll) {
                                                               if (poll == 2) lock.reset();
                                                             },
                                                             seconds(1)));
  ASSERT_TRUE(removed.ok()) << removed.error().to_string();
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(fs::exists(model_dir));

  // Never released: the removal gives up at the deadline.
  plant_model_dir(model_dir, target);
  store(row_in(ModelState::Ready));
  auto again = FileLock::try_lock(stage_lock_path(stage));
  ASSERT_TRUE(again.ok() && again->has_value());
  polls = 0;
  auto refused = manager->remove_model("vo:owner/model", scripted([](int) {}, seconds(30)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "File system error: Cannot remove 'vo:owner/model' now: a download of the model has "
            "kept its folder busy for 90 seconds; nothing was removed, try again once it has "
            "finished");
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(fs::exists(model_dir / "model.gguf"));
  EXPECT_TRUE(stored().has_value());
}

// One bound covers both waits. The download stops only after 80 s, and another
// variant's download then holds the stage's lock: the removal gives up at 90 s
// in all, saying that it stopped the download and left its files.
TEST_F(RemoveModelTest, StoppingADownloadAndTakingTheLockShareOneBound) {
  write_text(stage / "model.gguf", "partial");
  alive = {kDownloader};
  store(row_in(ModelState::Downloading));
  running_download = hold_download_lock(target);
  const steady_clock::time_point start = clock;
  std::optional<FileLock> other_download;
  auto removed = manager->remove_model(
      "vo:owner/model", scripted(
                            [&](int) {
                              if (clock - start < seconds(80) || other_download) return;
                              store(row_in(ModelState::Failed,
                                           "Failed to download model 'vo:owner/model': download "
                                           "cancelled by user"));
                              running_download.reset();
                              auto lock = FileLock::try_lock(stage_lock_path(stage));
                              ASSERT_TRUE(lock.ok() && lock->has_value());
                              other_download = std::move(**lock);
                            },
                            seconds(10)));
  ASSERT_FALSE(removed.ok());
  EXPECT_LE(clock - start, seconds(90)) << "waited past the bound it announced";
  EXPECT_EQ(
      removed.error().to_string(),
      "File system error: Cannot remove 'vo:owner/model' now: its download was stopped, but a "
      "download of the model has kept its folder busy until the 90-second limit; the stopped "
      "download's files were not removed, try again once that download has finished");
  EXPECT_EQ(read_text(stage / "model.gguf"), "partial");
}

// A removal of one variant while a download of another publishes over the
// published folder of the first: round after round, both succeed and the
// folder ends holding the downloaded variant whole. The folder holds many
// files, so that two removals of it at once would overlap for long.
TEST_F(RemoveModelTest, RemovalRacingAnotherVariantsPublicationNeverFailsEither) {
  ASSERT_NE(q8.identity_key(), target.identity_key());
  auto deleter_repo = std::make_unique<FakeRepository>();
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  deleter_repo->probe.prefixed("model.gguf", 4096, header.bytes());
  deleter_repo->availability_for = [this](const ModelSpec&) {
    return common::Result<ModelAvailability, VantorelError>(
        ModelAvailability{12, model_dir, true, true});
  };
  Config config = Config::defaults();
  config.cache_dir = root;
  ModelManager deleter(std::move(deleter_repo), config, [](uint32_t) { return false; });

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(model_dir);
    for (int i = 0; i < 1500; ++i) {
      write_text(model_dir / "shards" / ("part-" + std::to_string(i)), "x");
    }
    plant_model_dir(model_dir, target);
    store(row_in(ModelState::Ready));

    test_support::Latch start;
    std::optional<ModelManager::Result<DownloadOutcome>> published;
    std::optional<ModelManager::Result<void>> removed;
    std::thread publisher([&] {
      start.wait();
      published.emplace(download("vo:owner/model", q8));
    });
    std::thread remover([&] {
      start.wait();
      removed.emplace(deleter.remove_model("vo:owner/model"));
    });
    start.open();
    publisher.join();
    remover.join();
    ASSERT_TRUE(published->ok()) << published->error().to_string();
    ASSERT_TRUE(removed->ok()) << removed->error().to_string();
    auto sidecar = read_model_spec_metadata(model_dir);
    ASSERT_TRUE(sidecar.ok() && sidecar->has_value()) << "the published variant was removed";
    EXPECT_EQ((*sidecar)->refined, q8);
    EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
  }
}

}  // namespace
}  // namespace cartridge

// The download road of the model store: staging with the sidecar, the
// repository download, the integrity check with one repair pass, publication
// by rename, and what every failure leaves on disk.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/status_tracking_progress.h"
#include "manager_fixture.h"
#include "platform/process_liveness.h"
#include "support/captured_diagnostics.h"
#include "support/other_file_system_dir.h"
#include "support/outside_entry.h"
#include "support/refused_writes.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The entries of the cache root that a publication set aside.
std::vector<std::string> set_aside_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(root)) {
    if (name.starts_with(".quorvex-replaced-")) out.push_back(name);
  }
  return out;
}

using PerformDownloadTest = ManagerTest;

TEST_F(PerformDownloadTest, PublishesTheStageWithSidecarAppliedSetAndIndexEntry) {
  auto outcome = download("vo:owner/model?exclude=*f16*&include=*.gguf", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();

  EXPECT_EQ(outcome->model_spec, "vo:owner/model?include=*.gguf&exclude=*f16*");
  EXPECT_EQ(outcome->path, model_dir);
  EXPECT_EQ(outcome->applied, repo->applied_for_call(0));
  EXPECT_EQ(repo->stage_roots, std::vector<fs::path>{stage_root});
  EXPECT_EQ(repo->verified_dirs, std::vector<fs::path>{stage});
  EXPECT_EQ(repo->tokens, std::vector<std::optional<std::string>>{"secret"});

  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(names_in(model_dir),
            (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "" : meta.error().to_string());
  EXPECT_EQ((*meta)->refined, q4);
  EXPECT_EQ((*meta)->applied, repo->applied_for_call(0));

  auto entries = manager->index().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].model_spec, "vo:owner/model?include=*.gguf&exclude=*f16*");
  EXPECT_EQ(entries[0].refined, q4);
  EXPECT_EQ(entries[0].path, model_dir);
  EXPECT_EQ(entries[0].model_type, "llama");
}

// The published folder ends holding the selection alone: files of the folder
// before (linked into the stage) and files an earlier attempt left in the stage
// that this selection leaves out go, with their verified entries; the selected
// ones are not written again.
TEST_F(PerformDownloadTest, PublishedFolderHoldsExactlyTheSelection) {
  plant_model_dir(model_dir, q4);
  write_text(model_dir / "README.md", "readme");
  write_text(model_dir / "docs" / "guide.md", "guide");
  ASSERT_TRUE(write_verified_map(model_dir, {{"config.json", {23, 0, std::nullopt}},
                                             {"model.gguf", {12, 0, std::nullopt}},
                                             {"README.md", {6, 0, std::nullopt}},
                                             {"docs/guide.md", {5, 0, std::nullopt}}})
                  .ok());
  // The stage starts from links of the published files; an extra file of an
  // earlier attempt sits beside them once the download has run.
  repo->after_download = [](int, const fs::path& dir) { write_text(dir / "stale.bin", "old"); };

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(names_in(model_dir),
            (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
  auto verified = read_verified_map(model_dir);
  ASSERT_TRUE(verified.ok());
  for (const auto& [name, entry] : *verified) {
    EXPECT_TRUE(name == "config.json" || name == "model.gguf") << name << " is still recorded";
  }
}

TEST_F(PerformDownloadTest, StageOfAnotherVariantIsReplacedAndOneOfTheSameIsResumed) {
  struct Case {
    const char* name;
    RefinedModelSpec stage_identity;
    std::vector<std::string> expected_written;
  };
  const std::vector<Case> cases = {
      {"other variant", q8, {"config.json", "model.gguf"}},
      {"same variant", q4, {"config.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    repo->written.clear();
    write_text(stage / "model.gguf", repo->files["model.gguf"]);
    write_text(stage / "leftover.part", "partial");
    ASSERT_TRUE(write_model_spec_metadata(stage, c.stage_identity).ok());

    auto outcome = download("vo:owner/model", q4);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    ASSERT_FALSE(repo->written.empty());
    EXPECT_EQ(repo->written.back(), c.expected_written);
    // A reused stage keeps its files (the selected ones are not written
    // again); a replaced one starts empty. Either way the published folder
    // holds the selection alone.
    EXPECT_FALSE(fs::exists(model_dir / "leftover.part"));
    auto meta = read_model_spec_metadata(model_dir);
    ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "" : meta.error().to_string());
    EXPECT_EQ((*meta)->refined, q4);
  }
}

// A download stopped while it wrote its stage's record left the temporary file
// it wrote through in the stage. The download that resumes the stage publishes
// the model's files and record alone: no such file reaches the model's folder,
// however fresh, and whatever process id its name gives (ids come round again,
// and one may be this very process's).
TEST_F(PerformDownloadTest, AStoppedWritersRecordTempIsNeverPublished) {
  const std::string sidecar(kModelSpecMetadataFileName);
  const auto temp = [&](uint32_t pid, int counter) {
    return sidecar + "." + std::to_string(pid) + ".1700000000000000000." + std::to_string(counter) +
           ".tmp";
  };
  write_text(stage / "model.gguf", repo->files["model.gguf"]);
  ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
  const std::vector<std::string> left = {temp(kDeadPid, 0),
                                         temp(platform::current_process_id(), 1)};
  for (const std::string& name : left) write_text(stage / name, "{\"refined\"");

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // The stage was resumed: the weights it held were not fetched again.
  ASSERT_FALSE(repo->written.empty());
  EXPECT_EQ(repo->written.back(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(names_in(model_dir),
            (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
  EXPECT_FALSE(fs::exists(stage));
}

// A symbolic link in the stage's place, wherever it leads, is removed with a
// warning and never followed: the download stages into a real directory of the
// cache, from nothing, and publishes a real directory; what the link led to
// stays as it was. A folder it leads to holds a stage of this very variant,
// whose complete weights a download through the link would resume.
TEST_F(PerformDownloadTest, ALinkInTheStagesPlaceIsReplacedByARealStage) {
  for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
    SCOPED_TRACE(kind.label);
    fs::remove_all(tmp.path());
    repo->written.clear();
    test_support::OutsideEntry outside(kind.to, tmp.path() / "outside");
    if (kind.to == test_support::LinkTo::kFolderOutside) {
      write_text(outside.path() / "model.gguf", repo->files["model.gguf"]);
      ASSERT_TRUE(write_model_spec_metadata(outside.path(), q4).ok());
      outside.remember();
    }
    outside.link_at(stage);
    bool staged_in_a_directory = false;
    repo->after_download = [&](int, const fs::path& dir) {
      staged_in_a_directory = fs::is_directory(fs::symlink_status(dir));
    };
    test_support::CapturedDiagnostics diagnostics;

    auto outcome = download("vo:owner/model", q4);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(staged_in_a_directory);
    ASSERT_FALSE(repo->written.empty());
    EXPECT_EQ(repo->written.back(), (std::vector<std::string>{"config.json", "model.gguf"}))
        << "something was taken from where the link led";
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(model_dir)));
    EXPECT_EQ(names_in(model_dir),
              (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(model_dir / "model.gguf")));
    EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
    EXPECT_TRUE(outside.untouched());
    EXPECT_EQ(diagnostics.warnings(),
              std::vector<std::string>{"Removing the symbolic link " + stage.string() +
                                       " that stands in place of a stage directory (the cache "
                                       "makes no links and follows none)"});
  }
}

TEST_F(PerformDownloadTest, UnreadableStageSidecarFailsAndLeavesTheStageUntouched) {
  write_text(stage / ".quorvex-model-spec.json", "{not json");
  write_text(stage / "model.gguf", "partial");

  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is<VantorelError::FileSystem>());
  EXPECT_NE(outcome.error().to_string().find("Failed to parse model-spec metadata"),
            std::string::npos)
      << outcome.error().to_string();
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_EQ(read_text(stage / ".quorvex-model-spec.json"), "{not json");
  EXPECT_EQ(read_text(stage / "model.gguf"), "partial");
}

TEST_F(PerformDownloadTest, SpecErrorsTouchNothing) {
  struct Case {
    const char* spec;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"other:owner/model", "Repository with prefix 'other' not found"},
      {":owner/model", "Model spec error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto outcome = download(c.spec, q4);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().to_string().starts_with(c.message)) << outcome.error().to_string();
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST_F(PerformDownloadTest, RepairDeletesOnlyTheCorruptFileAndPublishesTheSecondSet) {
  repo->after_download = [](int call, const fs::path& dir) {
    if (call == 0) write_text(dir / "model.gguf", "GGUF-garbage");  // same size, other bytes
  };

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(repo->download_calls, 2);
  EXPECT_EQ(repo->verify_calls, 2);
  ASSERT_EQ(repo->written.size(), 2u);
  EXPECT_EQ(repo->written[1], std::vector<std::string>{"model.gguf"});
  EXPECT_EQ(outcome->applied, repo->applied_for_call(1));
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value()) << (meta.ok() ? "" : meta.error().to_string());
  EXPECT_EQ((*meta)->applied, repo->applied_for_call(1));
}

TEST_F(PerformDownloadTest, SecondFailedCheckFailsTheDownloadAndRemovesTheStage) {
  struct Case {
    const char* name;
    std::function<void(int, const fs::path&)> damage;
    std::string lists;
  };
  const std::vector<Case> cases = {
      {"corrupt", [](int, const fs::path& dir) { write_text(dir / "model.gguf", "GGUF-garbage"); },
       "incomplete (missing or wrong-size) files: []; corrupt (hash-mismatch) files: "
       "[\"model.gguf\"]"},
      {"incomplete and corrupt",
       [](int, const fs::path& dir) {
         fs::remove(dir / "config.json");
         write_text(dir / "model.gguf", "GGUF-garbage");
       },
       "incomplete (missing or wrong-size) files: [\"config.json\"]; corrupt (hash-mismatch) "
       "files: [\"model.gguf\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    repo->download_calls = repo->verify_calls = 0;
    repo->after_download = c.damage;

    auto outcome = download("vo:owner/model", q4);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is<VantorelError::DownloadFailed>());
    EXPECT_EQ(outcome.error().to_string(),
              "Failed to download model 'vo:owner/model': model integrity verification failed "
              "after a repair re-download — " +
                  c.lists);
    EXPECT_EQ(repo->download_calls, 2);
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(fs::exists(model_dir));
    EXPECT_TRUE(manager->index().entries().empty());
  }
}

TEST_F(PerformDownloadTest, OffendingFileThatCannotBeDeletedStopsTheRepair) {
  // A non-empty directory where a file belongs cannot be removed as a file.
  repo->after_download = [](int call, const fs::path& dir) {
    if (call != 0) return;
    fs::remove(dir / "model.gguf");
    write_text(dir / "model.gguf" / "inner", "x");
  };

  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  const std::string text = outcome.error().to_string();
  EXPECT_TRUE(
      text.starts_with("File system error: Cannot repair model 'vo:owner/model': failed "
                       "to delete corrupt/incomplete file " +
                       (stage / "model.gguf").string() + " — "))
      << text;
  EXPECT_TRUE(text.ends_with(
      ". Check ownership and permissions on the cache directory; a root-owned or read-only file "
      "cannot be replaced."))
      << text;
  EXPECT_EQ(repo->download_calls, 1);
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(model_dir));
}

TEST_F(PerformDownloadTest, RepairNeverDeletesOutsideTheStage) {
  const fs::path outside = tmp.path() / "precious";
  write_text(outside, "keep");
  const std::string escaping = "../../../precious";
  ASSERT_EQ(fs::weakly_canonical(stage / escaping), fs::weakly_canonical(outside));
  repo->integrity_overrides = {IntegrityStatus{{escaping}, {"model.gguf"}}};

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(read_text(outside), "keep");
  EXPECT_EQ(repo->download_calls, 2);
  EXPECT_EQ(repo->written[1], std::vector<std::string>{"model.gguf"});
}

// A transient failure keeps what was fetched, and so does one for lack of
// room, which freeing space mends; every other failure drops the stage.
TEST_F(PerformDownloadTest, FailedDownloadKeepsTheStageOnlyWhenResumable) {
  struct Case {
    const char* name;
    VantorelError error;
    bool stage_kept;
  };
  const auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  const std::vector<Case> cases = {
      {"network", VantorelError::Network{"connection reset"}, true},
      {"timeout", VantorelError::Timeout{30}, true},
      {"interrupted", VantorelError::DownloadInterrupted{"owner/model"}, true},
      {"refused by the free-space check",
       VantorelError::InsufficientDiskSpace{"/cache", 300 << 20, 200 << 20}, true},
      {"disk full while writing", fs_error("Failed to write chunk: No space left", sys(ENOSPC)),
       true},
      {"quota full while writing", fs_error("Failed to write chunk: Quota", sys(EDQUOT)), true},
      {"no permission to write a file of the stage",
       fs_error("Failed to open partial file for resume: denied", sys(EACCES)), true},
      {"operation not permitted", fs_error("Failed to write chunk: not permitted", sys(EPERM)),
       true},
      {"read-only cache", fs_error("Failed to write chunk: read-only", sys(EROFS)), true},
      {"file system, other cause", fs_error("Failed to write chunk: I/O", sys(EIO)), false},
      {"file system, no system error", fs_error("Failed to write chunk: denied"), false},
      {"cancelled", VantorelError::DownloadFailed{"vo:owner/model", "download cancelled by user"},
       false},
      {"checksum", VantorelError::ChecksumMismatch{"model.gguf", "aa", "bb"}, false},
      {"authentication", VantorelError::AuthenticationRequired{"owner/model", "401"}, false},
      {"configuration", VantorelError::Configuration{"bad"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    repo->download_calls = 0;
    repo->download_failures = {c.error};

    auto outcome = download("vo:owner/model", q4);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), c.error.to_string());
    EXPECT_FALSE(fs::exists(model_dir));
    EXPECT_EQ(fs::exists(stage), c.stage_kept);
    if (c.stage_kept) {
      EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-weights");
      auto resumable = stage_resume_available(stage, q4);
      ASSERT_TRUE(resumable.ok());
      EXPECT_TRUE(*resumable);
    }
  }
}

// The repair fetches again what the check found wrong; when its own
// free-space check refuses, the stage keeps every file the check passed.
TEST_F(PerformDownloadTest, RepairRefusedForLackOfRoomKeepsTheStage) {
  repo->after_download = [](int call, const fs::path& dir) {
    if (call == 0) write_text(dir / "model.gguf", "GGUF-garbage");
  };
  const VantorelError no_room = VantorelError::InsufficientDiskSpace{"/cache", 300, 200};
  repo->download_failures = {std::nullopt, no_room};

  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), no_room.to_string());
  EXPECT_EQ(repo->download_calls, 2);
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_EQ(names_in(stage),
            (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
  auto resumable = stage_resume_available(stage, q4);
  ASSERT_TRUE(resumable.ok());
  EXPECT_TRUE(*resumable);

  // With room again, the next download fetches what is missing and publishes.
  repo->download_calls = repo->verify_calls = 0;
  repo->written.clear();
  repo->download_failures.clear();
  repo->after_download = nullptr;
  outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(repo->written, std::vector<std::vector<std::string>>{{}});
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
}

TEST_F(PerformDownloadTest, StageTakenOverByAnotherVariantStays) {
  repo->download_failures = {VantorelError::Network{"reset"}};
  // Another variant's download took the shared stage over meanwhile.
  repo->after_download = [this](int, const fs::path& dir) {
    ASSERT_TRUE(write_model_spec_metadata(dir, q8).ok());
  };
  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-weights");

  // Also while that other download still runs: the stage is its own.
  auto other = manager->status_store().begin_download("vo:owner/model", q8);
  ASSERT_TRUE(other.ok());
  other->process_id = 4242;
  ASSERT_TRUE(manager->status_store().write(*other).ok());
  alive.insert(4242);
  FileLock q8_download = hold_download_lock(q8);
  repo->download_calls = 0;
  repo->download_failures = {VantorelError::ChecksumMismatch{"model.gguf", "aa", "bb"}};
  outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-weights");
}

TEST_F(PerformDownloadTest, FailedIntegrityCheckCallIsTreatedLikeAFailedDownload) {
  repo->verify_failures = {VantorelError::Network{"reset"}};
  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "Network error: reset");
  EXPECT_TRUE(fs::exists(stage / "model.gguf"));
  EXPECT_FALSE(fs::exists(model_dir));
}

TEST_F(PerformDownloadTest, WhateverStandsAtThePublishedPathIsReplaced) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"older model directory",
       [this] {
         write_text(model_dir / "stale.bin", "old");
         ASSERT_TRUE(write_model_spec_metadata(model_dir, q8).ok());
       }},
      {"stray file", [this] { write_text(model_dir, "stray"); }},
      {"symbolic link",
       [this] {
         write_text(tmp.path() / "elsewhere" / "keep.bin", "keep");
         fs::create_directories(root);
         fs::create_directory_symlink(tmp.path() / "elsewhere", model_dir);
       }},
      {"dangling symbolic link",
       [this] {
         fs::create_directories(root);
         fs::create_directory_symlink(tmp.path() / "gone", model_dir);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    c.plant();

    auto outcome = download("vo:owner/model", q4);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(model_dir)));
    EXPECT_EQ(names_in(model_dir),
              (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
    EXPECT_EQ(set_aside_in(root), std::vector<std::string>{});
  }
  // The link was removed as a link; its target is intact.
  EXPECT_EQ(read_text(tmp.path() / "elsewhere" / "keep.bin"), "keep");
}

// A publication whose rename fails leaves the folder it would have replaced
// as it stood, and nothing set aside in the cache root: held by another
// variant, with a file of the user's beside its files. The download fails
// with the rename's error. A rename the cache's rights refuse (one no check
// before the download saw) keeps the stage, whole and resumable, for the next
// download to publish; after any other failure that cannot be resumed the
// stage goes. Where even the putting back fails, the error says where the
// folder is kept, whole.
TEST_F(PerformDownloadTest, RefusedPublicationKeepsTheHeldFolderWhole) {
  struct Case {
    const char* name;
    bool refuse_aside;  // setting the held folder aside
    bool refuse_stage;  // renaming the stage into its place
    bool refuse_back;   // putting the held folder back
    int error;
    std::string why;
    bool stage_kept;
  };
  const std::vector<Case> cases = {
      {"setting aside", true, false, false, EPERM,
       "cannot set aside what it holds: EPERM: Operation not permitted", true},
      {"stage into place, refused", false, true, false, EACCES, "EACCES: Permission denied", true},
      {"stage into place", false, true, false, EXDEV, "EXDEV: Invalid cross-device link", false},
      {"stage into place and back", false, true, true, EIO, "EIO: Input/output error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    plant_model_dir(model_dir, q8);
    write_text(model_dir / "notes.txt", "mine");
    fs::path aside;
    rename = [&](const fs::path& from, const fs::path& to) {
      const bool refused = (from == model_dir && c.refuse_aside) ||
                           (from == stage && c.refuse_stage) || (to == model_dir && c.refuse_back);
      if (from == model_dir) aside = to;
      return refused ? std::error_code(c.error, std::generic_category()) : rename_entry(from, to);
    };

    auto outcome = download("vo:owner/model", q4);
    ASSERT_FALSE(outcome.ok());
    std::string expected = "File system error: Failed to publish staged model " + stage.string() +
                           " to " + model_dir.string() + ": " + c.why;
    if (c.refuse_back) {
      expected += "; what it held could not be put back from " + aside.string() +
                  " (EIO: Input/output error), and is kept there";
    }
    EXPECT_EQ(outcome.error().to_string(), expected);
    const fs::path held = c.refuse_back ? aside : model_dir;
    EXPECT_EQ(names_in(held), (std::vector<std::string>{".quorvex-model-spec.json", "config.json",
                                                        "model.gguf", "notes.txt"}));
    for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(held / name), content);
    EXPECT_EQ(read_text(held / "notes.txt"), "mine");
    auto meta = read_model_spec_metadata(held);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->refined, q8);
    if (!c.refuse_back) {
      EXPECT_EQ(set_aside_in(root), std::vector<std::string>{});
    }
    EXPECT_EQ(fs::exists(stage), c.stage_kept);
    if (c.stage_kept) {
      for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(stage / name), content);
      auto resumable = stage_resume_available(stage, q4);
      EXPECT_TRUE(resumable.ok() && *resumable);
    }
    EXPECT_TRUE(manager->index().entries().empty());
  }
}

// A folder the publication could not set aside, as the file system's rights
// tell before anything is fetched (a folder the user may not write stands
// for another user's folder under the sticky bit, which a test run as root
// cannot meet): the download fails at once, naming the folder and why, and
// fetches nothing; the folder and a stage of the variant kept from an earlier
// try stay as they are.
TEST_F(PerformDownloadTest, AFolderThatCannotBeSetAsideFailsTheDownloadBeforeItFetches) {
  plant_model_dir(model_dir, q8);
  ASSERT_TRUE(fs::create_directories(stage));
  ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
  write_text(stage / "model.gguf", "GGUF");
  // The stage's lock file stands, as after any download of the model.
  ASSERT_TRUE(FileLock::try_lock(stage_lock_path(stage)).ok());
  const std::string why_not = test_support::on_refused_writes(
      root, test_support::Refusal::kNotPermitted, [] {},
      [&] {
        auto outcome = download("vo:owner/model", q4);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error().to_string(),
                  "Failed to download model 'vo:owner/model': its folder " + model_dir.string() +
                      " cannot be replaced: EACCES: Permission denied; nothing was downloaded, "
                      "and the folder stays as it is");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(repo->download_calls, 0);
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined, q8);
  EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF");
}

// A folder whose record this user may not read (another user's model,
// fetched under umask 077), as a download that waited for that user's finds
// it: the download fails before it fetches, saying plainly that the model
// cannot be read, and sets nothing aside; the folder stays whole.
TEST_F(PerformDownloadTest, AFolderThisUserMayNotReadFailsTheDownloadBeforeItFetches) {
  plant_model_dir(model_dir, q8);
  const auto before = files_under(model_dir);
  fs::permissions(model_dir, fs::perms::none);
  const std::string why_not = test_support::bound_by_modes([&] {
    auto outcome = download("vo:owner/model", q4);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_read_refused());
    EXPECT_EQ(outcome.error().to_string(),
              "File system error: 'vo:owner/model' cannot be read by this user (another user's "
              "files, which their modes keep from this user); nothing of it was changed: Failed "
              "to read model-spec metadata " +
                  (model_dir / ".quorvex-model-spec.json").string() +
                  ": EACCES: Permission denied");
  });
  fs::permissions(model_dir, fs::perms::owner_all);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_EQ(files_under(model_dir), before);
  EXPECT_FALSE(fs::exists(stage));
}

// A download that another user's stage or folder refuses before it fetches
// anything (one made under umask 077 that this user may not read, one under
// 022 that it may read but not write or replace) tells its caller so, whose
// status row then claims nothing there; nothing of it is changed. A refusal
// by this user's own stage, and a failure at another user's stage that no
// right caused, are not told.
TEST_F(PerformDownloadTest, ARefusalByAnotherUsersStageOrFolderIsTold) {
  struct Case {
    const char* name;
    const RefinedModelSpec& planted;  // what the stage or folder holds
    bool folder;                      // the published folder, else the stage
    fs::perms mode;
    bool theirs;
    const char* error;
    bool told;
  };
  constexpr fs::perms kPrivate = fs::perms::owner_all;
  constexpr fs::perms kReadOnly = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
  const Case cases[] = {
      {"their folder, 0700", q8, true, kPrivate, true, "cannot be read by this user", true},
      {"their stage of another variant, 0700", q8, false, kPrivate, true,
       "EACCES: Permission denied", true},
      {"their stage of this variant, 0755", q4, false, kReadOnly, true,
       "Failed to write model-spec metadata", true},
      {"their stage of another variant, 0755", q8, false, kReadOnly, true,
       "Failed to remove staged model directory", true},
      {"this user's own stage of another variant, mode 0", q8, false, fs::perms::none, false,
       "EACCES: Permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    const fs::path dir = c.folder ? model_dir : stage;
    if (c.folder) {
      plant_model_dir(dir, c.planted);
    } else {
      write_text(dir / "model.gguf", "GGUF-wei");
      ASSERT_TRUE(write_model_spec_metadata(dir, c.planted).ok());
    }
    const auto before = files_under(dir);
    if (c.theirs) hand_to_another_user(dir);
    fs::permissions(dir, c.mode);
    repo->download_calls = 0;
    bool told = false;
    const std::string why_not = test_support::bound_by_modes([&] {
      auto outcome = manager->perform_download("vo:owner/model", q4, pattern, out, settings,
                                               nullptr, token, &told);
      ASSERT_FALSE(outcome.ok());
      EXPECT_NE(outcome.error().to_string().find(c.error), std::string::npos)
          << outcome.error().to_string();
    });
    fs::permissions(dir, fs::perms::owner_all);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(repo->download_calls, 0);
    EXPECT_EQ(files_under(dir), before);
  }

  // A stage of theirs that no right kept from this user, but whose record is
  // damaged, fails the download as any such stage does, untold.
  fs::remove_all(root);
  write_text(stage / ".quorvex-model-spec.json", "{not json");
  hand_to_another_user(stage);
  bool told = false;
  auto outcome = manager->perform_download("vo:owner/model", q4, pattern, out, settings, nullptr,
                                           token, &told);
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(told) << outcome.error().to_string();
}

// Another user's folder of the variant, downloaded with fewer files than this
// download selects, is added to rather than replaced: it keeps its owner and
// mode, the files it held stay (linked into the stage, not fetched again), the
// file added takes the folder's modes, and its record keeps what it verified
// and names the new selection. Nothing is set aside, and the stage is gone. Needs root,
// to hand the folder to another user.
TEST_F(PerformDownloadTest, AnotherUsersFolderOfTheVariantIsAddedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  plant_model_dir(model_dir, q4);
  ASSERT_TRUE(write_verified_map(model_dir, {{"config.json", {23, 0, std::nullopt}},
                                             {"model.gguf", {12, 0, std::nullopt}}})
                  .ok());
  hand_to_another_user(model_dir);
  fs::permissions(model_dir, static_cast<fs::perms>(02775));
  for (const char* name : {"config.json", "model.gguf"}) {
    fs::permissions(model_dir / name, static_cast<fs::perms>(0664));
  }
  struct stat weights_before {};
  ASSERT_EQ(::stat((model_dir / "model.gguf").c_str(), &weights_before), 0);
  repo->files["docs/README.md"] = "readme";

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(repo->written, std::vector<std::vector<std::string>>{{"docs/README.md"}});
  struct stat st {};
  ASSERT_EQ(::stat(model_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAnotherUser);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  ASSERT_EQ(::stat((model_dir / "model.gguf").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, weights_before.st_ino) << "a file the folder held was replaced";
  EXPECT_EQ(st.st_uid, kAnotherUser);
  ASSERT_EQ(::stat((model_dir / "docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02775u);
  for (const char* added : {"docs/README.md", ".quorvex-model-spec.json"}) {
    ASSERT_EQ(::stat((model_dir / added).c_str(), &st), 0) << added;
    EXPECT_EQ(st.st_mode & 07777, 0664u) << added;
  }
  EXPECT_EQ(read_text(model_dir / "docs" / "README.md"), "readme");
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined, q4);
  EXPECT_EQ((*meta)->applied, repo->applied_for_call(0));
  for (const char* name : {"config.json", "model.gguf"}) {
    EXPECT_EQ((*meta)->verified.count(name), 1u) << name << " is no longer recorded";
  }
  EXPECT_TRUE(set_aside_in(root).empty());
  EXPECT_FALSE(fs::exists(stage));
}

// A stage root on another file system (a link to a folder there) could never
// be published by rename: the download is refused before the repository is
// asked for anything, and nothing is made there; the published folder stays.
TEST_F(PerformDownloadTest, StageRootOnAnotherFileSystemIsRefusedBeforeAnyDownload) {
  test_support::OtherFileSystemDir elsewhere(tmp.path());
  if (elsewhere.path().empty()) GTEST_SKIP() << elsewhere.unavailable();
  plant_model_dir(model_dir, q8);
  fs::create_directory_symlink(elsewhere.path(), stage_root);

  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(),
            "File system error: The staging folder " + stage_root.string() +
                " is on another file system than the cache folder " + root.string() +
                ": a download is published by renaming its stage into the cache folder, so the "
                "staging folder must be on the cache's file system; nothing was downloaded");
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_EQ(names_in(elsewhere.path()), std::vector<std::string>{});
  for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(model_dir / name), content);
  auto meta = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(meta.ok() && meta->has_value());
  EXPECT_EQ((*meta)->refined, q8);
}

// A publication over the folder ends every other variant's claim to it: a
// row that said the folder held its variant keeps its history but is no
// longer Ready nor local. Rows that claim nothing, a running download's and
// another model's stay as they are.
TEST_F(PerformDownloadTest, PublicationEndsTheClaimsOfTheVariantsItReplaces) {
  const StatusStore& rows = manager->status_store();
  const auto ready_at = [&](const RefinedModelSpec& refined, const std::filesystem::path& dir) {
    DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
    row.refined = refined;
    row.mark_ready(dir, 12);
    ASSERT_TRUE(rows.write(row).ok());
  };
  const auto stored = [&](const RefinedModelSpec& refined) {
    return **rows.read_by_identity(refined.identity_key());
  };
  ready_at(q8, model_dir);
  DownloadStatus failed = DownloadStatus::create("vo:owner/model");
  failed.refined = f16;
  failed.mark_failed("Network error: reset", true, false);
  ASSERT_TRUE(rows.write(failed).ok());
  auto running = rows.begin_download("vo:owner/model", bf16);
  ASSERT_TRUE(running.ok());
  FileLock bf16_download = hold_download_lock(bf16);
  ready_at(other_model_q4, root / "vo_owner_other");

  auto outcome = download("vo:owner/model", q4);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const DownloadStatus replaced = stored(q8);
  EXPECT_EQ(replaced.state, ModelState::NotDownloaded);
  EXPECT_FALSE(replaced.local_available);
  EXPECT_FALSE(replaced.local_path.has_value());
  EXPECT_FALSE(replaced.size_bytes.has_value());
  EXPECT_TRUE(replaced.finished_at_unix_seconds.has_value()) << "its history went";
  EXPECT_EQ(stored(f16), failed);
  EXPECT_EQ(stored(bf16), *running);
  EXPECT_EQ(stored(other_model_q4).state, ModelState::Ready);
}

TEST_F(PerformDownloadTest, FailedAppliedSetWriteLeavesThePublishedModelWithoutIndexEntry) {
  // Without a sidecar the applied set has nowhere to go.
  repo->after_download = [](int, const fs::path& dir) {
    fs::remove(dir / ".quorvex-model-spec.json");
  };
  auto outcome = download("vo:owner/model", q4);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().is<VantorelError::FileSystem>());
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(manager->index().entries().empty());
}

TEST_F(PerformDownloadTest, CancelMarkerSeenThroughTheTrackingSinkStopsTheDownload) {
  auto row = manager->status_store().begin_download("vo:owner/model", q4);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(
      manager->status_store().request_cancel_by_identity(q4.identity_key(), "stop now").ok());
  auto sink =
      std::make_shared<StatusTrackingProgressCallback>(*row, manager->status_store(), nullptr);

  auto outcome = download("vo:owner/model", q4, sink);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "Failed to download model 'vo:owner/model': stop now");
  EXPECT_TRUE(repo->written.back().empty());
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(model_dir));
}

// A deletion that asks the download to stop after the transfer's last look
// (the sink answers from that look for a while) still finds the folder as it
// was: the request is read once more before anything is set aside, and the
// download stops there as it would mid-file. The variant the folder held stays
// whole, nothing is set aside, the stage goes, and the error carries the
// reason.
TEST_F(PerformDownloadTest, CancelRequestAfterTheLastLookPublishesNothing) {
  struct Case {
    const char* name;
    bool marker;  // else only the user-cancelled row
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"cancel marker", true, "download cancelled by user"},
      {"marker of another text", true, "stop now"},
      {"user-cancelled row alone", false, "download cancelled by user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    plant_model_dir(model_dir, q8);
    const StatusStore& store = manager->status_store();
    auto row = store.begin_download("vo:owner/model", q4);
    ASSERT_TRUE(row.ok());
    // Answers from its first reading for an hour, as the transfer's sink does
    // between its looks.
    auto sink = std::make_shared<StatusTrackingProgressCallback>(
        *row, store, nullptr, StatusTrackingPace{.cancel_interval = std::chrono::hours(1)});
    repo->after_download = [&](int, const fs::path&) {
      if (c.marker) {
        ASSERT_TRUE(store.request_cancel_by_identity(q4.identity_key(), c.reason).ok());
      } else {
        ASSERT_TRUE(store.mark_failed(*row, c.reason, false, false).ok());
      }
    };

    auto outcome = download("vo:owner/model", q4, sink);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(),
              "Failed to download model 'vo:owner/model': " + c.reason);
    EXPECT_EQ(sink->should_cancel(), std::nullopt) << "the sink answered afresh";
    EXPECT_EQ(names_in(model_dir),
              (std::vector<std::string>{".quorvex-model-spec.json", "config.json", "model.gguf"}));
    for (const auto& [name, content] : repo->files) EXPECT_EQ(read_text(model_dir / name), content);
    auto meta = read_model_spec_metadata(model_dir);
    ASSERT_TRUE(meta.ok() && meta->has_value());
    EXPECT_EQ((*meta)->refined, q8);
    EXPECT_EQ(set_aside_in(root), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_TRUE(manager->index().entries().empty());
  }
}

TEST_F(PerformDownloadTest, TrackingSinkMirrorsProgressIntoTheStatusRow) {
  auto row = manager->status_store().begin_download("vo:owner/model", q4);
  ASSERT_TRUE(row.ok());
  auto sink =
      std::make_shared<StatusTrackingProgressCallback>(*row, manager->status_store(), nullptr);
  auto outcome = download("vo:owner/model", q4, sink);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // Reports within one row interval are kept; the tracked download writes the
  // last of them before its terminal row.
  sink->flush();

  auto stored = manager->status_store().read_by_identity(q4.identity_key());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->state, ModelState::Downloading);
  EXPECT_EQ((*stored)->total_files, 2u);
  EXPECT_EQ((*stored)->current_file, "model.gguf");
}

}  // namespace
}  // namespace cartridge

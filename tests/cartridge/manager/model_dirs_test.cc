// Naming, inspecting, sizing and removing the stage and published
// directories of the model cache.
#include "cartridge/manager/model_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/repository/model_dir_name.h"
#include "cartridge/store/vek_partials.h"
#include "manager_fixture.h"
#include "platform/fs_space.h"
#include "support/captured_diagnostics.h"
#include "support/outside_entry.h"
#include "support/refused_writes.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

TEST(ModelDirNameTest, JoinsPrefixAndNameAndReplacesUnsafeCharacters) {
  struct Case {
    ModelSpec spec;
    const char* name;
  };
  const std::vector<Case> cases = {
      {{"vo", "org/model", std::nullopt, std::nullopt}, "vo_org_model"},
      {{"vo", "org/model", std::vector<std::string>{"*.gguf"}, std::vector<std::string>{"*f16*"}},
       "vo_org_model"},
      {{"vo", "a\\b:c*d?e\"f<g>h|i/j", std::nullopt, std::nullopt}, "vo_a_b_c_d_e_f_g_h_i_j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.model_name);
    EXPECT_EQ(sanitize_model_spec_for_fs(c.spec), c.name);
  }
}

TEST_F(ManagerTest, PathsJoinTheCacheRootAndTouchNothing) {
  auto spec = ModelSpec::from_string("vo:owner/model?include=*.gguf");
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(ModelManager::stage_dir_for(root, *spec), stage);
  EXPECT_EQ(ModelManager::local_model_dir_for(root, *spec), model_dir);
  EXPECT_FALSE(fs::exists(root));
}

using DropFunction = std::function<common::Result<void, VantorelError>(const fs::path&)>;

TEST(ModelDirRemovalTest, RemovesWhateverStandsThereWithoutFollowingLinks) {
  const std::vector<std::pair<const char*, DropFunction>> functions = {
      {"stage", drop_stage_dir_if_present},
      {"local", drop_local_model_dir_if_present},
      {"local, whole", drop_local_model_dir_whole}};
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& target)> plant;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"directory with content",
       [](const fs::path& at, const fs::path&) { write_text(at / "sub" / "file", "x"); }},
      {"regular file", [](const fs::path& at, const fs::path&) { write_text(at, "x"); }},
      {"link to a directory",
       [](const fs::path& at, const fs::path& target) {
         fs::create_directory_symlink(target, at);
       }},
      {"link to a file",
       [](const fs::path& at, const fs::path& target) {
         fs::create_symlink(target / "keep.bin", at);
       }},
      {"dangling link",
       [](const fs::path& at, const fs::path& target) { fs::create_symlink(target / "gone", at); }},
  };
  for (const auto& [kind, drop] : functions) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      test_support::TempDir tmp("vantorel-drop");
      const fs::path target = tmp.path() / "target";
      write_text(target / "keep.bin", "keep");
      const fs::path at = tmp.path() / "entry";
      c.plant(at, target);

      auto dropped = drop(at);
      ASSERT_TRUE(dropped.ok()) << dropped.error().to_string();
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      EXPECT_EQ(read_text(target / "keep.bin"), "keep");
    }
  }
}

// A symbolic link in a stage's place goes as an entry, with a warning naming
// it, wherever it leads; what it led to stays. Anything else there (nothing, a
// real stage, a file) is left as it is, without a word.
TEST(StageLinkTest, OnlyALinkInTheStagesPlaceGoes) {
  for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
    SCOPED_TRACE(kind.label);
    test_support::TempDir tmp("vantorel-stage-link");
    const fs::path stage = tmp.path() / "staging" / "vo_owner_model";
    const test_support::OutsideEntry outside(kind.to, tmp.path() / "outside");
    outside.link_at(stage);
    EXPECT_TRUE(is_symbolic_link(stage));
    test_support::CapturedDiagnostics diagnostics;

    auto dropped = drop_stage_link(stage);
    ASSERT_TRUE(dropped.ok()) << dropped.error().to_string();
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage)));
    EXPECT_FALSE(is_symbolic_link(stage));
    EXPECT_TRUE(outside.untouched());
    EXPECT_EQ(diagnostics.warnings(),
              std::vector<std::string>{"Removing the symbolic link " + stage.string() +
                                       " that stands in place of a stage directory (the cache "
                                       "makes no links and follows none)"});
  }
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a stage", [](const fs::path& at) { write_text(at / "model.gguf", "partial"); }},
      {"a file", [](const fs::path& at) { write_text(at, "a file"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir tmp("vantorel-stage-link");
    const fs::path stage = tmp.path() / "staging" / "vo_owner_model";
    fs::create_directories(stage.parent_path());
    c.plant(stage);
    const bool existed = fs::exists(fs::symlink_status(stage));
    EXPECT_FALSE(is_symbolic_link(stage));
    test_support::CapturedDiagnostics diagnostics;

    auto dropped = drop_stage_link(stage);
    ASSERT_TRUE(dropped.ok()) << dropped.error().to_string();
    EXPECT_EQ(fs::exists(fs::symlink_status(stage)), existed);
    EXPECT_TRUE(diagnostics.warnings().empty());
  }
}

TEST(ModelDirRemovalTest, UninspectablePathIsReportedWithItsKind) {
  test_support::TempDir tmp("vantorel-drop");
  write_text(tmp.path() / "file", "x");
  const fs::path under_file = tmp.path() / "file" / "model";
  struct Case {
    DropFunction drop;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {drop_stage_dir_if_present, "File system error: Failed to inspect staged model path "},
      {drop_local_model_dir_if_present, "File system error: Failed to inspect local model path "},
      {drop_local_model_dir_whole, "File system error: Failed to inspect local model path "},
  };
  for (const Case& c : cases) {
    auto dropped = c.drop(under_file);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().to_string(),
              c.prefix + under_file.string() + " before cleanup: ENOTDIR: Not a directory");
  }
}

// The files of a model folder, by their paths within it, and their bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_text(e.path());
  }
  return files;
}

// A model folder whose removal the file system's rights refuse in part (a
// folder of it this user may not write, a read-only mount) loses nothing: the
// error names the folder and carries the system's, a refused write; no
// entry of the cache's own is left beside it.
TEST(ModelDirRemovalTest, AFolderThatCannotGoWholeLosesNothing) {
  for (const test_support::Refusal refusal :
       {test_support::Refusal::kNotPermitted, test_support::Refusal::kReadOnly}) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    test_support::TempDir tmp("vantorel-drop-whole");
    const fs::path cache = tmp.path() / "cache";
    const fs::path dir = cache / "vo_owner_model";
    std::map<std::string, std::string> before;
    const std::string why_not = test_support::on_refused_writes(
        cache, refusal,
        [&] {
          write_text(dir / "model.gguf", "weights");
          write_text(dir / "sub" / "config.json", "{}");
          write_text(dir / ".quorvex-model-spec.json", "{}");
          before = files_of(dir);
        },
        [&] {
          auto dropped = drop_local_model_dir_whole(dir);
          ASSERT_FALSE(dropped.ok());
          EXPECT_EQ(dropped.error().to_string(),
                    "File system error: Failed to remove local model directory " + dir.string() +
                        ": " + platform::errno_text(test_support::refusal_errno(refusal)));
          EXPECT_TRUE(dropped.error().is_write_refused());
          EXPECT_EQ(files_of(dir), before);
          std::vector<std::string> names;
          for (const auto& e : fs::directory_iterator(cache)) {
            names.push_back(e.path().filename().string());
          }
          EXPECT_EQ(names, std::vector<std::string>{"vo_owner_model"});
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

TEST(ModelDirSizeTest, SumsRegularFilesOfTheTreeOnly) {
  test_support::TempDir tmp("vantorel-size");
  const fs::path dir = tmp.path() / "model";
  write_text(dir / "a.bin", "abc");
  write_text(dir / "nested" / "deeper" / "b.bin", "hello");
  write_text(tmp.path() / "large.bin", std::string(100000, 'x'));
  fs::create_symlink(tmp.path() / "large.bin", dir / "link.bin");
  fs::create_directory_symlink(tmp.path(), dir / "nested" / "loop");

  auto size = calculate_directory_size(dir);
  ASSERT_TRUE(size.ok()) << size.error().to_string();
  EXPECT_EQ(*size, (std::pair<uint64_t, uint64_t>{8, 2}));

  auto missing = calculate_directory_size(tmp.path() / "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST_F(ManagerTest, RecordDownloadReadyStoresTheDirectorySize) {
  write_text(model_dir / "a.bin", "abc");
  write_text(model_dir / "b.bin", "hello");
  ASSERT_TRUE(manager->record_download_ready(q4, model_dir).ok());

  auto row = manager->status_store().read_by_identity(q4.identity_key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Ready);
  EXPECT_EQ((*row)->refined, q4);
  EXPECT_EQ((*row)->size_bytes, 8u);
  EXPECT_EQ((*row)->local_path, model_dir);
  EXPECT_TRUE((*row)->local_available);
}

TEST_F(ManagerTest, UntrackRemovesTheRowAndTheCancelMarker) {
  ASSERT_TRUE(manager->record_download_ready(q4, model_dir).ok());
  ASSERT_TRUE(manager->status_store().request_cancel_by_identity(q4.identity_key(), "x").ok());
  ASSERT_TRUE(manager->untrack_refined_model(q4).ok());
  EXPECT_FALSE(manager->status_store().read_by_identity(q4.identity_key())->has_value());
  EXPECT_FALSE(manager->status_store().cancel_reason_by_identity(q4.identity_key())->has_value());
}

TEST_F(ManagerTest, StageIdentityAndResumability) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    bool matches;  // also whether a resume is available
  };
  const std::vector<Case> cases = {
      {"no stage", [] {}, false},
      {"no sidecar", [this] { write_text(stage / "model.gguf", "x"); }, false},
      {"same identity", [this] { ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok()); }, true},
      {"same identity, other filters",
       [this] {
         RefinedModelSpec filtered = q4;
         filtered.canonical_spec = "vo:owner/model?include=*.gguf";
         ASSERT_TRUE(write_model_spec_metadata(stage, filtered).ok());
       },
       true},
      // No download stages through a link, wherever it leads: not even to a
      // folder holding a stage of this very identity.
      {"a link to a folder holding a stage of the same identity",
       [this] {
         const fs::path elsewhere = tmp.path() / "elsewhere";
         fs::create_directories(elsewhere);
         ASSERT_TRUE(write_model_spec_metadata(elsewhere, q4).ok());
         fs::create_directories(stage_root);
         fs::create_directory_symlink(elsewhere, stage);
       },
       false},
      {"a dangling link",
       [this] {
         fs::create_directories(stage_root);
         fs::create_directory_symlink(tmp.path() / "gone", stage);
       },
       false},
      {"a link to a file",
       [this] {
         write_text(tmp.path() / "file.bin", "x");
         fs::create_directories(stage_root);
         fs::create_symlink(tmp.path() / "file.bin", stage);
       },
       false},
      {"other identity", [this] { ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp.path());
    c.plant();
    auto resumable = stage_resume_available(stage, q4);
    ASSERT_TRUE(resumable.ok()) << resumable.error().to_string();
    EXPECT_EQ(*resumable, c.matches);
  }

  write_text(stage / ".quorvex-model-spec.json", "[");
  EXPECT_FALSE(stage_matches_refined(stage, q4).ok());
  EXPECT_FALSE(stage_resume_available(stage, q4).ok());
}

// What a stage keeps of the variant's files: its regular files, in subfolders
// too, never its record nor the record writer's temporary files, nor the
// partial file of a Vek transfer (which the next download fetches whole), nor
// what a link leads to; nothing when it is not this variant's stage.
TEST_F(ManagerTest, StageKeptBytesAreTheVariantsFilesInTheStage) {
  write_text(stage / "a.bin", "abc");
  write_text(stage / "nested" / "deeper" / "b.bin", "hello");
  // Only the stage's own record is no file of the model.
  write_text(stage / "nested" / ".quorvex-model-spec.json", "{}");
  write_text(stage / ".quorvex-model-spec.json.4242.1700000000000000000.7.tmp", "{\"refined\"");
  write_text(vek_partial_path(stage), std::string(1000, 'w'));
  write_text(tmp.path() / "large.bin", std::string(100000, 'x'));
  fs::create_symlink(tmp.path() / "large.bin", stage / "link.bin");
  fs::create_directory_symlink(tmp.path(), stage / "nested" / "loop");
  ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());

  auto kept = kept_stage(stage, q4);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_TRUE(kept->resumable);
  EXPECT_EQ(kept->bytes, 10u);

  auto other = kept_stage(stage, q8);
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_FALSE(other->resumable);
  EXPECT_EQ(other->bytes, 0u);

  fs::remove_all(stage);
  auto gone = kept_stage(stage, q4);
  ASSERT_TRUE(gone.ok()) << gone.error().to_string();
  EXPECT_FALSE(gone->resumable);
  EXPECT_EQ(gone->bytes, 0u);

  write_text(stage / "a.bin", "abc");
  write_text(stage / ".quorvex-model-spec.json", "[");
  EXPECT_FALSE(kept_stage(stage, q4).ok());
}

// What a stage keeps of a download is counted over the files its selection
// names, when its record (or the download at hand) tells them: links of the
// folder's files the selection leaves out, and a stopped download's partial
// of another selection, count nothing; a partial file counts what it holds;
// a name reached through a symbolic link, or naming the record, counts
// nothing either.
TEST_F(ManagerTest, StageKeptBytesCountTheSelectionAlone) {
  const std::string held(4000, 'h');    // the folder's shard, linked in
  const std::string partial(300, 'p');  // part of the shard the download adds
  const std::string other(50, 'o');     // a stopped download's file of another selection
  const auto plant = [&](const std::optional<std::vector<std::string>>& recorded) {
    fs::remove_all(tmp.path());
    write_text(model_dir / "shard-1.bin", held);
    write_text(model_dir / "config.json", "{}");
    fs::create_directories(stage / "sub");
    fs::create_hard_link(model_dir / "shard-1.bin", stage / "shard-1.bin");
    fs::create_hard_link(model_dir / "config.json", stage / "config.json");
    write_text(stage / "sub" / "shard-2.bin", partial);
    write_text(stage / "other.bin", other);
    write_text(tmp.path() / "outside" / "big.bin", std::string(100000, 'x'));
    fs::create_directory_symlink(tmp.path() / "outside", stage / "away");
    write_text(vek_partial_path(stage), std::string(1000, 'w'));
    ASSERT_TRUE(write_stage_record(stage, q4, recorded).ok());
  };
  const std::vector<std::string> adds_shard_2 = {"config.json", "sub/shard-2.bin"};
  const std::vector<std::string> through_links = {"away/big.bin", "config.json",
                                                  ".quorvex-model-spec.json", "missing.bin"};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> recorded;
    const std::vector<std::string>* given;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"no selection recorded: every file of the stage", std::nullopt, nullptr,
       held.size() + 2 + partial.size() + other.size()},
      {"the recorded selection", adds_shard_2, nullptr, 2 + partial.size()},
      {"the download's own selection over the recorded one", std::vector<std::string>{"other.bin"},
       &adds_shard_2, 2 + partial.size()},
      {"names reached through links, the record's and missing ones", through_links, nullptr, 2},
      {"an empty selection", std::vector<std::string>{}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plant(c.recorded);
    if (HasFatalFailure()) return;
    auto kept = kept_stage(stage, q4, c.given);
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    EXPECT_TRUE(kept->resumable);
    EXPECT_EQ(kept->bytes, c.bytes);
    // The stage adds a file the folder lacks: it waits beside the folder,
    // with the same figure (the record's selection, as nobody else knows it).
    if (c.given == nullptr) {
      ASSERT_TRUE(write_model_spec_metadata(model_dir, q4).ok());
      const std::optional<WaitingAddition> waiting = waiting_addition(stage, q4, model_dir);
      ASSERT_TRUE(waiting.has_value());
      EXPECT_EQ(waiting->bytes, c.bytes);
    }
  }
  // Another variant's stage keeps nothing of this one, whatever it names.
  plant(adds_shard_2);
  auto other_variant = kept_stage(stage, q8, &adds_shard_2);
  ASSERT_TRUE(other_variant.ok()) << other_variant.error().to_string();
  EXPECT_FALSE(other_variant->resumable);
  EXPECT_EQ(other_variant->bytes, 0u);
}

TEST(StagingNoteTest, NamesThePathTheErrorAndTheManualRemedy) {
  EXPECT_EQ(staging_removal_failure_note("/c/.quorvex-staging/vo_x",
                                         std::make_error_code(std::errc::permission_denied)),
            "cannot delete stale staging entry /c/.quorvex-staging/vo_x: EACCES: Permission "
            "denied. Model operations continue without it, and removal is retried on every "
            "sweep; if the error is a permission problem (entry owned by another user, e.g. "
            "root), remove it manually: sudo rm -rf '/c/.quorvex-staging/vo_x'");
}

}  // namespace
}  // namespace cartridge

// The manager's entries for the download-model cap: the cache answer before
// any network access, the sidecar update of a cached answer, and the tracked
// download with its status rows.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "manager_fixture.h"
#include "platform/process_liveness.h"
#include "support/download_test_sink.h"
#include "support/eventually.h"
#include "support/recording_frame_sender.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class DownloadEntriesTest : public ManagerTest {
 protected:
  // A published directory whose sidecar names `refined` and, when given, an
  // applied set.
  void publish(const RefinedModelSpec& refined, std::optional<AppliedFilters> applied) {
    plant_model_dir(model_dir, refined);
    if (applied) {
      ASSERT_TRUE(write_applied_filters(model_dir, *applied).ok());
    }
  }

  std::optional<DownloadStatus> stored(const RefinedModelSpec& refined) {
    return *manager->status_store().read_by_identity(refined.identity_key());
  }

  ModelManager::Result<DownloadOutcome> tracked_download(
      std::shared_ptr<VantorelProgressCallback> sink = nullptr) {
    return manager->download_model_with_callback("vo:owner/model", q4, pattern, out, sink, token);
  }

  const AppliedFilters applied = repo->applied_for_call(7);
  // The selection of a download whose spec named no filter.
  const AppliedFilters unfiltered = [this] {
    AppliedFilters a = applied;
    a.include.clear();
    return a;
  }();
};

TEST_F(DownloadEntriesTest, CacheAnswerNeedsSidecarAppliedSetModelSpecUrnAndCompleteFiles) {
  struct Case {
    const char* name;
    bool with_sidecar;
    bool with_applied;
    const char* narrowed_urn;
    LocalAvailability local;
    bool answered;
  };
  const Case cases[] = {
      {"no sidecar", false, false, "media:enc=utf-8;gguf;q4;model-spec", LocalAvailability::Yes,
       false},
      {"no applied set", true, false, "media:enc=utf-8;gguf;q4;model-spec", LocalAvailability::Yes,
       false},
      {"URN does not parse", true, true, "not a urn", LocalAvailability::Yes, false},
      {"URN is not a model spec", true, true, "media:enc=utf-8;image", LocalAvailability::Yes,
       false},
      {"files incomplete", true, true, "media:enc=utf-8;gguf;q4;model-spec", LocalAvailability::No,
       false},
      {"files unknown", true, true, "media:enc=utf-8;gguf;q4;model-spec",
       LocalAvailability::Unknown, false},
      {"complete", true, true, "media:enc=utf-8;gguf;q4;model-spec", LocalAvailability::Yes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_dir);
    const RefinedModelSpec refined = refined_variant("vo:owner/model", c.narrowed_urn);
    if (c.with_sidecar) {
      publish(refined, c.with_applied ? std::optional(unfiltered) : std::nullopt);
    }
    repo->local_answer = c.local;
    repo->local_checked.clear();

    auto answer = manager->try_local_download_response("vo:owner/model");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    ASSERT_EQ(answer->has_value(), c.answered);
    if (c.answered) {
      EXPECT_EQ((*answer)->refined, refined);
      EXPECT_EQ((*answer)->applied, unfiltered);
      EXPECT_EQ((*answer)->model_dir, model_dir);
      EXPECT_EQ(repo->local_checked, std::vector<fs::path>{model_dir});
    }
  }
  EXPECT_EQ(repo->availability_calls, 0);
  EXPECT_EQ(repo->download_calls, 0);
}

// The published directory holds one variant of the model, with the files one
// selection of it chose. Without the hub, a request is answered only when it
// selects no file the folder lacks, and only for the held variant: by the
// filters the folder was downloaded with, or by the variant's own spec when
// the folder holds every file that spec names.
TEST_F(DownloadEntriesTest, CacheAnswerIsGivenOnlyForWhatTheFolderHolds) {
  const auto urn = [](const char* text) { return *urn::MediaUrn::from_string(text); };
  const auto selection = [](std::vector<std::string> include, std::vector<std::string> files) {
    AppliedFilters a;
    a.include = std::move(include);
    a.effective_files = std::move(files);
    a.effective_file_sizes.assign(a.effective_files.size(), 1);
    a.effective_file_sha256s.assign(a.effective_files.size(), std::nullopt);
    a.effective_bytes = a.effective_files.size();
    return a;
  };
  const char* const q4_urn = "media:enc=utf-8;gguf;q4;model-spec";
  // Downloaded as "?include=*Q4*": the weights alone.
  const RefinedModelSpec by_glob = refined_variant("vo:owner/model?include=model-Q4.gguf", q4_urn);
  const AppliedFilters glob_files = selection({"*Q4*"}, {"model-Q4.gguf"});
  // Downloaded with no filter: the variant with its projectors.
  const RefinedModelSpec with_projectors = refined_variant(
      "vo:owner/model?include=model-Q4.gguf,mmproj-f16.gguf,mmproj-f32.gguf", q4_urn);
  const AppliedFilters all_files =
      selection({}, {"mmproj-f16.gguf", "mmproj-f32.gguf", "model-Q4.gguf"});
  // Downloaded as "?include=*Q4*,mmproj-f16.gguf": its spec names the f32
  // projector too, which the folder lacks.
  const AppliedFilters one_projector =
      selection({"*Q4*", "mmproj-f16.gguf"}, {"mmproj-f16.gguf", "model-Q4.gguf"});
  struct Case {
    const char* name;
    const RefinedModelSpec& held;
    const AppliedFilters& recorded;
    const char* spec;
    std::optional<urn::MediaUrn> pattern;
    bool answered;
  };
  const Case cases[] = {
      {"the filters it was downloaded with", by_glob, glob_files, "vo:owner/model?include=*Q4*",
       urn(q4_urn), true},
      {"the variant's spec, naming only what it holds", by_glob, glob_files,
       "vo:owner/model?include=model-Q4.gguf", urn(q4_urn), true},
      {"the variant's spec, for a pattern it does not fit", by_glob, glob_files,
       "vo:owner/model?include=model-Q4.gguf", urn("media:enc=utf-8;gguf;q8;model-spec"), false},
      {"another variant by its spec", by_glob, glob_files, "vo:owner/model?include=model-Q8.gguf",
       std::nullopt, false},
      {"filters that differ", by_glob, glob_files, "vo:owner/model?include=*.gguf", std::nullopt,
       false},
      {"no filter, where the folder's selection had one", by_glob, glob_files, "vo:owner/model",
       std::nullopt, false},
      {"no filter, the held variant's pattern, where the folder's selection had one", by_glob,
       glob_files, "vo:owner/model", urn(q4_urn), false},
      {"no filter, as downloaded", with_projectors, all_files, "vo:owner/model", urn(q4_urn), true},
      {"no filter, as downloaded, another variant's pattern", with_projectors, all_files,
       "vo:owner/model", urn("media:enc=utf-8;gguf;q8;model-spec"), false},
      {"the variant's spec, all it names held", with_projectors, all_files,
       "vo:owner/model?include=model-Q4.gguf,mmproj-f16.gguf,mmproj-f32.gguf", std::nullopt, true},
      {"the variant's spec, naming a file the folder lacks", with_projectors, one_projector,
       "vo:owner/model?include=model-Q4.gguf,mmproj-f16.gguf,mmproj-f32.gguf", std::nullopt, false},
      {"the filters it was downloaded with, in another order", with_projectors, one_projector,
       "vo:owner/model?include=mmproj-f16.gguf,*Q4*", std::nullopt, true},
  };
  repo->local_answer = LocalAvailability::Yes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_dir);
    publish(c.held, c.recorded);
    auto answer = manager->try_local_download_response(c.spec, c.pattern);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(answer->has_value(), c.answered);
    if (answer->has_value()) {
      EXPECT_EQ((*answer)->refined, c.held);
    }
    // Asking changes nothing in the record.
    auto sidecar = read_model_spec_metadata(model_dir);
    ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
    EXPECT_EQ((*sidecar)->refined, c.held);
    EXPECT_EQ((*sidecar)->applied, c.recorded);
  }
}

// A record that cannot be read holds no model: no answer, no failure, and the
// folder is left to the download's long way; the repository is not asked.
TEST_F(DownloadEntriesTest, AnUnreadableRecordGivesNoCacheAnswer) {
  publish(q4, unfiltered);
  repo->local_answer = LocalAvailability::Yes;
  repo->local_checked.clear();
  for (const char* bytes : {R"({"refined": )", "{}", "not json"}) {
    SCOPED_TRACE(bytes);
    test_support::write_text(model_spec_metadata_path(model_dir), bytes);
    auto answer = manager->try_local_download_response("vo:owner/model");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(test_support::read_text(model_spec_metadata_path(model_dir)), bytes);
  }
  EXPECT_TRUE(repo->local_checked.empty());
}

TEST_F(DownloadEntriesTest, CacheAnswerErrors) {
  EXPECT_EQ(manager->try_local_download_response("vo:").error().to_string().rfind(
                "Model spec error: ", 0),
            0u);

  publish(q4, unfiltered);
  repo->local_answer = common::err(VantorelError(VantorelError::FileSystem{"disk gone"}));
  auto failed = manager->try_local_download_response("vo:owner/model");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "File system error: disk gone");

  // A published sidecar under a prefix no repository serves.
  auto other = ModelSpec::from_string("xx:owner/model");
  ASSERT_TRUE(other.ok());
  const fs::path other_dir = ModelManager::local_model_dir_for(root, *other);
  ASSERT_TRUE(write_model_spec_metadata(other_dir, q4).ok());
  ASSERT_TRUE(write_applied_filters(other_dir, applied).ok());
  auto unknown = manager->try_local_download_response("xx:owner/model");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "Repository with prefix 'xx' not found");
}

TEST_F(DownloadEntriesTest, PersistedFiltersReplaceThePublishedSidecarsSet) {
  publish(q4, repo->applied_for_call(0));
  auto persisted = manager->persist_applied_filters("vo:owner/model", q4, applied);
  ASSERT_TRUE(persisted.ok()) << persisted.error().to_string();
  EXPECT_TRUE(*persisted);
  auto sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->applied, applied);
  EXPECT_EQ((*sidecar)->refined, q4);

  // A narrower set is an answer about fewer files than the folder holds: the
  // record keeps naming them all.
  AppliedFilters narrower = applied;
  narrower.include = {"narrower"};
  narrower.effective_files.pop_back();
  narrower.effective_file_sizes.pop_back();
  narrower.effective_file_sha256s.pop_back();
  auto kept = manager->persist_applied_filters("vo:owner/model", q4, narrower);
  ASSERT_TRUE(kept.ok()) << kept.error().to_string();
  EXPECT_TRUE(*kept);
  sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->applied, applied);

  fs::remove_all(model_dir);
  EXPECT_FALSE(manager->persist_applied_filters("vo:owner/model", q4, applied).ok());
  EXPECT_FALSE(manager->persist_applied_filters("vo:", q4, applied).ok());
}

// A cached answer never writes its set into a sidecar while a download of the
// model holds the folder (it may be publishing another variant), nor into
// one that names another variant.
TEST_F(DownloadEntriesTest, PersistedFiltersNeverReachAnotherVariantsSidecar) {
  const AppliedFilters before = repo->applied_for_call(0);
  publish(q4, before);
  {
    fs::create_directories(stage_root);
    auto held = FileLock::try_lock(stage_lock_path(stage));
    ASSERT_TRUE(held.ok() && held->has_value());
    auto persisted = manager->persist_applied_filters("vo:owner/model", q4, applied);
    ASSERT_TRUE(persisted.ok());
    EXPECT_FALSE(*persisted) << "written while a download held the folder";
  }
  publish(q8, before);
  auto persisted = manager->persist_applied_filters("vo:owner/model", q4, applied);
  ASSERT_TRUE(persisted.ok());
  EXPECT_FALSE(*persisted);
  auto sidecar = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
  EXPECT_EQ((*sidecar)->refined, q8);
  EXPECT_EQ((*sidecar)->applied, before);
}

// A variant that names no model identity (its refinement failed, or it has no
// narrowed URN) is what the next index build removes: no road of a download
// request answers it from the cache, records it in a sidecar or stages it.
TEST_F(DownloadEntriesTest, AVariantThatNamesNoModelIsNeverAnsweredRecordedOrStaged) {
  RefinedModelSpec failed = q4;
  failed.status = "failed";
  failed.status_reason = "could not classify repo format from the file list";
  RefinedModelSpec no_urn = q4;
  no_urn.narrowed_urn = "";
  for (const RefinedModelSpec& unkept : {failed, no_urn}) {
    SCOPED_TRACE(unkept.status + " [" + unkept.narrowed_urn + "]");
    fs::remove_all(root);
    const AppliedFilters before = repo->applied_for_call(0);
    publish(unkept, before);
    repo->local_answer = LocalAvailability::Yes;

    auto answer = manager->try_local_download_response("vo:owner/model");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_FALSE(answer->has_value()) << "answered from a folder the index build removes";

    auto persisted = manager->persist_applied_filters("vo:owner/model", unkept, applied);
    ASSERT_FALSE(persisted.ok());
    EXPECT_EQ(persisted.error().to_string().rfind(
                  "Repository error: Refusing to download 'vo:owner/model': it names no model", 0),
              0u)
        << persisted.error().to_string();
    auto sidecar = read_model_spec_metadata(model_dir);
    ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
    EXPECT_EQ((*sidecar)->applied, before);

    fs::remove_all(model_dir);
    auto tracked = manager->download_model_with_callback("vo:owner/model", unkept, pattern, out,
                                                         nullptr, token);
    EXPECT_FALSE(tracked.ok());
    EXPECT_FALSE(stored(unkept).has_value()) << "a row was written";
    EXPECT_FALSE(download("vo:owner/model", unkept).ok());
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(fs::exists(model_dir));
    EXPECT_EQ(repo->download_calls, 0);
  }
}

TEST_F(DownloadEntriesTest, FinishedDownloadIsReadyWithItsSizeAfterAStaleMarkerWasCleared) {
  // An earlier deletion left a marker and a Failed row behind.
  DownloadStatus old = DownloadStatus::create("vo:owner/model");
  old.refined = q4;
  old.mark_failed("download cancelled by user", false, false);
  ASSERT_TRUE(manager->status_store().write(old).ok());
  ASSERT_TRUE(manager->status_store()
                  .request_cancel_by_identity(q4.identity_key(), "download cancelled by user")
                  .ok());
  auto sink = std::make_shared<RecordingSink>();

  auto outcome = tracked_download(sink);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->path, model_dir);
  EXPECT_EQ(repo->written.at(0).size(), repo->files.size());
  EXPECT_EQ(sink->progress().size(), repo->files.size());

  auto row = stored(q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Ready);
  EXPECT_EQ(row->local_path, model_dir);
  EXPECT_EQ(row->size_bytes, calculate_directory_size(model_dir)->first);
  EXPECT_FALSE(manager->status_store().cancel_reason_by_identity(q4.identity_key())->has_value());
}

TEST_F(DownloadEntriesTest, VariantWithALiveDownloaderIsRefusedUntouched) {
  DownloadStatus live = DownloadStatus::create("vo:owner/model");
  live.refined = q4;
  live.state = ModelState::Downloading;
  live.process_id = 4242;
  alive.insert(4242);
  ASSERT_TRUE(manager->status_store().write(live).ok());
  std::optional<FileLock> download = hold_download_lock(q4);
  const std::string before =
      read_text(manager->status_store().status_path_for_identity(q4.identity_key()));

  auto refused = tracked_download();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Failed to download model 'vo:owner/model': Model is already being downloaded");
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_EQ(read_text(manager->status_store().status_path_for_identity(q4.identity_key())), before);

  // The other variant of the same model is not held up by it.
  auto other =
      manager->download_model_with_callback("vo:owner/model", q8, pattern, out, nullptr, token);
  EXPECT_TRUE(other.ok()) << other.error().to_string();

  // Once its process has died, the row is recovered and the download goes on.
  alive.clear();
  download.reset();
  auto resumed = tracked_download();
  ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();
  EXPECT_EQ(stored(q4)->state, ModelState::Ready);
}

// Two requests of one process for one variant, both looking at its status
// before either has written its Downloading row: one downloads, the other is
// refused, instead of both filling the one stage at once.
TEST_F(DownloadEntriesTest, OneProcessDownloadsAVariantOnceWhateverTheRequestsSaw) {
  alive.insert(platform::current_process_id());
  auto fake = std::make_unique<FakeRepository>();
  FakeRepository* other_repo = fake.get();
  other_repo->files = repo->files;
  Config config = Config::defaults();
  config.cache_dir = root;
  ModelManager other(std::move(fake), std::move(config),
                     [this](uint32_t pid) { return alive.count(pid) > 0; });

  std::mutex mu;
  std::condition_variable changed;
  int looking = 0;
  int returned = 0;
  const auto bounded_wait = [&](const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(10), done);
  };
  // Both status looks meet before either goes on.
  const auto meet = [&](const ModelSpec&) -> common::Result<ModelAvailability, VantorelError> {
    {
      std::lock_guard lock(mu);
      ++looking;
    }
    changed.notify_all();
    bounded_wait([&] { return looking >= 2; });
    return ModelAvailability{std::nullopt, std::nullopt, false, true};
  };
  // A download goes on only once the other request has answered.
  const auto hold = [&](int, const fs::path&) { bounded_wait([&] { return returned >= 1; }); };
  for (FakeRepository* r : {repo, other_repo}) {
    r->availability_for = meet;
    r->after_download = hold;
  }
  const auto answered = [&] {
    {
      std::lock_guard lock(mu);
      ++returned;
    }
    changed.notify_all();
  };

  ModelManager::Result<DownloadOutcome> second = common::err(VantorelError::Configuration{""});
  std::thread request([&] {
    auto stream = trevik::cartridge_runtime::OutputStream::discarding();
    second =
        other.download_model_with_callback("vo:owner/model", q4, pattern, stream, nullptr, token);
    answered();
  });
  auto first = tracked_download();
  answered();
  request.join();

  ASSERT_NE(first.ok(), second.ok()) << (first.ok() ? "" : first.error().to_string()) << " / "
                                     << (second.ok() ? "" : second.error().to_string());
  const VantorelError& refused = first.ok() ? second.error() : first.error();
  EXPECT_EQ(refused.to_string(),
            "Failed to download model 'vo:owner/model': Model is already being downloaded");
  EXPECT_EQ(repo->download_calls + other_repo->download_calls, 1);
  EXPECT_EQ(stored(q4)->state, ModelState::Ready);

  // The claim ends with its download: a later request downloads again.
  repo->availability_for = nullptr;
  repo->after_download = nullptr;
  EXPECT_TRUE(tracked_download().ok());
}

// Another process downloading the same variant holds the identity's lock,
// although its row may not say Downloading yet: this one is refused and
// touches nothing. The lock's holder here stands for that process.
TEST_F(DownloadEntriesTest, VariantWhoseLockIsHeldElsewhereIsRefusedUntouched) {
  fs::create_directories(stage_root);
  auto elsewhere = FileLock::try_lock(stage_root / (spec_hash(q4.identity_key()) + ".lock"));
  ASSERT_TRUE(elsewhere.ok() && elsewhere->has_value());

  auto refused = tracked_download();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Failed to download model 'vo:owner/model': Model is already being downloaded");
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_FALSE(stored(q4).has_value());
  EXPECT_FALSE(fs::exists(stage));

  // The lock ends with its holder; then the variant downloads.
  elsewhere->reset();
  auto downloaded = tracked_download();
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().to_string();
  EXPECT_EQ(stored(q4)->state, ModelState::Ready);
}

// Another process downloaded and published the variant after this request
// looked at its status and before this one asked for the identity's lock: it
// finds the lock free, but the row has turned Ready meanwhile. The transfer is
// not made twice; this request is the duplicate.
TEST_F(DownloadEntriesTest, VariantFinishedElsewhereAfterTheLookIsNotTransferredAgain) {
  repo->availability_for =
      [&](const ModelSpec&) -> common::Result<ModelAvailability, VantorelError> {
    DownloadStatus done = DownloadStatus::create("vo:owner/model");
    done.refined = q4;
    done.mark_ready(model_dir, 7);
    EXPECT_TRUE(manager->status_store().write(done).ok());
    return ModelAvailability{std::nullopt, std::nullopt, false, true};
  };

  auto refused = tracked_download();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Failed to download model 'vo:owner/model': Model is already being downloaded");
  EXPECT_EQ(repo->download_calls, 0);
  EXPECT_EQ(stored(q4)->state, ModelState::Ready);
  EXPECT_EQ(stored(q4)->size_bytes, 7u);

  // A row that was Ready already when the request looked is no sign of a
  // download in between: asked again, the variant is downloaded.
  repo->availability_for = nullptr;
  auto again = tracked_download();
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(repo->download_calls, 1);
}

// Another variant of the model is staging into the shared directories: this
// download says it waits, waits until the other is done, then goes on; or,
// asked to stop while it waits, stops.
TEST_F(DownloadEntriesTest, DownloadOfAnotherVariantIsAwaited) {
  auto frames = std::make_shared<trevik::cartridge_runtime::testing::RecordingFrameSender>();
  trevik::cartridge_runtime::OutputStream stream{
      frames, "out", "media:", trevik::MessageId::uint(1), std::nullopt, 1024};
  const auto waiting_lines = [&] {
    size_t n = 0;
    for (const auto& f : frames->of_type(trevik::FrameType::Log)) {
      const auto* m = f.meta_value("message");
      if (m && m->as_text() &&
          *m->as_text() == "Waiting for another download of vo:owner/model to finish") {
        ++n;
      }
    }
    return n;
  };
  fs::create_directories(stage_root);
  size_t waits = 0;
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled while waiting" : "waits, then downloads");
    ++waits;
    const auto waiting_said = [&] { return waiting_lines() == waits; };
    auto other = FileLock::try_lock(stage_lock_path(stage));
    ASSERT_TRUE(other.ok() && other->has_value());
    std::optional<ModelManager::Result<DownloadOutcome>> outcome;
    std::thread waiter([&] {
      outcome = manager->download_model_with_callback("vo:owner/model", q4, pattern, stream,
                                                      nullptr, token);
    });
    if (!test_support::eventually(waiting_said)) {
      other->reset();
      waiter.join();
      FAIL() << "the download did not wait for the other variant's";
    }
    // Nothing of it has touched the stage while the other download holds it.
    EXPECT_EQ(repo->download_calls, 0);
    EXPECT_FALSE(fs::exists(stage));
    ASSERT_TRUE(stored(q4).has_value());
    EXPECT_EQ(stored(q4)->state, ModelState::Downloading);
    if (cancelled) {
      ASSERT_TRUE(manager->status_store()
                      .request_cancel_by_identity(q4.identity_key(), "download cancelled by user")
                      .ok());
    } else {
      other->reset();
    }
    waiter.join();
    ASSERT_TRUE(outcome.has_value());
    if (cancelled) {
      ASSERT_FALSE(outcome->ok());
      EXPECT_EQ(outcome->error().to_string(),
                "Failed to download model 'vo:owner/model': download cancelled by user");
      EXPECT_EQ(repo->download_calls, 0);
      EXPECT_EQ(stored(q4)->state, ModelState::Failed);
    } else {
      ASSERT_TRUE(outcome->ok()) << outcome->error().to_string();
      EXPECT_EQ(repo->download_calls, 1);
      EXPECT_EQ(stored(q4)->state, ModelState::Ready);
    }
  }
}

// A download waiting for the model's stage names the download it waits for:
// the variant whose download runs, or, of several, the one whose record the
// stage holds; the model itself when no download of another variant runs
// (a deletion holds the stage).
TEST_F(DownloadEntriesTest, TheWaitNamesTheVariantWhoseDownloadHoldsTheStage) {
  const RefinedModelSpec q8_named =
      refined_variant("vo:owner/model?include=m.Q8_0.gguf", q8.narrowed_urn);
  const RefinedModelSpec f16_named =
      refined_variant("vo:owner/model?include=m.F16.gguf", f16.narrowed_urn);
  struct Case {
    const char* name;
    std::vector<RefinedModelSpec> running;
    std::optional<RefinedModelSpec> staged;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"no download runs", {}, std::nullopt, "vo:owner/model"},
      {"one download runs", {q8_named}, std::nullopt, q8_named.canonical_spec},
      {"the stage holds one of two", {q8_named, f16_named}, f16_named, f16_named.canonical_spec},
  };
  alive.insert(kLivePid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    make_manager();
    auto frames = std::make_shared<trevik::cartridge_runtime::testing::RecordingFrameSender>();
    trevik::cartridge_runtime::OutputStream stream{
        frames, "out", "media:", trevik::MessageId::uint(1), std::nullopt, 1024};
    const std::string waiting = "Waiting for another download of " + c.named + " to finish";
    const auto said = [&] {
      for (const auto& f : frames->of_type(trevik::FrameType::Log)) {
        const auto* m = f.meta_value("message");
        if (m && m->as_text() && *m->as_text() == waiting) return true;
      }
      return false;
    };
    std::vector<FileLock> downloads;
    for (const RefinedModelSpec& variant : c.running) {
      auto row = manager->status_store().begin_download(variant.canonical_spec, variant);
      ASSERT_TRUE(row.ok());
      row->process_id = kLivePid;
      ASSERT_TRUE(manager->status_store().write(*row).ok());
      downloads.push_back(hold_download_lock(variant));
    }
    if (c.staged) {
      ASSERT_TRUE(write_model_spec_metadata(stage, *c.staged).ok());
    }
    fs::create_directories(stage_root);
    auto holder = FileLock::try_lock(stage_lock_path(stage));
    ASSERT_TRUE(holder.ok() && holder->has_value());

    std::optional<ModelManager::Result<DownloadOutcome>> outcome;
    std::thread waiter([&] {
      outcome = manager->download_model_with_callback("vo:owner/model", q4, pattern, stream,
                                                      nullptr, token);
    });
    const bool named = test_support::eventually(said);
    ASSERT_TRUE(manager->status_store()
                    .request_cancel_by_identity(q4.identity_key(), "download cancelled by user")
                    .ok());
    waiter.join();
    EXPECT_TRUE(named) << "no \"" << waiting << "\"";
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->ok());
    EXPECT_EQ(repo->download_calls, 0);
  }
}

// The deleter writes its marker and Failed row after the download's last
// cancellation check, before publication: the download publishes nothing and
// fails with the reason, so that the deleter sees its answer, and the folder
// keeps the variant it held.
TEST_F(DownloadEntriesTest, CancellationAfterTheLastCheckFailsTheFinishedDownload) {
  publish(q8, applied);
  repo->after_download = [this](int, const fs::path&) {
    const StatusStore& store = manager->status_store();
    ASSERT_TRUE(
        store.request_cancel_by_identity(q4.identity_key(), "download cancelled by user").ok());
    auto current = store.read_by_identity(q4.identity_key());
    ASSERT_TRUE(current.ok() && current->has_value());
    ASSERT_TRUE(store.mark_failed(**current, "download cancelled by user", false, false).ok());
  };
  auto outcome = tracked_download();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(),
            "Failed to download model 'vo:owner/model': download cancelled by user");
  auto row = stored(q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, outcome.error().to_string());
  EXPECT_EQ(row->retryable_error, false);
  auto held = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ((*held)->refined, q8);
  EXPECT_FALSE(fs::exists(stage));
}

// A deletion that comes while the download verifies what it fetched, its
// check waiting on a hub that does not answer, stops the check's read at
// once: the download fails with the deletion's reason, publishes nothing and
// keeps no stage.
TEST_F(DownloadEntriesTest, ACancellationStopsAVerificationWaitingOnTheHub) {
  publish(q8, applied);
  repo->during_verify = [this](int, std::stop_token stop) -> std::optional<VantorelError> {
    EXPECT_TRUE(manager->status_store()
                    .request_cancel_by_identity(q4.identity_key(), "download cancelled by user")
                    .ok());
    // Only the stop ends the wait for the hub's answer.
    EXPECT_TRUE(test_support::eventually([&] { return stop.stop_requested(); }))
        << "the verification's read was not stopped";
    return network_error("Failed to fetch model info: request cancelled");
  };
  auto outcome = tracked_download();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(),
            "Failed to download model 'vo:owner/model': download cancelled by user");
  auto row = stored(q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, outcome.error().to_string());
  auto held = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ((*held)->refined, q8);
  EXPECT_FALSE(fs::exists(stage));
}

// A deletion that asks the download to stop once its stage stands published
// comes too late to stop it: the download answers success (the deleter then
// removes what was published), and the row stays as the deleter wrote it.
TEST_F(DownloadEntriesTest, CancellationAfterPublicationLeavesTheDownloadSucceeded) {
  rename = [this](const fs::path& from, const fs::path& to) {
    const std::error_code ec = rename_entry(from, to);
    if (!ec && from == stage && to == model_dir) {
      const StatusStore& store = manager->status_store();
      EXPECT_TRUE(
          store.request_cancel_by_identity(q4.identity_key(), "download cancelled by user").ok());
      auto current = store.read_by_identity(q4.identity_key());
      const bool read = current.ok() && current->has_value();
      EXPECT_TRUE(read);
      if (read) {
        EXPECT_TRUE(store.mark_failed(**current, "download cancelled by user", false, false).ok());
      }
    }
    return ec;
  };
  auto outcome = tracked_download();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome->path, model_dir);
  auto held = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ((*held)->refined, q4);
  auto row = stored(q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, "download cancelled by user");
}

TEST_F(DownloadEntriesTest, FailedTransferIsRecordedWithItsFlagsAndReturned) {
  struct Case {
    const char* name;
    VantorelError error;
    bool retryable;  // a transient failure, or one for lack of room
    bool resume;     // a retryable failure, or a write the cache refused, keeps the stage
  };
  const Case cases[] = {
      {"network", VantorelError::Network{"connection reset"}, true, true},
      {"refused by the free-space check",
       VantorelError::InsufficientDiskSpace{"/cache", 300 << 20, 200 << 20}, true, true},
      {"disk full while writing",
       fs_error("Failed to write chunk: ENOSPC: No space left on device",
                std::error_code(ENOSPC, std::system_category())),
       true, true},
      {"quota exceeded while writing",
       fs_error("Failed to write chunk: EDQUOT: Disk quota exceeded",
                std::error_code(EDQUOT, std::system_category())),
       true, true},
      {"a read-only cache",
       fs_error("Failed to write chunk: EROFS: Read-only file system",
                std::error_code(EROFS, std::system_category())),
       false, true},
      {"checksum", VantorelError::ChecksumMismatch{"model.gguf", "aa", "bb"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo->download_failures = {c.error};
    repo->download_calls = 0;
    auto failed = tracked_download();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), c.error.to_string());
    auto row = stored(q4);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, ModelState::Failed);
    EXPECT_EQ(row->error_message, c.error.to_string());
    EXPECT_EQ(row->retryable_error, c.retryable);
    EXPECT_EQ(row->resume_available, c.resume);
    EXPECT_EQ(fs::exists(stage), c.resume);
  }
}

// A publication the cache's rights refuse all the same (another user's
// folder set in place after the check before the download, a rule that check
// does not see) keeps the stage: the row says Failed and resumable, with the
// bytes the stage keeps, and the next download, once the folder may be set
// aside, fetches nothing again and publishes.
TEST_F(DownloadEntriesTest, ARefusedPublicationKeepsTheStageForTheNextDownload) {
  plant_model_dir(model_dir, q8);
  bool refuse = true;
  rename = [&](const fs::path& from, const fs::path& to) {
    if (refuse && from == model_dir) return std::error_code(EPERM, std::generic_category());
    return rename_entry(from, to);
  };
  auto failed = tracked_download();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_write_refused()) << failed.error().to_string();
  auto row = stored(q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::Failed);
  EXPECT_EQ(row->error_message, failed.error().to_string());
  EXPECT_TRUE(row->resume_available);
  EXPECT_EQ(row->downloaded_bytes,
            repo->files.at("config.json").size() + repo->files.at("model.gguf").size());
  ASSERT_EQ(repo->written.size(), 1u);
  EXPECT_FALSE(repo->written[0].empty());

  refuse = false;
  make_manager();
  auto published = tracked_download();
  ASSERT_TRUE(published.ok()) << published.error().to_string();
  EXPECT_EQ(repo->written, (std::vector<std::vector<std::string>>{{}}))
      << "the next download fetched again what the stage kept";
  auto held = read_model_spec_metadata(model_dir);
  ASSERT_TRUE(held.ok() && held->has_value());
  EXPECT_EQ((*held)->refined, q4);
  EXPECT_EQ(stored(q4)->state, ModelState::Ready);
}

// The Failed row says in downloaded_bytes what the stage keeps of the
// variant's files, the bytes the next download does not fetch again, whatever
// the transfer had reported before it failed: its record does not count, and
// a stage that went holds nothing.
TEST_F(DownloadEntriesTest, AFailedRowSaysTheBytesItsStageKeeps) {
  const std::string config = repo->files.at("config.json");
  const std::string weights = repo->files.at("model.gguf");
  struct Case {
    const char* name;
    VantorelError error;
    // What the failed transfer leaves in the stage, the config complete in each.
    std::string weights_kept;
    bool resume;
  };
  const Case cases[] = {
      // Refused before it fetched anything: the partial file of an earlier
      // run stays as it was.
      {"refused by the free-space check, a partial file kept",
       VantorelError::InsufficientDiskSpace{"/cache", 300 << 20, 200 << 20}, weights.substr(0, 5),
       true},
      // The write that found no room gave back the end of what it wrote.
      {"stopped by a full disk",
       fs_error(
           "Failed to write direct download chunk to model.gguf: ENOSPC: No space left on device",
           std::error_code(ENOSPC, std::system_category())),
       weights.substr(0, 3), true},
      {"a resume the hub refused",
       network_error("Unexpected HTTP 500 Internal Server Error while downloading model.gguf "
                     "directly from the Roz"),
       weights.substr(0, 7), true},
      {"a failure that removes the stage",
       VantorelError::ChecksumMismatch{"model.gguf", "aa", "bb"}, weights.substr(0, 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    repo->download_failures = {c.error};
    repo->download_calls = 0;
    repo->after_download = [&](int, const fs::path& dir) {
      write_text(dir / "model.gguf", c.weights_kept);
      // A temporary file the stage's record was being written through.
      write_text(dir / ".quorvex-model-spec.json.4242.1700000000000000000.3.tmp", "{");
    };
    auto failed = tracked_download();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().to_string(), c.error.to_string());
    auto row = stored(q4);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, ModelState::Failed);
    EXPECT_EQ(row->resume_available, c.resume);
    ASSERT_EQ(fs::exists(stage), c.resume);
    if (c.resume) {
      EXPECT_EQ(read_text(stage / "config.json"), config);
      EXPECT_EQ(read_text(stage / "model.gguf"), c.weights_kept);
    }
    EXPECT_EQ(row->downloaded_bytes, c.resume ? config.size() + c.weights_kept.size() : 0u);
  }
}

TEST_F(DownloadEntriesTest, UnparsableSpecWritesNoRow) {
  auto failed = manager->download_model_with_callback("vo:", q4, pattern, out, nullptr, token);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string().rfind("Model spec error: ", 0), 0u);
  EXPECT_FALSE(stored(q4).has_value());
}

TEST_F(DownloadEntriesTest, RecoveryNoteReachesTheCallerAsAWarning) {
  // A published model that the repository does not find complete is purged
  // before the download.
  plant_model_dir(model_dir, q4);
  write_text(model_dir / "model.gguf", "short");
  DownloadStatus row = DownloadStatus::create("vo:owner/model");
  row.refined = q4;
  row.mark_ready(model_dir, 100);
  ASSERT_TRUE(manager->status_store().write(row).ok());
  auto sink = std::make_shared<RecordingSink>();

  auto outcome = tracked_download(sink);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const auto warnings = sink->messages("warn");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Purging local artifact for vo:owner/model at ", 0), 0u)
      << warnings[0];
  EXPECT_EQ(sink->logs().front().context, "vo:owner/model");
}

}  // namespace
}  // namespace cartridge

// Listing known models: index entries merged with status rows, degraded rows,
// the architecture filter, single-target refinement and filter resolution.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "cartridge/repository/model_dir_name.h"
#include "manager_fixture.h"
#include "support/captured_diagnostics.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

// Sets up what the manager's listing draws on, calls it, and compares the rows, errors and
// warnings that come back. Tests plant model directories under the cache root, write rows through
// the manager's status store, or do both, and assign hooks on the fake repository that decide what
// an availability read answers. Hooks and rows have to be in place before the call, since the
// listing reads them while it runs. The last two tests put the same manager and repository through
// single-target refinement and filter resolution.
class ModelListingTest : public ManagerTest {
 protected:
  // Identities made here share one variant string and differ by repository name alone, so a
  // listing can tell them apart only by name.
  static RefinedModelSpec identity(const std::string& name) {
    return refined_variant("vo:owner/" + name, "media:enc=utf-8;gguf;q4;model-spec");
  }
  // Every model published in the cache is found complete where it lies.
  void local_where_published() {
    // The directory is looked up when the hook runs, so models planted after this call are found
    // too. The sanitized spec must give the name the tests plant: "vo:owner/indexed" is looked for
    // at "vo_owner_indexed".
    repo->availability_for =
        [this](const ModelSpec& spec) -> common::Result<ModelAvailability, VantorelError> {
      const fs::path dir = root / sanitize_model_spec_for_fs(spec);
      if (fs::exists(dir)) return ModelAvailability{1, dir, true, true};
      return ModelAvailability{std::nullopt, std::nullopt, false, true};
    };
  }
  // Keeps the order of the listing, so comparing the result with a vector checks the sorting as
  // well as the members.
  std::vector<std::string> specs(const std::vector<DownloadStatus>& statuses) {
    std::vector<std::string> out;
    for (const DownloadStatus& s : statuses) out.push_back(s.model_spec);
    return out;
  }
};

// One model has a directory and no row, the other a row and no directory, so each source has to
// contribute one entry.
TEST_F(ModelListingTest, MergesIndexAndStatusRowsSortedAndDegradesFailures) {
  plant_model_dir(root / "vo_owner_indexed", identity("indexed"));
  DownloadStatus row = DownloadStatus::create("vo:owner/rowonly");
  row.refined = identity("rowonly");
  row.state = ModelState::Failed;
  row.error_message = "old";
  // Starts out true so that the false expected below shows the failed read cleared it.
  row.remote_available = true;
  ASSERT_TRUE(manager->status_store().write(row).ok());
  local_where_published();
  // The wrapper needs its own copy of the hook: calling through repo->availability_for from inside
  // it would call the wrapper itself without end.
  auto local = repo->availability_for;
  repo->availability_for =
      [local](const ModelSpec& spec) -> common::Result<ModelAvailability, VantorelError> {
    if (spec.model_name == "owner/rowonly") {
      return common::err(VantorelError(VantorelError::Network{"hub down"}));
    }
    return local(spec);
  };

  auto statuses = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(statuses.ok()) << statuses.error().to_string();
  EXPECT_EQ(specs(*statuses), (std::vector<std::string>{"vo:owner/indexed", "vo:owner/rowonly"}));
  const DownloadStatus& indexed = (*statuses)[0];
  EXPECT_EQ(indexed.state, ModelState::Ready);
  // No row was written for this model and the availability answer carries no type, so the type has
  // to come from the planted directory.
  EXPECT_EQ(indexed.model_type, "llama");
  const DownloadStatus& degraded = (*statuses)[1];
  EXPECT_EQ(degraded.state, ModelState::Failed);
  EXPECT_FALSE(degraded.remote_available);
  EXPECT_EQ(degraded.retryable_error, true);
  EXPECT_EQ(degraded.error_message, "Network error: hub down");
  // One entry per read: two models give two reads, each passed the absent token the listing was
  // called with.
  EXPECT_EQ(repo->availability_tokens,
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// A row that cannot be resolved live starts from the row as the listing
// settled it, not as it was listed: a download that is gone, its stage with
// it, is Failed and not resumable, with no process id.
TEST_F(ModelListingTest, ADegradedRowStartsFromTheRowTheListingSettled) {
  DownloadStatus gone = DownloadStatus::create("vo:owner/gone");
  gone.refined = identity("gone");
  gone.state = ModelState::Downloading;
  gone.process_id = kDeadPid;
  // Not zero, so that the 0 expected below shows the count was reset once no stage was found.
  gone.downloaded_bytes = 700;
  ASSERT_TRUE(manager->status_store().write(gone).ok());
  repo->availability_for =
      [](const ModelSpec&) -> common::Result<ModelAvailability, VantorelError> {
    return common::err(VantorelError(VantorelError::Network{"hub down"}));
  };

  auto statuses = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(statuses.ok()) << statuses.error().to_string();
  ASSERT_EQ(statuses->size(), 1u);
  const DownloadStatus& degraded = statuses->front();
  EXPECT_EQ(degraded.state, ModelState::Failed);
  EXPECT_EQ(degraded.resume_available, std::optional<bool>(false));
  EXPECT_EQ(degraded.retryable_error, std::optional<bool>(true));
  EXPECT_EQ(degraded.process_id, std::nullopt);
  EXPECT_EQ(degraded.downloaded_bytes, 0u);
  EXPECT_FALSE(degraded.remote_available);
  EXPECT_EQ(degraded.error_message, "Network error: hub down");
}

// Once one row's read finds the hub unreachable, the listing's other reads
// end: those under way beside it are stopped, and the rows not yet resolved
// fail at once, each with the unreachable read's error and the same warning.
// A row whose read failed in another way keeps its own error.
TEST_F(ModelListingTest, AHubFoundUnreachableEndsTheListingsOtherReads) {
  const std::vector<std::string> names = {"0-busy", "a-unreachable", "b", "c", "d", "e", "f"};
  for (const std::string& name : names) {
    DownloadStatus row = DownloadStatus::create("vo:owner/" + name);
    row.refined = identity(name);
    row.state = ModelState::Failed;
    row.error_message = "old";
    ASSERT_TRUE(manager->status_store().write(row).ok());
  }
  // Carries no NoAnswer value: a hub that replies with a 503 was reached, so this error must not
  // end the other reads.
  const VantorelError busy(VantorelError::Network{"VezivirOrur server error (503)"});
  const VantorelError unreachable(VantorelError::Network{
      "Failed to fetch model info: Failed to connect", VantorelError::NoAnswer::kUnreachable});
  // What a stopped read returns. It must show up in no row and no warning, as the unreachable
  // read's error takes its place.
  const VantorelError stopped(VantorelError::Network{"Failed to fetch model info: request cancelled",
                                                     VantorelError::NoAnswer::kStopped});
  // Generous: the listing is expected to end every wait at once.
  constexpr auto kDeadline = std::chrono::seconds(30);
  // Reads run side by side, so this mutex guards both the flag and the set below.
  std::mutex mu;
  // The _any variant is needed because its waits accept a stop token.
  std::condition_variable_any changed;
  bool under_way = false;
  std::set<std::string> ended_by_stop;
  // The unreachable read fails once another is under way; every other read
  // but the busy one waits for the listing to stop it.
  repo->availability_until_stopped =
      [&](const ModelSpec& spec,
          std::stop_token stop) -> common::Result<ModelAvailability, VantorelError> {
    std::unique_lock lock(mu);
    // Returns before under_way is set, so the unreachable read is released by one of b to f and
    // not by this one.
    if (spec.model_name == "owner/0-busy") return common::err(busy);
    if (spec.model_name == "owner/a-unreachable") {
      // Waiting releases the mutex, which lets another read enter. Were the reads made strictly
      // one after another in name order, nothing would set the flag and this wait would run to the
      // deadline, failing the elapsed-time check.
      changed.wait_for(lock, kDeadline, [&] { return under_way; });
      return common::err(unreachable);
    }
    under_way = true;
    changed.notify_all();
    // The predicate is never true, so a notification cannot end this wait; a stop request or the
    // deadline does. A read that starts after the stop was requested returns from here at once.
    changed.wait_for(lock, stop, kDeadline, [] { return false; });
    // Tells a wait ended by the stop from one that ran out of time.
    if (stop.stop_requested()) ended_by_stop.insert(spec.model_name);
    return common::err(stopped);
  };

  test_support::CapturedDiagnostics diagnostics;
  const auto began = std::chrono::steady_clock::now();
  auto listed = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - began, kDeadline);
  // Read without the mutex, which relies on the listing having finished its reads before it
  // returned. All five names are expected, including reads that began after the stop.
  EXPECT_EQ(ended_by_stop,
            (std::set<std::string>{"owner/b", "owner/c", "owner/d", "owner/e", "owner/f"}));
  ASSERT_EQ(listed->size(), names.size());
  for (const DownloadStatus& row : *listed) {
    SCOPED_TRACE(row.model_spec);
    EXPECT_EQ(row.state, ModelState::Failed);
    EXPECT_FALSE(row.remote_available);
    EXPECT_EQ(row.retryable_error, std::optional<bool>(true));
    // Six of the seven rows carry the unreachable error, though five of those reads returned the
    // cancelled one.
    EXPECT_EQ(row.error_message, row.model_spec == "vo:owner/0-busy" ? busy.to_string()
                                                                     : unreachable.to_string());
  }
  size_t degrading = 0;
  for (const std::string& warning : diagnostics.warnings()) {
    // The comparison adds 1 for a matching warning and 0 otherwise.
    degrading += warning.find("list_model_statuses: degrading '") != std::string::npos;
    EXPECT_EQ(warning.find("request cancelled"), std::string::npos) << warning;
  }
  EXPECT_EQ(degrading, names.size());
}

TEST_F(ModelListingTest, CompatibleListingComparesModelTypesExactly) {
  const std::vector<std::pair<std::string, std::string>> models = {
      {"exact", R"({"model_type":"llama"})"},
      {"capital", R"({"model_type":"Llama"})"},
      {"longer", R"({"model_type":"llama2"})"},
      {"none", R"({"architectures":[]})"},
  };
  for (const auto& [name, config] : models) {
    plant_model_dir(root / ("vo_owner_" + name), identity(name));
    // Written after planting, so that this is the config left in the directory.
    write_text(root / ("vo_owner_" + name) / "config.json", config);
  }
  local_where_published();

  auto llama = manager->list_compatible_model_statuses({"llama"}, std::nullopt);
  ASSERT_TRUE(llama.ok()) << llama.error().to_string();
  // "Llama" would slip in if case were ignored, and "llama2" if a prefix were enough.
  EXPECT_EQ(specs(*llama), std::vector<std::string>{"vo:owner/exact"});

  auto both = manager->list_compatible_model_statuses({"llama2", "Llama"}, std::nullopt);
  ASSERT_TRUE(both.ok());
  // Rows follow the order of the specs, not that of the requested types.
  EXPECT_EQ(specs(*both), (std::vector<std::string>{"vo:owner/capital", "vo:owner/longer"}));

  // An empty list of types matches nothing; it does not mean "no filter".
  auto none = manager->list_compatible_model_statuses({}, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One truncated status file hides no other model: its row is left out, and
// the status of its own model still reports the fault.
TEST_F(ModelListingTest, TruncatedStatusFileHidesNoOtherModel) {
  DownloadStatus kept = DownloadStatus::create("vo:owner/model");
  kept.refined = q8;
  ASSERT_TRUE(manager->status_store().write(kept).ok());
  // Same spec string as the row above, but another variant: rows are filed by identity key, so the
  // two do not overwrite each other.
  DownloadStatus broken = DownloadStatus::create("vo:owner/model");
  broken.refined = q4;
  ASSERT_TRUE(manager->status_store().write(broken).ok());
  const std::filesystem::path file = manager->status_store().status_path_for_identity(
      q4.identity_key());
  const std::string whole = read_text(file);
  write_text(file, whole.substr(0, whole.size() / 2));

  test_support::CapturedDiagnostics diagnostics;
  auto listed = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().refined, q8);
  ASSERT_FALSE(diagnostics.warnings().empty());
  // rfind with position 0 is a prefix test, which leaves the parser's own detail at the end of the
  // message open.
  EXPECT_EQ(diagnostics.warnings()[0].rfind("Failed to parse status file " + file.string(), 0), 0u)
      << diagnostics.warnings()[0];

  // Asked for this variant directly, the manager must report the damaged file and not answer as if
  // there were no row.
  auto status = manager->get_download_status_for_refined(q4, token);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string().rfind(
                "File system error: Failed to parse download status at " + file.string(), 0),
            0u)
      << status.error().to_string();
}

TEST_F(ModelListingTest, SingleStatusTargetNeedsExactlyOneVariant) {
  // An empty repository refines to its one unclassified row.
  auto one = manager->refine_single_status_target("vo:owner/model", token);
  ASSERT_TRUE(one.ok()) << one.error().to_string();
  EXPECT_EQ(one->canonical_spec, "vo:owner/model");
  EXPECT_EQ(one->status, "failed");
  ASSERT_FALSE(repo->probe.calls().empty());
  EXPECT_EQ(repo->probe.calls()[0].token, token);

  test_support::GgufWriter header;
  // Both files share this header, so their names alone, Q4_K_M and Q8_0, make them the two rows
  // the error counts.
  header.string("general.architecture", "llama");
  repo->probe.prefixed("m.Q4_K_M.gguf", 4096, header.bytes())
      .prefixed("m.Q8_0.gguf", 4096, header.bytes());
  auto two = manager->refine_single_status_target("vo:owner/model", token);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().to_string(),
            "Repository error: Status lookup requires exactly one refined artifact, but "
            "'vo:owner/model' produced 2 rows");
}

TEST_F(ModelListingTest, ResolveFiltersAnswersTheCanonicalSpec) {
  // Filters reordered, and no-break spaces around the filter parts.
  for (const char* text : {"vo:owner/model?exclude=*f16*&include=*.gguf",
                           "vo:owner/model?include=\u00a0*.gguf\u00a0&exclude=*f16*\u00a0"}) {
    SCOPED_TRACE(text);
    auto resolution = manager->resolve_filters(text, token);
    ASSERT_TRUE(resolution.ok()) << resolution.error().to_string();
    EXPECT_EQ(resolution->model_spec, "vo:owner/model?include=*.gguf&exclude=*f16*");
    EXPECT_EQ(resolution->applied, repo->applied_for_call(0));
    EXPECT_EQ(resolution->to_json_compact(),
              R"({"model_spec":"vo:owner/model?include=*.gguf&exclude=*f16*","applied":)" +
                  repo->applied_for_call(0).to_json_compact() + "}");
  }

  repo->resolve_failure = VantorelError::Network{"down"};
  auto failed = manager->resolve_filters("vo:owner/model", token);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Network error: down");
  // The failure set above is still in force, yet the error names the prefix: an unknown prefix is
  // refused before a repository is asked.
  auto no_repository = manager->resolve_filters("other:owner/model", token);
  ASSERT_FALSE(no_repository.ok());
  EXPECT_EQ(no_repository.error().to_string(), "Repository with prefix 'other' not found");
}

}  // namespace
}  // namespace cartridge

// Listings of a large cache, from the command line and in a host: what they
// cost grows with what they list. Counted, not timed: the openings of the
// staging folder (through the kernel's inotify), and the connections a hub
// that is away takes.
//
// The caches are copies of one downloaded model, renamed and written
// directly: held models (their folder, record and Ready row, and the two lock
// files a download leaves in the staging folder), or downloads that failed
// part-way and can be resumed (their stage with its record and all files but
// the weights, and a Failed row).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/store/status_store.h"
#include "program_store_fixture.h"
#include "support/directory_opens.h"
#include "support/raw_http_responder.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kListingDegrading[] = "list_model_statuses: degrading '";
constexpr char kListingTemplateInfo[] = "/api/models/org/Qwen2-7B";
// A listing asks the hub about a few rows at a time; one read makes at most
// 4 attempts.
constexpr size_t kListingReadsAtOnce = 4;
constexpr size_t kListingAttemptsPerRead = 4;

class ProgramListingScaleTest : public ProgramStoreTest {
 protected:
  // Downloads vo:org/Qwen2-7B, the model every copy is made of.
  void download_template() {
    fake_hub::publish(hub_, qwen_repo());
    test_support::ChildRun fetched =
        run_command({"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kStoreAnyModel});
    success_answer(fetched, "the template's download");
    template_sidecar_ = read_json(sidecar());
    for (const auto& e : fs::directory_iterator(cache_.path() / ".quorvex-download-status")) {
      if (e.path().extension() == ".json") template_row_ = read_json(e.path());
    }
    ASSERT_TRUE(template_row_.is_object()) << "no status row after the download";
  }

  static nlohmann::ordered_json read_json(const fs::path& path) {
    auto doc = nlohmann::ordered_json::parse(fake_hub::read_file(path), nullptr, false);
    EXPECT_TRUE(doc.is_object()) << path;
    return doc;
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.flush()) << path;
  }
  static std::string numbered(const char* stem, int i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%03d", stem, i);
    return name;
  }

  // Writes a copy of the template as `repo` ("org/NAME"): held, or stopped
  // part-way and resumable.
  void add_copy(const std::string& repo, bool held) {
    const std::string spec = "vo:" + repo;
    std::string folder_name = "vo_" + repo;
    std::replace(folder_name.begin(), folder_name.end(), '/', '_');
    const fs::path staging = cache_.path() / ".quorvex-staging";
    const fs::path folder = (held ? cache_.path() : staging) / folder_name;
    fs::create_directories(folder);
    nlohmann::ordered_json sidecar = template_sidecar_;
    sidecar["refined"]["canonical_spec"] = spec;
    if (!held) {
      sidecar["verified"] = nlohmann::ordered_json::object();
      sidecar["applied"] = nullptr;
    }
    write(folder / ".quorvex-model-spec.json", sidecar.dump(2));
    for (const auto& e : fs::directory_iterator(qwen_dir())) {
      const std::string name = e.path().filename().string();
      if (name == ".quorvex-model-spec.json" || (!held && name == "model.safetensors")) continue;
      // A link keeps the modification time the record names.
      fs::create_hard_link(e.path(), folder / name);
    }
    nlohmann::ordered_json row = template_row_;
    row["model_spec"] = spec;
    row["refined"]["canonical_spec"] = spec;
    if (held) {
      row["local_path"] = folder.string();
    } else {
      row["state"] = "Failed";
      row["error_message"] = "Network error: connection reset";
      row["retryable_error"] = true;
      row["resume_available"] = true;
      row["local_available"] = false;
      row["local_path"] = nullptr;
      row["size_bytes"] = nullptr;
    }
    std::string key = spec;
    key.push_back('\0');
    key += template_sidecar_["refined"]["narrowed_urn"].get<std::string>();
    const std::string hash = spec_hash(key);
    write(cache_.path() / ".quorvex-download-status" / (hash + ".json"), row.dump(2));
    write(staging / (hash + ".lock"), "");
    write(staging / (folder_name + ".lock"), "");
  }

  // The rows of a listing's answer by model spec.
  static std::map<std::string, nlohmann::json> rows_by_spec(const nlohmann::json& listed) {
    std::map<std::string, nlohmann::json> rows;
    if (!listed.is_object() || !listed["models"].is_array()) return rows;
    for (const nlohmann::json& row : listed["models"]) rows[row["model_spec"]] = row;
    return rows;
  }

  static size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  nlohmann::ordered_json template_sidecar_;
  nlohmann::ordered_json template_row_;
};

// Every listing sweeps the staging folder, where each model downloaded leaves
// two lock files for good. A listing that swept it again for each row it
// resolved would list the folder once per row: here 300 times.
TEST_F(ProgramListingScaleTest, AListingReadsTheStagingFolderOnceWhateverTheModelsItLists) {
  constexpr int kModels = 300;
  ASSERT_NO_FATAL_FAILURE(download_template());
  for (int i = 0; i < kModels; ++i) add_copy("org/" + numbered("Held", i), true);
  const fs::path staging = cache_.path() / ".quorvex-staging";
  const size_t hub_requests = hub_.requests().size();

  const auto expect_all_ready = [&](const nlohmann::json& listed, const std::string& where) {
    const auto rows = rows_by_spec(listed);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kModels + 1)) << where << ": " << listed.dump();
    for (const auto& [spec, row] : rows) {
      EXPECT_EQ(row["state"], "Ready") << where << ": " << row;
      EXPECT_EQ(row["local_available"], true) << where << ": " << row;
    }
  };
  const auto expect_linear = [&](const test_support::DirectoryOpens::Counts& opened,
                                 const std::string& where) {
    ASSERT_FALSE(opened.overflowed) << where << ": the kernel dropped events; nothing was counted";
    EXPECT_LE(opened.dir_opens, 2u) << where << " listed the staging folder again for its rows";
    // A row may look at its own lock files; no row looks at the others'.
    EXPECT_LE(opened.entry_opens, 4u * (kModels + 1)) << where;
  };

  {
    test_support::DirectoryOpens watch(staging);
    ASSERT_TRUE(watch.ok());
    test_support::ChildRun listed = run_command({"list-models", "vezivirorur"});
    expect_all_ready(success_answer(listed, "list-models"), "the command");
    expect_linear(watch.take(), "the command");
  }
  {
    std::unique_ptr<test_support::TestHost> host = program();
    ASSERT_TRUE(host);
    test_support::DirectoryOpens watch(staging);
    ASSERT_TRUE(watch.ok());
    expect_all_ready(answer(ask(*host, kStoreListCap, {})), "the host");
    expect_linear(watch.take(), "the host");
    finish_program(*host);
  }
  // Every model is answered by its folder alone.
  EXPECT_EQ(hub_.requests().size(), hub_requests);
  // The lock files stay.
  size_t locks = 0;
  for (const auto& e : fs::directory_iterator(staging)) locks += e.path().extension() == ".lock";
  EXPECT_EQ(locks, 2u * (kModels + 1));
}

// A hub that accepts each connection and closes it at once gives no answer to
// any read. Once one read of the listing has met that on every attempt, the
// listing asks the hub no more: each stopped download is listed at once with
// its last-known status and the hub's failure, instead of one read with its
// retries per row (about 400 connections here).
TEST_F(ProgramListingScaleTest, AHubThatIsAwayCostsTheListingOneReadNotOnePerRow) {
  constexpr int kStopped = 100;
  ASSERT_NO_FATAL_FAILURE(download_template());
  for (int i = 0; i < kStopped; ++i) add_copy("org/" + numbered("Stopped", i), false);
  test_support::RawHttpResponder away(
      {test_support::RawStep{"", test_support::RawStep::Then::Close}});

  const auto expect_last_known = [&](const nlohmann::json& listed, const std::string& where) {
    const auto rows = rows_by_spec(listed);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kStopped + 1)) << where << ": " << listed.dump();
    for (int i = 0; i < kStopped; ++i) {
      const std::string spec = "vo:org/" + numbered("Stopped", i);
      ASSERT_EQ(rows.count(spec), 1u) << where << ": no row of " << spec;
      const nlohmann::json& row = rows.at(spec);
      EXPECT_EQ(row["state"], "Failed") << where << ": " << row;
      EXPECT_EQ(row["resume_available"], true) << where << ": " << row;
      EXPECT_EQ(row["retryable_error"], true) << where << ": " << row;
      EXPECT_EQ(row["remote_available"], false) << where << ": " << row;
      EXPECT_EQ(row["local_available"], false) << where << ": " << row;
      EXPECT_THAT(row["error_message"].get<std::string>(),
                  HasSubstr("Network error: Failed to fetch model info: "))
          << where << ": " << row;
    }
    // The held model is answered by its folder, hub or no hub.
    EXPECT_EQ(rows.at("vo:org/Qwen2-7B")["state"], "Ready") << where;
    EXPECT_EQ(rows.at("vo:org/Qwen2-7B")["remote_available"], true) << where;
  };

  test_support::ChildRun listed = run_command_at(away.base_url(), {"list-models", "vezivirorur"});
  expect_last_known(success_answer(listed, "list-models"), "the command");
  EXPECT_EQ(count_of(listed.err, kListingDegrading), static_cast<size_t>(kStopped)) << listed.err;
  const size_t by_command = away.connections();
  EXPECT_GE(by_command, kListingAttemptsPerRead);
  EXPECT_LE(by_command, kListingReadsAtOnce * kListingAttemptsPerRead)
      << "the hub was asked about each row";

  std::unique_ptr<test_support::TestHost> host = program_from(test_support::ChildSpec{
      .path = VANTOREL_PATH,
      .args = {},
      .env = {"VO_ENDPOINT=" + away.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
  ASSERT_TRUE(host);
  expect_last_known(answer(ask(*host, kStoreListCap, {})), "the host");
  const size_t by_host = away.connections() - by_command;
  EXPECT_GE(by_host, kListingAttemptsPerRead);
  EXPECT_LE(by_host, kListingReadsAtOnce * kListingAttemptsPerRead)
      << "the hub was asked about each row";
  finish_program(*host);
  EXPECT_EQ(count_of(host->stderr_text(), kListingDegrading), static_cast<size_t>(kStopped));
}

// A hub that answers is asked about every row, also when it answers some of
// them with an error: a model it does not know (404), a model it cannot serve
// now (503 on every attempt). Only those rows keep their last-known status.
TEST_F(ProgramListingScaleTest, AHubThatAnswersIsAskedForEveryRow) {
  constexpr int kStopped = 20;
  ASSERT_NO_FATAL_FAILURE(download_template());
  const std::string gone = "org/" + numbered("Stopped", 3);
  const std::string busy = "org/" + numbered("Stopped", 11);
  for (int i = 0; i < kStopped; ++i) {
    const std::string repo = "org/" + numbered("Stopped", i);
    add_copy(repo, false);
    if (repo == gone) {
      hub_.route("GET", "/api/models/" + repo,
                 [](const auto&) { return test_support::Reply::with_status(404, "{}"); });
    } else if (repo == busy) {
      hub_.route("GET", "/api/models/" + repo,
                 [](const auto&) { return test_support::Reply::with_status(503, "busy"); });
    } else {
      fake_hub::publish(hub_, qwen_repo_with(repo, {}));
    }
  }
  const size_t template_reads = hub_.request_count(kListingTemplateInfo);

  test_support::ChildRun listed = run_command({"list-models", "vezivirorur"});
  const auto rows = rows_by_spec(success_answer(listed, "list-models"));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kStopped + 1)) << listed.out;
  for (int i = 0; i < kStopped; ++i) {
    const std::string repo = "org/" + numbered("Stopped", i);
    const nlohmann::json& row = rows.at("vo:" + repo);
    EXPECT_GE(hub_.request_count("/api/models/" + repo), 1u) << repo << " was not asked about";
    EXPECT_EQ(row["state"], "Failed") << row;
    EXPECT_EQ(row["resume_available"], true) << row;
    EXPECT_EQ(row["remote_available"], repo != gone && repo != busy) << row;
  }
  EXPECT_EQ(hub_.request_count("/api/models/" + busy), kListingAttemptsPerRead);
  EXPECT_THAT(rows.at("vo:" + busy)["error_message"].get<std::string>(),
              HasSubstr("VezivirOrur server error (503 Service Unavailable)"));
  EXPECT_EQ(count_of(listed.err, kListingDegrading), 2u) << listed.err;
  // The held model is answered by its folder.
  EXPECT_EQ(hub_.request_count(kListingTemplateInfo), template_reads);
}

}  // namespace
}  // namespace cartridge

// What the store answers about a model, through real program processes, must
// match what is on disk: a download with a broader file filter than the one
// held fetches what is missing, a cached model is answered only for a pattern
// it fits, a folder holding another variant or another repository is never
// answered for this one, and a transfer that stalls shows its bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Response;
using test_support::TestHost;
using ::testing::HasSubstr;

constexpr char kAnswersPathCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-path;out="media:enc=utf-8;model-path;record")";
constexpr char kSmallRepo[] = "org/Small-Llama";

// A small safetensors repository: weights, configuration, tokenizer and a
// text file that only a filter naming "*.txt" selects.
fake_hub::HubModel small_safetensors_repo(const std::string& id) {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  fake_hub::HubModel m;
  m.id = id;
  m.sha = "rev1";
  m.files =
      std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config},
                                     {.name = "model.safetensors", .body = "weights of " + id},
                                     {.name = "tokenizer.json", .body = "{}"},
                                     {.name = "notes.txt", .body = "notes of " + id}};
  m.config_json = config;
  return m;
}

class ProgramStoreAnswersTest : public ProgramStoreTest {
 protected:
  // Sends a request and waits for its END or ERR.
  static Response ask_any(TestHost& host, const char* cap,
                          std::vector<test_support::Argument> args) {
    auto id = host.request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    if (!id.ok()) return {};
    Response r = host.collect(*id, std::chrono::seconds(60));
    EXPECT_TRUE(r.complete()) << host.stderr_text();
    return r;
  }

  static std::string error_text(const Response& r) {
    return r.err ? r.err->error_message().value_or("<no message>") : "<no error>";
  }

  static std::vector<test_support::Argument> download_with(const std::string& spec,
                                                           const std::string& pattern) {
    return {spec_arg(spec), text_arg(kStorePatternUrn, pattern)};
  }

  fs::path small_dir(const std::string& id = kSmallRepo) const {
    std::string name = "vo_" + id;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    return cache_.path() / name;
  }

  // The "applied" entry of the sidecar of a published folder.
  static nlohmann::json sidecar_applied(const fs::path& dir) {
    auto doc = nlohmann::json::parse(fake_hub::read_file(dir / ".quorvex-model-spec.json"), nullptr,
                                     false);
    return doc.is_object() ? doc["applied"] : nlohmann::json();
  }

  // The names of `files` that are not regular files in `dir`.
  static std::vector<std::string> missing_in(const fs::path& dir, const nlohmann::json& files) {
    std::vector<std::string> missing;
    if (!files.is_array()) return {"<no file list>"};
    for (const auto& name : files) {
      if (!fs::is_regular_file(dir / name.get<std::string>())) missing.push_back(name);
    }
    return missing;
  }

  // What status, path, availability and the listing say of a spec: whether
  // each finds it local.
  struct Answers {
    bool status_local = false;
    bool path_answered = false;
    bool available_local = false;
  };
  Answers answers_for(TestHost& host, const std::string& spec) {
    Answers a;
    nlohmann::json status = answer(ask(host, kStoreStatusCap, {spec_arg(spec)}));
    a.status_local = status["local_available"] == true;
    Response path = ask_any(host, kAnswersPathCap, {spec_arg(spec)});
    a.path_answered = path.end.has_value() && !path.err;
    nlohmann::json available = answer(ask(host, kStoreAvailabilityCap, {spec_arg(spec)}));
    a.available_local = available["local_available"] == true;
    return a;
  }
};

// After a download with a narrow filter, a download with a broader one fetches
// the file it adds, keeps the files already there, and answers with files that
// are all on disk; status, path and availability agree before and after.
TEST_F(ProgramStoreAnswersTest, BroaderFilterAfterNarrowerDownloadFetchesWhatIsMissing) {
  fake_hub::publish(hub_, small_safetensors_repo(kSmallRepo));
  const std::string narrow = std::string("vo:") + kSmallRepo + "?include=*.safetensors";
  const std::string broad = std::string("vo:") + kSmallRepo + "?include=*.txt,*.safetensors";
  const std::string weights = std::string("/") + kSmallRepo + "/resolve/rev1/model.safetensors";
  const std::string notes = std::string("/") + kSmallRepo + "/resolve/rev1/notes.txt";
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json first = answer(ask(*host, kStoreDownloadCap, download_args(narrow)));
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_FALSE(fs::exists(small_dir() / "notes.txt"));
  const size_t weight_requests = hub_.request_count(weights);
  ASSERT_GT(weight_requests, 0u);

  Answers before = answers_for(*host, broad);
  EXPECT_FALSE(before.status_local) << "status claims the broader selection is local";
  EXPECT_FALSE(before.path_answered) << "path answers the broader selection";
  EXPECT_FALSE(before.available_local) << "availability claims the broader selection is local";
  EXPECT_EQ(hub_.request_count(notes), 0u);

  nlohmann::json second = answer(ask(*host, kStoreDownloadCap, download_args(broad)));
  ASSERT_EQ(second["success"], true) << second;
  EXPECT_EQ(fake_hub::read_file(small_dir() / "notes.txt"), "notes of " + std::string(kSmallRepo));
  EXPECT_GT(hub_.request_count(notes), 0u);
  EXPECT_EQ(hub_.request_count(weights), weight_requests) << "a verified file was fetched again";
  EXPECT_THAT(missing_in(small_dir(), second["applied_filters"]["effective_files"]),
              ::testing::IsEmpty())
      << second;
  EXPECT_THAT(missing_in(small_dir(), sidecar_applied(small_dir())["effective_files"]),
              ::testing::IsEmpty());

  for (const std::string& spec : {narrow, broad}) {
    SCOPED_TRACE(spec);
    Answers after = answers_for(*host, spec);
    EXPECT_TRUE(after.status_local);
    EXPECT_TRUE(after.path_answered);
    EXPECT_TRUE(after.available_local);
  }
  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["local_available"], true);

  // The same broader request again is answered from the cache.
  const size_t notes_requests = hub_.request_count(notes);
  nlohmann::json third = answer(ask(*host, kStoreDownloadCap, download_args(broad)));
  ASSERT_EQ(third["success"], true) << third;
  EXPECT_EQ(hub_.request_count(notes), notes_requests);
  EXPECT_THAT(missing_in(small_dir(), third["applied_filters"]["effective_files"]),
              ::testing::IsEmpty());
  finish_program(*host);
}

// A folder downloaded under a pattern that leaves out a file the spec's own
// filters name, whose sidecar then loses its verified entries: its files all
// stand, so no status query removes it, and the next download of the spec
// succeeds with the weights on disk.
TEST_F(ProgramStoreAnswersTest, UnverifiedFolderOfANarrowedSelectionIsNeverPurged) {
  fake_hub::publish(hub_, small_safetensors_repo(kSmallRepo));
  const std::string broad = std::string("vo:") + kSmallRepo + "?include=*.txt,*.safetensors";
  const std::string candle = "media:candle;enc=utf-8;model-spec";
  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json first = answer(ask(*host, kStoreDownloadCap, download_with(broad, candle)));
  ASSERT_EQ(first["success"], true) << first;
  ASSERT_FALSE(fs::exists(small_dir() / "notes.txt")) << "the pattern leaves the text file out";
  nlohmann::json ready = answer(ask(*host, kStoreStatusCap, {spec_arg(broad)}));
  ASSERT_EQ(ready["state"], "Ready") << ready;

  const fs::path sidecar = small_dir() / ".quorvex-model-spec.json";
  nlohmann::json doc = nlohmann::json::parse(fake_hub::read_file(sidecar), nullptr, false);
  ASSERT_TRUE(doc.is_object() && doc.contains("verified")) << doc;
  doc["verified"] = nlohmann::json::object();
  fake_hub::write_file(sidecar, doc.dump());

  for (int query = 0; query < 2; ++query) {
    (void)answer(ask(*host, kStoreStatusCap, {spec_arg(broad)}));
    (void)answer(ask(*host, kStoreListCap, {}));
  }
  EXPECT_EQ(fake_hub::read_file(small_dir() / "model.safetensors"),
            "weights of " + std::string(kSmallRepo))
      << host->stderr_text();
  nlohmann::json again = answer(ask(*host, kStoreDownloadCap, download_with(broad, candle)));
  EXPECT_EQ(again["success"], true) << again;
  EXPECT_EQ(fake_hub::read_file(small_dir() / "model.safetensors"),
            "weights of " + std::string(kSmallRepo));
  finish_program(*host);
}

// A cached model is answered only for a pattern it fits: for any other the
// request is refused, as it is on a fresh cache.
TEST_F(ProgramStoreAnswersTest, CachedModelIsNotAnsweredForAPatternItDoesNotFit) {
  fake_hub::publish(hub_, small_safetensors_repo(kSmallRepo));
  struct Case {
    std::string spec;
    std::string refused_pattern;
  };
  const std::vector<Case> cases = {
      {std::string("vo:") + kSmallRepo, "media:enc=utf-8;model-spec;gguf"},
      {variant_spec(kQ4File), "media:enc=utf-8;model-spec;q8-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + " with " + c.refused_pattern);
    auto host = program();
    ASSERT_TRUE(host);
    Response fresh = ask_any(*host, kStoreDownloadCap, download_with(c.spec, c.refused_pattern));
    ASSERT_TRUE(fresh.err.has_value()) << answer(fresh);
    const std::string refusal = error_text(fresh);

    nlohmann::json cached = answer(ask(*host, kStoreDownloadCap, download_args(c.spec)));
    ASSERT_EQ(cached["success"], true) << cached;
    Response again = ask_any(*host, kStoreDownloadCap, download_with(c.spec, c.refused_pattern));
    EXPECT_TRUE(again.err.has_value()) << "a cached model was answered: " << answer(again);
    EXPECT_EQ(error_text(again), refusal);
    finish_program(*host);
  }
}

// The path of a variant that the folder does not hold is not answered.
TEST_F(ProgramStoreAnswersTest, PathIsNotAnsweredForAnotherVariant) {
  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json q4 = answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(q4["success"], true) << q4;

  Response q8_path = ask_any(*host, kAnswersPathCap, {spec_arg(variant_spec(kQ8File))});
  ASSERT_TRUE(q8_path.err.has_value()) << answer(q8_path);
  EXPECT_THAT(error_text(q8_path),
              HasSubstr("Model '" + variant_spec(kQ8File) + "' not available locally"));
  nlohmann::json q8_status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(q8_status["local_available"], false);

  nlohmann::json q4_path = answer(ask(*host, kAnswersPathCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(q4_path["path"], model_dir().string());
  finish_program(*host);
}

// A folder that lost a file of the variant it holds, or whose file changed
// size, has no path; availability and status agree that it is not local.
TEST_F(ProgramStoreAnswersTest, PathIsNotAnsweredForAFolderMissingAFileItHolds) {
  const std::pair<const char*, std::function<void(const fs::path&)>> damages[] = {
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"cut short", [](const fs::path& file) { fs::resize_file(file, 3); }},
  };
  auto host = program();
  ASSERT_TRUE(host);
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    nlohmann::json q4 = answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
    ASSERT_EQ(q4["success"], true) << q4;
    damage(model_dir() / kQ4File);

    Response path = ask_any(*host, kAnswersPathCap, {spec_arg(variant_spec(kQ4File))});
    ASSERT_TRUE(path.err.has_value()) << answer(path);
    EXPECT_THAT(error_text(path),
                HasSubstr("Model '" + variant_spec(kQ4File) + "' not available locally"));
    nlohmann::json available =
        answer(ask(*host, kStoreAvailabilityCap, {spec_arg(variant_spec(kQ4File))}));
    EXPECT_EQ(available["local_available"], false) << available;
    nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
    EXPECT_EQ(status["local_available"], false) << status;
  }
  finish_program(*host);
}

// "a_b/c" and "a/b_c" map to one folder name. The folder holds the one that
// was downloaded; the other is not local, has no path, and its download is
// refused, naming both, without removing anything.
TEST_F(ProgramStoreAnswersTest, TwoRepositoriesMappingToOneFolderKeepTheirFiles) {
  const std::string held_id = "a_b/c";
  const std::string other_id = "a/b_c";
  fake_hub::publish(hub_, small_safetensors_repo(held_id));
  fake_hub::publish(hub_, small_safetensors_repo(other_id));
  const fs::path folder = cache_.path() / "vo_a_b_c";
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json held = answer(ask(*host, kStoreDownloadCap, download_args("vo:" + held_id)));
  ASSERT_EQ(held["success"], true) << held;
  ASSERT_EQ(held["path"], folder.string());

  Response other_path = ask_any(*host, kAnswersPathCap, {spec_arg("vo:" + other_id)});
  EXPECT_TRUE(other_path.err.has_value()) << answer(other_path);
  nlohmann::json other_status = answer(ask(*host, kStoreStatusCap, {spec_arg("vo:" + other_id)}));
  EXPECT_EQ(other_status["local_available"], false) << other_status;
  EXPECT_EQ(other_status["local_path"], nullptr);
  nlohmann::json other_available =
      answer(ask(*host, kStoreAvailabilityCap, {spec_arg("vo:" + other_id)}));
  EXPECT_EQ(other_available["local_available"], false) << other_available;

  nlohmann::json refused = answer(ask(*host, kStoreDownloadCap, download_args("vo:" + other_id)));
  EXPECT_EQ(refused["success"], false) << refused;
  EXPECT_THAT(refused["error"].dump(), HasSubstr("vo:" + held_id));
  EXPECT_THAT(refused["error"].dump(), HasSubstr("vo:" + other_id));
  EXPECT_EQ(hub_.request_count("/" + other_id + "/resolve/rev1/model.safetensors"), 0u);

  EXPECT_EQ(fake_hub::read_file(folder / "model.safetensors"), "weights of " + held_id);
  nlohmann::json held_status = answer(ask(*host, kStoreStatusCap, {spec_arg("vo:" + held_id)}));
  EXPECT_EQ(held_status["state"], "Ready") << held_status;
  EXPECT_EQ(held_status["local_available"], true);
  nlohmann::json held_path = answer(ask(*host, kAnswersPathCap, {spec_arg("vo:" + held_id)}));
  EXPECT_EQ(held_path["path"], folder.string());
  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  bool held_listed = false;
  for (const auto& row : listed["models"]) {
    if (row["model_spec"] == "vo:" + held_id && row["local_available"] == true) held_listed = true;
  }
  EXPECT_TRUE(held_listed) << listed;
  finish_program(*host);
}

// While a transfer stalls mid-file, the status row follows the bytes staged;
// once its downloader is killed, the Failed row keeps them.
TEST_F(ProgramStoreAnswersTest, StatusShowsTheBytesOfAStalledTransfer) {
  stall_downloads_->store(true);
  auto downloader = program();
  auto observer = program();
  ASSERT_TRUE(downloader && observer);
  auto id = downloader->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  ASSERT_TRUE(id.ok());
  const fs::path partial = stage_dir() / kQ8File;
  const auto staged = [&]() -> uintmax_t {
    std::error_code ec;
    const uintmax_t size = fs::file_size(partial, ec);
    return ec ? 0 : size;
  };
  ASSERT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return staged() >= kStallAt;
  })) << downloader->stderr_text();

  nlohmann::json status;
  const bool caught_up = test_support::eventually(
      [&] {
        downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
        status = answer(ask(*observer, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
        return status["downloaded_bytes"] == staged();
      },
      std::chrono::seconds(8));
  EXPECT_TRUE(caught_up) << "status shows " << status["downloaded_bytes"] << " with " << staged()
                         << " bytes staged";
  EXPECT_EQ(status["state"], "Downloading");

  const uintmax_t staged_at_kill = staged();
  downloader->kill();
  nlohmann::json failed =
      answer(ask(*observer, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(failed["state"], "Failed") << failed;
  EXPECT_EQ(failed["downloaded_bytes"], staged_at_kill) << failed;
  EXPECT_EQ(failed["resume_available"], true);
  hub_.release_stalls();
  finish_program(*observer);
}

}  // namespace
}  // namespace cartridge

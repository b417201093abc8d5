// A variant is found again by the spec the program shows for it, a download
// that narrows the selection leaves only what it selects, and no weight file is
// left out without a word: through the command line, against a test hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "program_fixture.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;

constexpr char kModelSpecPattern[] = "media:enc=utf-8;model-spec";

// A GGUF file whose header names `architecture`, padded with `filler`.
std::string gguf_body(const std::string& architecture, char filler) {
  return gguf_weights(architecture, filler, 64 * 1024);
}

// The regular files of a model folder, its sidecar left out.
std::set<std::string> folder_files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().lexically_relative(dir).generic_string();
    if (name != ".quorvex-model-spec.json") names.insert(name);
  }
  return names;
}

std::set<std::string> names_of(const nlohmann::json& list) {
  std::set<std::string> names;
  if (list.is_array()) {
    for (const auto& n : list) names.insert(n.get<std::string>());
  }
  return names;
}

class ProgramStoreVariantsTest : public ProgramModelOpsTest {
 protected:
  // The answer of a command that must succeed.
  nlohmann::json answered(std::vector<std::string> args, const std::string& input = "") {
    const std::string what = args.at(0);
    ChildRun r = run_command(std::move(args), input);
    EXPECT_TRUE(r.status.exited_with(0)) << what << ": " << r.status << "\n" << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << what << " printed: " << r.out;
    return doc.is_discarded() ? nlohmann::json::object() : doc;
  }

  nlohmann::json download(const std::string& spec, const std::string& pattern = kModelSpecPattern) {
    return answered({"model-download", spec, "--expected-pattern", pattern});
  }

  // The "applied" entry of a folder's sidecar.
  static nlohmann::json recorded_applied(const fs::path& dir) {
    auto doc = nlohmann::json::parse(fake_hub::read_file(dir / ".quorvex-model-spec.json"), nullptr,
                                     false);
    return doc.is_object() ? doc["applied"] : nlohmann::json();
  }

  fs::path folder(const std::string& name) const { return cache_.path() / name; }
};

// A GGUF repository with two quantisations and a projector: a download with an
// include filter that leaves the projector out shows a spec that refines to the
// same variant, and status, path and delete with that spec find the model.
TEST_F(ProgramStoreVariantsTest, TheSpecShownForAVariantFindsItAgain) {
  fake_hub::HubModel m;
  m.id = "org/Proj-GGUF";
  m.sha = "main";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "model-Q4_K_M.gguf", .body = gguf_body("llama", '4')},
      {.name = "model-Q8_0.gguf", .body = gguf_body("llama", '8')},
      {.name = "mmproj-model-f16.gguf", .body = gguf_body("clip", 'p')}};
  fake_hub::publish(hub_, m);
  const fs::path dir = folder("vo_org_Proj-GGUF");

  nlohmann::json done =
      download("vo:org/Proj-GGUF?include=*Q4_K_M*", "media:enc=utf-8;gguf;model-spec");
  ASSERT_EQ(done["success"], true) << done;
  EXPECT_EQ(folder_files(dir), (std::set<std::string>{"model-Q4_K_M.gguf"}));
  const std::string shown = done["refined"]["canonical_spec"];
  const std::string urn = done["refined"]["narrowed_urn"];

  nlohmann::json again = answered({"refine-model-spec", shown});
  ASSERT_TRUE(again.is_array() && again.size() == 1) << again;
  EXPECT_EQ(again[0]["canonical_spec"], shown);
  EXPECT_EQ(again[0]["narrowed_urn"], urn) << "the shown spec refines to another variant";

  nlohmann::json listed = answered({"list-models"}, "vezivirorur");
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["model_spec"], shown);
  EXPECT_EQ(listed["models"][0]["state"], "Ready");

  nlohmann::json status = answered({"model-status", shown});
  EXPECT_EQ(status["state"], "Ready") << status;
  EXPECT_EQ(status["local_available"], true) << status;
  nlohmann::json path = answered({"model-path", shown});
  EXPECT_EQ(path["path"], dir.string());

  nlohmann::json removed = answered({"model-delete", shown});
  EXPECT_EQ(removed["success"], true) << removed;
  EXPECT_FALSE(fs::exists(dir)) << "the delete removed nothing";
  nlohmann::json after = answered({"model-status", shown});
  EXPECT_EQ(after["state"], "NotDownloaded") << after;
}

// After a full download, a download that leaves a file out (and, the hub having
// changed a file since, cannot be answered from the cache) replaces the folder
// with exactly what it selects: the file left out goes, the files still the
// hub's are not fetched again, and the record names what the folder holds.
TEST_F(ProgramStoreVariantsTest, ADownloadThatNarrowsTheSelectionLeavesOnlyWhatItSelects) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "org/Readme-7B";
  m.files->push_back({.name = "README.md", .body = "# readme"});
  fake_hub::publish(hub_, m);
  const fs::path dir = folder("vo_org_Readme-7B");

  nlohmann::json full = download("vo:org/Readme-7B");
  ASSERT_EQ(full["success"], true) << full;
  ASSERT_TRUE(fs::exists(dir / "README.md")) << full;
  const size_t weight_fetches = hub_.request_count("/org/Readme-7B/resolve/rev1/model.safetensors");
  for (fake_hub::HubFile& f : *m.files) {
    if (f.name == "tokenizer.json") f.body = R"({"version":2})";
  }
  fake_hub::publish(hub_, m);

  nlohmann::json narrow = download("vo:org/Readme-7B?exclude=README.md");
  ASSERT_EQ(narrow["success"], true) << narrow;
  const std::set<std::string> answered_files =
      names_of(narrow["applied_filters"]["effective_files"]);
  EXPECT_EQ(answered_files.count("README.md"), 0u);
  EXPECT_EQ(folder_files(dir), answered_files);
  EXPECT_EQ(names_of(recorded_applied(dir)["effective_files"]), answered_files);
  EXPECT_EQ(fake_hub::read_file(dir / "tokenizer.json"), R"({"version":2})");
  EXPECT_EQ(hub_.request_count("/org/Readme-7B/resolve/rev1/model.safetensors"), weight_fetches)
      << "a file the folder held was fetched again";

  nlohmann::json status = answered({"model-status", "vo:org/Readme-7B?exclude=README.md"});
  EXPECT_EQ(status["state"], "Ready") << status;
}

// A cached answer for a narrower selection removes nothing and records nothing
// narrower: the record still names every file the folder holds, and the answer
// names only files that are there.
TEST_F(ProgramStoreVariantsTest, ACachedAnswerForANarrowerSelectionKeepsTheRecordWhole) {
  fake_hub::HubModel m = qwen_repo();
  m.id = "org/Both-7B";
  m.files->push_back({.name = "pytorch_model.bin", .body = "bin weights"});
  fake_hub::publish(hub_, m);
  const fs::path dir = folder("vo_org_Both-7B");

  nlohmann::json full = download("vo:org/Both-7B");
  ASSERT_EQ(full["success"], true) << full;
  ASSERT_TRUE(fs::exists(dir / "pytorch_model.bin") && fs::exists(dir / "model.safetensors"))
      << full;
  const size_t requests = hub_.requests().size();

  nlohmann::json narrow = download("vo:org/Both-7B?exclude=*.bin");
  ASSERT_EQ(narrow["success"], true) << narrow;
  const std::set<std::string> answered_files =
      names_of(narrow["applied_filters"]["effective_files"]);
  EXPECT_EQ(answered_files.count("pytorch_model.bin"), 0u) << narrow;
  const std::set<std::string> held = folder_files(dir);
  for (const std::string& name : answered_files) EXPECT_EQ(held.count(name), 1u) << name;
  const std::set<std::string> recorded = names_of(recorded_applied(dir)["effective_files"]);
  for (const std::string& name : held) {
    EXPECT_EQ(recorded.count(name), 1u) << name << " is in the folder, named by nothing";
  }
  bool fetched = false;
  const auto all = hub_.requests();
  for (size_t i = requests; i < all.size(); ++i) {
    fetched = fetched || all[i].path.find("/resolve/rev1/") != std::string::npos;
  }
  EXPECT_FALSE(fetched) << "the cached answer fetched a file";
}

// Of a repository that lists weights of another format beside the
// safetensors ones, a download of the held variant that only excludes more
// than the one that filled the folder is answered from the cache, as where
// the repository holds one format: "Model cached locally", no file fetched,
// the folder and its record as they were (not published again); the spec's
// status is Ready.
TEST_F(ProgramStoreVariantsTest, AHeldVariantIsAnsweredFromTheCacheWhateverFormatsTheRepoLists) {
  for (const fake_hub::HubModel& m : repos_with_two_weight_formats()) {
    SCOPED_TRACE(m.id);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    publish_with_main_reads(hub_, m);
    const fs::path dir = folder(folder_name_of(m.id));
    const std::string plain = "vo:" + m.id;
    const std::string narrower = plain + "?exclude=README.md";

    nlohmann::json first = download(plain, kSafetensorsPattern);
    ASSERT_EQ(first["success"], true) << first;
    ASSERT_TRUE(fs::exists(dir / "README.md")) << first;
    const std::string record = fake_hub::read_file(dir / ".quorvex-model-spec.json");
    struct stat before {};
    ASSERT_EQ(::stat(dir.c_str(), &before), 0);
    const size_t asked = hub_.requests().size();

    ChildRun second =
        run_command({"model-download", narrower, "--expected-pattern", kSafetensorsPattern});
    ASSERT_TRUE(second.status.exited_with(0)) << second.status << "\n" << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out, nullptr, false)["success"], true) << second.out;
    EXPECT_THAT(second.err, HasSubstr("Model cached locally: " + dir.string()));
    EXPECT_THAT(second.err, ::testing::Not(HasSubstr("Model ready")));
    const std::vector<test_support::RecordedRequest> requests = hub_.requests();
    for (size_t i = asked; i < requests.size(); ++i) {
      EXPECT_FALSE(requests[i].path.starts_with("/" + m.id + "/resolve/rev1/"))
          << "the cached answer fetched " << requests[i].path;
    }
    struct stat after {};
    ASSERT_EQ(::stat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the folder was published again";
    EXPECT_TRUE(fake_hub::read_file(dir / ".quorvex-model-spec.json") == record)
        << "the cached answer wrote the folder's record";

    nlohmann::json status = answered({"model-status", narrower});
    EXPECT_EQ(status["state"], "Ready") << status;
    EXPECT_EQ(status["local_available"], true) << status;
  }
}

// A GGUF repository with two quantisations and two projectors.
fake_hub::HubModel projector_repo(const std::string& id) {
  fake_hub::HubModel m;
  m.id = id;
  m.sha = "main";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "model-Q4_K_M.gguf", .body = gguf_body("llama", '4')},
      {.name = "model-Q8_0.gguf", .body = gguf_body("llama", '8')},
      {.name = "mmproj-model-f16.gguf", .body = gguf_body("clip", 'h')},
      {.name = "mmproj-model-f32.gguf", .body = gguf_body("clip", 'f')}};
  return m;
}

// What a download leaves in the cache does not depend on what was downloaded
// before: after a download that left shards out, a download selecting every
// shard fetches the missing ones, and is answered from the cache afterwards,
// with the hub down.
TEST_F(ProgramStoreVariantsTest, ADownloadFetchesTheShardsAnEarlierSelectionLeftOut) {
  fake_hub::HubModel m = sharded_repo("org/Sharded-7B");
  fake_hub::publish(hub_, m);
  const fs::path dir = folder("vo_org_Sharded-7B");
  const std::string pattern = "media:candle;enc=utf-8;model-spec";
  const std::set<std::string> every_file = {"config.json",
                                            "model-00001-of-00003.safetensors",
                                            "model-00002-of-00003.safetensors",
                                            "model-00003-of-00003.safetensors",
                                            "model.safetensors.index.json",
                                            "tokenizer.json"};

  for (const char* first :
       {"?exclude=model-00003-of-00003.safetensors", "?include=model-00001-of-00003.safetensors"}) {
    SCOPED_TRACE(first);
    for (const auto& entry : fs::directory_iterator(cache_.path())) fs::remove_all(entry.path());
    nlohmann::json narrow = download("vo:org/Sharded-7B" + std::string(first), pattern);
    ASSERT_EQ(narrow["success"], true) << narrow;
    ASSERT_FALSE(fs::exists(dir / "model-00003-of-00003.safetensors"));

    nlohmann::json whole = download("vo:org/Sharded-7B", pattern);
    ASSERT_EQ(whole["success"], true) << whole;
    EXPECT_EQ(folder_files(dir), every_file);
    EXPECT_EQ(names_of(whole["applied_filters"]["effective_files"]), every_file) << whole;
    EXPECT_EQ(fake_hub::read_file(dir / "model-00003-of-00003.safetensors"), "shard three");
  }

  hub_.stop();
  ChildRun cached =
      run_command({"model-download", "vo:org/Sharded-7B", "--expected-pattern", pattern});
  ASSERT_TRUE(cached.status.exited_with(0)) << cached.out << cached.err;
  EXPECT_EQ(nlohmann::json::parse(cached.out)["success"], true) << cached.out;
  EXPECT_THAT(cached.err, HasSubstr("Model cached locally"));
}

// A request with no file filter selects the variant with its projectors, as
// in a fresh cache, also after an earlier download of the weights alone; once
// downloaded it is answered from the cache with the hub down.
TEST_F(ProgramStoreVariantsTest, APlainSpecBringsTheProjectorsAnEarlierSelectionLeftOut) {
  fake_hub::publish(hub_, projector_repo("org/Vision-GGUF"));
  const fs::path dir = folder("vo_org_Vision-GGUF");
  const std::string q4_pattern = "media:enc=utf-8;gguf;model-spec;q4-k-m";

  nlohmann::json weights =
      download("vo:org/Vision-GGUF?include=*Q4_K_M*", "media:enc=utf-8;gguf;model-spec");
  ASSERT_EQ(weights["success"], true) << weights;
  ASSERT_EQ(folder_files(dir), (std::set<std::string>{"model-Q4_K_M.gguf"}));

  const std::set<std::string> with_projectors = {"model-Q4_K_M.gguf", "mmproj-model-f16.gguf",
                                                 "mmproj-model-f32.gguf"};
  nlohmann::json plain = download("vo:org/Vision-GGUF", q4_pattern);
  ASSERT_EQ(plain["success"], true) << plain;
  EXPECT_EQ(folder_files(dir), with_projectors);
  EXPECT_EQ(names_of(plain["applied_filters"]["effective_files"]), with_projectors) << plain;

  hub_.stop();
  ChildRun cached =
      run_command({"model-download", "vo:org/Vision-GGUF", "--expected-pattern", q4_pattern});
  ASSERT_TRUE(cached.status.exited_with(0)) << cached.out << cached.err;
  const nlohmann::json answer = nlohmann::json::parse(cached.out);
  EXPECT_EQ(answer["success"], true) << cached.out;
  EXPECT_EQ(answer["refined"], plain["refined"]);
  EXPECT_THAT(cached.err, HasSubstr("Model cached locally"));
}

// The spec shown for a variant downloaded with one of its two projectors names
// both: downloading it fetches the other one, and is then answered from the
// cache with the hub down.
TEST_F(ProgramStoreVariantsTest, TheShownSpecBringsEveryFileItNames) {
  fake_hub::publish(hub_, projector_repo("org/Proj2-GGUF"));
  const fs::path dir = folder("vo_org_Proj2-GGUF");
  const std::string pattern = "media:enc=utf-8;gguf;model-spec";

  nlohmann::json one = download("vo:org/Proj2-GGUF?include=*Q4_K_M*,mmproj-model-f16.gguf");
  ASSERT_EQ(one["success"], true) << one;
  ASSERT_EQ(folder_files(dir),
            (std::set<std::string>{"model-Q4_K_M.gguf", "mmproj-model-f16.gguf"}));
  nlohmann::json listed = answered({"list-models"}, "vezivirorur");
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  const std::string shown = listed["models"][0]["model_spec"];
  ASSERT_THAT(shown, HasSubstr("mmproj-model-f32.gguf"));

  nlohmann::json both = download(shown, pattern);
  ASSERT_EQ(both["success"], true) << both;
  EXPECT_EQ(folder_files(dir), (std::set<std::string>{"model-Q4_K_M.gguf", "mmproj-model-f16.gguf",
                                                      "mmproj-model-f32.gguf"}));
  EXPECT_EQ(fake_hub::read_file(dir / "mmproj-model-f32.gguf"), gguf_body("clip", 'f'));

  hub_.stop();
  ChildRun cached = run_command({"model-download", shown, "--expected-pattern", pattern});
  ASSERT_TRUE(cached.status.exited_with(0)) << cached.out << cached.err;
  EXPECT_EQ(nlohmann::json::parse(cached.out)["success"], true) << cached.out;
  EXPECT_THAT(cached.err, HasSubstr("Model cached locally"));
}

// Weight files whose names a spec cannot name are left out of refinement with a
// warning naming each, and a download asking for one says why it found none.
TEST_F(ProgramStoreVariantsTest, WeightFilesASpecCannotNameAreNamedWhenLeftOut) {
  fake_hub::HubModel m;
  m.id = "org/Odd-GGUF";
  m.sha = "main";
  m.files = std::vector<fake_hub::HubFile>{
      {.name = "my model-Q4_K_M.gguf", .body = gguf_body("llama", '4')},
      {.name = "model-Q8_0.gguf", .body = gguf_body("llama", '8')}};
  fake_hub::publish(hub_, m);

  ChildRun refined = run_command({"refine-model-spec", "vo:org/Odd-GGUF"});
  ASSERT_TRUE(refined.status.exited_with(0)) << refined.err;
  nlohmann::json rows = nlohmann::json::parse(refined.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << refined.out;
  EXPECT_THAT(refined.err, HasSubstr("\"my model-Q4_K_M.gguf\""));
  EXPECT_THAT(refined.err, HasSubstr("cannot name"));

  ChildRun q4 = run_command({"model-download", "vo:org/Odd-GGUF", "--expected-pattern",
                             "media:enc=utf-8;gguf;model-spec;q4-k-m"});
  EXPECT_TRUE(q4.status.exited_with(1)) << q4.status << "\n" << q4.out;
  EXPECT_THAT(q4.err, HasSubstr("none satisfied"));
  EXPECT_THAT(q4.err, HasSubstr("left out weight files whose names a model spec cannot name"));
  EXPECT_THAT(q4.err, HasSubstr("my model-Q4_K_M.gguf"));
}

}  // namespace
}  // namespace cartridge

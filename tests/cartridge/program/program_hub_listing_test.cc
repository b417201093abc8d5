// Listings the hub may really send, through the real program: repositories
// holding an empty file, and listings naming files that could not be stored
// inside the model's directory or held by any file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/store/model_metadata.h"
#include "program_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Response;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kListingStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
constexpr char kListingResolveCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";resolve-model-filters;out="media:fmt=json;model-filter-resolution;record")";
constexpr char kListingAnyModel[] = "media:enc=utf-8;model-spec";

class ProgramHubListingTest : public ProgramModelOpsTest {
 protected:
  // `m` on the hub, every file also served under "main" as the hub serves
  // them (the size checks after a download ask there).
  void publish_repo(const fake_hub::HubModel& m) {
    fake_hub::publish(hub_, m);
    for (const fake_hub::HubFile& f : *m.files) {
      if (f.name == "config.json") continue;
      hub_.route("GET", "/" + m.id + "/resolve/main/" + f.name, [body = f.body](const auto&) {
        test_support::Reply r = test_support::Reply::with_status(200, body);
        r.serve_ranges = true;
        return r;
      });
    }
    hub_.route("GET", "/" + m.id + "/resolve/main/tokenizer_config.json",
               [](const auto&) { return test_support::Reply::with_status(404); });
  }

  // The fixture's Qwen repository under `id`.
  static fake_hub::HubModel qwen_as(std::string id) {
    fake_hub::HubModel m = qwen_repo();
    m.id = std::move(id);
    return m;
  }

  Response download(const std::string& spec) {
    return call(kDownloadCap, {text_arg(kSpecUrn, spec), text_arg(kPatternUrn, kListingAnyModel)});
  }

  static std::string err_text(const Response& r) {
    return r.err ? r.err->error_message().value_or("") : "";
  }
};

// A tokenizer.json of 0 bytes, listed with size 0 or without a size, is
// downloaded, published as an empty file, and the model is Ready.
TEST_F(ProgramHubListingTest, AModelHoldingAnEmptyFileDownloadsAndIsReady) {
  struct Case {
    std::string id;
    bool listed_size;
    std::string dir;
  } cases[] = {{"org/Empty-Listed", true, "vo_org_Empty-Listed"},
               {"org/Empty-Unlisted", false, "vo_org_Empty-Unlisted"}};
  for (const Case& c : cases) {
    fake_hub::HubModel m = qwen_as(c.id);
    for (fake_hub::HubFile& f : *m.files) {
      if (f.name != "tokenizer.json") continue;
      f.body = "";
      f.listed_size = c.listed_size;
    }
    publish_repo(m);
  }
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string spec = "vo:" + c.id;
    const fs::path model_dir = cache_.path() / c.dir;
    Response r = download(spec);
    ASSERT_TRUE(r.end) << err_text(r) << host_->stderr_text();
    const nlohmann::json record = answer(r);
    ASSERT_EQ(record["success"], true) << record;
    EXPECT_EQ(record["path"], model_dir.string());
    EXPECT_EQ(record["applied_filters"]["effective_files"],
              (nlohmann::json{"config.json", "model.safetensors", "tokenizer.json"}));
    ASSERT_TRUE(fs::is_regular_file(model_dir / "tokenizer.json"));
    EXPECT_EQ(fs::file_size(model_dir / "tokenizer.json"), 0u);
    EXPECT_EQ(fake_hub::read_file(model_dir / "model.safetensors"), "weights");

    Response status = call(kListingStatusCap, {text_arg(kSpecUrn, spec)});
    ASSERT_TRUE(status.end) << err_text(status);
    const nlohmann::json row = answer(status);
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_available"], true);
    EXPECT_EQ(row["local_path"], model_dir.string());
  }
  finish_cleanly();
}

// Names that would lie outside the model's directory or hold a control
// character are no files of the model: the dry run does not list them, the
// download leaves them out and succeeds, and the published sidecar records
// none of them.
TEST_F(ProgramHubListingTest, UnsafeListedNamesAreLeftOutOfTheSelectionAndTheSidecar) {
  const std::vector<std::string> unsafe = {"../evil.txt", "/etc/passwd", "a/../../b",
                                           "evil\x01name.json",
                                           "csi\xc2\x9b"
                                           "2J.json"};
  fake_hub::HubModel m = qwen_as("org/Unsafe");
  for (const std::string& name : unsafe) m.files->push_back({.name = name, .body = "evil"});
  publish_repo(m);
  const nlohmann::json safe = {"config.json", "model.safetensors", "tokenizer.json"};
  start();

  Response resolved = call(kListingResolveCap, {text_arg(kSpecUrn, "vo:org/Unsafe")});
  ASSERT_TRUE(resolved.end) << err_text(resolved) << host_->stderr_text();
  const nlohmann::json resolution = answer(resolved);
  EXPECT_EQ(resolution["applied"]["effective_files"], safe) << resolution;

  Response r = download("vo:org/Unsafe");
  ASSERT_TRUE(r.end) << err_text(r) << host_->stderr_text();
  const nlohmann::json record = answer(r);
  ASSERT_EQ(record["success"], true) << record;
  EXPECT_EQ(record["applied_filters"]["effective_files"], safe);
  const fs::path model_dir = cache_.path() / "vo_org_Unsafe";
  const nlohmann::json sidecar = nlohmann::json::parse(
      fake_hub::read_file(model_dir / kModelSpecMetadataFileName), nullptr, false);
  ASSERT_TRUE(sidecar.is_object()) << sidecar;
  EXPECT_EQ(sidecar["applied"]["effective_files"], safe) << sidecar;
  for (const auto& [name, entry] : sidecar["verified"].items()) {
    EXPECT_NE(std::find(safe.begin(), safe.end(), name), safe.end()) << name;
  }
  // Nothing was asked for or written under an unsafe name.
  for (const std::string& name : unsafe) {
    EXPECT_EQ(hub_.request_count("/org/Unsafe/resolve/rev1/" + name), 0u) << name;
  }
  EXPECT_FALSE(fs::exists(cache_.path() / ".quorvex-staging" / "evil.txt"));
  EXPECT_FALSE(fs::exists(cache_.path() / "evil.txt"));

  // A later command reads the sidecar without complaint.
  Response status = call(kListingStatusCap, {text_arg(kSpecUrn, "vo:org/Unsafe")});
  ASSERT_TRUE(status.end) << err_text(status);
  EXPECT_EQ(answer(status)["state"], "Ready");
  finish_cleanly();
  // One warning names them, however often the commands computed the selection.
  const std::string text = host_->stderr_text();
  const std::string warning = "Ignoring unsafe file names listed for org/Unsafe";
  const size_t first = text.find(warning);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
  EXPECT_THAT(host_->stderr_text(), Not(HasSubstr("Ignoring the applied-filter set")));
}

// A GGUF repository whose list also names weights and a file that no file of
// the model's folder may take ("." or ".." or empty segments, a temporary
// file's name of the folder's record), listed after the weight it may fetch or
// before it: refinement leaves them out, with one warning naming each and what
// is wrong with it, and offers the variant of that weight alone; the selection
// lists none of them, and the download of the repository fetches that weight
// alone and publishes it.
TEST_F(ProgramHubListingTest, UnsafeListedGgufNamesAreLeftOutWhileTheRestRefines) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  const std::vector<uint8_t> head = header.bytes();
  std::string weights(head.begin(), head.end());
  weights.resize(64 * 1024, 'w');
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {"a/../b.gguf", "a \"..\" segment"},
      {"./x.Q4_K_M.gguf", "a \".\" segment"},
      {"sub//g.Q8_0.gguf", "an empty segment"},
      {".quorvex-model-spec.json.123.tmp", "the name of a temporary file of the model's record"}};
  struct Listing {
    std::string id;
    bool unsafe_first;
  };
  const Listing listings[] = {{"org/Unsafe-GGUF", false}, {"org/Unsafe-First", true}};
  for (const Listing& l : listings) {
    fake_hub::HubModel m;
    m.id = l.id;
    m.sha = "rev1";
    m.files = std::vector<fake_hub::HubFile>{};
    for (const auto& [name, why] : unsafe) m.files->push_back({.name = name, .body = weights});
    const fake_hub::HubFile good{.name = "Good.Q4_K_M.gguf", .body = weights};
    m.files->insert(l.unsafe_first ? m.files->end() : m.files->begin(), good);
    publish_repo(m);
  }
  start();

  for (const Listing& l : listings) {
    SCOPED_TRACE(l.id);
    const std::string spec = "vo:" + l.id;
    Response refined = call(kRefineCap, {text_arg(kSpecUrn, spec)});
    ASSERT_TRUE(refined.end) << err_text(refined) << host_->stderr_text();
    const nlohmann::json rows = answer(refined);
    ASSERT_TRUE(rows.is_array()) << rows;
    ASSERT_EQ(rows.size(), 1u) << rows;
    EXPECT_EQ(rows[0]["canonical_spec"], spec + "?include=Good.Q4_K_M.gguf") << rows;

    Response resolved = call(kListingResolveCap, {text_arg(kSpecUrn, spec)});
    ASSERT_TRUE(resolved.end) << err_text(resolved) << host_->stderr_text();
    const nlohmann::json resolution = answer(resolved);
    EXPECT_EQ(resolution["applied"]["effective_files"], nlohmann::json{"Good.Q4_K_M.gguf"})
        << resolution;
    for (const auto& [name, why] : unsafe) {
      EXPECT_THAT(rows.dump(), Not(HasSubstr(nlohmann::json(name).dump()))) << name;
      EXPECT_THAT(resolution.dump(), Not(HasSubstr(nlohmann::json(name).dump()))) << name;
    }

    Response r = download(spec);
    ASSERT_TRUE(r.end) << err_text(r) << host_->stderr_text();
    const nlohmann::json record = answer(r);
    ASSERT_EQ(record["success"], true) << record;
    const fs::path model_dir = cache_.path() / folder_name_of(l.id);
    EXPECT_TRUE(fake_hub::read_file(model_dir / "Good.Q4_K_M.gguf") == weights);
    for (const auto& [name, why] : unsafe) {
      for (const char* revision : {"rev1", "main"}) {
        EXPECT_EQ(hub_.request_count("/" + l.id + "/resolve/" + revision + "/" + name), 0u) << name;
      }
    }
    EXPECT_FALSE(fs::exists(model_dir / ".quorvex-model-spec.json.123.tmp"));
  }
  finish_cleanly();

  const std::string text = host_->stderr_text();
  for (const Listing& l : listings) {
    SCOPED_TRACE(l.id);
    const std::string warning = "Ignoring unsafe file names listed for " + l.id + ": ";
    const size_t first = text.find(warning);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
    const std::string said = text.substr(first, text.find('\n', first) - first);
    for (const auto& [name, why] : unsafe) {
      EXPECT_THAT(said, HasSubstr("\"" + name + "\" (" + why + ")")) << said;
    }
  }
  EXPECT_THAT(text, Not(HasSubstr("Refusing unsafe file path")));
}

// Names no file system could hold are left out as the other unsafe names
// are: the weight's own name or a folder's longer than a file's name may be,
// or more bytes in all than a path may hold. The repository's other files
// refine and download, a weight whose name is as long as a file's may be
// among them, and the hub is never asked for a name left out. So it goes from
// the command line, where each command names them in its warning, and in a
// host, which names them once.
TEST_F(ProgramHubListingTest, NamesNoFileSystemHoldsAreLeftOutWhileTheRestDownloads) {
  const std::string longest = std::string(243, 'K') + ".safetensors";  // 255 bytes
  std::string deep;
  for (int i = 0; i < 21; ++i) deep += std::string(200, 'D') + "/";
  deep += "deep.safetensors";
  const std::string long_segment = "a segment longer than the 255 bytes a file name may have";
  const std::vector<std::pair<std::string, std::string>> unsafe = {
      {std::string(290, 'L') + ".safetensors", long_segment},
      {std::string(256, 'F') + "/model.safetensors", long_segment},
      {deep, "more than the 4095 bytes a path may hold"}};
  const nlohmann::json safe = {longest, "config.json", "model.safetensors", "tokenizer.json"};

  for (const bool in_host : {false, true}) {
    SCOPED_TRACE(in_host ? "in a host" : "from the command line");
    const std::string id = in_host ? "org/Long-Names-Host" : "org/Long-Names-Cli";
    const std::string spec = "vo:" + id;
    fake_hub::HubModel m = qwen_as(id);
    m.files->push_back({.name = longest, .body = "the longest name"});
    for (const auto& [name, why] : unsafe) m.files->push_back({.name = name, .body = "unheld"});
    publish_repo(m);

    nlohmann::json rows;
    nlohmann::json resolution;
    nlohmann::json record;
    std::vector<std::string> said;  // each process's standard error
    if (in_host) {
      start();
      Response refined = call(kRefineCap, {text_arg(kSpecUrn, spec)});
      ASSERT_TRUE(refined.end) << err_text(refined) << host_->stderr_text();
      rows = answer(refined);
      Response resolved = call(kListingResolveCap, {text_arg(kSpecUrn, spec)});
      ASSERT_TRUE(resolved.end) << err_text(resolved) << host_->stderr_text();
      resolution = answer(resolved);
      Response downloaded = download(spec);
      ASSERT_TRUE(downloaded.end) << err_text(downloaded) << host_->stderr_text();
      record = answer(downloaded);
      finish_cleanly();
      said.push_back(host_->stderr_text());
    } else {
      const std::vector<std::vector<std::string>> commands = {
          {"refine-model-spec", spec},
          {"resolve-model-filters", spec},
          {"model-download", spec, "--expected-pattern", kListingAnyModel}};
      nlohmann::json* answers[] = {&rows, &resolution, &record};
      for (size_t i = 0; i < commands.size(); ++i) {
        const test_support::ChildRun r = run_command(commands[i]);
        EXPECT_TRUE(r.status.exited_with(0)) << commands[i][0] << ": " << r.status << "\n" << r.err;
        *answers[i] = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(answers[i]->is_discarded()) << commands[i][0] << " printed: " << r.out;
        said.push_back(r.err);
      }
    }
    ASSERT_TRUE(rows.is_array() && !rows.empty()) << rows;
    EXPECT_EQ(resolution["applied"]["effective_files"], safe) << resolution;
    ASSERT_EQ(record["success"], true) << record;
    EXPECT_EQ(record["applied_filters"]["effective_files"], safe) << record;
    const fs::path model_dir = cache_.path() / folder_name_of(id);
    EXPECT_EQ(fake_hub::read_file(model_dir / longest), "the longest name");
    EXPECT_EQ(fake_hub::read_file(model_dir / "model.safetensors"), "weights");

    for (const auto& [name, why] : unsafe) {
      const std::string quoted = nlohmann::json(name).dump();
      EXPECT_THAT(rows.dump(), Not(HasSubstr(quoted)));
      EXPECT_THAT(resolution.dump(), Not(HasSubstr(quoted)));
      EXPECT_THAT(record.dump(), Not(HasSubstr(quoted)));
      for (const test_support::RecordedRequest& req : hub_.requests()) {
        EXPECT_EQ(req.path.find(name), std::string::npos) << req.path;
      }
    }
    const std::string warning = "Ignoring unsafe file names listed for " + id + ": ";
    for (const std::string& text : said) {
      const size_t first = text.find(warning);
      ASSERT_NE(first, std::string::npos) << text;
      EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
      const std::string line = text.substr(first, text.find('\n', first) - first);
      for (const auto& [name, why] : unsafe) {
        EXPECT_THAT(line, HasSubstr("\"" + name + "\" (" + why + ")"));
      }
      EXPECT_THAT(line, Not(HasSubstr(longest)));
      EXPECT_THAT(text, Not(HasSubstr("ENAMETOOLONG")));
    }
  }
}

}  // namespace
}  // namespace cartridge

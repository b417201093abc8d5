// What the cache holds is told the same with the hub or without it, and what
// a command removes of a folder tended by hand: through the command line,
// against a test hub that is up, that answers without a token as for a gated
// repository, and that cannot be reached at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"
#include "support/child_run.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kQ4Name[] = "model-Q4_K_M.gguf";
constexpr char kQ8Name[] = "model-Q8_0.gguf";
constexpr char kShardPattern[] = "media:candle;enc=utf-8;model-spec";
constexpr char kNotLocal[] = "not available locally";

// How a test reaches the hub for one command.
enum class Hub {
  kUp,           // the test hub, answering every request
  kUnreachable,  // a port on which nothing listens any more
};

class ProgramStoreOfflineTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    // A server started and stopped again: its port refuses every connection.
    closed_.stop();
  }

  // Runs one command with the hub as `hub` says.
  ChildRun run(Hub hub, std::vector<std::string> args, const std::string& input = "") {
    return run_command_at(hub == Hub::kUp ? hub_.base_url() : closed_.base_url(), std::move(args),
                          input);
  }

  // The JSON answer of a command that must succeed.
  nlohmann::json answered(Hub hub, std::vector<std::string> args, const std::string& input = "") {
    const std::string what = args.at(0);
    ChildRun r = run(hub, std::move(args), input);
    EXPECT_TRUE(r.status.exited_with(0)) << what << ": " << r.status << "\n" << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << what << " printed: " << r.out << "\n" << r.err;
    return doc.is_discarded() ? nlohmann::json::object() : doc;
  }

  nlohmann::json download(const std::string& spec, const std::string& pattern,
                          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"model-download", spec, "--expected-pattern", pattern};
    args.insert(args.end(), extra.begin(), extra.end());
    return answered(Hub::kUp, std::move(args));
  }

  // The listed rows by model spec; a spec listed twice fails the test.
  std::map<std::string, nlohmann::json> listed(Hub hub) {
    nlohmann::json doc = answered(hub, {"list-models"}, "vezivirorur");
    std::map<std::string, nlohmann::json> rows;
    for (const nlohmann::json& row : doc.value("models", nlohmann::json::array())) {
      const std::string spec = row["model_spec"];
      EXPECT_TRUE(rows.emplace(spec, row).second) << spec << " listed twice: " << doc;
    }
    return rows;
  }

  // The rows that list-compatible-models answers for `architecture`.
  std::map<std::string, nlohmann::json> listed_compatible(Hub hub,
                                                          const std::string& architecture) {
    nlohmann::json doc = answered(hub, {"list-compatible-models"},
                                  nlohmann::json{{"architectures", {architecture}}}.dump());
    std::map<std::string, nlohmann::json> rows;
    for (const nlohmann::json& row : doc.value("models", nlohmann::json::array())) {
      rows.emplace(row["model_spec"].get<std::string>(), row);
    }
    return rows;
  }

  // The stored rows (the status files themselves) by model spec.
  std::map<std::string, nlohmann::json> stored_rows() const {
    std::map<std::string, nlohmann::json> rows;
    const fs::path dir = cache_.path() / ".quorvex-download-status";
    if (!fs::exists(dir)) return rows;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      nlohmann::json row = nlohmann::json::parse(fake_hub::read_file(e.path()), nullptr, false);
      if (row.is_object()) rows.emplace(row["model_spec"].get<std::string>(), row);
    }
    return rows;
  }

  // A listed row that claims nothing of the cache.
  static void expect_not_held(const nlohmann::json& row) {
    EXPECT_NE(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_available"], false) << row;
    EXPECT_EQ(row["local_path"], nullptr) << row;
    EXPECT_EQ(row["size_bytes"], nullptr) << row;
  }

  // A listed row of a model the cache holds at `dir`.
  static void expect_held(const nlohmann::json& row, const fs::path& dir) {
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_available"], true) << row;
    EXPECT_EQ(row["local_path"], dir.string()) << row;
  }

  // A two-quantisation GGUF repository; gated: the hub answers its model
  // information only to a request with a token.
  void publish_quantisations(const std::string& id, bool gated) {
    fake_hub::HubModel m;
    m.id = id;
    m.sha = "main";
    // The architecture comes from the configuration in the model's folder.
    m.config_json = R"({"model_type":"llama"})";
    m.files = std::vector<fake_hub::HubFile>{
        {.name = "config.json", .body = *m.config_json},
        {.name = kQ4Name, .body = gguf_weights("llama", '4', 64 * 1024)},
        {.name = kQ8Name, .body = gguf_weights("llama", '8', 64 * 1024)}};
    fake_hub::publish(hub_, m);
    if (!gated) return;
    hub_.route("GET", "/api/models/" + id,
               [doc = fake_hub::info_document(m)](const test_support::RecordedRequest& req) {
                 if (!req.header("authorization")) return test_support::Reply::with_status(401);
                 return test_support::Reply::with_status(200, doc);
               });
  }

  void publish_shards(const std::string& id) { fake_hub::publish(hub_, sharded_repo(id)); }

  // Downloads the Q4 variant, then the Q8 one, which replaces it in the
  // model's folder. The two specs, Q4's first.
  std::pair<std::string, std::string> replace_q4_with_q8(const std::string& id,
                                                         const std::vector<std::string>& extra) {
    const std::string q4 = "vo:" + id + "?include=" + kQ4Name;
    const std::string q8 = "vo:" + id + "?include=" + kQ8Name;
    nlohmann::json first = download(q4, "media:enc=utf-8;gguf;model-spec;q4-k-m", extra);
    EXPECT_EQ(first["success"], true) << first;
    nlohmann::json second = download(q8, "media:enc=utf-8;gguf;model-spec;q8-0", extra);
    EXPECT_EQ(second["success"], true) << second;
    return {q4, q8};
  }

  test_support::HttpTestServer closed_;
};

// A variant that a download of another one replaced is listed as not held,
// hub or no hub, and its row no longer says Ready; the held variant stays
// Ready; list-compatible-models tells the same. Once the model is deleted,
// nothing of it is listed, hub or no hub.
TEST_F(ProgramStoreOfflineTest, AReplacedVariantIsNotHeldAndADeletedModelIsNotListed) {
  publish_quantisations("org/Quant-GGUF", /*gated=*/false);
  const fs::path dir = cache_.path() / "vo_org_Quant-GGUF";
  const auto [q4, q8] = replace_q4_with_q8("org/Quant-GGUF", {});

  for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
    SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
    auto rows = listed(hub);
    ASSERT_EQ(rows.size(), 2u);
    expect_not_held(rows[q4]);
    expect_held(rows[q8], dir);
    // The architecture filter keeps rows of the listing as they are.
    auto compatible = listed_compatible(hub, "llama");
    EXPECT_EQ(compatible.count(q8), 1u) << rows[q8];
    for (const auto& [spec, row] : compatible) {
      ASSERT_EQ(rows.count(spec), 1u) << spec;
      for (const char* key : {"state", "local_available", "local_path", "size_bytes"}) {
        EXPECT_EQ(row[key], rows[spec][key]) << spec << " " << key;
      }
    }
    ChildRun path = run(hub, {"model-path", q4});
    EXPECT_TRUE(path.status.exited_with(1)) << path.out;
    EXPECT_THAT(path.err, HasSubstr(kNotLocal));
    EXPECT_EQ(answered(hub, {"model-path", q8})["path"], dir.string());
  }
  auto stored = stored_rows();
  ASSERT_EQ(stored.count(q4), 1u);
  EXPECT_NE(stored[q4]["state"], "Ready") << stored[q4];
  EXPECT_EQ(stored[q4]["local_available"], false) << stored[q4];

  nlohmann::json removed = answered(Hub::kUp, {"model-delete", q8});
  ASSERT_EQ(removed["success"], true) << removed;
  ASSERT_FALSE(fs::exists(dir));
  for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
    SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
    EXPECT_THAT(listed(hub), ::testing::IsEmpty());
  }
  EXPECT_THAT(stored_rows(), ::testing::IsEmpty());
}

// The bytes a row counts are those the cache holds: none for a variant that a
// download of another one replaced (its status, progress 0, and its listed
// row, hub or no hub), every byte of its files in the folder for the variant
// held, downloaded and total alike.
TEST_F(ProgramStoreOfflineTest, AReplacedVariantCountsNoByteAndTheHeldOneEveryByte) {
  publish_quantisations("org/Quant-GGUF", /*gated=*/false);
  const fs::path dir = cache_.path() / "vo_org_Quant-GGUF";
  const auto [q4, q8] = replace_q4_with_q8("org/Quant-GGUF", {});
  uint64_t held_bytes = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != ".quorvex-model-spec.json") held_bytes += e.file_size();
  }
  ASSERT_GT(held_bytes, 64u * 1024);

  const nlohmann::json replaced = answered(Hub::kUp, {"model-status", q4});
  EXPECT_EQ(replaced["state"], "NotDownloaded") << replaced;
  EXPECT_EQ(replaced["downloaded_bytes"], 0) << replaced;
  EXPECT_EQ(replaced["progress"], 0.0) << replaced;
  const nlohmann::json held = answered(Hub::kUp, {"model-status", q8});
  EXPECT_EQ(held["state"], "Ready") << held;
  EXPECT_EQ(held["downloaded_bytes"], held_bytes) << held;
  EXPECT_EQ(held["total_bytes"], held_bytes) << held;
  EXPECT_EQ(held["progress"], 1.0) << held;
  for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
    SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
    auto rows = listed(hub);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[q4]["downloaded_bytes"], 0) << rows[q4];
    EXPECT_EQ(rows[q8]["downloaded_bytes"], held_bytes) << rows[q8];
    EXPECT_EQ(rows[q8]["total_bytes"], held_bytes) << rows[q8];
  }
}

// For a gated repository list-models, which takes no token, cannot resolve
// its rows live; each is still told by what the folder holds.
TEST_F(ProgramStoreOfflineTest, RowsOfAGatedRepositoryListedWithoutATokenFollowTheFolder) {
  publish_quantisations("acme/Gated-GGUF", /*gated=*/true);
  const fs::path dir = cache_.path() / "vo_acme_Gated-GGUF";
  const auto [q4, q8] = replace_q4_with_q8("acme/Gated-GGUF", {"--vo-token", "vo-test-token"});

  auto rows = listed(Hub::kUp);
  ASSERT_EQ(rows.size(), 2u);
  expect_not_held(rows[q4]);
  expect_held(rows[q8], dir);

  // Cached, the availability check and the path lookup answer without asking
  // the hub, for the variant's spec and for another spec naming files the
  // folder holds, as they do with the hub unreachable.
  const std::string named = "vo:acme/Gated-GGUF?include=config.json," + std::string(kQ8Name);
  for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
    SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
    for (const std::string& spec : {q8, named}) {
      SCOPED_TRACE(spec);
      nlohmann::json available = answered(hub, {"model-available", spec});
      EXPECT_EQ(available["local_available"], true) << available;
      EXPECT_EQ(available["remote_available"], true) << available;
      EXPECT_EQ(answered(hub, {"model-path", spec})["path"], dir.string());
    }
  }
}

// A published model one of whose files was removed by hand is not held, hub
// or no hub; before that it is Ready with the hub unreachable.
TEST_F(ProgramStoreOfflineTest, AModelMissingAFileIsNotListedReadyWithoutTheHub) {
  publish_shards("org/Shards-7B");
  const fs::path dir = cache_.path() / "vo_org_Shards-7B";
  const std::string spec = "vo:org/Shards-7B";
  nlohmann::json done = download(spec, kShardPattern);
  ASSERT_EQ(done["success"], true) << done;
  expect_held(listed(Hub::kUnreachable)[spec], dir);

  fs::remove(dir / "model-00002-of-00003.safetensors");
  auto rows = listed(Hub::kUnreachable);
  ASSERT_EQ(rows.count(spec), 1u);
  expect_not_held(rows[spec]);
  ChildRun path = run(Hub::kUnreachable, {"model-path", spec});
  EXPECT_TRUE(path.status.exited_with(1)) << path.out;
  EXPECT_THAT(path.err, HasSubstr(kNotLocal));
  nlohmann::json available = answered(Hub::kUnreachable, {"model-available", spec});
  EXPECT_EQ(available["local_available"], false) << available;

  auto compatible = listed_compatible(Hub::kUnreachable, "llama");
  ASSERT_EQ(compatible.count(spec), 1u);
  expect_not_held(compatible[spec]);

  rows = listed(Hub::kUp);
  ASSERT_EQ(rows.count(spec), 1u);
  expect_not_held(rows[spec]);
}

// What a folder holds, by name: each file's size, or "dir".
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries[it->path().lexically_relative(dir).string()] =
        it->is_directory() ? "dir" : std::to_string(it->file_size());
  }
  return entries;
}

// A folder whose record a user removed, or left unreadable, holds no model
// for any query, hub or no hub, whatever lies in it: the path lookup answers
// "not available locally" and the availability check local false, as the
// status and the listing find, for the variant's spec and the plain one
// alike. Neither of the two touches the folder.
TEST_F(ProgramStoreOfflineTest, AFolderWithoutItsRecordIsNoModelToAnyQuery) {
  publish_quantisations("org/Quant-GGUF", /*gated=*/false);
  const fs::path dir = cache_.path() / "vo_org_Quant-GGUF";
  const fs::path record = dir / ".quorvex-model-spec.json";
  const std::string q8 = std::string("vo:org/Quant-GGUF?include=") + kQ8Name;
  const std::string plain = "vo:org/Quant-GGUF";
  struct Case {
    const char* label;
    std::function<void()> tend;  // what the user did in the folder
  };
  const Case cases[] = {
      {"record and weights removed, a file of the user's left",
       [&] {
         fs::remove(record);
         fs::remove(dir / kQ8Name);
         fake_hub::write_file(dir / "notes.txt", "my notes on this model");
       }},
      {"record removed, weights kept", [&] { fs::remove(record); }},
      {"record unreadable, weights kept",
       [&] { fake_hub::write_file(record, R"({"refined": {"canonical_spec": )"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    nlohmann::json done = download(q8, "media:enc=utf-8;gguf;model-spec;q8-0");
    ASSERT_EQ(done["success"], true) << done;
    c.tend();
    const auto tended = contents_of(dir);

    for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
      SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
      for (const std::string& spec : {q8, plain}) {
        SCOPED_TRACE(spec);
        ChildRun path = run(hub, {"model-path", spec});
        EXPECT_TRUE(path.status.exited_with(1)) << path.status << "\n" << path.out;
        EXPECT_EQ(path.out, "");
        EXPECT_THAT(path.err, HasSubstr("Path lookup failed: Model '" + spec + "' " + kNotLocal));
        nlohmann::json available = answered(hub, {"model-available", spec});
        EXPECT_EQ(available["local_available"], false) << available;
        EXPECT_EQ(available["local_path"], nullptr) << available;
        EXPECT_EQ(available["size_bytes"], nullptr) << available;
        EXPECT_EQ(available["remote_available"], hub == Hub::kUp) << available;
      }
    }
    EXPECT_EQ(contents_of(dir), tended);

    // The listing without the hub, and the status with it, tell the same.
    auto rows = listed(Hub::kUnreachable);
    ASSERT_EQ(rows.count(q8), 1u);
    expect_not_held(rows[q8]);
    nlohmann::json status = answered(Hub::kUp, {"model-status", q8});
    EXPECT_EQ(status["state"], "NotDownloaded") << status;
    EXPECT_EQ(status["local_available"], false) << status;
    if (HasFailure()) return;
  }
}

// The next download of a model whose folder lost its record, or holds one
// that cannot be read, replaces the folder with the model, fetched again.
TEST_F(ProgramStoreOfflineTest, ADownloadReplacesAFolderWithoutItsRecord) {
  publish_quantisations("org/Quant-GGUF", /*gated=*/false);
  const fs::path dir = cache_.path() / "vo_org_Quant-GGUF";
  const fs::path record = dir / ".quorvex-model-spec.json";
  const std::string q8 = std::string("vo:org/Quant-GGUF?include=") + kQ8Name;
  const std::string pattern = "media:enc=utf-8;gguf;model-spec;q8-0";
  for (const bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "record unreadable" : "record removed");
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    nlohmann::json first = download(q8, pattern);
    ASSERT_EQ(first["success"], true) << first;
    fs::remove(record);
    if (unreadable) fake_hub::write_file(record, "{");
    fake_hub::write_file(dir / kQ8Name, "a weight cut short");

    nlohmann::json again = download(q8, pattern);
    EXPECT_EQ(again["success"], true) << again;
    EXPECT_EQ(again["path"], dir.string()) << again;
    EXPECT_TRUE(fake_hub::read_file(dir / kQ8Name) == gguf_weights("llama", '8', 64 * 1024))
        << "not the hub's weight";
    EXPECT_EQ(answered(Hub::kUnreachable, {"model-path", q8})["path"], dir.string());
    nlohmann::json available = answered(Hub::kUnreachable, {"model-available", q8});
    EXPECT_EQ(available["local_available"], true) << available;
    if (HasFailure()) return;
  }
}

// A copy of a model's folder inside the cache, or the folder renamed, is no
// model: before and after model-delete of the model, no answer names it, hub
// or no hub, and nothing removes it, not even a second deletion.
TEST_F(ProgramStoreOfflineTest, ACopyOrRenameOfAModelsFolderIsAnsweredByNoCommandAndKept) {
  publish_shards("org/Sharded-7B");
  const std::string spec = "vo:org/Sharded-7B";
  const fs::path dir = cache_.path() / "vo_org_Sharded-7B";
  struct Case {
    const char* label;
    const char* copy_name;
    bool renamed;  // the model's folder itself moved to the copy's name
  };
  const Case cases[] = {
      {"copied", "backup-shard", false},
      {"renamed", "vo_org_Sharded-7B.bak", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    nlohmann::json done = download(spec, kShardPattern);
    ASSERT_EQ(done["success"], true) << done;
    const fs::path copy = cache_.path() / c.copy_name;
    if (c.renamed) {
      fs::rename(dir, copy);
    } else {
      fs::copy(dir, copy, fs::copy_options::recursive);
    }
    const auto copied = contents_of(copy);

    // Asks the commands that answer from what the cache holds, none of which
    // may name the copy; the rows that list-models and list-compatible-models
    // answer.
    auto answers_naming_no_copy = [&](Hub hub) {
      std::map<std::string, nlohmann::json> rows;
      std::vector<std::pair<std::string, ChildRun>> answers;
      answers.emplace_back("list-models", run(hub, {"list-models"}, "vezivirorur"));
      answers.emplace_back("list-compatible-models",
                           run(hub, {"list-compatible-models"}, R"({"architectures":["llama"]})"));
      if (hub == Hub::kUp) answers.emplace_back("model-status", run(hub, {"model-status", spec}));
      EXPECT_THAT(answers.front().second.err,
                  HasSubstr("Skipping " + copy.string() + " in the model cache: its record names " +
                            spec + ", whose folder is " + dir.string()));
      for (const auto& [what, r] : answers) {
        EXPECT_TRUE(r.status.exited_with(0)) << what << ": " << r.err;
        EXPECT_THAT(r.out, Not(HasSubstr(copy.string()))) << what;
        if (what == "model-status") continue;
        nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
        for (const nlohmann::json& row : doc.value("models", nlohmann::json::array())) {
          rows.emplace(what + " " + row["model_spec"].get<std::string>(), row);
        }
      }
      return rows;
    };

    for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
      SCOPED_TRACE(hub == Hub::kUp ? "before model-delete, hub up"
                                   : "before model-delete, hub unreachable");
      auto rows = answers_naming_no_copy(hub);
      if (c.renamed) {
        ASSERT_EQ(rows.count("list-models " + spec), 1u);
        expect_not_held(rows["list-models " + spec]);
      } else {
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& [what, row] : rows) expect_held(row, dir);
      }
    }

    nlohmann::json removed = answered(Hub::kUp, {"model-delete", spec});
    EXPECT_EQ(removed["success"], true) << removed;
    EXPECT_FALSE(fs::exists(dir));
    for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
      SCOPED_TRACE(hub == Hub::kUp ? "after model-delete, hub up"
                                   : "after model-delete, hub unreachable");
      EXPECT_THAT(answers_naming_no_copy(hub), ::testing::IsEmpty());
    }
    EXPECT_EQ(contents_of(copy), copied);
    // A second deletion finds nothing of the model either.
    removed = answered(Hub::kUp, {"model-delete", spec});
    EXPECT_EQ(removed["success"], true) << removed;
    EXPECT_EQ(contents_of(copy), copied);
    EXPECT_THAT(listed(Hub::kUp), ::testing::IsEmpty());
    if (HasFailure()) return;
  }
}

// What removes a model's folder whose record (.quorvex-model-spec.json) is
// missing or cannot be read, with a file of the user's in it, and what each
// says. Without its record the folder goes with the commands that ask the hub
// about the model, the purge naming the missing record; the index build only
// skips it and promises nothing. One whose record cannot be read goes with the
// next listing, hub or no hub.
TEST_F(ProgramStoreOfflineTest, WhatRemovesAFolderWhoseRecordIsMissingOrUnreadable) {
  publish_shards("org/Sharded-7B");
  const std::string spec = "vo:org/Sharded-7B";
  const fs::path dir = cache_.path() / "vo_org_Sharded-7B";
  const fs::path record = dir / ".quorvex-model-spec.json";
  const std::string purge = "Purging local artifact for " + spec + " at " + dir.string() +
                            " and retrying from a clean state: local artifact inspection "
                            "failed: the folder's record .quorvex-model-spec.json is missing";
  const std::string unreadable = "Deleting incompatible cached model at " + dir.string() +
                                 " because metadata could not be read";
  const std::vector<std::string> list = {"list-models"};
  const std::vector<std::string> compatible = {"list-compatible-models"};
  const std::vector<std::string> status = {"model-status", spec};
  const std::vector<std::string> fetch = {"model-download", spec, "--expected-pattern",
                                          kShardPattern};
  enum class Outcome { kKept, kRemoved, kReplaced };
  struct Case {
    bool record_unreadable;
    std::vector<std::string> command;
    Hub hub;
    Outcome outcome;
    std::string warning;  // on standard error; empty: none is looked for
  };
  const Case cases[] = {
      {false, list, Hub::kUnreachable, Outcome::kKept, ""},
      {false, compatible, Hub::kUnreachable, Outcome::kKept, ""},
      {false, status, Hub::kUp, Outcome::kRemoved, purge},
      {false, list, Hub::kUp, Outcome::kRemoved, purge},
      {false, compatible, Hub::kUp, Outcome::kRemoved, purge},
      {false, fetch, Hub::kUp, Outcome::kReplaced, purge},
      {true, list, Hub::kUnreachable, Outcome::kRemoved, unreadable},
      {true, compatible, Hub::kUnreachable, Outcome::kRemoved, unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record_unreadable ? "record unreadable, " : "record missing, ") +
                 c.command[0] + (c.hub == Hub::kUp ? ", hub up" : ", hub unreachable"));
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    nlohmann::json done = download(spec, kShardPattern);
    ASSERT_EQ(done["success"], true) << done;
    fs::remove(record);
    if (c.record_unreadable) fake_hub::write_file(record, R"({"refined": )");
    fake_hub::write_file(dir / "notes.txt", "my notes on this model");
    const auto tended = contents_of(dir);

    const std::string input = c.command[0] == "list-models" ? "vezivirorur"
                              : c.command[0] == "list-compatible-models"
                                  ? R"({"architectures":["llama"]})"
                                  : "";
    ChildRun r = run(c.hub, c.command, input);
    switch (c.outcome) {
      case Outcome::kKept:
        EXPECT_EQ(contents_of(dir), tended);
        break;
      case Outcome::kRemoved:
        EXPECT_FALSE(fs::exists(dir)) << r.err;
        break;
      case Outcome::kReplaced:
        EXPECT_FALSE(fs::exists(dir / "notes.txt")) << r.err;
        EXPECT_TRUE(fs::exists(record)) << r.err;
        break;
    }
    if (c.outcome != Outcome::kKept) {
      EXPECT_TRUE(r.status.exited_with(0)) << r.err;
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.warning));
    }
    // One story: nothing promises to leave a folder that the command removes,
    // and the purge names no refusal of the store's own.
    if (c.outcome != Outcome::kKept) {
      EXPECT_THAT(r.err, Not(HasSubstr("left as it is")));
    }
    EXPECT_THAT(r.err, Not(HasSubstr("Refusing to write")));
    if (HasFailure()) return;
  }
}

// The sharded model and the specs the tests below ask for it.
class ProgramStoreShardSpecsTest : public ProgramStoreOfflineTest {
 protected:
  void SetUp() override {
    ProgramStoreOfflineTest::SetUp();
    publish_shards("org/Shards-7B");
  }

  // Without the hub: fails, naming the hub that could not be asked, and
  // never says "not available locally".
  void expect_fails_naming_the_hub(const std::string& spec) {
    for (const char* command : {"model-path", "model-available"}) {
      SCOPED_TRACE(std::string(command) + " " + spec);
      ChildRun r = run(Hub::kUnreachable, {command, spec});
      EXPECT_TRUE(r.status.exited_with(1)) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, HasSubstr(closed_.base_url()));
      EXPECT_THAT(r.err, Not(HasSubstr(kNotLocal)));
    }
  }

  // Both queries answer the model's folder.
  void expect_answered_from_folder(Hub hub, const std::string& spec) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(answered(hub, {"model-path", spec})["path"], dir_.string());
    nlohmann::json available = answered(hub, {"model-available", spec});
    EXPECT_EQ(available["local_available"], true) << available;
    EXPECT_EQ(available["local_path"], dir_.string()) << available;
  }

  const fs::path dir_ = cache_.path() / "vo_org_Shards-7B";
  const std::string narrow_ = "vo:org/Shards-7B?exclude=model-00003-of-00003.safetensors";
  const std::string plain_ = "vo:org/Shards-7B";
  // Whether a glob matches a file the folder lacks only the hub can tell.
  const std::string glob_ = "vo:org/Shards-7B?include=*.safetensors";
  const std::string first_ = "vo:org/Shards-7B?include=model-00001-of-00003.safetensors";
  const std::string third_ = "vo:org/Shards-7B?include=model-00003-of-00003.safetensors";
};

// Without the hub, a folder that left the third shard out answers for a
// file it holds named one by one, is "not available locally" for the third
// shard named so, and cannot vouch for a glob.
TEST_F(ProgramStoreShardSpecsTest, WithoutTheHubANarrowFolderAnswersForWhatItShowsItHolds) {
  nlohmann::json first = download(narrow_, kShardPattern);
  ASSERT_EQ(first["success"], true) << first;
  expect_answered_from_folder(Hub::kUnreachable, first_);
  expect_answered_from_folder(Hub::kUnreachable, narrow_);
  expect_fails_naming_the_hub(glob_);
  ChildRun lacking = run(Hub::kUnreachable, {"model-path", third_});
  EXPECT_TRUE(lacking.status.exited_with(1)) << lacking.out;
  EXPECT_THAT(lacking.err, HasSubstr(kNotLocal));
}

// Once the plain spec has brought the third shard, the folder holds every
// file the narrow spec selects: both are answered from it, hub or no hub.
TEST_F(ProgramStoreShardSpecsTest, WithoutTheHubAWholeFolderAnswersForANarrowerSpec) {
  nlohmann::json first = download(narrow_, kShardPattern);
  ASSERT_EQ(first["success"], true) << first;
  nlohmann::json whole = download(plain_, kShardPattern);
  ASSERT_EQ(whole["success"], true) << whole;
  for (Hub hub : {Hub::kUp, Hub::kUnreachable}) {
    SCOPED_TRACE(hub == Hub::kUp ? "hub up" : "hub unreachable");
    for (const std::string& spec : {narrow_, plain_, third_})
      expect_answered_from_folder(hub, spec);
    auto rows = listed(hub);
    ASSERT_EQ(rows.size(), 1u);
    expect_held(rows.begin()->second, dir_);
  }
  expect_answered_from_folder(Hub::kUp, glob_);
  expect_fails_naming_the_hub(glob_);
}

}  // namespace
}  // namespace cartridge

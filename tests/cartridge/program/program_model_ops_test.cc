// The model ops through the real program as a host drives it, against a fake
// model hub on 127.0.0.1 (VO_ENDPOINT) and a model cache of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/repository/fake_hub.h"
#include "cartridge/store/model_metadata.h"
#include "program_fixture.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_host.h"
#include "trevik/cbor_value.h"

namespace cartridge {
namespace {

using test_support::Argument;
using test_support::ChildSpec;
using test_support::Response;
using test_support::TestHost;
using ::testing::IsEmpty;
using trevik::CborValue;

// Each test drives one model op through a running program: it sets up the hub and cache, calls
// start, sends requests named by the cap strings below and compares the response. Repositories and
// routes are put on the hub before start. A response that succeeds has its end set and one that
// fails has its err set, so tests assert one of these before reading further. Log messages come
// from the response's log frames through log_messages, and answer_text gives the answer's raw
// bytes where order or number format matters. finish_cleanly closes every test.
constexpr char kContentsCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-contents;out="media:enc=utf-8;model-contents;record")";
constexpr char kAvailabilityCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")";
constexpr char kSearchCap[] =
    R"(cap:in="media:fmt=json;model-search-request;record";search-models;out="media:fmt=json;model-search-response;record")";
constexpr char kStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
// The repository argument may be left out: ListAndCompatibleOfAnEmptyStore calls this cap both
// with and without it.
constexpr char kListCap[] =
    R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")";
constexpr char kPathCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-path;out="media:enc=utf-8;model-path;record")";
constexpr char kResolveCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";resolve-model-filters;out="media:fmt=json;model-filter-resolution;record")";
// The output media is the same as that of kListCap, though this answer also carries the requested
// architectures beside the models.
constexpr char kCompatibleCap[] =
    R"(cap:in="media:fmt=json;model-arch-list;record";list-compatible-models;out="media:enc=utf-8;model-list;record")";

// One spec still gives an array, here with one row. The row's field count is pinned too, so adding
// or dropping a field of the record has to be matched here.
TEST_F(ProgramModelOpsTest, RefineAnswersAnArrayOfRefinedRecords) {
  fake_hub::publish(hub_, qwen_repo());
  // The hub answers 404 for tokenizer_config.json, and the refine must still end with a record: a
  // config that is not there is no failure.
  hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
             [](const auto&) { return test_support::Reply::with_status(404); });
  start();
  Response r = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/Qwen2-7B")});
  // On failure this prints the error message, if there is one, and the program's stderr, since the
  // cause may show up in only one of them.
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  nlohmann::json rows = answer(r);
  ASSERT_TRUE(rows.is_array()) << rows;
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["canonical_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(rows[0]["family"], "qwen");
  EXPECT_EQ(rows[0].size(), 11u) << rows[0];
  finish_cleanly();
}

// The log messages of a response at `level`.
std::vector<std::string> log_messages(const Response& r, const std::string& level) {
  std::vector<std::string> messages;
  for (const trevik::Frame& f : r.logs) {
    const auto* l = f.meta_value("level");
    const auto* m = f.meta_value("message");
    // Both values are checked for presence and for being text before they are read, so a frame
    // without a text level or message is passed over. The level must match exactly.
    if (l && m && l->as_text() && *l->as_text() == level && m->as_text()) {
      messages.push_back(*m->as_text());
    }
  }
  return messages;
}

// A chat template kept in a file of its own is told when tokenizer_config.json
// holds none: the listed file is fetched once, one that never arrives whole is
// warned of, and a template in tokenizer_config.json keeps its answer without
// the file being asked for.
TEST_F(ProgramModelOpsTest, RefineTellsAChatTemplateKeptInAFileOfItsOwn) {
  using fake_hub::HubFile;
  // One repository and what refining it must give. chat_template is the expected tag, used for the
  // record's field and again inside the URN; empty means no template was found. The two counts are
  // requests for the template files alone, not for tokenizer_config.json.
  struct Case {
    std::string id;
    std::vector<HubFile> extra;
    std::string chat_template;
    size_t jinja_requests;
    size_t json_requests;
    std::string warning;  // the start of the one warning; empty: none
  };
  // The two files lead to different tags, which shows which one was read: kChatTemplate gives
  // chat-template-jinja, while the bare name chatml in the JSON file gives chat-template-short.
  const HubFile jinja = {.name = "chat_template.jinja", .body = kChatTemplate};
  const HubFile json = {.name = "chat_template.json",
                        .body = nlohmann::json{{"chat_template", "chatml"}}.dump()};
  // A tokenizer config that exists but has no chat_template key, so the template has to be looked
  // for in the other files.
  const HubFile empty_config = {.name = "tokenizer_config.json", .body = R"({"bos_token":"<s>"})"};
  // Both-7B lists both template files but only the jinja one is fetched, hence counts of 1 and 0.
  // Named-7B lists a jinja file too, yet its count is 0 because its tokenizer_config.json already
  // holds a template. Dropped-7B expects exactly 1 request: a fetch that breaks off is not
  // repeated, and the refine still succeeds with an empty template and one warning.
  const std::vector<Case> cases = {
      {"org/Jinja-7B", {empty_config, jinja}, "chat-template-jinja", 1, 0, ""},
      {"org/Json-7B", {json}, "chat-template-short", 0, 1, ""},
      {"org/Both-7B", {empty_config, json, jinja}, "chat-template-jinja", 1, 0, ""},
      {"org/Named-7B",
       {{.name = "tokenizer_config.json", .body = R"({"chat_template":"chatml"})"}, jinja},
       "chat-template-short",
       0,
       0,
       ""},
      {"org/Dropped-7B",
       {jinja},
       "",
       1,
       0,
       "detect_vo_chat_template: org/Dropped-7B lists chat_template.jinja but fetching it "
       "failed: "},
      {"org/Plain-7B", {}, "", 0, 0, ""},
  };
  for (const Case& c : cases) fake_hub::publish(hub_, qwen_repo_with(c.id, c.extra));
  // The hub breaks off the one file part-way through.
  hub_.route("GET", "/org/Dropped-7B/resolve/main/chat_template.jinja", [](const auto&) {
    test_support::Reply r = test_support::Reply::with_status(200, kChatTemplate);
    // The status stays 200, so the only sign of trouble is a body that ends early. This route is
    // added after the repositories are published and must be the one that answers for this path.
    r.drop_after = 5;
    return r;
  });
  start();
  // One program serves the cases in turn, so a broken download in one of them must not disturb the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Response r = call(kRefineCap, {text_arg(kSpecUrn, "vo:" + c.id)});
    ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "")
                       << host_->stderr_text();
    nlohmann::json rows = answer(r);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1u) << rows;
    // Without a template the field is an empty string; null or a missing field would fail this
    // comparison.
    EXPECT_EQ(rows[0]["chat_template"], c.chat_template) << rows;
    const std::string urn = rows[0]["narrowed_urn"];
    // The template tag stands between candle and enc=utf-8, where byte order puts it. Jinja-7B
    // gives media:candle;chat-template-jinja;enc=utf-8;llm and so on, and Plain-7B gives
    // media:candle;enc=utf-8;llm with no empty segment left behind.
    EXPECT_EQ(urn, "media:candle;" + (c.chat_template.empty() ? "" : c.chat_template + ";") +
                       "enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;tokenizer-unified");
    // The path contains the repository id, so each count belongs to this case alone although all
    // cases share one hub.
    EXPECT_EQ(hub_.request_count("/" + c.id + "/resolve/main/chat_template.jinja"),
              c.jinja_requests);
    EXPECT_EQ(hub_.request_count("/" + c.id + "/resolve/main/chat_template.json"), c.json_requests);
    const std::vector<std::string> warnings = log_messages(r, "warn");
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      // The size is asserted before the element is read. The start and end of the warning are
      // pinned, and the fetch error between them is left free.
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      EXPECT_THAT(warnings[0], ::testing::StartsWith(c.warning));
      EXPECT_THAT(warnings[0], ::testing::EndsWith(" — chat template absent"));
    }
  }
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, RefineFailuresReachTheHostWithTheirCodes) {
  // The policy is given when the program starts, so both calls below run offline. The second one
  // still reports its missing argument rather than the network policy.
  start(trevik::NetworkPolicy::Offline);
  Response offline = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/none")});
  ASSERT_TRUE(offline.err) << host_->stderr_text();
  EXPECT_EQ(offline.err->error_code(), "NETWORK_POLICY");

  Response missing = call(kRefineCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  // The message is the op's own context followed by the protocol error, which names the media URN
  // of the absent argument.
  EXPECT_EQ(missing.err->error_message(),
            "Missing model-spec: Protocol error: Missing required arg: media:enc=utf-8;model-spec");
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, RefineOfAnUnknownRepositoryIsAHandlerError) {
  // Nothing is published on the hub, so it knows no org/none. Unlike the offline refusal, this
  // failure carries the general handler code.
  start();
  Response r = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/none")});
  ASSERT_TRUE(r.err) << host_->stderr_text();
  EXPECT_EQ(r.err->error_code(), "HANDLER_ERROR");
  // The wrappers are listed from the outermost inwards, which is why Handler error appears twice.
  // The cause after Refine failed is not pinned.
  EXPECT_THAT(
      r.err->error_message().value_or(""),
      ::testing::StartsWith("Handler error: Op execution failed: Handler error: Refine failed: "));
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, ContentsListTheHubFilesAsATree) {
  fake_hub::HubModel m;
  m.id = "org/tree";
  m.files =
      std::vector<fake_hub::HubFile>{{.name = "a/b/w.safetensors", .body = "12345"},
                                     {.name = "README.md", .body = "hi", .listed_sha = false}};
  fake_hub::publish(hub_, m);
  start();
  Response r = call(kContentsCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/tree")});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  nlohmann::json contents = answer(r);
  EXPECT_EQ(contents["model_name"], "vo:org/tree");
  EXPECT_EQ(contents["repository"], "vezivirorur");
  // The totals cover the whole tree, while the root lists only its own files. The 5 bytes of
  // a/b/w.safetensors and the 2 of README.md make 7 in 2 files, but root has the README alone and
  // reaches the weights through its subdirectory a.
  EXPECT_EQ(contents["file_count"], 2);
  EXPECT_EQ(contents["total_size_bytes"], 7);
  ASSERT_EQ(contents["root"]["files"].size(), 1u) << contents;
  EXPECT_EQ(contents["root"]["files"][0]["name"], "README.md");
  EXPECT_EQ(contents["root"]["subdirectories"][0]["name"], "a");
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, AvailabilityOfAModelOnlyOnTheHub) {
  fake_hub::HubModel m;
  m.id = "org/remote";
  m.files = std::vector<fake_hub::HubFile>{{.name = "w.safetensors", .body = "12345"}};
  fake_hub::publish(hub_, m);
  start();
  Response r = call(kAvailabilityCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/remote")});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  // Keys in byte order; absent values are null.
  std::string text = answer(r).dump();
  // The text before model_spec holds just the two local fields, which must be false and null for a
  // model that is only on the hub. Were model_spec absent, find would return npos, the whole text
  // would be compared and the check would fail.
  EXPECT_EQ(text.substr(0, text.find("\"model_spec\"")),
            R"({"local_available":false,"local_path":null,)");
  nlohmann::json a = answer(r);
  EXPECT_EQ(a["model_spec"], "vo:org/remote");
  EXPECT_EQ(a["remote_available"], true) << a;
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, SpecsOfAnUnknownPrefixNameTheirContext) {
  start();
  // Both ops fail for the same cause, the prefix before the colon, and differ only in the context
  // put in front of it. EndsWith leaves the outer wrappers free.
  struct Case {
    const char* cap;
    const char* context;
  } cases[] = {{kContentsCap, "Contents listing failed"},
               {kAvailabilityCap, "Availability check failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    Response r = call(c.cap, {text_arg("media:enc=utf-8;model-spec", "xx:org/m")});
    ASSERT_TRUE(r.err) << host_->stderr_text();
    EXPECT_EQ(r.err->error_code(), "HANDLER_ERROR");
    EXPECT_THAT(
        r.err->error_message().value_or(""),
        ::testing::EndsWith(std::string(c.context) + ": Repository with prefix 'xx' not found"));
  }
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, SearchReadsItsRequestRecordAndAsksTheHub) {
  // An empty result from the hub must come out as an empty models array, not as null or an error.
  hub_.route("GET", "/api/models",
             [](const auto&) { return test_support::Reply::with_status(200, "[]"); });
  start();
  const std::string request = R"({"query":"tiny","limit":5})";
  Response ok = call(kSearchCap, {Argument{"media:fmt=json;model-search-request;record",
                                           {CborValue::bytes({request.begin(), request.end()})}}});
  ASSERT_TRUE(ok.end) << (ok.err ? ok.err->error_message().value_or("") : "");
  nlohmann::json response = answer(ok);
  EXPECT_EQ(response["models"], nlohmann::json::array()) << response;

  // This request is wrong in two ways: limit is a string, and it ends in the byte 0xff, which
  // never occurs in UTF-8. Only the start of the message is checked, so it does not matter which
  // of the two is reported.
  const std::string bad = "{\"limit\": \"x\"} \xff";
  Response invalid = call(kSearchCap, {Argument{"media:fmt=json;model-search-request;record",
                                                {CborValue::bytes({bad.begin(), bad.end()})}}});
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->error_code(), "INVALID_INPUT");
  EXPECT_THAT(invalid.err->error_message().value_or(""),
              ::testing::StartsWith("Bad search request: "));

  // The same program answers again after the rejected request, and an absent record has a
  // different code from a malformed one.
  Response missing = call(kSearchCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  EXPECT_EQ(missing.err->error_message(),
            "Missing search request: Protocol error: Missing required arg: "
            "media:fmt=json;model-search-request;record");
  finish_cleanly();
}

// The text of the answer, exactly as emitted.
std::string answer_text(const Response& r) {
  std::string bytes;
  for (const auto& s : r.streams) {
    for (const CborValue& v : s.values) {
      // Byte strings are joined in stream order and values of another type are skipped. Comparing
      // this text catches changes in key order or number format that parsing would hide.
      if (const auto* b = v.as_bytes()) bytes.append(b->begin(), b->end());
    }
  }
  return bytes;
}

// A folder is the model's only with its record, which may be all it holds; a
// folder without one, or with one that cannot be read, is no model.
TEST_F(ProgramModelOpsTest, PathOfAPublishedModelNeedsItsReadableRecord) {
  start();
  // The folder name is the spec with its colon and slash turned into underscores: vo:org/m becomes
  // vo_org_m.
  const std::filesystem::path dir = cache_.path() / "vo_org_m";
  const auto expect_not_local = [&](const char* label) {
    SCOPED_TRACE(label);
    Response r = call(kPathCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/m")});
    ASSERT_TRUE(r.err);
    EXPECT_THAT(r.err->error_message().value_or(""),
                ::testing::EndsWith("Path lookup failed: Model 'vo:org/m' not available locally"));
  };
  // The steps build on each other, so their order matters: each adds one thing to the folder left
  // by the step before, and the model must remain not local after every one. The last record is
  // valid JSON but lacks the refined spec.
  expect_not_local("no folder");
  std::filesystem::create_directories(dir);
  expect_not_local("an empty folder");
  fake_hub::write_file(dir / "model.gguf", "weights");
  expect_not_local("a file without a record");
  fake_hub::write_file(dir / ".quorvex-model-spec.json", "{}");
  expect_not_local("a record naming no refined spec");

  // Clearing the folder removes the weights as well, so the lookup below succeeds on the record
  // alone. write_model_spec_metadata has to create the folder again.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(write_model_spec_metadata(dir, fake_hub::published_identity("vo:org/m")).ok());
  Response found = call(kPathCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/m")});
  ASSERT_TRUE(found.end) << (found.err ? found.err->error_message().value_or("") : "");
  // ordered_json keeps keys as inserted, so the comparison below also fixes that model_spec is
  // written before path.
  nlohmann::ordered_json expected = {{"model_spec", "vo:org/m"},
                                     {"path", (cache_.path() / "vo_org_m").string()}};
  EXPECT_EQ(answer_text(found), expected.dump());
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, ListAndCompatibleOfAnEmptyStore) {
  start();
  Response all = call(kListCap, {});
  ASSERT_TRUE(all.end) << (all.err ? all.err->error_message().value_or("") : "");
  EXPECT_EQ(answer_text(all), R"({"models":[]})");
  Response named = call(kListCap, {text_arg("media:enc=utf-8;model-repo;record", "vezivirorur")});
  ASSERT_TRUE(named.end);
  // The repository name is matched exactly: neither a difference in case nor a leading space is
  // forgiven. The message quotes the name as it was sent, with the space kept.
  for (const char* other : {"VezivirOrur", " vezivirorur"}) {
    Response r = call(kListCap, {text_arg("media:enc=utf-8;model-repo;record", other)});
    ASSERT_TRUE(r.err) << other;
    EXPECT_EQ(r.err->error_code(), "INVALID_INPUT");
    EXPECT_EQ(r.err->error_message(), "Unsupported model repository '" + std::string(other) +
                                          "'; only 'vezivirorur' is accepted");
  }

  // The repeated architecture and the unknown note key are both accepted. The answer echoes the
  // list with its duplicate and drops note.
  const std::string arch = R"({"architectures":["llama","llama"],"note":1})";
  Response compatible =
      call(kCompatibleCap, {Argument{"media:fmt=json;model-arch-list;record",
                                     {CborValue::bytes({arch.begin(), arch.end()})}}});
  ASSERT_TRUE(compatible.end) << (compatible.err ? compatible.err->error_message().value_or("")
                                                 : "");
  EXPECT_EQ(answer_text(compatible), R"({"architectures":["llama","llama"],"models":[]})");

  // A single string is not taken as a list of one; architectures must be an array.
  const std::string bad = R"({"architectures":"llama"})";
  Response invalid = call(kCompatibleCap, {Argument{"media:fmt=json;model-arch-list;record",
                                                    {CborValue::bytes({bad.begin(), bad.end()})}}});
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->error_code(), "INVALID_INPUT");
  EXPECT_THAT(invalid.err->error_message().value_or(""), ::testing::StartsWith("Bad arch list: "));
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, StatusAndFiltersOfAModelNeverDownloaded) {
  fake_hub::publish(hub_, qwen_repo());
  hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
             [](const auto&) { return test_support::Reply::with_status(404); });
  start();
  // A model that was never downloaded is not an error here: the op ends normally with a full row
  // in the state NotDownloaded.
  Response status = call(kStatusCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/Qwen2-7B")});
  ASSERT_TRUE(status.end) << (status.err ? status.err->error_message().value_or("") : "");
  const std::string text = answer_text(status);
  // rfind with start position 0 can match only at the beginning, so this is a starts-with check on
  // the raw text.
  EXPECT_EQ(text.rfind(R"({"current_file":null,)", 0), 0u) << text;
  // The raw text shows that progress is written as a floating-point number; an integer zero would
  // appear as 0 without the decimal part.
  EXPECT_NE(text.find(R"("progress":0.0,)"), std::string::npos) << text;
  nlohmann::json row = answer(status);
  EXPECT_EQ(row.size(), 25u);
  EXPECT_EQ(row["state"], "NotDownloaded");
  EXPECT_EQ(row["local_available"], false);
  // nlohmann::json iterates its keys in sorted order, so this checks that no field sorts after
  // updated_at_unix_seconds, whatever order the fields were sent in.
  EXPECT_EQ(std::prev(row.end()).key(), "updated_at_unix_seconds");

  Response resolved =
      call(kResolveCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/Qwen2-7B")});
  ASSERT_TRUE(resolved.end) << (resolved.err ? resolved.err->error_message().value_or("") : "");
  nlohmann::json resolution = answer(resolved);
  EXPECT_EQ(resolution["model_spec"], "vo:org/Qwen2-7B");
  // The filters resolve for a model that has no local copy, and applied must be an object, not
  // null.
  EXPECT_TRUE(resolution["applied"].is_object()) << resolution;
  finish_cleanly();
}

}  // namespace
}  // namespace cartridge

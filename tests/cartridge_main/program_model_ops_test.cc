// The model ops through the real program as a host drives it, against a fake
// model hub on 127.0.0.1 (VO_ENDPOINT) and a model cache of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/fake_hub.h"
#include "cartridge_main/program_fixture.h"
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

// The caps that the calls below name. Each joins an input media URN, a tag for the op and an
// output media URN. Contents, availability and refine take the same input, so the tag and the
// output tell them apart. The tests send each argument under the very URN that stands after "in=".
constexpr char kContentsCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-contents;out="media:enc=utf-8;model-contents;record")";
constexpr char kAvailabilityCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")";
constexpr char kSearchCap[] =
    R"(cap:in="media:fmt=json;model-search-request;record";search-models;out="media:fmt=json;model-search-response;record")";
constexpr char kRefineCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";refine-model-spec;out="media:fmt=json;record;refined-model-spec")";

// The hub's routes are set before start(), so the program finds them from its first request on.
// tokenizer_config.json answers 404, and the refinement still has to end normally.
TEST_F(ProgramModelOpsTest, RefineAnswersAnArrayOfRefinedRecords) {
  fake_hub::publish(hub_, qwen_repo());
  hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
             [](const auto&) { return test_support::Reply::with_status(404); });
  start();
  Response r = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/Qwen2-7B")});
  // Stops here on a failure, since the lines below need an answer to read. The message falls back
  // to empty text when the call left no error to quote.
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  nlohmann::json rows = answer(r);
  ASSERT_TRUE(rows.is_array()) << rows;
  // Asserted before rows[0] is read: on a non-const JSON array, indexing past the end adds a null
  // element instead of failing.
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["canonical_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(rows[0]["family"], "qwen");
  // Pins the number of keys in the record, so a field added or dropped fails here even while the
  // two values above still hold.
  EXPECT_EQ(rows[0].size(), 11u) << rows[0];
  finish_cleanly();
}

// One started program serves both calls, so a refused request must leave it able to answer the
// next one.
TEST_F(ProgramModelOpsTest, RefineFailuresReachTheHostWithTheirCodes) {
  start(trevik::NetworkPolicy::Offline);
  Response offline = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/none")});
  ASSERT_TRUE(offline.err) << host_->stderr_text();
  EXPECT_EQ(offline.err->error_code(), "NETWORK_POLICY");

  // The program is still offline, yet the code is INPUT_REQUIRED and not NETWORK_POLICY: the
  // absent argument has to be reported ahead of any network refusal.
  Response missing = call(kRefineCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  EXPECT_EQ(missing.err->error_message(),
            "Missing model-spec: Protocol error: Missing required arg: media:enc=utf-8;model-spec");
  finish_cleanly();
}

// Nothing is published on the hub here, so the lookup itself fails. Unlike the offline refusal,
// this comes back as a plain HANDLER_ERROR, and only the beginning of its message is pinned.
TEST_F(ProgramModelOpsTest, RefineOfAnUnknownRepositoryIsAHandlerError) {
  start();
  Response r = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/none")});
  ASSERT_TRUE(r.err) << host_->stderr_text();
  EXPECT_EQ(r.err->error_code(), "HANDLER_ERROR");
  EXPECT_THAT(r.err->error_message().value_or(""),
              ::testing::StartsWith(
                  "Handler error: Op execution failed: Handler error: Refine failed: "));
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, ContentsListTheHubFilesAsATree) {
  fake_hub::HubModel m;
  m.id = "org/tree";
  m.files = std::vector<fake_hub::HubFile>{{.name = "a/b/w.safetensors", .body = "12345"},
                                           {.name = "README.md", .body = "hi", .listed_sha = false}};
  fake_hub::publish(hub_, m);
  start();
  Response r = call(kContentsCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/tree")});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  nlohmann::json contents = answer(r);
  EXPECT_EQ(contents["model_name"], "vo:org/tree");
  EXPECT_EQ(contents["repository"], "vezivirorur");
  EXPECT_EQ(contents["file_count"], 2);
  EXPECT_EQ(contents["total_size_bytes"], 7);
  // The root holds only README.md directly. "a/b/w.safetensors" is split at its slashes, so the
  // root shows it as the subdirectory "a".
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
  // Compares the text up to the model_spec key, which takes in both local fields. Reading
  // a["local_path"] would not do, because a key that is absent also reads as null there.
  EXPECT_EQ(text.substr(0, text.find("\"model_spec\"")),
            R"({"local_available":false,"local_path":null,)");
  nlohmann::json a = answer(r);
  EXPECT_EQ(a["model_spec"], "vo:org/remote");
  EXPECT_EQ(a["remote_available"], true) << a;
  finish_cleanly();
}

// The prefix is what stands before the colon, here "xx". Both ops fail with the same cause, and
// the context in front of it tells which op it was.
TEST_F(ProgramModelOpsTest, SpecsOfAnUnknownPrefixNameTheirContext) {
  start();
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
    // Matches only the end of the message, so the layers wrapped around the context are left open.
    EXPECT_THAT(r.err->error_message().value_or(""),
                ::testing::EndsWith(std::string(c.context) +
                                    ": Repository with prefix 'xx' not found"));
  }
  finish_cleanly();
}

// Three calls to one program: a good request, one that cannot be read and one without its
// argument. The last two must have different codes, INVALID_INPUT and INPUT_REQUIRED.
TEST_F(ProgramModelOpsTest, SearchReadsItsRequestRecordAndAsksTheHub) {
  hub_.route("GET", "/api/models", [](const auto&) {
    return test_support::Reply::with_status(200, "[]");
  });
  start();
  const std::string request = R"({"query":"tiny","limit":5})";
  Response ok = call(kSearchCap, {Argument{"media:fmt=json;model-search-request;record",
                                           {CborValue::bytes({request.begin(), request.end()})}}});
  ASSERT_TRUE(ok.end) << (ok.err ? ok.err->error_message().value_or("") : "");
  nlohmann::json response = answer(ok);
  EXPECT_EQ(response["models"], nlohmann::json::array()) << response;

  // The limit is text instead of a number, and the last byte, 0xff, never occurs in UTF-8. The
  // program has to answer with an error all the same.
  const std::string bad = "{\"limit\": \"x\"} \xff";
  Response invalid = call(kSearchCap, {Argument{"media:fmt=json;model-search-request;record",
                                                {CborValue::bytes({bad.begin(), bad.end()})}}});
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(invalid.err->error_code(), "INVALID_INPUT");
  EXPECT_THAT(invalid.err->error_message().value_or(""),
              ::testing::StartsWith("Bad search request: "));

  Response missing = call(kSearchCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  EXPECT_EQ(missing.err->error_message(),
            "Missing search request: Protocol error: Missing required arg: "
            "media:fmt=json;model-search-request;record");
  finish_cleanly();
}

}  // namespace
}  // namespace cartridge

// The model ops through the real program as a host drives it, against a fake
// model hub on 127.0.0.1 (VO_ENDPOINT) and a model cache of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/fake_hub.h"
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

constexpr char kRefineCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";refine-model-spec;out="media:fmt=json;record;refined-model-spec")";

class ProgramModelOpsTest : public ::testing::Test {
 protected:
  void start(trevik::NetworkPolicy policy = trevik::NetworkPolicy::Full) {
    auto started = TestHost::start(ChildSpec{
        .path = VANTOREL_PATH,
        .args = {},
        .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
    ASSERT_TRUE(started.ok()) << started.error();
    host_ = std::move(started).value();
    auto limits = host_->hello();
    ASSERT_TRUE(limits.ok()) << limits.error() << "\n" << host_->stderr_text();
    ASSERT_TRUE(host_->send_policy(policy).ok());
  }

  void finish_cleanly() {
    auto exit = host_->finish();
    ASSERT_TRUE(exit) << "the program did not exit; stderr:\n" << host_->stderr_text();
    EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host_->stderr_text();
    EXPECT_THAT(host_->take_violations(), IsEmpty());
  }

  Response call(const std::string& cap, std::vector<Argument> args) {
    auto id = host_->request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    if (!id.ok()) return {};
    return host_->collect(*id);
  }

  static Argument text_arg(std::string urn, std::string text) {
    return Argument{std::move(urn), {CborValue::text(std::move(text))}};
  }

  // The answer's bytes as JSON.
  static nlohmann::json answer(const Response& r) {
    std::string bytes;
    for (const auto& s : r.streams) {
      for (const CborValue& v : s.values) {
        if (const auto* b = v.as_bytes()) bytes.append(b->begin(), b->end());
      }
    }
    return nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  }

  test_support::HttpTestServer hub_;
  test_support::TempDir cache_;
  std::unique_ptr<TestHost> host_;
};

fake_hub::HubModel qwen_repo() {
  fake_hub::HubModel m;
  m.id = "org/Qwen2-7B";
  m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})"},
                                           {.name = "model.safetensors", .body = "weights"},
                                           {.name = "tokenizer.json", .body = "{}"}};
  m.config_json = R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})";
  return m;
}

TEST_F(ProgramModelOpsTest, RefineAnswersAnArrayOfRefinedRecords) {
  fake_hub::publish(hub_, qwen_repo());
  hub_.route("GET", "/org/Qwen2-7B/resolve/main/tokenizer_config.json",
             [](const auto&) { return test_support::Reply::with_status(404); });
  start();
  Response r = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/Qwen2-7B")});
  ASSERT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "") << host_->stderr_text();
  nlohmann::json rows = answer(r);
  ASSERT_TRUE(rows.is_array()) << rows;
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["canonical_spec"], "vo:org/Qwen2-7B");
  EXPECT_EQ(rows[0]["family"], "qwen");
  EXPECT_EQ(rows[0].size(), 11u) << rows[0];
  finish_cleanly();
}

TEST_F(ProgramModelOpsTest, RefineFailuresReachTheHostWithTheirCodes) {
  start(trevik::NetworkPolicy::Offline);
  Response offline = call(kRefineCap, {text_arg("media:enc=utf-8;model-spec", "vo:org/none")});
  ASSERT_TRUE(offline.err) << host_->stderr_text();
  EXPECT_EQ(offline.err->error_code(), "NETWORK_POLICY");

  Response missing = call(kRefineCap, {});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->error_code(), "INPUT_REQUIRED");
  EXPECT_EQ(missing.err->error_message(),
            "Missing model-spec: Protocol error: Missing required arg: media:enc=utf-8;model-spec");
  finish_cleanly();
}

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

}  // namespace
}  // namespace cartridge

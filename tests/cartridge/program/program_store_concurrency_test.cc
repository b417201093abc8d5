// One long-lived program answering queries about one model while another is
// deleted and downloaded again beside them, as a host keeps many requests in
// flight: a query about the untouched model never fails, and a query about the
// model being removed answers as the store stands before or after, never with
// a file-system error for what the removal took away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

using test_support::Response;
using test_support::TestHost;

constexpr char kChurnPathCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-path;out="media:enc=utf-8;model-path;record")";
constexpr char kKept[] = "vo:org/Kept-7B";
constexpr char kChurned[] = "vo:org/Churned-7B";
constexpr int kChurnRounds = 15;

// A small safetensors model; `shards` weight files make its folder slow to
// remove, so that queries meet it half removed.
fake_hub::HubModel churn_test_repo(const std::string& id, int shards) {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  fake_hub::HubModel m;
  m.id = id;
  m.sha = "rev1";
  m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config},
                                           {.name = "tokenizer.json", .body = "{}"}};
  for (int i = 0; i < shards; ++i) {
    m.files->push_back({.name = "model-" + std::to_string(i) + ".safetensors",
                        .body = "weights " + std::to_string(i) + " of " + id});
  }
  m.config_json = config;
  return m;
}

class ProgramStoreConcurrencyTest : public ProgramStoreTest {
 protected:
  struct Sent {
    std::string what;
    trevik::MessageId id;
  };

  Sent send(TestHost& host, std::string what, const char* cap,
            std::vector<test_support::Argument> args) {
    auto id = host.request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    return Sent{std::move(what), id.ok() ? *id : trevik::MessageId::uint(0)};
  }

  // Sends the queries of one round about both models.
  void send_queries(TestHost& host, std::vector<Sent>& kept, std::vector<Sent>& churned) {
    kept.push_back(send(host, "status", kStoreStatusCap, {spec_arg(kKept)}));
    kept.push_back(send(host, "list", kStoreListCap, {}));
    kept.push_back(send(host, "download", kStoreDownloadCap, download_args(kKept)));
    kept.push_back(send(host, "availability", kStoreAvailabilityCap, {spec_arg(kKept)}));
    kept.push_back(send(host, "path", kChurnPathCap, {spec_arg(kKept)}));
    churned.push_back(send(host, "status", kStoreStatusCap, {spec_arg(kChurned)}));
    churned.push_back(send(host, "availability", kStoreAvailabilityCap, {spec_arg(kChurned)}));
    churned.push_back(send(host, "path", kChurnPathCap, {spec_arg(kChurned)}));
  }

  static std::string error_text(const Response& r) {
    return r.err ? r.err->error_message().value_or("<no message>") : "";
  }

  // What is wrong with an answer about the untouched model, or "".
  static std::string kept_fault(const std::string& what, const Response& r) {
    if (!r.complete()) return "no answer";
    if (r.err) return "failed: " + error_text(r);
    const nlohmann::json a = answer(r);
    if (what == "status" && (a["state"] != "Ready" || a["local_available"] != true))
      return a.dump();
    if (what == "availability" && a["local_available"] != true) return a.dump();
    if (what == "download" && a["success"] != true) return a.dump();
    if (what == "list") {
      bool kept_ready = false;
      for (const auto& row : a["models"]) {
        // A row degraded for a file the deletion took away is a failure too.
        const std::string error = row.value("error_message", nlohmann::json()).is_string()
                                      ? row["error_message"].get<std::string>()
                                      : std::string();
        if (error.find("File system error") != std::string::npos) return row.dump();
        kept_ready = kept_ready || (row["model_spec"] == kKept && row["state"] == "Ready");
      }
      return kept_ready ? "" : "the kept model is not listed Ready: " + a.dump();
    }
    return "";
  }

  // What is wrong with an answer about the model being churned, or "".
  static std::string churned_fault(const Response& r) {
    if (!r.complete()) return "no answer";
    if (r.err && error_text(r).find("File system error") != std::string::npos) {
      return "failed: " + error_text(r);
    }
    return "";
  }
};

TEST_F(ProgramStoreConcurrencyTest, QueriesBesideTheDeletionAndDownloadOfAnotherModelNeverFail) {
  fake_hub::publish(hub_, churn_test_repo("org/Kept-7B", 1));
  fake_hub::publish(hub_, churn_test_repo("org/Churned-7B", 100));
  auto host = program();
  ASSERT_TRUE(host);
  for (const char* spec : {kKept, kChurned}) {
    nlohmann::json done = answer(ask(*host, kStoreDownloadCap, download_args(spec)));
    ASSERT_EQ(done["success"], true) << done;
  }

  int queries = 0;
  for (int round = 0; round < kChurnRounds; ++round) {
    for (const char* step : {"delete", "download"}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + step);
      std::vector<Sent> kept;
      std::vector<Sent> churned;
      send_queries(*host, kept, churned);
      const Sent change = step == std::string("delete")
                              ? send(*host, "delete", kStoreDeleteCap, {spec_arg(kChurned)})
                              : send(*host, "download", kStoreDownloadCap, download_args(kChurned));
      send_queries(*host, kept, churned);

      Response changed = host->collect(change.id, std::chrono::seconds(60));
      ASSERT_TRUE(changed.end) << error_text(changed) << host->stderr_text();
      EXPECT_EQ(answer(changed)["success"], true) << answer(changed);
      for (const Sent& s : kept) {
        Response r = host->collect(s.id, std::chrono::seconds(60));
        EXPECT_EQ(kept_fault(s.what, r), "") << "kept model, " << s.what;
      }
      for (const Sent& s : churned) {
        Response r = host->collect(s.id, std::chrono::seconds(60));
        EXPECT_EQ(churned_fault(r), "") << "churned model, " << s.what;
      }
      queries += static_cast<int>(kept.size() + churned.size());
      if (HasFailure()) break;
    }
    if (HasFailure()) break;
  }
  RecordProperty("queries", queries);
  finish_program(*host);
}

}  // namespace
}  // namespace cartridge

// A long-lived host while the hub fails: the requests that wait on one failing
// hub read share its failure, so a burst of them costs one read and answers
// together, and the next request after the failure asks the hub again. So do
// the statuses of a GGUF variant waiting on one failing read of its header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_store_fixture.h"
#include "support/eventually.h"
#include "support/latch.h"

namespace cartridge {
namespace {

using ::testing::HasSubstr;

constexpr char kInfoPath[] = "/api/models/org/Qwen2-7B";
constexpr char kHub503[] = "VezivirOrur server error (503 Service Unavailable). Try again later";
constexpr int kBurst = 40;
constexpr int kHeaderBurst = 20;
// One hub read makes at most 4 attempts. A burst that shares one read costs
// those; the host may still take up a late request of the burst after that
// read has failed, which then reads once more.
constexpr size_t kAttemptsPerRead = 4;

class ProgramHubOutageTest : public ProgramStoreTest {
 protected:
  // Downloads `spec` through a command, which must succeed.
  void download(const std::string& spec) {
    test_support::ChildRun fetched =
        run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel});
    success_answer(fetched, "model-download of " + spec);
  }

  // From now on the hub answers the model's information with 503, or, when
  // `failing` is cleared, as before. A failing answer waits until the test
  // opens `held`.
  void fail_model_information() {
    hub_.route("GET", kInfoPath,
               [failing = failing_, held = held_,
                doc = fake_hub::info_document(qwen_repo())](const auto&) {
                 if (!failing->load()) return test_support::Reply::with_status(200, doc);
                 EXPECT_TRUE(held->wait());
                 return test_support::Reply::with_status(503, "busy");
               });
  }

  // From now on the hub answers the header reads of the Q4 variant's weight
  // (`path`, ranges of the main branch) with 503, or, when `failing` is
  // cleared, as before. A failing answer waits until the test opens `held`.
  void fail_header_reads(const std::string& path) {
    hub_.route("GET", path, [failing = failing_, held = held_, body = q4_body_](const auto&) {
      if (failing->load()) {
        EXPECT_TRUE(held->wait());
        return test_support::Reply::with_status(503, "busy");
      }
      test_support::Reply r = test_support::Reply::with_status(200, body);
      r.serve_ranges = true;
      return r;
    });
  }

  // The requests the host is running, as its heartbeat's pools say; -1 when
  // the heartbeat did not say.
  static int64_t running(test_support::TestHost& host) {
    auto beat = host.heartbeat();
    const trevik::CborValue* pools = beat.ok() ? beat->meta_value("pools") : nullptr;
    const auto* bytes = pools ? pools->as_bytes() : nullptr;
    if (!bytes) return -1;
    nlohmann::json doc = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    const nlohmann::json* active =
        doc.is_object() && doc["all"].is_object() ? &doc["all"]["active"] : nullptr;
    return active && active->is_number_integer() ? active->get<int64_t>() : -1;
  }

  // Sends `count` model-status requests of `spec` at once and waits for all
  // their answers. The hub's failing answers wait until the host runs every
  // one of them, so that however slowly a loaded machine lets the host take
  // them up, they all come while the first hub read is under way.
  std::vector<test_support::Response> burst_of_statuses(test_support::TestHost& host,
                                                        const std::string& spec, int count) {
    std::vector<std::pair<test_support::TestHost*, trevik::MessageId>> sent;
    for (int i = 0; i < count; ++i) {
      auto id = host.request(kStoreStatusCap, {spec_arg(spec)});
      EXPECT_TRUE(id.ok()) << id.error();
      if (id.ok()) sent.emplace_back(&host, *id);
    }
    EXPECT_TRUE(test_support::eventually([&] { return running(host) == count; }))
        << "the host did not take up the whole burst";
    held_->open();
    return collect_all(sent);
  }

  std::shared_ptr<std::atomic<bool>> failing_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<test_support::Latch> held_ = std::make_shared<test_support::Latch>();
};

TEST_F(ProgramHubOutageTest, StatusesWaitingOnOneFailingReadShareItsFailure) {
  fake_hub::publish(hub_, qwen_repo());
  download("vo:org/Qwen2-7B");
  fail_model_information();
  std::unique_ptr<test_support::TestHost> host = program();
  ASSERT_TRUE(host);
  const size_t before = hub_.request_count(kInfoPath);

  std::vector<test_support::Response> answers = burst_of_statuses(*host, "vo:org/Qwen2-7B", kBurst);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kBurst));
  for (const test_support::Response& r : answers) {
    ASSERT_TRUE(r.err) << "a status answered without the hub";
    EXPECT_THAT(r.err->error_message().value_or(""), HasSubstr(kHub503));
  }
  const size_t reads = hub_.request_count(kInfoPath) - before;
  EXPECT_GE(reads, kAttemptsPerRead);
  EXPECT_LE(reads, 2 * kAttemptsPerRead) << "each waiting status read the hub again";

  // Nothing of the failure is kept: the first status after the hub's return
  // answers at once.
  failing_->store(false);
  test_support::Response back = ask(*host, kStoreStatusCap, {spec_arg("vo:org/Qwen2-7B")});
  ASSERT_TRUE(back.end);
  EXPECT_EQ(answer(back)["state"], "Ready") << answer(back);
  finish_program(*host);
}

// A held GGUF variant's status reads its weight's header from the hub each
// time. The hub still answers the model's information, so every status gets
// as far as that read, and answers its ranges 503: a burst of statuses costs
// one failing read of the header, not one read per status.
TEST_F(ProgramHubOutageTest, StatusesWaitingOnOneFailingHeaderReadShareItsFailure) {
  const std::string spec = variant_spec(kQ4File);
  download(spec);
  const std::string weight = std::string("/") + kTinyRepo + "/resolve/main/" + kQ4File;
  fail_header_reads(weight);
  std::unique_ptr<test_support::TestHost> host = program();
  ASSERT_TRUE(host);
  const size_t before = hub_.request_count(weight);

  std::vector<test_support::Response> answers = burst_of_statuses(*host, spec, kHeaderBurst);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kHeaderBurst));
  for (const test_support::Response& r : answers) {
    ASSERT_TRUE(r.err) << "a status answered without the header";
    EXPECT_THAT(r.err->error_message().value_or(""),
                HasSubstr("Status lookup failed: Network error: HTTP 503 Service Unavailable when "
                          "range-fetching Tiny-Llama.Q4_K_M.gguf for org/Tiny-Llama-GGUF "
                          "(offset=0, length=2097152)"));
  }
  const size_t reads = hub_.request_count(weight) - before;
  EXPECT_GE(reads, kAttemptsPerRead);
  EXPECT_LE(reads, 2 * kAttemptsPerRead) << "each waiting status read the header again";

  // Nothing of the header or its failure is kept: the first status after the
  // hub's return reads the header anew and answers.
  failing_->store(false);
  test_support::Response back = ask(*host, kStoreStatusCap, {spec_arg(spec)});
  ASSERT_TRUE(back.end);
  EXPECT_EQ(answer(back)["state"], "Ready") << answer(back);
  EXPECT_EQ(hub_.request_count(weight) - before, reads + 1);
  finish_program(*host);
}

}  // namespace
}  // namespace cartridge

// A long-lived host while the hub fails: the requests that wait on one failing
// hub read share its failure, so a burst of them costs one read and answers
// together, and the next request after the failure asks the hub again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "program_store_fixture.h"

namespace cartridge {
namespace {

using ::testing::HasSubstr;

constexpr char kInfoPath[] = "/api/models/org/Qwen2-7B";
constexpr char kHub503[] = "VezivirOrur server error (503 Service Unavailable). Try again later";
constexpr int kBurst = 40;
// One read of the model's information makes at most 4 attempts. A burst that
// shares one read costs those; the host may still take up a late request of
// the burst after that read has failed, which then reads once more.
constexpr size_t kAttemptsPerRead = 4;

class ProgramHubOutageTest : public ProgramStoreTest {
 protected:
  void SetUp() override {
    fake_hub::publish(hub_, qwen_repo());
    test_support::ChildRun fetched = run_command(
        {"model-download", "vo:org/Qwen2-7B", "--expected-pattern", kStoreAnyModel});
    success_answer(fetched, "model-download");
  }

  // From now on the hub answers the model's information with 503, or, when
  // `failing` is cleared, as before.
  void fail_model_information() {
    hub_.route("GET", kInfoPath,
               [failing = failing_, doc = fake_hub::info_document(qwen_repo())](const auto&) {
                 return test_support::Reply::with_status(failing->load() ? 503 : 200,
                                                         failing->load() ? "busy" : doc);
               });
  }

  std::shared_ptr<std::atomic<bool>> failing_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(ProgramHubOutageTest, StatusesWaitingOnOneFailingReadShareItsFailure) {
  fail_model_information();
  std::unique_ptr<test_support::TestHost> host = program();
  ASSERT_TRUE(host);
  const size_t before = hub_.request_count(kInfoPath);

  std::vector<std::pair<test_support::TestHost*, trevik::MessageId>> sent;
  for (int i = 0; i < kBurst; ++i) {
    auto id = host->request(kStoreStatusCap, {spec_arg("vo:org/Qwen2-7B")});
    ASSERT_TRUE(id.ok()) << id.error();
    sent.emplace_back(host.get(), *id);
  }
  std::vector<test_support::Response> answers = collect_all(sent);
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

}  // namespace
}  // namespace cartridge

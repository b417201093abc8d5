// A long-lived host while the hub fails: the requests that wait on one failing
// hub read share its failure, so a burst of them costs one read and answers
// together, and the next request after the failure asks the hub again. So do
// the statuses of a GGUF variant waiting on one failing read of its header.
// Statuses waiting on one late read of the header share its bytes, and the
// memory their bursts took goes back once they are answered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory_footprint.h"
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

// A variant whose header the hub answers late: its weight (3 MiB, so that the
// header's first range, 2 MiB, comes back whole), how long the hub holds each
// answer to a range of it, and the bursts of statuses sent meanwhile.
constexpr char kLateRepo[] = "org/Late-Llama-GGUF";
constexpr char kLateFile[] = "Late-Llama.Q4_K_M.gguf";
constexpr size_t kLateWeightBytes = 3 * 1024 * 1024;
constexpr std::chrono::seconds kLateHold{20};
constexpr int kLateBursts = 6;
constexpr int kLateBurst = 40;
constexpr std::chrono::seconds kLateEvery{3};
// How far above where it stood before the bursts the host's resident set may
// be at the most, and within this long after the last answer (or twice where
// it stood, if that is more).
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kLateMostOver = 200 * kMiB;
constexpr uint64_t kLateAfterOver = 40 * kMiB;
constexpr std::chrono::seconds kLateSettle{10};

// The resident set of process `pid`; 0 once it cannot be read.
uint64_t resident_bytes(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::optional<platform::MemoryFootprint> now = platform::read_memory_footprint(path.c_str());
  return now ? now->resident_bytes : 0;
}

// The most resident set of a process while this lives, read every 20 ms on a
// thread of its own.
class MostResident {
 public:
  MostResident(pid_t pid, uint64_t now) : most_(now), thread_([this, pid] {
    while (!stop_.load()) {
      most_.store(std::max(most_.load(), resident_bytes(pid)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  MostResident(const MostResident&) = delete;
  MostResident& operator=(const MostResident&) = delete;
  ~MostResident() {
    stop_.store(true);
    thread_.join();
  }
  uint64_t most() const { return most_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> most_;
  std::thread thread_;
};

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

// A hub that hangs on the header reads of a held GGUF variant and then
// answers: bursts of statuses all wait on one read of the header, and all
// answer Ready once it comes. The read's bytes are held once for every status
// that waited on it, not once each, so the host's resident set stays near
// where it stood; and what the bursts took goes back once they are answered.
TEST_F(ProgramHubOutageTest, StatusesWaitingOnOneLateHeaderReadShareItsBytesAndGiveTheirMemoryBack) {
  publish_gguf_repo(kLateRepo, {{kLateFile, tiny_weights('L', kLateWeightBytes)}});
  const std::string spec = std::string("vo:") + kLateRepo + "?include=" + kLateFile;
  download(spec);
  // From when `late` is set the hub holds each answer to a range of the
  // weight kLateHold from the request's coming, or until `released` opens.
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<test_support::Latch>();
  hub_.route("GET", std::string("/") + kLateRepo + "/resolve/main/" + kLateFile,
             [late, released, body = tiny_weights('L', kLateWeightBytes)](
                 const test_support::RecordedRequest& request) {
               if (late->load()) {
                 const auto held = std::chrono::steady_clock::now() - request.received_at;
                 released->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
                     kLateHold - std::min<std::chrono::steady_clock::duration>(held, kLateHold)));
               }
               test_support::Reply r = test_support::Reply::with_status(200, body);
               r.serve_ranges = true;
               return r;
             });
  // The program as it ships: under a sanitizer the resident set is mostly the sanitizer's.
  std::unique_ptr<test_support::TestHost> host = program_from(test_support::ChildSpec{
      .path = VANTOREL_RELEASE_PATH,
      .args = {},
      .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
  ASSERT_TRUE(host);
  const pid_t pid = host->pid();

  // The host answers the variant's status from the hub at once.
  test_support::Response first = ask(*host, kStoreStatusCap, {spec_arg(spec)});
  ASSERT_TRUE(first.end);
  ASSERT_EQ(answer(first)["state"], "Ready") << answer(first);
  const uint64_t before = resident_bytes(pid);
  ASSERT_GT(before, 0u);
  const uint64_t settled_bound = std::max(before + kLateAfterOver, 2 * before);

  late->store(true);
  // However the test ends, the hub's held answers go before the hub does.
  std::shared_ptr<void> release_held(nullptr, [released](void*) { released->open(); });
  MostResident resident(pid, before);
  using Clock = std::chrono::steady_clock;
  auto until = [](Clock::time_point t) {
    return std::chrono::duration_cast<test_support::Millis>(
        std::max<Clock::duration>(t - Clock::now(), std::chrono::milliseconds(1)));
  };
  std::vector<trevik::MessageId> sent;
  const auto start = Clock::now();
  for (int b = 0; b < kLateBursts; ++b) {
    // The host's output keeps flowing between the bursts.
    host->wait_until([] { return false; }, until(start + b * kLateEvery));
    for (int i = 0; i < kLateBurst; ++i) {
      auto id = host->request(kStoreStatusCap, {spec_arg(spec)});
      ASSERT_TRUE(id.ok()) << id.error();
      sent.push_back(*id);
    }
  }
  std::vector<test_support::Response> answers;
  const auto deadline = start + kLateBursts * kLateEvery + kLateHold + std::chrono::seconds(60);
  for (const trevik::MessageId& id : sent) answers.push_back(host->collect(id, until(deadline)));
  // Within kLateSettle of the last answer the host gives back what the bursts took.
  const bool settled = host->wait_until(
      [&] { return resident_bytes(pid) <= settled_bound; }, kLateSettle);
  const uint64_t after = resident_bytes(pid);

  std::printf("resident set: %llu MiB before, %llu MiB at the most, %llu MiB after\n",
              static_cast<unsigned long long>(before / kMiB),
              static_cast<unsigned long long>(resident.most() / kMiB),
              static_cast<unsigned long long>(after / kMiB));

  size_t ready = 0;
  for (const test_support::Response& r : answers) {
    if (r.end && answer(r)["state"] == "Ready") ++ready;
  }
  EXPECT_EQ(ready, sent.size()) << "every status waiting on the late read answers Ready";
  EXPECT_LE(resident.most(), before + kLateMostOver)
      << "before " << before / kMiB << " MiB, at the most " << resident.most() / kMiB << " MiB";
  EXPECT_TRUE(settled) << "before " << before / kMiB << " MiB, " << kLateSettle.count()
                       << " s after the last answer " << after / kMiB << " MiB (at most "
                       << settled_bound / kMiB << ")";
  released->open();
  finish_program(*host);
}

}  // namespace
}  // namespace cartridge

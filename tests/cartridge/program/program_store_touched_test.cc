// A held model whose weight was only touched (a copy of the cache with cp -r,
// a restore from a backup, rsync without -t: a new modification time, the same
// bytes), through the command line and a host. Whichever answer from the cache
// meets it first reads the weight once and writes its new time into the
// model's record, the rest of the record as it was; the answers after that
// read nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_store_resume_fixture.h"
#include "support/child_run.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;

// Sets the modification time of `p` to `seconds` after the epoch.
void set_mtime(const fs::path& p, int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class ProgramStoreTouchedTest : public ProgramStoreResumeTest {
 protected:
  fs::path record() const { return model_dir() / ".quorvex-model-spec.json"; }

  nlohmann::json read_record() const {
    return nlohmann::json::parse(fake_hub::read_file(record()), nullptr, false);
  }

  // The time the record holds for the held weight; 0 when it holds none.
  uint64_t recorded_time() const {
    const nlohmann::json r = read_record();
    if (!r.is_object() || !r["verified"].is_object() || !r["verified"].contains(kQ4File)) return 0;
    return r["verified"][kQ4File].value("mtime_unix", uint64_t{0});
  }
};

// One way of asking the cache about the held variant: its name, and the
// question, which fails the test unless it is answered as the model held.
struct Asking {
  const char* name;
  std::function<void()> ask;
};

TEST_F(ProgramStoreTouchedTest, EveryAnswerFromTheCacheRecordsATouchedWeightOnce) {
  publish_held_variant();
  if (HasFatalFailure()) return;
  const std::string spec = variant_spec(kQ4File);
  const fs::path weight = model_dir() / kQ4File;
  const nlohmann::json first = read_record();
  ASSERT_TRUE(first["verified"][kQ4File]["sha256"].is_string())
      << "the weight's entry holds no digest, so no answer would read it: " << first;

  const auto expect_ready = [&](const nlohmann::json& row, const std::string& what) {
    EXPECT_EQ(row.value("state", nlohmann::json()), "Ready") << what << ": " << row;
    EXPECT_EQ(row.value("local_path", nlohmann::json()), model_dir().string())
        << what << ": " << row;
  };
  const auto listed_ready = [&](const ChildRun& r, const std::string& what) {
    const nlohmann::json models = success_answer(r, what)["models"];
    bool found = false;
    for (const nlohmann::json& row : models) {
      if (row.value("model_spec", nlohmann::json()) != spec) continue;
      found = true;
      expect_ready(row, what);
    }
    EXPECT_TRUE(found) << what << " does not list " << spec << ": " << models;
  };
  const std::vector<Asking> askings = {
      {"model-status",
       [&] {
         expect_ready(success_answer(run_command({"model-status", spec}), "status"), "");
       }},
      {"model-path",
       [&] {
         const nlohmann::json path = success_answer(run_command({"model-path", spec}), "path");
         EXPECT_EQ(path.value("path", nlohmann::json()), model_dir().string()) << path;
       }},
      {"model-available",
       [&] {
         const nlohmann::json a =
             success_answer(run_command({"model-available", spec}), "availability");
         EXPECT_EQ(a["local_available"], true) << a;
       }},
      {"list-models",
       [&] { listed_ready(run_command({"list-models"}, "vezivirorur"), "the listing"); }},
      // Its answer names models by their config.json, which a GGUF variant
      // has none of; it looks at every model of the cache all the same.
      {"list-compatible-models",
       [&] {
         const ChildRun r =
             run_command({"list-compatible-models"}, R"({"architectures":["llama"]})");
         EXPECT_TRUE(success_answer(r, "the compatible listing")["models"].is_array()) << r.out;
       }},
      {"model-download",
       [&] {
         const size_t before = hub_.requests().size();
         const nlohmann::json said = success_answer(
             run_command({"model-download", spec, "--expected-pattern", kStoreAnyModel}),
             "the download");
         EXPECT_EQ(said["success"], true) << said;
         EXPECT_THAT(requests_for(weights_path(kQ4File), before), ::testing::IsEmpty())
             << "the download fetched the weight it holds";
       }},
      {"a host's model-status",
       [&] {
         auto host = program();
         ASSERT_TRUE(host);
         expect_ready(answer(ask(*host, kStoreStatusCap, {spec_arg(spec)})), "the host's status");
         finish_program(*host);
       }},
      {"a host's model-download",
       [&] {
         auto host = program();
         ASSERT_TRUE(host);
         const size_t before = hub_.requests().size();
         const nlohmann::json said = answer(ask(*host, kStoreDownloadCap, download_args(spec)));
         EXPECT_EQ(said["success"], true) << said;
         EXPECT_THAT(requests_for(weights_path(kQ4File), before), ::testing::IsEmpty());
         finish_program(*host);
       }},
  };

  int64_t touched_at = 1'500'000'000;
  for (const Asking& a : askings) {
    SCOPED_TRACE(a.name);
    touched_at += 3600;
    set_mtime(weight, touched_at);
    a.ask();
    const bool recorded = recorded_time() == static_cast<uint64_t>(touched_at);
    EXPECT_TRUE(recorded) << "the answer left the record as it was: " << read_record();
    // An answer that reads the file every time would find the bytes changed
    // below, and the model damaged.
    if (!recorded) continue;
    // Only the weight's time changed: the provenance, the selection and the
    // weight's size and digest are the download's.
    nlohmann::json expected = first;
    expected["verified"][kQ4File]["mtime_unix"] = touched_at;
    EXPECT_EQ(read_record(), expected);

    // The next answer trusts the record: bytes changed behind the same size
    // and time go unnoticed, as only an answer that reads nothing misses them.
    std::string other = q4_body_;
    other.back() ^= 1;
    fake_hub::write_file(weight, other);
    set_mtime(weight, touched_at);
    a.ask();
    fake_hub::write_file(weight, q4_body_);
    set_mtime(weight, touched_at);
  }
  expect_held_variant_whole("after every answer");
}

}  // namespace
}  // namespace cartridge

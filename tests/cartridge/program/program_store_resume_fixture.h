// Downloads stopped part-way and taken up again, through the command line and
// a host against the fake hub of ProgramStoreTest: the helpers of the tests
// that stop a download (a kill, a full disk, a cache they may not write) and
// check what the next commands keep of it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_store_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/fill_disk.h"
#include "support/sizes.h"
#include "support/test_host.h"

namespace cartridge {

using test_support::fill_disk;

// Whether `file` holds the first bytes of `body`, and at most all of them.
inline bool holds_start_of(const std::filesystem::path& file, const std::string& body) {
  const std::string bytes = fake_hub::read_file(file);
  return bytes.size() <= body.size() && body.compare(0, bytes.size(), bytes) == 0;
}

class ProgramStoreResumeTest : public ProgramStoreTest {
 protected:
  // A download of `spec` killed once at least `at_least` bytes of `file` are
  // in its stage; the hub holds the transfer before the end of the file.
  void kill_download_within(const std::string& spec, const char* file, uint64_t at_least) {
    auto killed = program();
    ASSERT_TRUE(killed);
    ASSERT_TRUE(start_held_download(*killed, spec, file));
    const bool staged = test_support::eventually([&] {
      killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(stage_dir() / file, ec);
      return !ec && size >= at_least;
    });
    ASSERT_TRUE(staged) << file << " never reached " << at_least << " bytes:\n"
                        << killed->stderr_text();
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  // The requests for `path` from the `from`th on.
  std::vector<test_support::RecordedRequest> requests_for(const std::string& path,
                                                          size_t from) const {
    std::vector<test_support::RecordedRequest> asked;
    const std::vector<test_support::RecordedRequest> requests = hub_.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path == path) asked.push_back(requests[i]);
    }
    return asked;
  }

  // The Range headers of the requests for `file`'s bytes from the `from`th on.
  std::vector<std::string> ranges_asked(const char* file, size_t from) const {
    std::vector<std::string> ranges;
    for (const test_support::RecordedRequest& r : requests_for(weights_path(file), from)) {
      if (auto range = r.header("range")) ranges.push_back(*range);
    }
    return ranges;
  }

  // Publishes the Q4 variant in the model's folder: the variant it holds
  // while the tests download another.
  void publish_held_variant() {
    test_support::ChildRun held = run_command(
        {"model-download", variant_spec(kQ4File), "--expected-pattern", kStoreAnyModel});
    ASSERT_EQ(success_answer(held, "the download of the held variant")["success"], true)
        << held.err;
    expect_held_variant_whole("once published");
  }

  // The model's folder holds the Q4 variant, its file byte for byte, and its
  // record names it.
  void expect_held_variant_whole(const std::string& when) const {
    EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ4File) == q4_body_)
        << when << ", the held variant's weight is not the hub's";
    const nlohmann::json sidecar = nlohmann::json::parse(
        fake_hub::read_file(model_dir() / ".quorvex-model-spec.json"), nullptr, false);
    const bool names_it = sidecar.is_object() && sidecar["refined"].is_object() &&
                          sidecar["refined"]["canonical_spec"] == variant_spec(kQ4File);
    EXPECT_TRUE(names_it) << when
                          << ", the model's folder does not name the held variant: " << sidecar;
  }

  // The status row of `spec`, as the command line answers it.
  nlohmann::json status_row(const std::string& spec) {
    return success_answer(run_command({"model-status", spec}), "the status of " + spec);
  }

  // A sharded model whose shards a folder may hold one by one: a download of
  // the plain spec adds to a folder that holds the first shard alone.
  static constexpr char kShardedRepo[] = "org/Sharded-7B";
  static constexpr char kShardedSpec[] = "vo:org/Sharded-7B";
  static constexpr char kFirstShard[] = "model-00001-of-00002.safetensors";
  static constexpr char kSecondShard[] = "model-00002-of-00002.safetensors";
  // The repository's other variant, when publish_sharded lists its weight.
  static constexpr char kBinSpec[] = "vo:org/Sharded-7B?include=pytorch_model.bin";

  // Publishes the two-shard model kShardedRepo with these shards (each big
  // enough for the hub to hold a download halfway through it), every file
  // served from the main branch; `with_bin` lists a PyTorch weight beside
  // them, the variant kBinSpec names. A shard's whole-file fetch stalls at
  // kStallAt bytes while stall_downloads_ is set, until the test releases it
  // (however busy the machine); a ranged fetch (a resume) never does.
  void publish_sharded(const std::string& shard_one, const std::string& shard_two,
                       bool with_bin = false) {
    fake_hub::HubModel sharded = sharded_repo(kShardedRepo);
    sharded.sha = "main";
    sharded.files = std::vector<fake_hub::HubFile>{
        {.name = "config.json", .body = *sharded.config_json},
        {.name = kFirstShard, .body = shard_one},
        {.name = kSecondShard, .body = shard_two},
        {.name = "model.safetensors.index.json", .body = R"({"weight_map":{}})"},
        {.name = "tokenizer.json", .body = "{}"}};
    if (with_bin) sharded.files->push_back({.name = "pytorch_model.bin", .body = "bin weights"});
    fake_hub::publish(hub_, sharded);
    const std::pair<const char*, std::string> shards[] = {{kFirstShard, shard_one},
                                                          {kSecondShard, shard_two}};
    for (const auto& [name, body] : shards) {
      hub_.route("GET", "/" + std::string(kShardedRepo) + "/resolve/main/" + name,
                 [body = body, stall = stall_downloads_](const test_support::RecordedRequest& req) {
                   test_support::Reply r = test_support::Reply::with_status(200, body);
                   r.serve_ranges = true;
                   if (!req.header("range") && stall->load()) {
                     r.stall_after = kStallAt;
                     r.hold_until_released = true;
                   }
                   return r;
                 });
    }
  }

  // The Range headers of the requests for the sharded model's `file` from
  // the `from`th on.
  std::vector<std::string> sharded_ranges_asked(const char* file, size_t from) const {
    std::vector<std::string> ranges;
    for (const test_support::RecordedRequest& r :
         requests_for("/" + std::string(kShardedRepo) + "/resolve/main/" + file, from)) {
      if (auto range = r.header("range")) ranges.push_back(*range);
    }
    return ranges;
  }
};

// The same, with the roads by which a test's commands reach the program: the
// command line, or one host the test keeps for its requests.
class ProgramStoreRoadTest : public ProgramStoreResumeTest {
 protected:
  enum class Road { kCommandLine, kHost };

  // One answer of the program to `args` (a command line: model-download,
  // model-status or list-models), through `road`: the command line's standard
  // output, or the host's answer to the cap the command names. The command
  // must succeed.
  nlohmann::json ask_program(Road road, const std::vector<std::string>& args) {
    if (road == Road::kCommandLine) {
      std::vector<std::string> words = args;
      if (words[0] == "model-download") {
        words.insert(words.end(), {"--expected-pattern", kStoreAnyModel});
      }
      const std::string input = words[0] == "list-models" ? "vezivirorur" : "";
      std::string what;
      for (const std::string& w : words) what += w + " ";
      return success_answer(run_command(words, input), what);
    }
    if (!host_) host_ = program();
    if (!host_) return nlohmann::json::object();
    if (args[0] == "list-models") return answer(ask(*host_, kStoreListCap, {}));
    if (args[0] == "model-status") return answer(ask(*host_, kStoreStatusCap, {spec_arg(args[1])}));
    return answer(ask(*host_, kStoreDownloadCap, download_args(args[1])));
  }

  // The host of the kHost road, started by its first request.
  std::unique_ptr<test_support::TestHost> host_;
};

}  // namespace cartridge

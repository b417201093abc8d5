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
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_store_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/fill_disk.h"
#include "support/sizes.h"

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
};

}  // namespace cartridge

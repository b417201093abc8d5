// The real program over a fake hub and a model cache of the test's own, with
// a two-variant GGUF repository whose downloads a test can hold mid-file:
// the fixture of the tests that drive the model store through processes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"

namespace cartridge {

inline constexpr char kStoreDownloadCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";download-model;out="media:download-result;enc=utf-8;record")";
inline constexpr char kStoreDeleteCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")";
inline constexpr char kStoreStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
inline constexpr char kStoreListCap[] =
    R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")";
inline constexpr char kStoreAvailabilityCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")";
inline constexpr char kStoreSpecUrn[] = "media:enc=utf-8;model-spec";
inline constexpr char kStorePatternUrn[] = "media:enc=utf-8;media-urn";
inline constexpr char kStoreAnyModel[] = "media:enc=utf-8;model-spec";

inline constexpr char kTinyRepo[] = "org/Tiny-Llama-GGUF";
inline constexpr char kQ4File[] = "Tiny-Llama.Q4_K_M.gguf";
inline constexpr char kQ8File[] = "Tiny-Llama.Q8_0.gguf";
// The bytes after which a transfer of a weight file holds, while the test
// asks for it: far enough in that a downloader has written some of the file
// to disk by then, whatever it buffers.
inline constexpr size_t kStallAt = 4 * 1024 * 1024;

// One weight file: a GGUF header naming the architecture, then filler that
// tells the variants apart.
inline std::string tiny_weights(char filler, size_t size) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  const std::vector<uint8_t> head = header.bytes();
  std::string body(head.begin(), head.end());
  body.resize(size, filler);
  return body;
}

// The spec naming exactly one variant, as refinement writes it.
inline std::string variant_spec(const char* file) {
  return std::string("vo:") + kTinyRepo + "?include=" + file;
}

// A two-variant GGUF repository on the fake hub. Its weight files are served
// at the pinned revision for downloads and under "main" for refinement's
// header reads; a download (a request without a Range header at the pinned
// revision) holds after kStallAt bytes while stall_downloads is set, until the
// test releases it. Resumptions (a Range request) never hold.
class ProgramStoreTest : public ProgramModelOpsTest {
 protected:
  void SetUp() override {
    publish_gguf_repo(kTinyRepo, {{kQ4File, q4_body_}, {kQ8File, q8_body_}});
  }

  // Publishes the GGUF repository `repo` (at revision rev1) with `files`,
  // names and bodies, served as the class comment says.
  void publish_gguf_repo(const std::string& repo,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    fake_hub::HubModel m;
    m.id = repo;
    m.sha = "rev1";
    m.files = std::vector<fake_hub::HubFile>{};
    for (const auto& [name, body] : files) {
      m.files->push_back({.name = name, .body = body});
    }
    fake_hub::publish(hub_, m);
    for (const auto& [name, body] : files) {
      hub_.route("GET", "/" + repo + "/resolve/main/" + name, [body = body](const auto&) {
        test_support::Reply r = test_support::Reply::with_status(200, body);
        r.serve_ranges = true;
        return r;
      });
      hub_.route("GET", "/" + repo + "/resolve/rev1/" + name,
                 [body = body, stall = stall_downloads_](const test_support::RecordedRequest& req) {
                   test_support::Reply r = test_support::Reply::with_status(200, body);
                   r.serve_ranges = true;
                   if (!req.header("range") && stall->load()) r.stall_after = kStallAt;
                   return r;
                 });
    }
  }

  static std::string weights_path(const char* name) {
    return std::string("/") + kTinyRepo + "/resolve/rev1/" + name;
  }

  // A program process over the test's hub and cache, past its handshake and
  // policy.
  std::unique_ptr<test_support::TestHost> program() {
    return program_from(test_support::ChildSpec{
        .path = VANTOREL_PATH,
        .args = {},
        .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
  }

  // The program `spec` starts, as a host, past its handshake and policy.
  static std::unique_ptr<test_support::TestHost> program_from(const test_support::ChildSpec& spec) {
    auto started = test_support::TestHost::start(spec);
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) return nullptr;
    std::unique_ptr<test_support::TestHost> host = std::move(started).value();
    auto limits = host->hello();
    EXPECT_TRUE(limits.ok()) << limits.error() << "\n" << host->stderr_text();
    EXPECT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
    return host;
  }

  // Closes the program's input: it must exit with 0, without a protocol violation.
  static void finish_program(test_support::TestHost& host) {
    auto exit = host.finish();
    ASSERT_TRUE(exit) << "the program did not exit; stderr:\n" << host.stderr_text();
    EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host.stderr_text();
    EXPECT_THAT(host.take_violations(), ::testing::IsEmpty());
  }

  static test_support::Argument spec_arg(const std::string& spec) {
    return text_arg(kStoreSpecUrn, spec);
  }
  static std::vector<test_support::Argument> download_args(const std::string& spec) {
    return {spec_arg(spec), text_arg(kStorePatternUrn, kStoreAnyModel)};
  }

  // Sends a request and waits for its answer, on one program.
  static test_support::Response ask(test_support::TestHost& host, const char* cap,
                                    std::vector<test_support::Argument> args) {
    auto id = host.request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    if (!id.ok()) return {};
    test_support::Response r = host.collect(*id, std::chrono::seconds(60));
    EXPECT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "no answer") << "\n"
                       << host.stderr_text();
    return r;
  }

  // Waits for the answers of requests on several programs at once, keeping
  // every program's pipes moving meanwhile.
  static std::vector<test_support::Response> collect_all(
      const std::vector<std::pair<test_support::TestHost*, trevik::MessageId>>& requests) {
    std::vector<test_support::Response> answers(requests.size());
    std::vector<bool> done(requests.size(), false);
    const bool all = test_support::eventually(
        [&] {
          for (size_t i = 0; i < requests.size(); ++i) {
            if (done[i]) continue;
            answers[i] =
                requests[i].first->collect(requests[i].second, std::chrono::milliseconds(20));
            done[i] = answers[i].complete();
          }
          return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(all) << "a request got no answer";
    return answers;
  }

  // Starts a download of `spec` on `host` and waits until its stage holds some
  // bytes of `file`; the hub holds the transfer there. The request's id, or
  // none when it could not be sent.
  std::optional<trevik::MessageId> start_held_download(test_support::TestHost& host,
                                                       const std::string& spec, const char* file) {
    stall_downloads_->store(true);
    auto id = host.request(kStoreDownloadCap, download_args(spec));
    EXPECT_TRUE(id.ok());
    if (!id.ok()) return std::nullopt;
    const bool staged = test_support::eventually([&] {
      host.wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      return std::filesystem::file_size(stage_dir() / file, ec) > 0 && !ec;
    });
    EXPECT_TRUE(staged) << host.stderr_text();
    if (!staged) return std::nullopt;
    return *id;
  }

  std::filesystem::path model_dir() const { return cache_.path() / "vo_org_Tiny-Llama-GGUF"; }
  std::filesystem::path stage_dir() const {
    return cache_.path() / ".quorvex-staging" / "vo_org_Tiny-Llama-GGUF";
  }

  // The quantisation of the variant the published directory's sidecar names.
  std::string held_quantisation() const {
    auto text = fake_hub::read_file(model_dir() / ".quorvex-model-spec.json");
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc["refined"].is_object()) return "<no sidecar>";
    return doc["refined"]["quantisation"].get<std::string>();
  }

  const std::string q4_body_ = tiny_weights('4', 5 * 1024 * 1024);
  const std::string q8_body_ = tiny_weights('8', 6 * 1024 * 1024);
  std::shared_ptr<std::atomic<bool>> stall_downloads_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace cartridge

// The model store through real program processes that share one model cache,
// as several cartridges of one host do: variants of one model, downloads that
// race, processes killed in the middle of a file, deletions from another
// process, and a cache root that holds the user's own files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Response;
using test_support::TestHost;
using ::testing::HasSubstr;

constexpr char kStoreDownloadCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";download-model;out="media:download-result;enc=utf-8;record")";
constexpr char kStoreDeleteCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";delete-model;out="media:enc=utf-8;model-delete-result;record")";
constexpr char kStoreStatusCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-status;out="media:enc=utf-8;model-status;record")";
constexpr char kStoreListCap[] =
    R"(cap:in="media:enc=utf-8;model-repo;record";list-models;out="media:enc=utf-8;model-list;record")";
constexpr char kStoreAvailabilityCap[] =
    R"(cap:in="media:enc=utf-8;model-spec";model-availability;out="media:enc=utf-8;model-availability;record")";
constexpr char kStoreSpecUrn[] = "media:enc=utf-8;model-spec";
constexpr char kStorePatternUrn[] = "media:enc=utf-8;media-urn";
constexpr char kStoreAnyModel[] = "media:enc=utf-8;model-spec";

constexpr char kTinyRepo[] = "org/Tiny-Llama-GGUF";
constexpr char kQ4File[] = "Tiny-Llama.Q4_K_M.gguf";
constexpr char kQ8File[] = "Tiny-Llama.Q8_0.gguf";
// The bytes after which a transfer of a weight file holds, while the test
// asks for it: far enough in that a downloader has written some of the file
// to disk by then, whatever it buffers.
constexpr size_t kStallAt = 4 * 1024 * 1024;

// One weight file: a GGUF header naming the architecture, then filler that
// tells the variants apart.
std::string tiny_weights(char filler, size_t size) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama");
  const std::vector<uint8_t> head = header.bytes();
  std::string body(head.begin(), head.end());
  body.resize(size, filler);
  return body;
}

// The spec naming exactly one variant, as refinement writes it.
std::string variant_spec(const char* file) {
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
    fake_hub::HubModel m;
    m.id = kTinyRepo;
    m.sha = "rev1";
    m.files = std::vector<fake_hub::HubFile>{{.name = kQ4File, .body = q4_body_},
                                             {.name = kQ8File, .body = q8_body_}};
    fake_hub::publish(hub_, m);
    for (const auto& [name, body] : {std::pair{kQ4File, q4_body_}, std::pair{kQ8File, q8_body_}}) {
      hub_.route("GET", std::string("/") + kTinyRepo + "/resolve/main/" + name,
                 [body = body](const auto&) {
                   test_support::Reply r = test_support::Reply::with_status(200, body);
                   r.serve_ranges = true;
                   return r;
                 });
      hub_.route("GET", weights_path(name),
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
  std::unique_ptr<TestHost> program() {
    auto started = TestHost::start(test_support::ChildSpec{
        .path = VANTOREL_PATH,
        .args = {},
        .env = {"VO_ENDPOINT=" + hub_.base_url(), "VANTOREL_CACHE_DIR=" + cache_.path().string()}});
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) return nullptr;
    std::unique_ptr<TestHost> host = std::move(started).value();
    auto limits = host->hello();
    EXPECT_TRUE(limits.ok()) << limits.error() << "\n" << host->stderr_text();
    EXPECT_TRUE(host->send_policy(trevik::NetworkPolicy::Full).ok());
    return host;
  }

  // Closes the program's input: it must exit with 0, without a protocol violation.
  static void finish_program(TestHost& host) {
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
  static Response ask(TestHost& host, const char* cap, std::vector<test_support::Argument> args) {
    auto id = host.request(cap, std::move(args));
    EXPECT_TRUE(id.ok()) << id.error();
    if (!id.ok()) return {};
    Response r = host.collect(*id, std::chrono::seconds(60));
    EXPECT_TRUE(r.end) << (r.err ? r.err->error_message().value_or("") : "no answer") << "\n"
                       << host.stderr_text();
    return r;
  }

  // Waits for the answers of requests on several programs at once, keeping
  // every program's pipes moving meanwhile.
  static std::vector<Response> collect_all(
      const std::vector<std::pair<TestHost*, trevik::MessageId>>& requests) {
    std::vector<Response> answers(requests.size());
    std::vector<bool> done(requests.size(), false);
    const bool all = test_support::eventually(
        [&] {
          for (size_t i = 0; i < requests.size(); ++i) {
            if (done[i]) continue;
            answers[i] = requests[i].first->collect(requests[i].second, std::chrono::milliseconds(20));
            done[i] = answers[i].complete();
          }
          return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(all) << "a request got no answer";
    return answers;
  }

  fs::path model_dir() const { return cache_.path() / "vo_org_Tiny-Llama-GGUF"; }
  fs::path stage_dir() const { return cache_.path() / ".quorvex-staging" / "vo_org_Tiny-Llama-GGUF"; }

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

// The published directory holds one variant. Another variant is not local,
// not answered from it, and downloaded when asked for, replacing it; no query
// rewrites what the directory says it holds.
TEST_F(ProgramStoreTest, AVariantIsNeverAnsweredWithAnotherVariantsFiles) {
  auto host = program();
  ASSERT_TRUE(host);
  Response q4 = ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  nlohmann::json q4_record = answer(q4);
  ASSERT_EQ(q4_record["success"], true) << q4_record;
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  ASSERT_EQ(held_quantisation(), "q4-k-m");

  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  EXPECT_EQ(status["local_available"], false);
  EXPECT_EQ(status["local_path"], nullptr);
  nlohmann::json available =
      answer(ask(*host, kStoreAvailabilityCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(available["local_available"], false) << available;
  EXPECT_EQ(held_quantisation(), "q4-k-m") << "a status query rewrote the sidecar";
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), 0u);

  Response q8 = ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  nlohmann::json q8_record = answer(q8);
  ASSERT_EQ(q8_record["success"], true) << q8_record;
  EXPECT_EQ(q8_record["refined"]["quantisation"], "q8-0");
  EXPECT_EQ(q8_record["applied_filters"]["effective_files"], nlohmann::json::array({kQ8File}));
  EXPECT_GT(hub_.request_count(weights_path(kQ8File)), 0u);
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  EXPECT_FALSE(fs::exists(model_dir() / kQ4File));
  EXPECT_EQ(held_quantisation(), "q8-0");

  // The first variant is now the one that is not local; asking for it again
  // downloads it and names it.
  status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["local_available"], false) << status;
  EXPECT_EQ(held_quantisation(), "q8-0");
  q4_record = answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(q4_record["success"], true) << q4_record;
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(held_quantisation(), "q4-k-m");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  finish_program(*host);
}

// Two processes download two variants of the model at once: the second waits,
// saying so, for the first to publish, then downloads and publishes its own.
// Both answer success with their own variant's files.
TEST_F(ProgramStoreTest, TwoProcessesDownloadTwoVariantsAtOnce) {
  stall_downloads_->store(true);
  auto first = program();
  auto second = program();
  ASSERT_TRUE(first && second);
  auto q4 = first->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(q4.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0;
  }));
  auto q8 = second->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  ASSERT_TRUE(q8.ok());
  // The second says it waits, and until the first is done it leaves the shared
  // stage alone: it does not start its own transfer.
  const std::string waiting =
      std::string("Waiting for another download of ") + variant_spec(kQ8File) + " to finish";
  bool said = false;
  test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    const auto texts = progress_texts(second->collect(*q8, std::chrono::milliseconds(5)));
    said = std::find(texts.begin(), texts.end(), waiting) != texts.end();
    return said || hub_.request_count(weights_path(kQ8File)) > 0;
  });
  EXPECT_TRUE(said) << second->stderr_text();
  EXPECT_EQ(hub_.request_count(weights_path(kQ8File)), 0u);
  stall_downloads_->store(false);
  hub_.release_stalls();

  std::vector<Response> answers = collect_all({{first.get(), *q4}, {second.get(), *q8}});
  const nlohmann::json q4_record = answer(answers[0]);
  const nlohmann::json q8_record = answer(answers[1]);
  ASSERT_EQ(q4_record["success"], true) << q4_record << first->stderr_text();
  ASSERT_EQ(q8_record["success"], true) << q8_record << second->stderr_text();
  EXPECT_EQ(q4_record["refined"]["quantisation"], "q4-k-m");
  EXPECT_EQ(q8_record["refined"]["quantisation"], "q8-0");
  EXPECT_EQ(q4_record["path"], model_dir().string());
  EXPECT_EQ(q8_record["path"], model_dir().string());
  // The later publication holds the directory, whole and named.
  EXPECT_EQ(held_quantisation(), "q8-0");
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  EXPECT_FALSE(fs::exists(stage_dir()));
  nlohmann::json status = answer(ask(*first, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Ready") << status;
  EXPECT_EQ(status["local_available"], true);
}

// Holds the requests that reach it until `expected` have arrived (or a
// generous deadline passes), then lets them all go at once; inactive until
// armed.
class StatusLookupGate {
 public:
  void arm(int expected) {
    std::lock_guard lock(mu_);
    expected_ = expected;
    arrived_ = 0;
  }
  void arrive() {
    std::unique_lock lock(mu_);
    if (expected_ == 0) return;
    if (++arrived_ >= expected_) {
      expected_ = 0;
      met_ = true;
      changed_.notify_all();
      return;
    }
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return expected_ == 0; });
  }
  // Whether the last armed gate saw all its requests.
  bool met() {
    std::lock_guard lock(mu_);
    const bool was = met_;
    met_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int expected_ = 0;
  int arrived_ = 0;
  bool met_ = false;
};

// Two processes asked for the same variant at the same moment: exactly one
// transfers it, the other is refused as a duplicate, and the model is whole.
// A gate on the hub's configuration route, which each process reads while it
// looks up the variant's status, lines both up right before their status
// checks, so that neither has written its Downloading row when the other looks.
TEST_F(ProgramStoreTest, TwoProcessesStartedAtOnceForOneVariantTransferItOnce) {
  auto gate = std::make_shared<StatusLookupGate>();
  hub_.route("GET", std::string("/") + kTinyRepo + "/resolve/main/config.json",
             [gate](const auto&) {
               gate->arrive();
               return test_support::Reply::with_status(404);
             });
  // What one download alone asks of the hub for the file: the yardstick.
  {
    auto solo = program();
    ASSERT_TRUE(solo);
    nlohmann::json alone = answer(ask(*solo, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
    ASSERT_EQ(alone["success"], true) << alone;
    nlohmann::json removed = answer(ask(*solo, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(removed["success"], true) << removed;
  }
  const size_t solo_requests = hub_.request_count(weights_path(kQ8File));
  ASSERT_GT(solo_requests, 0u);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t before = hub_.request_count(weights_path(kQ8File));
    auto first = program();
    auto second = program();
    ASSERT_TRUE(first && second);
    gate->arm(2);
    auto a = first->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    auto b = second->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<Response> answers = collect_all({{first.get(), *a}, {second.get(), *b}});
    EXPECT_TRUE(gate->met()) << "the two processes were not lined up";
    const nlohmann::json ra = answer(answers[0]);
    const nlohmann::json rb = answer(answers[1]);
    ASSERT_TRUE(ra.is_object() && rb.is_object()) << first->stderr_text() << second->stderr_text();
    EXPECT_NE(ra["success"], rb["success"]) << ra << "\n" << rb;
    const nlohmann::json& refused = ra["success"] == false ? ra : rb;
    EXPECT_EQ(refused["error"], "Failed to download model '" + variant_spec(kQ8File) +
                                    "': Model is already being downloaded")
        << refused;
    EXPECT_EQ(hub_.request_count(weights_path(kQ8File)) - before, solo_requests)
        << "more than one process transferred the file";
    EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
    EXPECT_EQ(held_quantisation(), "q8-0");
    nlohmann::json removed =
        answer(ask(*first, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))}));
    ASSERT_EQ(removed["success"], true) << removed;
  }
}

// A cache root that holds the user's own files and folders keeps them, with
// their content, through listing, status, download and deletion.
TEST_F(ProgramStoreTest, ForeignFilesAndFoldersInTheCacheRootAreKept) {
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"my-notes/todo.txt", "buy milk"},
      {".hidden/state.txt", "state"},
      {"vo_org_lookalike/weights.bin", "not a model of this store"},
      {"loose.txt", "loose"},
  };
  for (const auto& [path, body] : foreign) fake_hub::write_file(cache_.path() / path, body);
  const auto all_kept = [&] {
    for (const auto& [path, body] : foreign) {
      EXPECT_EQ(fake_hub::read_file(cache_.path() / path), body) << path;
    }
  };
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept();
  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  all_kept();
  nlohmann::json downloaded =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(downloaded["success"], true) << downloaded;
  all_kept();
  listed = answer(ask(*host, kStoreListCap, {}));
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  EXPECT_EQ(listed["models"][0]["refined"]["quantisation"], "q4-k-m");
  all_kept();
  nlohmann::json removed = answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))}));
  ASSERT_EQ(removed["success"], true) << removed;
  EXPECT_FALSE(fs::exists(model_dir()));
  all_kept();
  listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept();
  finish_program(*host);
}

// A staging folder that is a link to a folder of the user's (staging on
// another disk) keeps the user's files and folders, however old, through
// status, listing, deletion and download; the download stages through the
// link and publishes as usual.
TEST_F(ProgramStoreTest, ALinkedStagingFolderKeepsTheUsersFiles) {
  test_support::TempDir user_folder("vantorel-user-staging");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", "my notes"},
      {"fresh.txt", "fresh"},
      {"draft.tmp", "draft"},
      {"photos/2019/beach.jpg", "sand"},
      {"vo_org_Tiny-Llama-GGUF-old/weights.bin", "my own weights"},
  };
  for (const auto& [path, body] : files) fake_hub::write_file(user_folder.path() / path, body);
  fs::create_directories(user_folder.path() / "empty-folder");
  // Two days old, deepest first: writing into a folder makes it new again.
  for (const char* path :
       {"notes.txt", "draft.tmp", "photos/2019/beach.jpg", "photos/2019", "photos",
        "vo_org_Tiny-Llama-GGUF-old/weights.bin", "vo_org_Tiny-Llama-GGUF-old", "empty-folder"}) {
    fs::last_write_time(user_folder.path() / path,
                        fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  fs::create_directory_symlink(user_folder.path(), cache_.path() / ".quorvex-staging");
  const auto all_kept = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_TRUE(fs::is_symlink(cache_.path() / ".quorvex-staging"));
    for (const auto& [path, body] : files) {
      EXPECT_EQ(fake_hub::read_file(user_folder.path() / path), body) << path;
    }
    EXPECT_TRUE(fs::is_directory(user_folder.path() / "empty-folder"));
  };
  auto host = program();
  ASSERT_TRUE(host);

  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(status["state"], "NotDownloaded") << status;
  all_kept("model-status");
  nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  EXPECT_EQ(listed["models"], nlohmann::json::array()) << listed;
  all_kept("list-models");
  ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ8File))});
  all_kept("model-delete of a model not downloaded");
  nlohmann::json downloaded =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  ASSERT_EQ(downloaded["success"], true) << downloaded << host->stderr_text();
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  EXPECT_FALSE(fs::exists(user_folder.path() / "vo_org_Tiny-Llama-GGUF"));
  all_kept("model-download");
  listed = answer(ask(*host, kStoreListCap, {}));
  ASSERT_EQ(listed["models"].size(), 1u) << listed;
  all_kept("list-models of the downloaded model");
  nlohmann::json removed = answer(ask(*host, kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))}));
  EXPECT_EQ(removed["success"], true) << removed;
  EXPECT_FALSE(fs::exists(model_dir()));
  all_kept("model-delete of the downloaded model");
  finish_program(*host);
}

// A downloader killed in the middle of a file leaves a Failed row that can be
// resumed; the next download resumes with a Range request and publishes the
// right bytes.
TEST_F(ProgramStoreTest, DownloaderKilledMidFileIsResumedByTheNext) {
  stall_downloads_->store(true);
  auto killed = program();
  ASSERT_TRUE(killed);
  auto id = killed->request(kStoreDownloadCap, download_args(variant_spec(kQ8File)));
  ASSERT_TRUE(id.ok());
  const fs::path partial = stage_dir() / kQ8File;
  ASSERT_TRUE(test_support::eventually([&] {
    killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
    std::error_code ec;
    const uintmax_t size = fs::file_size(partial, ec);
    return !ec && size > 0;
  })) << killed->stderr_text();
  killed->kill();
  stall_downloads_->store(false);
  hub_.release_stalls();

  auto next = program();
  ASSERT_TRUE(next);
  nlohmann::json status = answer(ask(*next, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Failed") << status;
  EXPECT_EQ(status["error_message"], "download process exited before completion");
  EXPECT_EQ(status["retryable_error"], true);
  EXPECT_EQ(status["resume_available"], true);
  EXPECT_TRUE(fs::exists(partial));

  nlohmann::json resumed =
      answer(ask(*next, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
  ASSERT_EQ(resumed["success"], true) << resumed;
  bool ranged = false;
  for (const auto& r : hub_.requests()) {
    if (r.path == weights_path(kQ8File) && r.header("range") &&
        r.header("range")->starts_with("bytes=") && *r.header("range") != "bytes=0-") {
      ranged = true;
    }
  }
  EXPECT_TRUE(ranged) << "the second download started over";
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ8File), q8_body_);
  finish_program(*next);
}

// A download that fails before any byte arrives leaves no Downloading row.
TEST_F(ProgramStoreTest, DownloadThatFailsEarlyLeavesNoDownloadingRow) {
  hub_.route("GET", weights_path(kQ8File),
             [](const auto&) { return test_support::Reply::with_status(404); });
  auto host = program();
  ASSERT_TRUE(host);
  nlohmann::json failed =
      answer(ask(*host, kStoreDownloadCap, download_args(variant_spec(kQ8File))));
  EXPECT_EQ(failed["success"], false) << failed;
  nlohmann::json status = answer(ask(*host, kStoreStatusCap, {spec_arg(variant_spec(kQ8File))}));
  EXPECT_EQ(status["state"], "Failed") << status;
  EXPECT_EQ(status["process_id"], nullptr);
  const nlohmann::json listed = answer(ask(*host, kStoreListCap, {}));
  for (const auto& row : listed["models"]) {
    EXPECT_NE(row["state"], "Downloading") << row;
  }
  EXPECT_FALSE(fs::exists(model_dir()));
  finish_program(*host);
}

// While one process downloads a variant, a second process asking for it is
// refused, and the first finishes with the right files.
TEST_F(ProgramStoreTest, SecondProcessForADownloadingVariantIsRefused) {
  stall_downloads_->store(true);
  auto first = program();
  auto second = program();
  ASSERT_TRUE(first && second);
  auto id = first->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    first->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0;
  }));
  nlohmann::json refused =
      answer(ask(*second, kStoreDownloadCap, download_args(variant_spec(kQ4File))));
  EXPECT_EQ(refused["success"], false) << refused;
  EXPECT_EQ(refused["error"], "Failed to download model '" + variant_spec(kQ4File) +
                                  "': Model is already being downloaded");
  stall_downloads_->store(false);
  hub_.release_stalls();
  Response finished = first->collect(*id, std::chrono::seconds(60));
  nlohmann::json record = answer(finished);
  ASSERT_EQ(record["success"], true) << record << first->stderr_text();
  EXPECT_EQ(fake_hub::read_file(model_dir() / kQ4File), q4_body_);
  EXPECT_EQ(held_quantisation(), "q4-k-m");
}

// A deletion from another process stops a running download, which publishes
// nothing; the deletion then removes what there was.
TEST_F(ProgramStoreTest, DeletionFromAnotherProcessStopsTheDownload) {
  stall_downloads_->store(true);
  auto downloader = program();
  auto deleter = program();
  ASSERT_TRUE(downloader && deleter);
  auto id = downloader->request(kStoreDownloadCap, download_args(variant_spec(kQ4File)));
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return hub_.request_count(weights_path(kQ4File)) > 0 && fs::exists(stage_dir());
  })) << downloader->stderr_text();
  auto deletion = deleter->request(kStoreDeleteCap, {spec_arg(variant_spec(kQ4File))});
  ASSERT_TRUE(deletion.ok());
  ASSERT_TRUE(test_support::eventually([&] {
    downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
    deleter->wait_until([] { return false; }, std::chrono::milliseconds(5));
    return fs::exists(cache_.path() / ".quorvex-download-cancel") &&
           !fs::is_empty(cache_.path() / ".quorvex-download-cancel");
  }));
  stall_downloads_->store(false);
  hub_.release_stalls();

  std::vector<Response> answers =
      collect_all({{downloader.get(), *id}, {deleter.get(), *deletion}});
  const nlohmann::json downloaded = answer(answers[0]);
  EXPECT_EQ(downloaded["success"], false) << downloaded;
  EXPECT_THAT(downloaded["error"].dump(), HasSubstr("download cancelled by user"));
  const nlohmann::json deleted = answer(answers[1]);
  EXPECT_EQ(deleted["success"], true) << deleted << deleter->stderr_text();
  EXPECT_FALSE(fs::exists(model_dir()));
  EXPECT_FALSE(fs::exists(stage_dir()));
}

}  // namespace
}  // namespace cartridge

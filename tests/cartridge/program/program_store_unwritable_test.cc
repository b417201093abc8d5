// Commands on a cache they may not write, through the command line against a
// test hub: a disk full to its last byte, a cache mounted read-only, and a
// cache another user wrote. Failing to write a record is no damage: the
// commands remove nothing of what the cache holds (the published variant,
// the stage of a download that was stopped), answer from what they read, and
// what they could not write is written by the next command that may.
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "program_store_resume_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/latch.h"
#include "support/other_user.h"
#include "support/private_tmpfs.h"
#include "support/read_only_mount.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::ChildRun;
using test_support::kMiB;

// The memory file system of the full-disk tests: room for both variants and
// the free space a download keeps beyond the bytes it fetches.
constexpr uint64_t kRoomyDisk = 300 * kMiB;
// The repository list-models reads from its input.
constexpr char kListedRepo[] = "vezivirorur";

// The two-variant repository of ProgramStoreTest, with the ways a test takes
// the right to write from the commands: a full disk, a read-only mount,
// another user.
class ProgramStoreUnwritableTest : public ProgramStoreResumeTest {
 protected:
  // The text at `pointer` in `doc`, or "<none>" where no text stands there.
  static std::string text_at(const nlohmann::json& doc, const std::string& pointer) {
    const nlohmann::json::json_pointer at(pointer);
    if (!doc.is_object() || !doc.contains(at) || !doc[at].is_string()) return "<none>";
    return doc[at].get<std::string>();
  }

  fs::path filler() const { return cache_.path() / "filler"; }

  // `resumed`, asked after the hub had `asked_before` requests, published the
  // Q8 variant resuming `partial`: one request for the rest, from its length,
  // and the hub's bytes in the published file.
  void expect_resumed_from(const std::string& partial, const ChildRun& resumed, size_t asked_before,
                           const std::string& what) {
    EXPECT_EQ(success_answer(resumed, what)["success"], true) << resumed.err;
    EXPECT_EQ(ranges_asked(kQ8File, asked_before),
              std::vector<std::string>{"bytes=" + std::to_string(partial.size()) + "-"});
    EXPECT_EQ(common::sha256_hex(fake_hub::read_file(model_dir() / kQ8File)),
              common::sha256_hex(q8_body_))
        << "the published weight differs from the hub's";
  }

  // Shrinks the disk to a few MiB beyond what it holds, then fills it to its
  // last byte with a file outside the model's folders.
  void fill_the_disk(test_support::PrivateTmpfs& disk) {
    ASSERT_EQ(disk.resize(disk.used_bytes() + 4 * kMiB), "");
    ASSERT_EQ(fill_disk(filler(), 64 * kMiB), "");
    ASSERT_EQ(disk.available_bytes(), 0u) << "the disk still has room";
  }

  // Removes the filler and gives the disk its room back.
  void make_room(test_support::PrivateTmpfs& disk) {
    std::error_code removed;
    fs::remove(filler(), removed);
    ASSERT_FALSE(removed) << removed.message();
    ASSERT_EQ(disk.resize(kRoomyDisk), "");
  }

  // The Q8 variant's partial file as the stage holds it, or none.
  std::optional<std::string> q8_partial() const {
    if (!fs::is_regular_file(stage_dir() / kQ8File)) return std::nullopt;
    return fake_hub::read_file(stage_dir() / kQ8File);
  }

  // The stage still holds `partial`, the bytes the killed download fetched,
  // and its record.
  void expect_partial_kept(const std::string& partial, const std::string& when) const {
    const std::optional<std::string> now = q8_partial();
    EXPECT_TRUE(now == partial) << when << ", the stage no longer holds the " << partial.size()
                                << " bytes of the killed download's partial file"
                                << (now ? " (it holds " + std::to_string(now->size()) + ")"
                                        : " (it is gone)");
    EXPECT_TRUE(fs::exists(stage_dir() / ".quorvex-model-spec.json"))
        << when << ", the stage's record is gone";
  }

  // A download of the Q8 variant killed mid-file; the bytes its stage holds.
  std::string kill_q8_download_mid_file() {
    kill_download_within(variant_spec(kQ8File), kQ8File, 2 * kMiB);
    if (HasFatalFailure()) return "";
    const std::optional<std::string> partial = q8_partial();
    EXPECT_TRUE(partial && !partial->empty() && partial->size() < q8_body_.size() &&
                holds_start_of(stage_dir() / kQ8File, q8_body_))
        << "the killed download left no partial file of its own";
    EXPECT_EQ(stored_state(variant_spec(kQ8File)), "Downloading")
        << "the killed download's row is no longer that of a running download";
    return partial.value_or("");
  }

  // The state the status row file of `spec` holds, read from the disk.
  std::string stored_state(const std::string& spec) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_.path() / ".quorvex-download-status", ec)) {
      if (e.path().extension() != ".json") continue;
      const nlohmann::json row =
          nlohmann::json::parse(fake_hub::read_file(e.path()), nullptr, false);
      if (text_at(row, "/model_spec") == spec) return text_at(row, "/state");
    }
    return "<no row>";
  }

  // The rows list-models gives in state Downloading.
  static std::vector<nlohmann::json> downloading_rows(const nlohmann::json& listed) {
    std::vector<nlohmann::json> rows;
    if (!listed.is_object() || !listed.contains("models") || !listed.at("models").is_array()) {
      return rows;
    }
    for (const nlohmann::json& row : listed.at("models")) {
      if (text_at(row, "/state") == "Downloading") rows.push_back(row);
    }
    return rows;
  }

  // What is wrong with a row of the killed Q8 download as a command that
  // settled it answers: Failed, resumable, and no process of its own; "" when
  // nothing is.
  static std::string unsettled(const nlohmann::json& row) {
    if (!row.is_object()) return "no row";
    const nlohmann::json pid = row.value("process_id", nlohmann::json());
    if (row["state"] == "Failed" && row["resume_available"] == true && pid.is_null()) return "";
    return "state " + row["state"].dump() + ", resume_available " + row["resume_available"].dump() +
           ", process_id " + pid.dump();
  }

  // The listed row of the killed Q8 download, or null.
  static nlohmann::json listed_q8_row(const nlohmann::json& listed) {
    if (!listed.is_object() || !listed.contains("models") || !listed.at("models").is_array()) {
      return nullptr;
    }
    for (const nlohmann::json& row : listed.at("models")) {
      if (text_at(row, "/model_spec") == variant_spec(kQ8File)) return row;
    }
    return nullptr;
  }

  // Runs the program once as run_command does, with the hub out of reach: its
  // address is that of a server stopped again, on whose port nothing listens.
  ChildRun run_offline(std::vector<std::string> args, const std::string& input = "") {
    unreachable_hub_.stop();
    ChildRun r = test_support::run_child(
        test_support::ChildSpec{VANTOREL_PATH,
                                std::move(args),
                                {"VO_ENDPOINT=" + unreachable_hub_.base_url(),
                                 "VANTOREL_CACHE_DIR=" + cache_.path().string()}},
        input, std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  // `what` printed a download's answer that failed: its JSON with success
  // false, and exit status 1.
  static void expect_failed_answer(const ChildRun& r, const std::string& what) {
    EXPECT_TRUE(r.status.exited_with(1)) << what << ": " << r.status << "\n" << r.err;
    nlohmann::json said = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(said.is_object() && said["success"] == false && said["error"].is_string())
        << what << " printed: " << r.out << "\n"
        << r.err;
  }

  ChildRun download(const char* file) {
    return run_command(
        {"model-download", variant_spec(file), "--expected-pattern", kStoreAnyModel});
  }

  // Runs the program once as `user`, over the test's hub and cache, with
  // `groups` as its supplementary groups and `input` on its standard input.
  ChildRun run_as(const test_support::OtherUser& user, std::vector<std::string> args,
                  const std::vector<gid_t>& groups = {}, const std::string& input = "") {
    ChildRun r = test_support::run_child(
        user.as_user(test_support::ChildSpec{VANTOREL_PATH,
                                             std::move(args),
                                             {"VO_ENDPOINT=" + hub_.base_url(),
                                              "VANTOREL_CACHE_DIR=" + cache_.path().string(),
                                              "HOME=" + other_home_.path().string()}},
                     groups),
        input, std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  // Lets `user` into the cache: its folder (made 0700 for the test alone)
  // readable and traversable, and a home folder of the user's own.
  void open_cache_to(const test_support::OtherUser& user) {
    fs::permissions(cache_.path(), fs::perms(0755));
    ASSERT_EQ(::chown(other_home_.path().c_str(), user.uid(), user.gid()), 0);
  }

  // Makes every folder of the cache one that `group` shares: the group's,
  // writable to it, and with the setgid bit, so that what is made in it is
  // the group's too. Files keep the modes they were made with.
  void share_folders_with(gid_t group) {
    std::vector<fs::path> folders = {cache_.path()};
    for (const auto& e : fs::recursive_directory_iterator(cache_.path())) {
      if (e.is_directory() && !e.is_symlink()) folders.push_back(e.path());
    }
    for (const fs::path& folder : folders) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0) << folder;
      ASSERT_EQ(::chmod(folder.c_str(), 02775), 0) << folder;
    }
  }

  test_support::TempDir other_home_{"vantorel-other-home"};
  test_support::HttpTestServer unreachable_hub_;
};

// The repository as one GGUF variant (the Q4 weight) with small files beside
// it: the plain spec names the held variant, with a wider file selection, so
// that its download fetches the small files into the stage the variant
// shares. The transfer of the README holds part-way while the test asks.
class ProgramStoreSmallFilesTest : public ProgramStoreUnwritableTest {
 protected:
  static constexpr char kPlainSpec[] = "vo:org/Tiny-Llama-GGUF";
  static constexpr char kReadme[] = "README.md";
  static constexpr size_t kReadmeHeldAt = 100 * 1024;

  void SetUp() override {
    ProgramStoreUnwritableTest::SetUp();
    fake_hub::HubModel m;
    m.id = kTinyRepo;
    m.sha = "rev1";
    m.files = std::vector<fake_hub::HubFile>{{.name = kQ4File, .body = q4_body_},
                                             {.name = kReadme, .body = readme_},
                                             {.name = "LICENSE", .body = license_}};
    fake_hub::publish(hub_, m);
    hub_.route("GET", weights_path(kReadme),
               [body = readme_, hold = stall_downloads_](const test_support::RecordedRequest& req) {
                 test_support::Reply r = test_support::Reply::with_status(200, body);
                 r.serve_ranges = true;
                 if (!req.header("range") && hold->load()) r.stall_after = kReadmeHeldAt;
                 return r;
               });
  }

  // The stage's files, by their names within it, and their bytes.
  std::map<std::string, std::string> staged_files() const {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(stage_dir(), ec)) {
      if (e.is_regular_file()) {
        files[fs::relative(e.path(), stage_dir()).string()] = fake_hub::read_file(e.path());
      }
    }
    return files;
  }

  void expect_stage_kept(const std::map<std::string, std::string>& staged,
                         const std::string& when) const {
    const std::map<std::string, std::string> now = staged_files();
    EXPECT_TRUE(now == staged) << when << ", the stage of the killed download holds " << now.size()
                               << " files instead of its " << staged.size() << " (README.md: "
                               << (now.count(kReadme)
                                       ? std::to_string(now.at(kReadme).size()) + " bytes"
                                       : std::string("gone"))
                               << ")";
  }

  const std::string readme_ = std::string(300 * 1024, 'r');
  const std::string license_ = std::string(1024, 'l');
};

// On a disk full to its last byte, the held variant and a download of its
// plain spec killed at its small files, its row still Downloading with its
// process gone: no command purges the held variant for a record it cannot
// write. The status query, the listing, the path query and the download of
// the held spec (on the command line and from a host) each leave its weight,
// its folder and its record as they were, and the killed download's stage;
// the download answers from the cache. Once there is room again the held
// spec is Ready.
TEST_F(ProgramStoreSmallFilesTest, OnAFullDiskNoCommandRemovesTheHeldVariant) {
  const std::string held = variant_spec(kQ4File);
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kRoomyDisk, [&](test_support::PrivateTmpfs& disk) {
        publish_held_variant();
        if (HasFatalFailure()) return;
        kill_download_within(kPlainSpec, kReadme, 1);
        if (HasFatalFailure()) return;
        const std::map<std::string, std::string> staged = staged_files();
        ASSERT_TRUE(staged.count(kReadme) && staged.at(kReadme).size() < readme_.size() &&
                    staged.count(".quorvex-model-spec.json"))
            << "the killed download left no partial README and record in the stage";
        ASSERT_EQ(stored_state(held), "Downloading")
            << "the killed download's row is no longer that of a running download";
        fill_the_disk(disk);
        if (HasFatalFailure()) return;

        struct Command {
          std::vector<std::string> args;
          std::string input;
          std::string pointer;  // a text the answer must hold, where one is named
          std::string text;
        };
        const std::vector<Command> commands = {
            {{"model-status", held}, "", "/state", "Ready"},
            {{"list-models"}, kListedRepo, "", ""},
            {{"model-path", held}, "", "", ""},
            {{"model-download", held, "--expected-pattern", kStoreAnyModel},
             "",
             "/path",
             model_dir().string()},
        };
        for (const Command& command : commands) {
          SCOPED_TRACE(command.args.front());
          const ChildRun r = run_command(command.args, command.input);
          nlohmann::json said = success_answer(r, command.args.front());
          if (!command.pointer.empty()) {
            EXPECT_EQ(text_at(said, command.pointer), command.text) << said << "\n" << r.err;
          }
          if (command.args.front() == "model-download") {
            EXPECT_EQ(said["success"], true) << said << "\n" << r.err;
          }
          expect_held_variant_whole("after " + command.args.front() + " on the full disk");
          expect_stage_kept(staged, "after " + command.args.front() + " on the full disk");
        }

        // A host's download of the held spec answers from the cache the same.
        auto host = program();
        ASSERT_TRUE(host);
        nlohmann::json hosted = answer(ask(*host, kStoreDownloadCap, download_args(held)));
        EXPECT_TRUE(hosted.is_object() && hosted["success"] == true) << hosted << "\n"
                                                                     << host->stderr_text();
        EXPECT_EQ(text_at(hosted, "/path"), model_dir().string()) << hosted;
        finish_program(*host);
        expect_held_variant_whole("after a host's download on the full disk");
        expect_stage_kept(staged, "after a host's download on the full disk");

        make_room(disk);
        if (HasFatalFailure()) return;
        nlohmann::json row = status_row(held);
        EXPECT_EQ(row["state"], "Ready") << row;
        EXPECT_EQ(row["local_path"], model_dir().string()) << row;
        expect_held_variant_whole("once there is room again");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// On a disk full to its last byte, a download killed mid-file: the status
// query, the listing and a download of the variant keep its partial file
// byte for byte. The query settles the row in memory (Failed, resumable)
// though it cannot write it; the download, which cannot fetch, fails with
// its answer. Once there is room the next download asks for the rest once,
// from the kept length, and publishes the hub's file.
TEST_F(ProgramStoreUnwritableTest, OnAFullDiskAKilledDownloadKeepsItsPartialFileForTheNext) {
  const std::string spec = variant_spec(kQ8File);
  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kRoomyDisk, [&](test_support::PrivateTmpfs& disk) {
        const std::string partial = kill_q8_download_mid_file();
        if (HasFatalFailure()) return;
        fill_the_disk(disk);
        if (HasFatalFailure()) return;

        nlohmann::json row = status_row(spec);
        EXPECT_EQ(row["state"], "Failed") << row;
        EXPECT_EQ(row["resume_available"], true) << row;
        expect_partial_kept(partial, "after model-status on the full disk");

        const ChildRun listed = run_command({"list-models"}, kListedRepo);
        EXPECT_THAT(downloading_rows(success_answer(listed, "list-models")), ::testing::IsEmpty())
            << listed.err;
        expect_partial_kept(partial, "after list-models on the full disk");

        expect_failed_answer(download(kQ8File), "the download on the full disk");
        expect_partial_kept(partial, "after model-download on the full disk");

        make_room(disk);
        if (HasFatalFailure()) return;
        const size_t asked_before = hub_.requests().size();
        expect_resumed_from(partial, download(kQ8File), asked_before,
                            "the download once there is room");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// With the hub out of reach the listing cannot resolve the killed download's
// row live, and degrades it. On a disk full to its last byte, and on a cache
// mounted read-only, the row the listing settled cannot be written: the
// degraded row starts from it as it stands in memory, Failed, resumable and
// with no process id, as with the hub up.
TEST_F(ProgramStoreUnwritableTest, OfflineTheListingSaysAKilledDownloadFailedWhereItMayNotWrite) {
  const std::string spec = variant_spec(kQ8File);
  const auto expect_listed_failed = [&](const std::string& partial, const std::string& where) {
    SCOPED_TRACE(where);
    const ChildRun listed = run_offline({"list-models"}, kListedRepo);
    const nlohmann::json said = success_answer(listed, "list-models");
    EXPECT_EQ(unsettled(listed_q8_row(said)), "") << listed.err;
    EXPECT_THAT(downloading_rows(said), ::testing::IsEmpty()) << listed.err;
    EXPECT_THAT(listed.err, ::testing::HasSubstr("Cannot write the download status of " + spec));
    EXPECT_EQ(stored_state(spec), "Downloading") << "the cache took the settled row";
    expect_partial_kept(partial, "after list-models");
  };

  std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kRoomyDisk, [&](test_support::PrivateTmpfs& disk) {
        const std::string partial = kill_q8_download_mid_file();
        if (HasFatalFailure()) return;
        fill_the_disk(disk);
        if (HasFatalFailure()) return;
        expect_listed_failed(partial, "on the full disk");
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  const std::string partial = kill_q8_download_mid_file();
  if (HasFatalFailure()) return;
  why_not = test_support::on_read_only_mount(
      cache_.path(), [&] { expect_listed_failed(partial, "on the read-only mount"); });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// On a disk full to its last byte after a download was killed, queries come
// all at once, as several scripts polling and a model manager's screen send
// them: 16 status queries and 8 listings as processes of their own, then as
// requests in flight together on one program. Each settles the dead
// download's row in memory, none may write it, and none takes another's
// settling for the download itself: every answer says it Failed, resumable,
// with no process id.
TEST_F(ProgramStoreUnwritableTest, QueriesAtOnceOnAFullDiskAllSayAKilledDownloadFailed) {
  constexpr size_t kStatusQueries = 16;
  constexpr size_t kListings = 8;
  constexpr int kBursts = 3;
  const std::string spec = variant_spec(kQ8File);
  // What is wrong with the `i`th answer of a burst (status queries first),
  // or "".
  const auto fault = [&](size_t i, const nlohmann::json& said) {
    const bool status = i < kStatusQueries;
    const std::string wrong = unsettled(status ? said : listed_q8_row(said));
    if (wrong.empty()) return wrong;
    return (status ? "model-status " : "list-models ") + std::to_string(i) + ": " + wrong;
  };

  const std::string why_not = test_support::on_private_tmpfs(
      cache_.path(), kRoomyDisk, [&](test_support::PrivateTmpfs& disk) {
        kill_q8_download_mid_file();
        if (HasFatalFailure()) return;
        fill_the_disk(disk);
        if (HasFatalFailure()) return;

        for (int burst = 0; burst < kBursts; ++burst) {
          SCOPED_TRACE("processes, burst " + std::to_string(burst));
          std::vector<ChildRun> runs(kStatusQueries + kListings);
          test_support::Latch go;
          std::vector<std::thread> threads;
          for (size_t i = 0; i < runs.size(); ++i) {
            threads.emplace_back([&, i] {
              if (!go.wait()) return;
              runs[i] = i < kStatusQueries ? run_command({"model-status", spec})
                                           : run_command({"list-models"}, kListedRepo);
            });
          }
          go.open();
          for (std::thread& t : threads) t.join();
          for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(fault(i, success_answer(runs[i], "query " + std::to_string(i))), "")
                << runs[i].err;
          }
        }

        auto host = program();
        ASSERT_TRUE(host);
        for (int burst = 0; burst < kBursts; ++burst) {
          SCOPED_TRACE("one program, burst " + std::to_string(burst));
          std::vector<std::pair<test_support::TestHost*, trevik::MessageId>> sent;
          for (size_t i = 0; i < kStatusQueries + kListings; ++i) {
            auto id = i < kStatusQueries ? host->request(kStoreStatusCap, {spec_arg(spec)})
                                         : host->request(kStoreListCap, {});
            ASSERT_TRUE(id.ok()) << id.error();
            sent.emplace_back(host.get(), *id);
          }
          const std::vector<test_support::Response> answers = collect_all(sent);
          for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(fault(i, answer(answers[i])), "") << host->stderr_text();
          }
        }
        finish_program(*host);
        EXPECT_EQ(stored_state(spec), "Downloading") << "the full disk took the settled row";
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A cache mounted read-only, holding a Ready variant: a download of it, as a
// script runs to make sure the model is there, answers from the cache with
// its JSON and exit status 0, and the status query says Ready.
TEST_F(ProgramStoreUnwritableTest, OnAReadOnlyCacheTheHeldVariantIsAnsweredFromIt) {
  publish_held_variant();
  if (HasFatalFailure()) return;
  const std::string held = variant_spec(kQ4File);
  const std::string why_not = test_support::on_read_only_mount(cache_.path(), [&] {
    const fs::path probe = cache_.path() / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ASSERT_TRUE(fd < 0 && err == EROFS) << "the cache is still writable";

    const ChildRun downloaded = download(kQ4File);
    nlohmann::json said = success_answer(downloaded, "the download on the read-only cache");
    EXPECT_EQ(said["success"], true) << said << "\n" << downloaded.err;
    EXPECT_EQ(said["path"], model_dir().string()) << said;

    nlohmann::json row = status_row(held);
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_path"], model_dir().string()) << row;
    expect_held_variant_whole("on the read-only cache");
  });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

// A cache root wrote, with a held variant and a download of another killed
// mid-file, read by another user whose rights reach no folder of it: the
// killed download is Failed and resumable to them, no row of the listing is
// Downloading, and their download of the held variant answers from the
// cache. Nothing of the cache changes.
TEST_F(ProgramStoreUnwritableTest, AnotherUserWhoMayNotWriteTheCacheReadsItsRows) {
  const test_support::OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const test_support::ScopedUmask mask(022);
  open_cache_to(other);
  if (HasFatalFailure()) return;
  publish_held_variant();
  if (HasFatalFailure()) return;
  const std::string partial = kill_q8_download_mid_file();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mode_of(cache_.path() / ".quorvex-download-status"), 0755u);
  ASSERT_EQ(mode_of(stage_dir()), 0755u);

  const ChildRun status = run_as(other, {"model-status", variant_spec(kQ8File)});
  nlohmann::json row = success_answer(status, "the other user's model-status");
  EXPECT_EQ(row["state"], "Failed") << row;
  EXPECT_EQ(row["resume_available"], true) << row;

  const ChildRun listed = run_as(other, {"list-models"}, {}, kListedRepo);
  EXPECT_THAT(downloading_rows(success_answer(listed, "the other user's list-models")),
              ::testing::IsEmpty())
      << listed.err;

  const ChildRun downloaded = run_as(
      other, {"model-download", variant_spec(kQ4File), "--expected-pattern", kStoreAnyModel});
  nlohmann::json said = success_answer(downloaded, "the other user's download");
  EXPECT_EQ(said["success"], true) << said << "\n" << downloaded.err;
  EXPECT_EQ(said["path"], model_dir().string()) << said;

  expect_held_variant_whole("after the other user's commands");
  expect_partial_kept(partial, "after the other user's commands");
}

// A cache whose folders a group shares, root and another user in it: root's
// download, killed mid-file, made its partial file under umask 022, so the
// other user may not write it. Their download of the variant fails with its
// answer and keeps the partial file; root's next download asks for the rest
// once, from the kept length, and publishes the hub's file.
TEST_F(ProgramStoreUnwritableTest, AnotherUsersDownloadKeepsAPartialFileTheyMayNotWrite) {
  const test_support::OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const test_support::ScopedUmask mask(022);
  open_cache_to(other);
  if (HasFatalFailure()) return;
  const std::string partial = kill_q8_download_mid_file();
  if (HasFatalFailure()) return;
  ASSERT_EQ(mode_of(stage_dir() / kQ8File) & 0022, 0u) << "the partial file is writable to others";
  share_folders_with(other.gid());
  if (HasFatalFailure()) return;

  ChildRun theirs;
  {
    const test_support::ScopedUmask team(002);
    theirs = run_as(other,
                    {"model-download", variant_spec(kQ8File), "--expected-pattern", kStoreAnyModel},
                    {other.gid()});
  }
  expect_failed_answer(theirs, "the other user's download");
  expect_partial_kept(partial, "after the other user's download, which said " + theirs.out);

  const size_t asked_before = hub_.requests().size();
  expect_resumed_from(partial, download(kQ8File), asked_before, "root's next download");
}

// A team shares the cache: folders of a group with the setgid bit, umask 002
// for everyone. The partial file root's download makes follows the umask, as
// the records do, so that another user of the group resumes the download:
// once, from the kept length, publishing the hub's file.
TEST_F(ProgramStoreUnwritableTest, ATeamMemberResumesAnotherMembersDownload) {
  const test_support::OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const test_support::ScopedUmask team(002);
  open_cache_to(other);
  if (HasFatalFailure()) return;
  share_folders_with(other.gid());
  if (HasFatalFailure()) return;
  const std::string partial = kill_q8_download_mid_file();
  if (HasFatalFailure()) return;
  EXPECT_EQ(mode_of(stage_dir() / kQ8File), 0664u) << "the partial file does not follow the umask";

  const size_t asked_before = hub_.requests().size();
  const ChildRun resumed =
      run_as(other, {"model-download", variant_spec(kQ8File), "--expected-pattern", kStoreAnyModel},
             {other.gid()});
  expect_resumed_from(partial, resumed, asked_before, "the other member's download");
}

// A cache mounted read-only. model-delete of a variant it holds nothing of
// answers success, in a cache that has no staging folder yet as in one that
// holds another variant; of the variant it holds, it fails with the system's
// error, and the variant stays whole.
TEST_F(ProgramStoreUnwritableTest, OnAReadOnlyCacheDeletingWhatItDoesNotHoldSucceeds) {
  const auto deletes_on_read_only_cache = [&](const char* file) {
    ChildRun deleted;
    const std::string why_not = test_support::on_read_only_mount(cache_.path(), [&] {
      deleted = run_command({"model-delete", variant_spec(file)});
    });
    return std::pair{deleted, why_not};
  };

  const auto [empty, why_not] = deletes_on_read_only_cache(kQ8File);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  ASSERT_FALSE(fs::exists(cache_.path() / ".quorvex-staging"));
  EXPECT_EQ(success_answer(empty, "the deletion in an empty read-only cache")["success"], true)
      << empty.out << "\n"
      << empty.err;

  publish_held_variant();
  if (HasFatalFailure()) return;
  const ChildRun other = deletes_on_read_only_cache(kQ8File).first;
  EXPECT_EQ(success_answer(other, "the deletion of the variant not held")["success"], true)
      << other.out << "\n"
      << other.err;

  const ChildRun held = deletes_on_read_only_cache(kQ4File).first;
  expect_failed_answer(held, "the deletion of the held variant");
  EXPECT_THAT(held.out, ::testing::HasSubstr("EROFS: Read-only file system"));
  expect_held_variant_whole("after the deletions on the read-only cache");
  EXPECT_EQ(status_row(variant_spec(kQ4File))["state"], "Ready");
}

// A cache root wrote and whose top folder a group shares, root's download of
// a variant running, its status folder closed to the group (as in a cache
// whose own folders a member made before they were kept open to the group,
// here a third user): another user of
// the group deletes the variant. The deletion writes its cancel marker, then
// finds the download's row one it may not write and fails; it takes its
// marker back before it answers, so that nothing is left to stop the
// download's owner's next downloads.
TEST_F(ProgramStoreUnwritableTest, AnotherUsersFailedDeletionLeavesNoCancelMarker) {
  const test_support::OtherUser other;
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  const test_support::ScopedUmask mask(022);
  open_cache_to(other);
  if (HasFatalFailure()) return;
  ASSERT_EQ(::chown(cache_.path().c_str(), static_cast<uid_t>(-1), other.gid()), 0);
  ASSERT_EQ(::chmod(cache_.path().c_str(), 02775), 0);

  auto host = program();
  ASSERT_TRUE(host);
  const std::string spec = variant_spec(kQ8File);
  const std::optional<trevik::MessageId> running = start_held_download(*host, spec, kQ8File);
  ASSERT_TRUE(running);
  ASSERT_EQ(stored_state(spec), "Downloading");
  // Another user's (the downloader's own would be opened again by its next
  // write), closed to the group.
  const fs::path status_dir = cache_.path() / ".quorvex-download-status";
  ASSERT_EQ(::chown(status_dir.c_str(), 47199, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chmod(status_dir.c_str(), 02755), 0);

  const ChildRun deleted = run_as(other, {"model-delete", spec}, {other.gid()});
  EXPECT_FALSE(deleted.status.exited_with(0))
      << "the other user deleted a download whose row they may not write\n"
      << deleted.out << "\n"
      << deleted.err;
  std::vector<std::string> markers;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache_.path() / ".quorvex-download-cancel", ec)) {
    markers.push_back(e.path().filename().string());
  }
  EXPECT_THAT(markers, ::testing::IsEmpty())
      << "the failed deletion left its cancel marker behind:\n"
      << deleted.out << deleted.err;

  stall_downloads_->store(false);
  hub_.release_stalls();
  const test_support::Response answered = host->collect(*running, std::chrono::seconds(60));
  EXPECT_TRUE(answered.complete()) << host->stderr_text();
  finish_program(*host);

  const ChildRun next = download(kQ8File);
  EXPECT_EQ(success_answer(next, "root's next download")["success"], true) << next.err;
}

}  // namespace
}  // namespace cartridge

// A cache that a team shares, as docs/shared-cache.md sets it up: a folder of
// the team's group with the setgid bit, two members of the group (users of the
// test's own ids) running the program through the command line and as hosts;
// and a cache folder every user may write (1777), of users with no group in
// common. Whatever umask the first command in the cache ran under, every
// member may download, stop their own downloads and read the others' models;
// a member who may not remove another's model folder whole removes nothing of
// it, and one who may not set it aside downloads nothing to replace it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "program_store_resume_fixture.h"
#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/file_mode.h"
#include "support/other_user.h"
#include "support/scoped_env.h"
#include "support/scoped_umask.h"
#include "support/temp_dir.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::mode_of;
using test_support::Response;
using ::testing::HasSubstr;

// The team's group and its two members: ids no account of the machine uses.
constexpr gid_t kTeam = 47100;
constexpr uid_t kFirstMember = 47101;
constexpr uid_t kSecondMember = 47102;
// Two users of a cache open to all, each with a primary group of their own
// (of the same number as the user) and no other.
constexpr uid_t kFirstUser = 47111;
constexpr uid_t kSecondUser = 47112;

// A model whose download the tests start and stop, and a model nobody holds
// that the second member downloads.
constexpr char kHeldRepo[] = "org/Stopped-GGUF";
constexpr char kHeldFile[] = "Stopped.Q4_K_M.gguf";
constexpr char kHeldSpec[] = "vo:org/Stopped-GGUF";
constexpr char kThirdRepo[] = "org/Third-GGUF";
constexpr char kThirdFile[] = "Third.Q4_K_M.gguf";
constexpr char kThirdSpec[] = "vo:org/Third-GGUF";
constexpr char kQwenSpec[] = "vo:org/Qwen2-7B";

// One member of the team: a user of the group, with a home of their own and
// the umask their commands run under. Or, with `team` false, a user of a
// primary group of their own and no other.
struct Member {
  Member(uid_t uid, mode_t mask, bool team = true)
      : user(uid, team ? kTeam : uid),
        umask(mask),
        groups(team ? std::vector<gid_t>{kTeam} : std::vector<gid_t>{}) {
    // Where no program can run as the user, the test skips.
    if (user.unavailable().empty()) {
      EXPECT_EQ(::chown(home.path().c_str(), user.uid(), user.gid()), 0) << home.path();
    }
  }
  test_support::OtherUser user;
  mode_t umask;
  std::vector<gid_t> groups;
  test_support::TempDir home{"vantorel-member-home"};
};

// A cache folder's mode, the umask its first member's model was fetched
// under, and what another member's command that may not change it says.
struct OwnerCase {
  const char* name;
  mode_t cache;
  mode_t owner_umask;
  const char* error;
};

class ProgramSharedCacheTest : public ProgramStoreResumeTest {
 protected:
  void SetUp() override {
    ProgramStoreResumeTest::SetUp();
    if (!first_.user.unavailable().empty()) GTEST_SKIP() << first_.user.unavailable();
    publish_gguf_repo(kHeldRepo, {{kHeldFile, tiny_weights('s', 6 * 1024 * 1024)}});
    publish_gguf_repo(kThirdRepo, {{kThirdFile, tiny_weights('t', 1024 * 1024)}});
    qwen_weights_ = serve_qwen_through_cas(hub_, cas_);
    share_cache(02775);
  }

  // Empties the cache folder and shares it as share_cache does.
  void share_empty_cache(mode_t mode) {
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    share_cache(mode);
  }

  // Makes the cache folder the team's, with `mode`; what the program makes
  // in it is the group's then (the setgid bit).
  void share_cache(mode_t mode, gid_t group = kTeam) {
    ASSERT_EQ(::chown(cache_.path().c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(cache_.path().c_str(), mode), 0);
  }

  test_support::ChildSpec spec_for(const Member& m, std::vector<std::string> args) const {
    return m.user.as_user(test_support::ChildSpec{VANTOREL_PATH,
                                                  std::move(args),
                                                  {"VO_ENDPOINT=" + hub_.base_url(),
                                                   "VANTOREL_CACHE_DIR=" + cache_.path().string(),
                                                   "HOME=" + m.home.path().string()}},
                          m.groups);
  }

  // One command of `m`'s, under their umask, given `input`.
  ChildRun run_as(const Member& m, std::vector<std::string> args, const std::string& input = "") {
    const test_support::ScopedUmask mask(m.umask);
    ChildRun r =
        test_support::run_child(spec_for(m, std::move(args)), input, std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    return r;
  }

  // A host program of `m`'s, under their umask, past its handshake.
  std::unique_ptr<test_support::TestHost> program_as(const Member& m) {
    const test_support::ScopedUmask mask(m.umask);
    return program_from(spec_for(m, {}));
  }

  // `m` downloads `spec` on the command line: its answer says success, and
  // the command exits with 0.
  void download_as(const Member& m, const std::string& spec, const std::string& what) {
    const ChildRun r = run_as(m, {"model-download", spec, "--expected-pattern", kStoreAnyModel});
    const nlohmann::json said = success_answer(r, what);
    EXPECT_EQ(said.value("success", false), true) << what << ": " << said << "\n" << r.err;
  }

  // `m` starts a download of the stopped model on one host and stops it with
  // model-delete from another: the download answers cancelled, the deletion
  // success, and nothing of the model is left.
  void stop_running_download_as(const Member& m, const std::string& what) {
    stop_running_download_of(m, m, what);
  }

  // The same, the download `downloading`'s and the deletion `deleting`'s.
  void stop_running_download_of(const Member& downloading, const Member& deleting,
                                const std::string& what) {
    SCOPED_TRACE(what);
    auto downloader = program_as(downloading);
    auto deleter = program_as(deleting);
    ASSERT_TRUE(downloader && deleter);
    stall_downloads_->store(true);
    const fs::path stage = cache_.path() / ".quorvex-staging" / "vo_org_Stopped-GGUF";
    auto id = downloader->request(kStoreDownloadCap, download_args(kHeldSpec));
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(test_support::eventually([&] {
      downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      return fs::file_size(stage / kHeldFile, ec) > 0 && !ec;
    })) << downloader->stderr_text();
    auto deletion = deleter->request(kStoreDeleteCap, {spec_arg(kHeldSpec)});
    ASSERT_TRUE(deletion.ok());
    // The deletion answers once the download has stopped. The hub holds the
    // download's bytes until then: let go as soon as the deletion's request to
    // stop was on disk, the download could finish before it saw the request.
    const bool deletion_answered = test_support::eventually([&] {
      downloader->wait_until([] { return false; }, std::chrono::milliseconds(5));
      return deleter->collect(*deletion, std::chrono::milliseconds(5)).complete();
    });
    stall_downloads_->store(false);
    hub_.release_stalls();
    ASSERT_TRUE(deletion_answered) << "the deletion never answered:\n"
                                   << deleter->stderr_text() << "\n"
                                   << downloader->stderr_text();

    const std::vector<Response> answers =
        collect_all({{downloader.get(), *id}, {deleter.get(), *deletion}});
    const nlohmann::json deleted = answer(answers[1]);
    EXPECT_EQ(deleted["success"], true) << deleted << "\n" << deleter->stderr_text();
    const nlohmann::json downloaded = answer(answers[0]);
    EXPECT_EQ(downloaded["success"], false) << downloaded;
    EXPECT_THAT(downloaded["error"].dump(), HasSubstr("download cancelled by user"));
    EXPECT_FALSE(fs::exists(stage));
    EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Stopped-GGUF"));
    finish_program(*downloader);
    finish_program(*deleter);
  }

  // `m`'s download of the GGUF model's variant in `file`, held halfway by the
  // hub and stopped with SIGINT (Ctrl-C) once its row counted bytes. The
  // bytes its stage kept of the file (none when it could not be stopped).
  std::string interrupt_download_as(const Member& m, const char* file) {
    return interrupt_download_of(m, variant_spec(file), stage_dir(), file);
  }

  // `m`'s download of `spec`, held by the hub halfway through `file` (one the
  // hub holds while stall_downloads_ is set) and stopped with SIGINT once
  // `stage` has bytes of it and the download's row counted bytes. The bytes
  // the stage kept of the file (none when it could not be stopped).
  std::string interrupt_download_of(const Member& m, const std::string& spec,
                                    const fs::path& stage, const char* file) {
    auto stopped = program_as(m);
    if (!stopped) return {};
    stall_downloads_->store(true);
    const auto id = stopped->request(kStoreDownloadCap, download_args(spec));
    EXPECT_TRUE(id.ok());
    if (!id.ok()) return {};
    const bool held = test_support::eventually([&] {
      stopped->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      return fs::file_size(stage / file, ec) > 0 && !ec && any_stored_row([](nlohmann::json row) {
               return row["downloaded_bytes"].is_number() &&
                      row["downloaded_bytes"].get<uint64_t>() > 0;
             });
    });
    EXPECT_TRUE(held) << "the download never held part of " << file << " in its stage:\n"
                      << stopped->stderr_text();
    EXPECT_EQ(::kill(stopped->pid(), SIGINT), 0);
    EXPECT_TRUE(stopped->wait_exit()) << "the download did not stop:\n" << stopped->stderr_text();
    stall_downloads_->store(false);
    hub_.release_stalls();
    return fake_hub::read_file(stage / file);
  }

  // `m`'s model-download of `spec`, which fails on another member's stage:
  // its JSON answer says so with `error`, and the command exits with 1.
  void refused_download_as(const Member& m, const std::string& spec, const std::string& error) {
    const ChildRun r = run_as(m, {"model-download", spec, "--expected-pattern", kStoreAnyModel});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.out << "\n" << r.err;
    const nlohmann::json said = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(said.is_object()) << "no JSON answer: " << r.out << "\n" << r.err;
    EXPECT_EQ(said["success"], false) << said;
    EXPECT_THAT(said["error"].dump(), HasSubstr(error)) << said;
  }

  // The status `m` is told of `spec`.
  nlohmann::json status_as(const Member& m, const std::string& spec) {
    return success_answer(run_as(m, {"model-status", spec}), "the status of " + spec);
  }

  // `owner`'s variant in `file`, stopped by interrupt_download_as with `kept`
  // in its stage, is still theirs as they left it: Failed as a download that
  // is gone, resumable; their next download asks the hub only for the bytes
  // the stage lacks and publishes the variant whole.
  void expect_resumed_by_owner(const Member& owner, const char* file, const std::string& kept) {
    const nlohmann::json row = status_as(owner, variant_spec(file));
    EXPECT_EQ(row["state"], "Failed") << row;
    EXPECT_EQ(row["error_message"], "download process exited before completion") << row;
    EXPECT_EQ(row["resume_available"], true) << row;
    const size_t before = hub_.requests().size();
    download_as(owner, variant_spec(file), "the owner's next download");
    EXPECT_EQ(ranges_asked(file, before),
              std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-"});
    expect_held_variant_whole("after the owner's resumed download");
  }

  // The entries of the cache folder that a removal set aside.
  std::vector<std::string> set_aside_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".quorvex-replaced-")) names.push_back(name);
    }
    return names;
  }

  Member first_{kFirstMember, 022};
  Member second_{kSecondMember, 002};
  Member first_user_{kFirstUser, 022, /*team=*/false};
  Member second_user_{kSecondUser, 022, /*team=*/false};
  test_support::ScopedEnv no_telemetry_{"DO_NOT_TRACK", "1"};
  test_support::ScopedEnv quick_retries_{"VO_VEK_CLIENT_RETRY_BASE_DELAY", "10ms"};
  test_support::TestCasServer cas_{qwen_cas_options()};
  const test_support::CasFile* qwen_weights_ = nullptr;
};

// The first member runs the first commands in the team's cache under umask
// 022 (as sudo, a service or a cron job does): a download, and a download of
// another model stopped with model-delete. The cache's own folders stay the
// group's to write. The second member, under umask 002, then downloads a
// model nobody holds, stops a download of their own, and reads the first
// member's model Ready.
TEST_F(ProgramSharedCacheTest, AFirstCommandUnderUmask022LocksNoMemberOut) {
  download_as(first_, variant_spec(kQ4File), "the first member's download");
  stop_running_download_as(first_, "the first member stops a download");
  if (HasFatalFailure()) return;
  for (const char* own :
       {".quorvex-staging", ".quorvex-download-status", ".quorvex-download-cancel"}) {
    EXPECT_EQ(mode_of(cache_.path() / own), 02775u) << own;
  }

  download_as(second_, kThirdSpec, "the second member's download of a model nobody holds");
  stop_running_download_as(second_, "the second member stops a download of their own");
  if (HasFatalFailure()) return;
  const nlohmann::json theirs = status_as(second_, variant_spec(kQ4File));
  EXPECT_EQ(theirs["state"], "Ready") << theirs;
  expect_held_variant_whole("after the second member's commands");
}

// The same for Vek downloads: the first member's, under umask 022, is the
// first command in the cache (the member then deletes what it fetched); the
// second member's Vek download of the model publishes it.
TEST_F(ProgramSharedCacheTest, AVekDownloadAfterAnotherMembersUnderUmask022) {
  download_as(first_, kQwenSpec, "the first member's Vek download");
  const ChildRun deleted = run_as(first_, {"model-delete", kQwenSpec});
  EXPECT_EQ(success_answer(deleted, "the first member's deletion")["success"], true) << deleted.err;
  EXPECT_EQ(mode_of(cache_.path() / ".vo-vek-cache"), 02775u);
  for (const auto& e : fs::recursive_directory_iterator(cache_.path() / ".vo-vek-cache")) {
    if (e.is_directory()) {
      EXPECT_EQ(mode_of(e.path()), 02775u) << e.path();
    }
  }
  download_as(second_, kQwenSpec, "the second member's Vek download");
  EXPECT_TRUE(fake_hub::read_file(qwen_dir() / "model.safetensors") ==
              std::string(qwen_weights_->bytes.begin(), qwen_weights_->bytes.end()))
      << "the second member's Vek download did not publish the weights";
}

// A cache folder every user may write (1777, as /tmp), owned by root and of
// no group of theirs, used by two users of different primary groups, both
// under umask 022. The first user's download makes the cache's own folders,
// which stay every user's to write; the second then downloads a model nobody
// holds, stops a download of their own and one of the first user's (whose
// status row they replace), and reads the first user's model Ready. What
// each user fetched keeps the mode their umask gave it.
TEST_F(ProgramSharedCacheTest, ACacheOpenToAllLocksNoUserOut) {
  share_cache(01777, 0);
  if (HasFatalFailure()) return;
  download_as(first_user_, variant_spec(kQ4File), "the first user's download");
  for (const char* own : {".quorvex-staging", ".quorvex-download-status"}) {
    EXPECT_EQ(mode_of(cache_.path() / own), 0777u) << own;
  }
  EXPECT_EQ(mode_of(model_dir()), 0755u);
  EXPECT_EQ(mode_of(model_dir() / kQ4File), 0644u);

  download_as(second_user_, kThirdSpec, "the second user's download of a model nobody holds");
  stop_running_download_as(second_user_, "the second user stops a download of their own");
  if (HasFatalFailure()) return;
  EXPECT_EQ(mode_of(cache_.path() / ".quorvex-download-cancel"), 0777u);
  stop_running_download_of(first_user_, second_user_,
                           "the second user stops a download of the first user's");
  if (HasFatalFailure()) return;
  const nlohmann::json theirs = status_as(second_user_, variant_spec(kQ4File));
  EXPECT_EQ(theirs["state"], "Ready") << theirs;
  EXPECT_EQ(theirs["local_path"], model_dir().string()) << theirs;
  expect_held_variant_whole("after the second user's commands");
  EXPECT_EQ(mode_of(cache_.path() / "vo_org_Third-GGUF"), 0755u);
}

// In a team's cache with the sticky bit (3775), a member's download of
// another variant of a model that another member holds may not set the held
// folder aside: it fails before it fetches the variant's weight, with its
// answer and exit status 1, naming the folder and why, each time it is tried;
// the held model stays whole and Ready, and no row of the other variant is
// written.
TEST_F(ProgramSharedCacheTest, ASwitchTheStickyBitRefusesFetchesNothing) {
  share_cache(03775);
  if (HasFatalFailure()) return;
  Member owner(kFirstMember, 002);
  download_as(owner, variant_spec(kQ4File), "the owner's download");

  const size_t before = hub_.requests().size();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const ChildRun r = run_as(
        second_, {"model-download", variant_spec(kQ8File), "--expected-pattern", kStoreAnyModel});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.out << "\n" << r.err;
    const nlohmann::json said = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(said.is_object()) << r.out << "\n" << r.err;
    EXPECT_EQ(said["success"], false) << said;
    EXPECT_THAT(said["error"].dump(),
                HasSubstr(model_dir().string() +
                          " cannot be replaced: it belongs to another user and the cache's "
                          "sticky bit keeps it"))
        << said;
    expect_held_variant_whole("after another member's download of another variant");
  }
  EXPECT_LE(requests_for(weights_path(kQ8File), before).size(), 1u)
      << "the other variant's weight was fetched again";
  const nlohmann::json row = status_as(owner, variant_spec(kQ4File));
  EXPECT_EQ(row["state"], "Ready") << row;
  EXPECT_EQ(row["local_path"], model_dir().string()) << row;
  // The refused downloads wrote no row of their variant.
  const nlohmann::json other = status_as(owner, variant_spec(kQ8File));
  EXPECT_EQ(other["state"], "NotDownloaded") << other;
}

// A member's model-delete of another member's model whose folder they may
// not remove whole (the sticky bit on the cache folder; a folder made under
// umask 022) fails with its JSON answer and exit status 1, and removes
// nothing: the model stays whole and Ready for its owner.
TEST_F(ProgramSharedCacheTest, ADeletionThatMayNotRemoveTheFolderWholeRemovesNothing) {
  const OwnerCase cases[] = {
      {"sticky team folder (3775), owner under umask 002", 03775, 002,
       "EPERM: Operation not permitted"},
      {"sticky folder open to all (1777), owner under umask 002", 01777, 002,
       "EPERM: Operation not permitted"},
      {"team folder (2775), owner under umask 022", 02775, 022, "EACCES: Permission denied"},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    share_empty_cache(c.cache);
    if (HasFatalFailure()) return;
    Member owner(kFirstMember, c.owner_umask);
    download_as(owner, variant_spec(kQ4File), "the owner's download");

    const ChildRun r = run_as(second_, {"model-delete", variant_spec(kQ4File)});
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.out << "\n" << r.err;
    const nlohmann::json said = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(said.is_object()) << r.out << "\n" << r.err;
    EXPECT_EQ(said["success"], false) << said;
    EXPECT_THAT(said["error"].dump(), HasSubstr(c.error)) << said;
    EXPECT_THAT(said["error"].dump(), HasSubstr(model_dir().string())) << said;

    expect_held_variant_whole("after another member's deletion");
    EXPECT_THAT(set_aside_entries(), ::testing::IsEmpty());
    const nlohmann::json row = status_as(owner, variant_spec(kQ4File));
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_path"], model_dir().string()) << row;
  }
}

// A member who keeps umask 077 (a hardened account, a service) downloads a
// model into the team's cache, and stops a download of another part-way (its
// stage kept for a resume): nobody else may read either. Another member's
// commands about other models (a download, its status, the listings, a
// deletion) still succeed, with no word of removing what they may not read;
// their query of the unreadable model says it cannot be read; and nothing of
// the hardened member's is removed: the model stays whole and Ready, the
// stage resumable.
TEST_F(ProgramSharedCacheTest, AModelFetchedUnderUmask077LocksNoOtherMemberOut) {
  Member hardened(kFirstMember, 077);
  download_as(hardened, variant_spec(kQ4File), "the hardened member's download");
  EXPECT_EQ(mode_of(model_dir()), 02700u);

  const fs::path held_stage = cache_.path() / ".quorvex-staging" / "vo_org_Stopped-GGUF";
  {
    auto killed = program_as(hardened);
    ASSERT_TRUE(killed);
    stall_downloads_->store(true);
    ASSERT_TRUE(killed->request(kStoreDownloadCap, download_args(kHeldSpec)).ok());
    ASSERT_TRUE(test_support::eventually([&] {
      killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      return fs::file_size(held_stage / kHeldFile, ec) > 0 && !ec;
    })) << killed->stderr_text();
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }
  const nlohmann::json stopped = status_as(hardened, kHeldSpec);
  EXPECT_EQ(stopped["state"], "Failed") << stopped;
  EXPECT_EQ(stopped["resume_available"], true) << stopped;
  const std::string kept = fake_hub::read_file(held_stage / kHeldFile);
  ASSERT_FALSE(kept.empty());

  // Nothing the other member runs speaks of removing what it may not read.
  const auto expect_nothing_removed_said = [](const ChildRun& r, const std::string& what) {
    for (const char* said : {"Deleting incompatible", "Failed to delete", "Purging", "rm -rf"}) {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr(said))) << what;
    }
  };
  const ChildRun downloaded =
      run_as(second_, {"model-download", kThirdSpec, "--expected-pattern", kStoreAnyModel});
  EXPECT_EQ(success_answer(downloaded, "the other member's download")["success"], true)
      << downloaded.out << "\n"
      << downloaded.err;
  expect_nothing_removed_said(downloaded, "the other member's download");

  const ChildRun status = run_as(second_, {"model-status", kThirdSpec});
  EXPECT_EQ(success_answer(status, "the other member's status")["state"], "Ready") << status.out;
  expect_nothing_removed_said(status, "the other member's status");

  const ChildRun listed = run_as(second_, {"list-models"}, "vezivirorur");
  const nlohmann::json models = success_answer(listed, "the other member's listing")["models"];
  expect_nothing_removed_said(listed, "the other member's listing");
  bool third_ready = false;
  for (const nlohmann::json& row : models) {
    if (row.value("model_spec", "").starts_with(kThirdSpec)) {
      third_ready = row.value("state", "") == "Ready";
    }
  }
  EXPECT_TRUE(third_ready) << models;
  EXPECT_THAT(listed.err, HasSubstr(model_dir().string()))
      << "the listing names no unreadable model";

  const ChildRun compatible =
      run_as(second_, {"list-compatible-models"}, R"({"architectures":["llama"]})");
  success_answer(compatible, "the other member's compatible listing");
  expect_nothing_removed_said(compatible, "the other member's compatible listing");

  const ChildRun unreadable = run_as(second_, {"model-status", variant_spec(kQ4File)});
  EXPECT_TRUE(unreadable.status.exited_with(1)) << unreadable.status << "\n" << unreadable.err;
  EXPECT_THAT(unreadable.err, HasSubstr("cannot be read")) << unreadable.err;
  EXPECT_THAT(unreadable.err, HasSubstr(model_dir().string())) << unreadable.err;
  EXPECT_THAT(unreadable.err, HasSubstr("EACCES")) << unreadable.err;
  expect_nothing_removed_said(unreadable, "the other member's status of the unreadable model");

  const ChildRun refused = run_as(second_, {"model-delete", variant_spec(kQ4File)});
  EXPECT_TRUE(refused.status.exited_with(1)) << refused.status << "\n" << refused.err;
  EXPECT_THAT(refused.out + refused.err, HasSubstr("cannot be read")) << refused.out;
  expect_nothing_removed_said(refused, "the other member's deletion of the unreadable model");

  const ChildRun deleted = run_as(second_, {"model-delete", kThirdSpec});
  EXPECT_EQ(success_answer(deleted, "the other member's deletion")["success"], true) << deleted.out;
  expect_nothing_removed_said(deleted, "the other member's deletion");
  EXPECT_FALSE(fs::exists(cache_.path() / "vo_org_Third-GGUF"));

  expect_held_variant_whole("after the other member's commands");
  EXPECT_TRUE(fake_hub::read_file(held_stage / kHeldFile) == kept)
      << "the hardened member's stage lost what it had fetched";
  EXPECT_EQ(status_as(hardened, variant_spec(kQ4File))["state"], "Ready");
  const nlohmann::json resumable = status_as(hardened, kHeldSpec);
  EXPECT_EQ(resumable["state"], "Failed") << resumable;
  EXPECT_EQ(resumable["resume_available"], true) << resumable;

  // Under umask 027 what a member fetches stays the group's to read.
  constexpr uid_t kCarefulMember = 47103;
  Member careful(kCarefulMember, 027);
  download_as(careful, kThirdSpec, "a download under umask 027");
  EXPECT_EQ(mode_of(cache_.path() / "vo_org_Third-GGUF"), 02750u);
  EXPECT_EQ(status_as(second_, kThirdSpec)["state"], "Ready");
}

// A member's download of another variant waits for a download of the model
// that another member runs, and finds, once that one is published, a folder it
// may neither read (its owner fetched it under umask 077) nor set aside (the
// cache's sticky bit). It fails as a download started then does, before it
// fetches its variant's weight, with its answer and exit status 1; the first
// member's model stays whole and Ready for them, nothing is set aside, and no
// row of the other variant is written.
TEST_F(ProgramSharedCacheTest, ADownloadThatWaitedLeavesAModelItMayNotReplaceWhole) {
  const OwnerCase cases[] = {
      {"team folder (2775), owner under umask 077", 02775, 077,
       "' cannot be read by this user (another user's files, which their modes keep from this "
       "user); nothing of it was changed: "},
      {"sticky team folder (3775), owner under umask 002", 03775, 002,
       " cannot be replaced: it belongs to another user and the cache's sticky bit keeps it"},
  };
  // The first member's download is held by pacing its weight, which the hub
  // keeps up for a minute, not by its stall, which it keeps up for ten
  // seconds: on a loaded machine the waiting download may take longer than
  // that to reach its wait, and would then find the model published.
  hub_.route("GET", weights_path(kQ4File), [body = q4_body_](const test_support::RecordedRequest&) {
    test_support::Reply r = test_support::Reply::with_status(200, body);
    r.serve_ranges = true;
    r.bytes_per_second = 32 * 1024;
    return r;
  });
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    share_empty_cache(c.cache);
    if (HasFatalFailure()) return;
    Member owner(kFirstMember, c.owner_umask);

    auto first = program_as(owner);
    ASSERT_TRUE(first);
    const auto held = start_held_download(*first, variant_spec(kQ4File), kQ4File);
    ASSERT_TRUE(held);

    const size_t before = hub_.requests().size();
    test_support::RunningChild waiting = [&] {
      const test_support::ScopedUmask mask(second_.umask);
      return test_support::RunningChild::start(spec_for(
          second_,
          {"model-download", variant_spec(kQ8File), "--expected-pattern", kStoreAnyModel}));
    }();
    const std::string waits =
        "Waiting for another download of " + variant_spec(kQ4File) + " to finish";
    const bool said = test_support::eventually(
        [&] {
          first->wait_until([] { return false; }, std::chrono::milliseconds(5));
          return waiting.run_until(
              [&](const ChildRun& r) { return r.err.find(waits) != std::string::npos; },
              std::chrono::milliseconds(5));
        },
        std::chrono::seconds(50));
    ASSERT_TRUE(said) << waiting.so_far().err;
    stall_downloads_->store(false);
    hub_.release_stalls();

    const nlohmann::json published = answer(collect_all({{first.get(), *held}})[0]);
    ASSERT_EQ(published["success"], true) << published << "\n" << first->stderr_text();
    const ChildRun r = waiting.finish(std::chrono::seconds(120));
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_TRUE(r.status.exited_with(1)) << r.status << "\n" << r.out << "\n" << r.err;
    const nlohmann::json said_after = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(said_after.is_object()) << r.out << "\n" << r.err;
    EXPECT_EQ(said_after["success"], false) << said_after;
    EXPECT_THAT(said_after["error"].dump(), HasSubstr(c.error)) << said_after;
    EXPECT_THAT(requests_for(weights_path(kQ8File), before), ::testing::IsEmpty())
        << "the waiting download fetched its variant's weight";

    expect_held_variant_whole("after the waiting download");
    EXPECT_THAT(set_aside_entries(), ::testing::IsEmpty());
    const nlohmann::json row = status_as(owner, variant_spec(kQ4File));
    EXPECT_EQ(row["state"], "Ready") << row;
    EXPECT_EQ(row["local_path"], model_dir().string()) << row;
    // The refused download wrote no row of its variant.
    const nlohmann::json other = status_as(owner, variant_spec(kQ8File));
    EXPECT_EQ(other["state"], "NotDownloaded") << other;
    finish_program(*first);
  }
}

// A member's download under umask 077 stopped with Ctrl-C halfway leaves a
// stage no other member may inspect. Another member's listing and status
// answer, exit 0, with the download gone (Failed, the figures its row holds,
// no process, and why), and write nothing; their download and deletion of that
// variant fail, changing nothing. The owner's next download resumes it and
// ends byte for byte the hub's.
TEST_F(ProgramSharedCacheTest, AStoppedDownloadNoOtherMemberMayInspectIsShownGone) {
  Member hardened(kFirstMember, 077);
  const fs::path held_stage = cache_.path() / ".quorvex-staging" / "vo_org_Stopped-GGUF";
  {
    auto stopped = program_as(hardened);
    ASSERT_TRUE(stopped);
    stall_downloads_->store(true);
    ASSERT_TRUE(stopped->request(kStoreDownloadCap, download_args(kHeldSpec)).ok());
    ASSERT_TRUE(test_support::eventually([&] {
      stopped->wait_until([] { return false; }, std::chrono::milliseconds(5));
      return any_stored_row([](nlohmann::json row) {
        return row["downloaded_bytes"].is_number() && row["downloaded_bytes"].get<uint64_t>() > 0;
      });
    })) << "the stopped download's row never counted a byte:\n"
        << stopped->stderr_text();
    ASSERT_EQ(::kill(stopped->pid(), SIGINT), 0);
    ASSERT_TRUE(stopped->wait_exit()) << "the download did not stop:\n" << stopped->stderr_text();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }
  const std::string kept = fake_hub::read_file(held_stage / kHeldFile);
  ASSERT_FALSE(kept.empty());
  const fs::path row_file = only_row_file();
  ASSERT_FALSE(row_file.empty());
  const std::string row_before = fake_hub::read_file(row_file);
  const nlohmann::json stored_row = nlohmann::json::parse(row_before, nullptr, false);
  ASSERT_EQ(stored_row.value("state", ""), "Downloading") << stored_row;

  const ChildRun listed = run_as(second_, {"list-models"}, "vezivirorur");
  EXPECT_TRUE(listed.status.exited_with(0)) << listed.status << "\n" << listed.err;
  const nlohmann::json models = success_answer(listed, "the other member's listing")["models"];
  ASSERT_TRUE(models.is_array()) << listed.out;
  bool listed_stopped = false;
  for (const nlohmann::json& row : models) {
    EXPECT_NE(row["state"], "Downloading") << row;
    if (!row.value("model_spec", "").starts_with(kHeldSpec)) continue;
    listed_stopped = true;
    EXPECT_EQ(row["state"], "Failed") << row;
    EXPECT_TRUE(row.value("process_id", nlohmann::json()).is_null()) << row;
    EXPECT_EQ(row["downloaded_bytes"], stored_row["downloaded_bytes"]) << row;
    EXPECT_EQ(row["total_bytes"], stored_row["total_bytes"]) << row;
    EXPECT_EQ(row["resume_available"], true) << row;
    EXPECT_THAT(row.value("error_message", ""), HasSubstr("cannot be inspected by this user"))
        << row;
  }
  EXPECT_TRUE(listed_stopped) << models;
  const nlohmann::json status = status_as(second_, kHeldSpec);
  EXPECT_EQ(status["state"], "Failed") << status;
  EXPECT_TRUE(status.value("process_id", nlohmann::json()).is_null()) << status;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"model-download", kHeldSpec, "--expected-pattern", kStoreAnyModel},
        std::vector<std::string>{"model-delete", kHeldSpec}}) {
    SCOPED_TRACE(args[0]);
    const ChildRun refused = run_as(second_, args);
    EXPECT_TRUE(refused.status.exited_with(1)) << refused.status << "\n" << refused.err;
    EXPECT_THAT(refused.out + refused.err, HasSubstr("cannot be read by this user"))
        << refused.out << "\n"
        << refused.err;
  }
  EXPECT_EQ(only_row_file(), row_file);
  EXPECT_TRUE(fake_hub::read_file(row_file) == row_before)
      << "another member's commands wrote the stopped row";
  EXPECT_TRUE(fake_hub::read_file(held_stage / kHeldFile) == kept)
      << "the stopped download's stage lost what it had fetched";

  const size_t before = hub_.requests().size();
  download_as(hardened, kHeldSpec, "the owner's next download");
  std::vector<std::string> ranges;
  for (const auto& r :
       requests_for("/" + std::string(kHeldRepo) + "/resolve/rev1/" + kHeldFile, before)) {
    if (auto range = r.header("range")) ranges.push_back(*range);
  }
  EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-"});
  EXPECT_TRUE(fake_hub::read_file(cache_.path() / "vo_org_Stopped-GGUF" / kHeldFile) ==
              tiny_weights('s', 6 * 1024 * 1024))
      << "the resumed weight differs from the hub's";
}

// A member under umask 077 stops a download of one variant of a GGUF model
// halfway with Ctrl-C: its stage is theirs alone. Another member's download
// of the other variant fails on that stage with its answer, and leaves every
// status row as it stood: it writes no row of its variant claiming the stage,
// so that member's model-delete of that variant then succeeds and leaves the
// stage, a third member's download of it answers its failure too, that
// variant is NotDownloaded to all, and the owner finds their own download
// stopped, resumable, as they left it, and resumes it.
TEST_F(ProgramSharedCacheTest, ADownloadRefusedByAnotherMembersStageLeavesEveryRowAsItWas) {
  Member hardened(kFirstMember, 077);
  const std::string kept = interrupt_download_as(hardened, kQ4File);
  ASSERT_FALSE(kept.empty());
  const fs::path row_file = only_row_file();
  ASSERT_FALSE(row_file.empty());
  const std::string row_before = fake_hub::read_file(row_file);
  const size_t before = hub_.requests().size();

  refused_download_as(second_, variant_spec(kQ8File), "EACCES: Permission denied");
  EXPECT_EQ(only_row_file(), row_file);
  EXPECT_TRUE(fake_hub::read_file(row_file) == row_before)
      << "the refused download wrote the stopped download's row";

  const ChildRun deleted = run_as(second_, {"model-delete", variant_spec(kQ8File)});
  EXPECT_TRUE(deleted.status.exited_with(0)) << deleted.status << "\n" << deleted.err;
  EXPECT_EQ(success_answer(deleted, "the deletion of the other variant")["success"], true)
      << deleted.out << "\n"
      << deleted.err;

  constexpr uid_t kThirdMember = 47103;
  Member third(kThirdMember, 022);
  refused_download_as(third, variant_spec(kQ8File), "EACCES: Permission denied");

  EXPECT_THAT(requests_for(weights_path(kQ8File), before), ::testing::IsEmpty())
      << "a refused download fetched the other variant's weight";
  EXPECT_TRUE(fake_hub::read_file(stage_dir() / kQ4File) == kept)
      << "the stopped download's stage lost what it had fetched";
  for (const Member* m : {&second_, &hardened}) {
    const nlohmann::json other = status_as(*m, variant_spec(kQ8File));
    EXPECT_EQ(other["state"], "NotDownloaded") << other;
  }
  expect_resumed_by_owner(hardened, kQ4File, kept);
}

// A member under umask 022 or 027 stops a download halfway with Ctrl-C: its
// stage is the others' to read, not to write. Another member's download of
// that very variant fails on the stage (it may not write its record there)
// with its answer, and writes nothing into the owner's row: the owner finds
// it as they left it, and their next download resumes the stage, asking the
// hub only for the bytes it lacks.
TEST_F(ProgramSharedCacheTest, ADownloadRefusedByAnotherMembersStageOfItsVariantLeavesTheirRow) {
  constexpr uid_t kOtherMember = 47103;
  struct Case {
    const char* name;
    mode_t owner_umask;
    mode_t member_umask;
  };
  const Case cases[] = {
      {"owner under umask 022, member under 002", 022, 002},
      {"owner under umask 027, member under 022", 027, 022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share_empty_cache(02775);
    if (HasFatalFailure()) return;
    Member owner(kFirstMember, c.owner_umask);
    Member member(kOtherMember, c.member_umask);
    const std::string kept = interrupt_download_as(owner, kQ4File);
    ASSERT_FALSE(kept.empty());

    refused_download_as(member, variant_spec(kQ4File), "EACCES: Permission denied");

    expect_resumed_by_owner(owner, kQ4File, kept);
  }
}

// In the team's cache, a member under umask 002 stops a download halfway
// through a file with Ctrl-C, and a member under umask 077 resumes it: a
// sharded model stopped in its first shard (the resumer continues that shard
// and fetches the second) and a GGUF variant (the resumer continues its
// weight). The published model is the group's as the first member began it:
// every file in it, those the resumer fetched and the model's record
// included (also once a query of the resumer's wrote it anew), takes the first
// member's modes; the first member and a member under umask 022 find it
// Ready, and the latter may delete it.
TEST_F(ProgramSharedCacheTest, AModelResumedFromAnotherMembersStageIsTheGroups) {
  const std::string shard_one(6 * 1024 * 1024, '1');
  const std::string shard_two(5 * 1024 * 1024, '2');
  publish_sharded(shard_one, shard_two);

  struct Case {
    const char* name;
    std::string spec;
    std::string glob_spec;  // a spec of the same files that only the hub can resolve
    std::string repo;
    std::string folder;  // the model's folder, and its stage, by name
    const char* stopped_in;
    std::string stopped_body;
    // A file the resumer fetches itself, besides the record: none when it only
    // continues the stopped file.
    const char* fetched_by_resumer;
  };
  const Case cases[] = {
      {"a sharded model stopped in its first shard", kShardedSpec,
       std::string(kShardedSpec) + "?include=*.safetensors", kShardedRepo, "vo_org_Sharded-7B",
       kFirstShard, shard_one, kSecondShard},
      {"a GGUF variant stopped in its weight", variant_spec(kQ4File),
       std::string("vo:") + kTinyRepo + "?include=*Q4_K_M*", kTinyRepo, "vo_org_Tiny-Llama-GGUF",
       kQ4File, q4_body_, nullptr},
  };
  constexpr uid_t kHardenedMember = 47103;
  constexpr uid_t kCarefulMember = 47104;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    share_empty_cache(02775);
    if (HasFatalFailure()) return;
    Member owner(kFirstMember, 002);
    Member hardened(kHardenedMember, 077);
    Member careful(kCarefulMember, 022);
    const fs::path stage = cache_.path() / ".quorvex-staging" / c.folder;
    const fs::path folder = cache_.path() / c.folder;

    const std::string kept = interrupt_download_of(owner, c.spec, stage, c.stopped_in);
    ASSERT_FALSE(kept.empty());
    ASSERT_LT(kept.size(), c.stopped_body.size());
    const size_t before = hub_.requests().size();
    download_as(hardened, c.spec, "the hardened member's resumed download");
    std::vector<std::string> ranges;
    for (const auto& r :
         requests_for("/" + c.repo + "/resolve/" + (c.repo == kShardedRepo ? "main" : "rev1") +
                          "/" + c.stopped_in,
                      before)) {
      if (auto range = r.header("range")) ranges.push_back(*range);
    }
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-"})
        << "the stopped file was not resumed from where it stopped";
    EXPECT_TRUE(fake_hub::read_file(folder / c.stopped_in) == c.stopped_body)
        << "the resumed file differs from the hub's";

    // A query of the resumer's that the hub answers finds a file touched,
    // reads it again and writes the record anew.
    const fs::path record = folder / ".quorvex-model-spec.json";
    const std::string recorded = fake_hub::read_file(record);
    fs::last_write_time(folder / c.stopped_in,
                        fs::last_write_time(folder / c.stopped_in) - std::chrono::hours(1));
    const nlohmann::json available = success_answer(
        run_as(hardened, {"model-available", c.glob_spec}), "the resumer's availability query");
    EXPECT_EQ(available["local_available"], true) << available;
    EXPECT_FALSE(fake_hub::read_file(record) == recorded) << "the query kept the record as it was";

    // Every file of the model is the group's to read and write, as the
    // owner's own are, whoever fetched it.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.user.uid()) << "the folder changed hands";
    EXPECT_EQ(mode_of(folder), 02775u);
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      const mode_t expected = e.is_directory() ? 02775u : 0664u;
      EXPECT_EQ(mode_of(e.path()), expected) << e.path();
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_gid, kTeam) << e.path();
    }
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, hardened.user.uid()) << "the test meant the resumer to write the record";
    if (c.fetched_by_resumer != nullptr) {
      ASSERT_EQ(::stat((folder / c.fetched_by_resumer).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, hardened.user.uid())
          << "the test meant the resumer to fetch " << c.fetched_by_resumer;
    }

    for (const Member* m : {&owner, &careful}) {
      const nlohmann::json row = status_as(*m, c.spec);
      EXPECT_EQ(row["state"], "Ready") << row;
      EXPECT_EQ(row["local_path"], folder.string()) << row;
      const nlohmann::json path =
          success_answer(run_as(*m, {"model-path", c.spec}), "the path of " + c.spec);
      EXPECT_EQ(path["path"], folder.string()) << path;
    }
    const ChildRun deleted = run_as(careful, {"model-delete", c.spec});
    EXPECT_TRUE(deleted.status.exited_with(0)) << deleted.status << "\n" << deleted.err;
    EXPECT_EQ(success_answer(deleted, "the 022 member's deletion")["success"], true)
        << deleted.out << "\n"
        << deleted.err;
    EXPECT_FALSE(fs::exists(folder)) << "the deletion left the model's folder";
  }
}

// In the team's cache, with or without the sticky bit, a member under umask
// 002 holds one shard of a sharded model (its include spec), and a member
// under a stricter umask (022, 027, 077) downloads the plain spec, which adds
// the other shard to that folder, and stops it with Ctrl-C halfway through
// that shard. The stage it leaves takes the folder's modes, not the stopper's
// umask: the group's to write. The folder's owner then downloads the plain
// spec: it goes on with the shard from where it stopped and publishes the
// model whole into the folder, which stays the owner's, in the group, with
// its mode. So the owner may switch the model to its other variant and delete
// it, the sticky bit or not.
TEST_F(ProgramSharedCacheTest, AStoppedAdditionToAnotherMembersFolderIsTheGroups) {
  const std::string shard_one(6 * 1024 * 1024, '1');
  const std::string shard_two(5 * 1024 * 1024, '2');
  publish_sharded(shard_one, shard_two, /*with_bin=*/true);
  const std::string held_spec = std::string(kShardedSpec) + "?include=" + kFirstShard;
  const fs::path stage = cache_.path() / ".quorvex-staging" / "vo_org_Sharded-7B";
  const fs::path folder = cache_.path() / "vo_org_Sharded-7B";
  constexpr uid_t kStopper = 47103;
  for (const mode_t cache_mode : {mode_t{02775}, mode_t{03775}}) {
    for (const mode_t stopper_umask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
      SCOPED_TRACE(::testing::Message() << "a cache of mode 0" << std::oct << cache_mode
                                        << ", the stopper under umask 0" << stopper_umask);
      share_empty_cache(cache_mode);
      if (HasFatalFailure()) return;
      Member owner(kFirstMember, 002);
      Member stopper(kStopper, stopper_umask);
      download_as(owner, held_spec, "the owner's download of the first shard");
      ASSERT_TRUE(fake_hub::read_file(folder / kFirstShard) == shard_one);
      ASSERT_FALSE(fs::exists(folder / kSecondShard));

      const std::string kept = interrupt_download_of(stopper, kShardedSpec, stage, kSecondShard);
      ASSERT_FALSE(kept.empty());
      ASSERT_LT(kept.size(), shard_two.size());

      // The stage, the stopper's, is the group's as the owner's folder is.
      struct stat st {};
      ASSERT_EQ(::stat(stage.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, stopper.user.uid()) << "the test meant the stopper to make the stage";
      EXPECT_EQ(st.st_gid, kTeam);
      EXPECT_EQ(mode_of(stage), 02775u);
      for (const auto& e : fs::recursive_directory_iterator(stage)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_EQ(st.st_gid, kTeam) << e.path();
        EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 02775u : 0664u) << e.path();
      }

      const size_t before = hub_.requests().size();
      download_as(owner, kShardedSpec, "the owner's download of the plain spec");
      EXPECT_EQ(sharded_ranges_asked(kSecondShard, before),
                std::vector<std::string>{"bytes=" + std::to_string(kept.size()) + "-"})
          << "the stopped shard was not resumed from where it stopped";
      EXPECT_TRUE(fake_hub::read_file(folder / kFirstShard) == shard_one);
      EXPECT_TRUE(fake_hub::read_file(folder / kSecondShard) == shard_two)
          << "the resumed shard differs from the hub's";
      EXPECT_FALSE(fs::exists(stage)) << "the stage outlived the publication";
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, owner.user.uid()) << "the folder changed hands";
      EXPECT_EQ(st.st_gid, kTeam);
      EXPECT_EQ(mode_of(folder), 02775u);

      download_as(owner, kBinSpec, "the owner's switch to the other variant");
      EXPECT_TRUE(fs::exists(folder / "pytorch_model.bin"));
      EXPECT_FALSE(fs::exists(folder / kFirstShard));
      const ChildRun deleted = run_as(owner, {"model-delete", kBinSpec});
      EXPECT_TRUE(deleted.status.exited_with(0)) << deleted.status << "\n" << deleted.err;
      EXPECT_EQ(success_answer(deleted, "the owner's deletion")["success"], true)
          << deleted.out << "\n"
          << deleted.err;
      EXPECT_FALSE(fs::exists(folder)) << "the deletion left the model's folder";
      EXPECT_FALSE(fs::exists(stage)) << "the deletion left a stage";
    }
  }
}

// What a model folder holds, file by file (its record aside): owner, mode
// and inode, to tell a file fetched again or taken over from one left as it
// was.
struct HeldFile {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t inode = 0;
  bool operator==(const HeldFile&) const = default;
};
std::map<std::string, HeldFile> held_files(const fs::path& folder) {
  std::map<std::string, HeldFile> held;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().lexically_relative(folder).generic_string();
    if (name == ".quorvex-model-spec.json") continue;
    struct stat st {};
    EXPECT_EQ(::stat(e.path().c_str(), &st), 0) << e.path();
    held[name] = HeldFile{st.st_uid, st.st_gid, st.st_mode & 07777, st.st_ino};
  }
  return held;
}

// The text at `key` of an answer; empty where it has none (a command that
// failed printed no answer).
std::string text_at(const nlohmann::json& answer, const char* key) {
  const auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// In the team's cache, a member (the owner) downloads a model of a repository
// that lists weights of another format beside the safetensors ones (a PyTorch
// file; a checkpoint in a subfolder), and another member downloads the same
// variant with another spec, for the same pattern:
// - a spec that only excludes more (README.md) is answered from the cache:
//   "Model cached locally", no file fetched, the folder, its files and its
//   record left as they are, the owner's with their modes, nothing set aside;
// - the plain spec, after the owner's that left README.md out, adds that file
//   to the folder, which stays the owner's with its mode; the file takes the
//   folder's modes, and no file the folder held is fetched again or changes;
// - where the owner's umask keeps the others from writing the folder (022),
//   that addition fails before it fetches anything, and changes nothing.
// Either way every member (a third one under umask 022 too) is then told the
// variant is Ready, by both specs, and its path.
class ProgramSharedHeldVariantTest : public ProgramSharedCacheTest {
 protected:
  enum class Second { kCached, kAdds, kRefused };
  struct Case {
    const char* name;
    size_t repo;  // of repos_with_two_weight_formats()
    mode_t owner_umask;
    mode_t member_umask;
    bool plain_first;  // else the owner excludes README.md and the member gives the plain spec
    Second second;
  };

  void SetUp() override {
    ProgramSharedCacheTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    repos_ = repos_with_two_weight_formats();
    for (const fake_hub::HubModel& m : repos_) publish_with_main_reads(hub_, m);
  }

  void expect_held_variant_kept(const Case& c) {
    SCOPED_TRACE(c.name);
    share_empty_cache(02775);
    if (HasFatalFailure()) return;
    Member owner(kFirstMember, c.owner_umask);
    Member member(kOtherMember, c.member_umask);
    Member careful(kCarefulMember, 022);
    const fake_hub::HubModel& repo = repos_[c.repo];
    const fs::path folder = cache_.path() / folder_name_of(repo.id);
    const std::string plain = "vo:" + repo.id;
    const std::string narrower = plain + "?exclude=README.md";
    const std::string& first_spec = c.plain_first ? plain : narrower;
    const std::string& second_spec = c.plain_first ? narrower : plain;

    const ChildRun first =
        run_as(owner, {"model-download", first_spec, "--expected-pattern", kSafetensorsPattern});
    ASSERT_EQ(success_answer(first, "the owner's download")["success"], true) << first.err;
    const mode_t folder_mode = 02777 & ~c.owner_umask;
    ASSERT_EQ(mode_of(folder), folder_mode);
    const std::map<std::string, HeldFile> owned = held_files(folder);
    const std::string record = fake_hub::read_file(folder / ".quorvex-model-spec.json");

    const size_t before = hub_.requests().size();
    const ChildRun second =
        run_as(member, {"model-download", second_spec, "--expected-pattern", kSafetensorsPattern});
    std::vector<std::string> fetched;
    for (const auto& r : hub_.requests() | std::views::drop(before)) {
      const std::string files = "/" + repo.id + "/resolve/rev1/";
      if (r.path.starts_with(files)) fetched.push_back(r.path.substr(files.size()));
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner.user.uid()) << "the folder changed hands";
    EXPECT_EQ(mode_of(folder), folder_mode);
    EXPECT_THAT(set_aside_entries(), ::testing::IsEmpty());
    std::map<std::string, HeldFile> now = held_files(folder);
    switch (c.second) {
      case Second::kCached:
        EXPECT_EQ(success_answer(second, "the member's download")["success"], true) << second.err;
        EXPECT_THAT(second.err, HasSubstr("Model cached locally: " + folder.string()));
        EXPECT_THAT(second.err, ::testing::Not(HasSubstr("Model ready")));
        EXPECT_THAT(fetched, ::testing::IsEmpty());
        EXPECT_TRUE(now == owned) << "a file of the folder was fetched again or changed";
        EXPECT_TRUE(fake_hub::read_file(folder / ".quorvex-model-spec.json") == record)
            << "the cached answer wrote the folder's record";
        break;
      case Second::kAdds: {
        EXPECT_EQ(success_answer(second, "the member's download")["success"], true) << second.err;
        EXPECT_THAT(second.err, ::testing::Not(HasSubstr("Cannot link")));
        for (const std::string& path : fetched) EXPECT_EQ(path, "README.md");
        ASSERT_EQ(now.count("README.md"), 1u) << "the plain spec's README.md was not added";
        const HeldFile added = now["README.md"];
        EXPECT_EQ(added.mode, 0664u);
        EXPECT_EQ(added.gid, kTeam);
        now.erase("README.md");
        EXPECT_TRUE(now == owned) << "a file the folder held was fetched again or changed";
        EXPECT_EQ(mode_of(folder / ".quorvex-model-spec.json"), 0664u);
        EXPECT_TRUE(fake_hub::read_file(folder / "README.md") == repo.files->front().body);
        break;
      }
      case Second::kRefused: {
        EXPECT_TRUE(second.status.exited_with(1)) << second.status << "\n" << second.err;
        const nlohmann::json said = nlohmann::json::parse(second.out, nullptr, false);
        ASSERT_TRUE(said.is_object()) << "no JSON answer: " << second.out << "\n" << second.err;
        EXPECT_EQ(said.value("success", true), false) << said;
        EXPECT_THAT(text_at(said, "error"), HasSubstr("cannot be added to")) << said;
        EXPECT_THAT(fetched, ::testing::IsEmpty());
        EXPECT_TRUE(now == owned) << "a file of the folder was fetched again or changed";
        EXPECT_TRUE(fake_hub::read_file(folder / ".quorvex-model-spec.json") == record)
            << "the refused download wrote the folder's record";
        break;
      }
    }

    for (const Member* m : {&owner, &member, &careful}) {
      for (const std::string& spec : {plain, narrower}) {
        SCOPED_TRACE(spec);
        const nlohmann::json row = status_as(*m, spec);
        EXPECT_EQ(text_at(row, "state"), "Ready") << row;
        EXPECT_EQ(text_at(row, "local_path"), folder.string()) << row;
      }
      const nlohmann::json path =
          success_answer(run_as(*m, {"model-path", first_spec}), "the path of " + first_spec);
      EXPECT_EQ(text_at(path, "path"), folder.string()) << path;
    }
  }

  static constexpr uid_t kOtherMember = 47103;
  static constexpr uid_t kCarefulMember = 47104;
  std::vector<fake_hub::HubModel> repos_;
};

// The owner's umask (002) lets the group write the folder: the member (077)
// is answered from the cache, or adds the one file the owner left out. Each
// case runs as a ctest entry of its own (a dozen program runs as three users).
TEST_F(ProgramSharedHeldVariantTest, ANarrowerSpecIsAnsweredFromAFolderBesideAPyTorchFile) {
  expect_held_variant_kept({"PyTorch file beside, plain then narrower", 0, 002, 077,
                            /*plain_first=*/true, Second::kCached});
}

TEST_F(ProgramSharedHeldVariantTest, ANarrowerSpecIsAnsweredFromAFolderBesideASubfolderCheckpoint) {
  expect_held_variant_kept({"checkpoint in a subfolder, plain then narrower", 1, 002, 077,
                            /*plain_first=*/true, Second::kCached});
}

TEST_F(ProgramSharedHeldVariantTest, APlainSpecAddsToAFolderBesideAPyTorchFile) {
  expect_held_variant_kept({"PyTorch file beside, narrower then plain", 0, 002, 077,
                            /*plain_first=*/false, Second::kAdds});
}

TEST_F(ProgramSharedHeldVariantTest, APlainSpecAddsToAFolderBesideASubfolderCheckpoint) {
  expect_held_variant_kept({"checkpoint in a subfolder, narrower then plain", 1, 002, 077,
                            /*plain_first=*/false, Second::kAdds});
}

// The owner's umask (022) keeps the group from writing the folder: the
// member (002) is answered from the cache, or refused before anything is
// fetched; the folder is never fetched again nor set aside.
TEST_F(ProgramSharedHeldVariantTest, ANarrowerSpecIsAnsweredFromAFolderUnder022) {
  expect_held_variant_kept({"PyTorch file beside, 022 then 002, plain then narrower", 0, 022, 002,
                            /*plain_first=*/true, Second::kCached});
}

TEST_F(ProgramSharedHeldVariantTest, APlainSpecThatMayNotAddToAFolderUnder022FetchesNothing) {
  expect_held_variant_kept({"PyTorch file beside, 022 then 002, narrower then plain", 0, 022, 002,
                            /*plain_first=*/false, Second::kRefused});
}

// A member's model in the team's cache (2775), its weight only touched. A
// user outside the group, who may read the model but not write its folder, is
// answered Ready, without a word of the record, which stays as it was. A
// member under umask 077 whose status reads the weight writes its new time
// into the record, which stays as open as the folder's files: the group's to
// read and write, every user's to read. The outsider, the owner and a member
// under umask 022 are answered Ready from the record alone then.
TEST_F(ProgramSharedCacheTest, ATouchedWeightIsRecordedForAllByAMemberUnderUmask077) {
  constexpr uid_t kHardenedMember = 47103;
  constexpr uid_t kCarefulMember = 47104;
  Member hardened(kHardenedMember, 077);
  Member careful(kCarefulMember, 022);
  const std::string spec = variant_spec(kQ4File);
  download_as(second_, spec, "the owner's download");
  const fs::path record = model_dir() / ".quorvex-model-spec.json";
  const fs::path weight = model_dir() / kQ4File;
  ASSERT_EQ(mode_of(model_dir()), 02775u);
  ASSERT_EQ(mode_of(record), 0664u);
  const auto recorded_time = [&] {
    const nlohmann::json r = nlohmann::json::parse(fake_hub::read_file(record), nullptr, false);
    return r.is_object() ? r["verified"][kQ4File].value("mtime_unix", uint64_t{0}) : 0;
  };
  const auto set_mtime = [&](int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, weight.c_str(), times, 0), 0);
  };
  constexpr int64_t kTouched = 1'600'000'000;
  set_mtime(kTouched);
  const std::string untouched = fake_hub::read_file(record);
  ASSERT_NE(recorded_time(), static_cast<uint64_t>(kTouched));

  const auto expect_ready_quietly = [&](const Member& m, const std::string& who) {
    const ChildRun r = run_as(m, {"model-status", spec});
    const nlohmann::json row = success_answer(r, who + "'s status");
    EXPECT_EQ(row["state"], "Ready") << who << ": " << row;
    EXPECT_EQ(row["local_path"], model_dir().string()) << who << ": " << row;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("record"))) << who;
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr(".quorvex-model-spec.json"))) << who;
  };
  expect_ready_quietly(first_user_, "the outsider");
  EXPECT_TRUE(fake_hub::read_file(record) == untouched)
      << "a user who may not write the folder changed its record";

  expect_ready_quietly(hardened, "the member under umask 077");
  // Without it, the weight changed below would be read, and found damaged.
  ASSERT_EQ(recorded_time(), static_cast<uint64_t>(kTouched)) << "the status left the record";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, hardened.user.uid()) << "the test meant that member to write the record";
  EXPECT_EQ(st.st_gid, kTeam);
  EXPECT_EQ(mode_of(record), 0664u);

  // From the record alone now: bytes changed behind the weight's size and
  // time go unnoticed, as only an answer that reads nothing misses them.
  std::string other = fake_hub::read_file(weight);
  other.back() ^= 1;
  fake_hub::write_file(weight, other);
  set_mtime(kTouched);
  for (const auto& [m, who] : {std::pair<const Member*, std::string>{&first_user_, "the outsider"},
                               {&second_, "the owner"},
                               {&careful, "the member under umask 022"}}) {
    expect_ready_quietly(*m, who);
  }
  other.back() ^= 1;
  fake_hub::write_file(weight, other);
  set_mtime(kTouched);
  expect_held_variant_whole("after every member's status");
}

}  // namespace
}  // namespace cartridge

// The status store: rows and cancel markers on disk, the dead-process rule,
// listing, deletion, and what failed or interrupted writes leave behind.
#include "cartridge/store/status_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/store/file_lock.h"
#include "cartridge/store/store_test_util.h"
#include "common/sha256.h"
#include "platform/process_liveness.h"
#include "support/captured_diagnostics.h"
#include "support/forked_child.h"
#include "support/gone_process.h"
#include "support/latch.h"
#include "support/named_pipe.h"
#include "support/read_only_mount.h"
#include "support/refused_writes.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::read_text;
using test_support::refined;
using test_support::write_text;

FileLock hold_lock_of(const StatusStore& store, const DownloadStatus& r) {
  const fs::path path = store.download_lock_path_for_identity(r.identity_key());
  fs::create_directories(path.parent_path());
  auto lock = FileLock::try_lock(path);
  EXPECT_TRUE(lock.ok() && lock->has_value());
  return std::move(**lock);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A store whose process probe answers from a set of "running" ids.
class StatusStoreTest : public ::testing::Test {
 protected:
  StatusStoreTest()
      : running_(std::make_shared<std::set<uint32_t>>()),
        store_(dir_.path(),
               [running = running_](uint32_t pid) { return running->count(pid) > 0; }) {
    running_->insert(platform::current_process_id());
  }

  // A row with fixed times, so that files can be compared byte for byte.
  DownloadStatus row(std::string spec = "vo:org/model", ModelState state = ModelState::Ready) {
    DownloadStatus s = DownloadStatus::create(spec);
    s.refined = refined(spec);
    s.state = state;
    s.updated_at_unix_seconds = 1700000000;
    return s;
  }

  fs::path status_file(const DownloadStatus& r) {
    return store_.status_path_for_identity(r.identity_key());
  }

  // The identity's download lock, held as a running download holds it.
  FileLock hold_download_lock(const DownloadStatus& r) { return hold_lock_of(store_, r); }

  test_support::TempDir dir_{"vantorel-status"};
  std::shared_ptr<std::set<uint32_t>> running_;
  StatusStore store_;
};

TEST_F(StatusStoreTest, FileNamesComeFromTheIdentityKey) {
  const std::string key = "vo:org/model\0media:enc=utf-8;gguf;model-spec"s;
  const std::string hash = common::sha256_hex(key);
  EXPECT_EQ(spec_hash(key), hash);
  EXPECT_EQ(store_.status_dir(), dir_.path() / ".quorvex-download-status");
  EXPECT_EQ(store_.cancel_dir(), dir_.path() / ".quorvex-download-cancel");
  EXPECT_EQ(store_.status_path_for_identity(key), store_.status_dir() / (hash + ".json"));
  EXPECT_EQ(store_.cancel_path_for_identity(key), store_.cancel_dir() / (hash + ".cancel"));
  // The URN after the NUL byte takes part; filters do not (they are not in the key).
  EXPECT_NE(spec_hash(key), spec_hash("vo:org/model\0media:enc=utf-8;mlx;model-spec"s));
  EXPECT_EQ(row("vo:org/model?include=*Q4*").identity_key(), row("vo:org/model").identity_key());
  // Building a store touches nothing.
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(StatusStoreTest, RowRoundTripsWithTheExactLayout) {
  DownloadStatus r = row();
  r.state = ModelState::Failed;
  r.total_bytes = 4000;
  r.downloaded_bytes = 1500;
  r.error_message = "disk \"full\"";
  r.retryable_error = true;
  r.started_at_unix_seconds = 1699999990;
  r.process_id = 4242;
  ASSERT_TRUE(store_.write(r).ok());

  const std::string expected = R"({
  "model_spec": "vo:org/model",
  "refined": {
    "canonical_spec": "vo:org/model",
    "narrowed_urn": "media:enc=utf-8;gguf;model-spec",
    "repo_format": "",
    "backend": "gguf",
    "family": "",
    "model_task": "",
    "chat_template": "",
    "tokenizer_shape": "",
    "quantisation": "",
    "status": "ok",
    "status_reason": ""
  },
  "state": "Failed",
  "local_available": false,
  "remote_available": false,
  "local_path": null,
  "model_type": null,
  "size_bytes": null,
  "total_bytes": 4000,
  "downloaded_bytes": 1500,
  "speed_bps": null,
  "eta_seconds": null,
  "error_message": "disk \"full\"",
  "retryable_error": true,
  "resume_available": false,
  "current_file": null,
  "current_file_bytes": null,
  "current_file_downloaded_bytes": 0,
  "current_file_index": null,
  "total_files": null,
  "started_at_unix_seconds": 1699999990,
  "updated_at_unix_seconds": 1700000000,
  "finished_at_unix_seconds": null,
  "process_id": 4242
})";
  EXPECT_EQ(read_text(status_file(r)), expected);

  auto back = store_.read_by_identity(r.identity_key());
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, r);
  // Only the target is left: the temporary file was renamed over it.
  EXPECT_EQ(names_in(store_.status_dir()).size(), 1u);

  auto missing = store_.read_by_identity(row("vo:org/other").identity_key());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StatusStoreTest, BeginDownloadWritesAFreshRowOfThisProcess) {
  DownloadStatus old = row();
  old.error_message = "old failure";
  old.downloaded_bytes = 99;
  ASSERT_TRUE(store_.write(old).ok());

  auto begun = store_.begin_download("vo:org/model?include=*", refined("vo:org/model"));
  ASSERT_TRUE(begun.ok()) << begun.error().to_string();
  EXPECT_EQ(begun->model_spec, "vo:org/model?include=*");
  EXPECT_EQ(begun->state, ModelState::Downloading);
  EXPECT_EQ(begun->process_id, platform::current_process_id());
  EXPECT_EQ(begun->started_at_unix_seconds, begun->updated_at_unix_seconds);
  EXPECT_EQ(begun->downloaded_bytes, 0u);
  EXPECT_FALSE(begun->error_message.has_value());

  const std::string text = read_text(status_file(*begun));
  EXPECT_NE(text.find("\"retryable_error\": false"), std::string::npos);
  EXPECT_NE(text.find("\"resume_available\": false"), std::string::npos);
  auto back = store_.read_by_identity(begun->identity_key());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, *begun);
}

struct DeadProcessCase {
  const char* name;
  ModelState state;
  std::optional<uint32_t> pid;
  bool running;
  bool lock_held;  // some holder has the identity's download lock
  bool becomes_failed;
};
void PrintTo(const DeadProcessCase& c, std::ostream* os) { *os << c.name; }

class DeadProcessRuleTest : public StatusStoreTest,
                            public ::testing::WithParamInterface<DeadProcessCase> {};

TEST_P(DeadProcessRuleTest, ReadResolved) {
  const DeadProcessCase& c = GetParam();
  DownloadStatus r = row("vo:org/model", c.state);
  r.process_id = c.pid;
  r.downloaded_bytes = 700;
  r.total_bytes = 1000;
  r.started_at_unix_seconds = 1699999000;
  r.current_file = "m.gguf";
  if (c.running && c.pid) running_->insert(*c.pid);
  ASSERT_TRUE(store_.write(r).ok());
  const std::string before = read_text(status_file(r));
  std::optional<FileLock> download;
  if (c.lock_held) download = hold_download_lock(r);

  auto got = store_.read_resolved_by_identity(r.identity_key());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  const DownloadStatus& g = **got;
  if (c.becomes_failed) {
    EXPECT_EQ(g.state, ModelState::Failed);
    EXPECT_EQ(g.error_message, "download process exited before completion");
    EXPECT_EQ(g.retryable_error, true);
    EXPECT_EQ(g.resume_available, false);
    EXPECT_FALSE(g.process_id.has_value());
    EXPECT_FALSE(g.current_file.has_value());
    // What was downloaded stays on record.
    EXPECT_EQ(g.downloaded_bytes, 700u);
    EXPECT_EQ(g.started_at_unix_seconds, 1699999000u);
    // The file was rewritten, so later plain reads agree.
    auto plain = store_.read_by_identity(r.identity_key());
    ASSERT_TRUE(plain.ok() && plain->has_value());
    EXPECT_EQ(**plain, g);
  } else {
    EXPECT_EQ(g, r);
    EXPECT_EQ(read_text(status_file(r)), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeadProcessRuleTest,
    ::testing::Values(
        DeadProcessCase{"DownloadingWithoutPid", ModelState::Downloading, std::nullopt, false,
                        false, true},
        DeadProcessCase{"DownloadingDeadPid", ModelState::Downloading, 777777, false, false, true},
        DeadProcessCase{"DownloadingLivePidHoldingItsLock", ModelState::Downloading, 777777, true,
                        true, false},
        // The id now names another process (ids come round again): the
        // download, whose lock went with it, is gone.
        DeadProcessCase{"DownloadingLivePidWithoutTheLock", ModelState::Downloading, 777777, true,
                        false, true},
        // A download of the identity holds the lock: it is about to write its
        // own row over this one.
        DeadProcessCase{"DownloadingDeadPidWhileADownloadHoldsTheLock", ModelState::Downloading,
                        777777, false, true, false},
        DeadProcessCase{"ReadyDeadPid", ModelState::Ready, 777777, false, false, false},
        DeadProcessCase{"FailedWithoutPid", ModelState::Failed, std::nullopt, false, false, false},
        DeadProcessCase{"NotDownloadedDeadPid", ModelState::NotDownloaded, 777777, false, false,
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// The default probe asks the system: a process that has exited, and an id
// that would address a whole process group, are both gone; this process runs.
TEST(StatusStoreLivenessTest, DefaultProbeUsesTheSystem) {
  test_support::TempDir dir("vantorel-status");
  StatusStore store(dir.path());
  auto child = test_support::run_forked([] {});
  ASSERT_TRUE(child.has_value());

  struct Case {
    std::string spec;
    uint32_t pid;
    ModelState expected;
  };
  const std::vector<Case> cases = {
      {"vo:org/exited", static_cast<uint32_t>(child->pid), ModelState::Failed},
      {"vo:org/group", 0, ModelState::Failed},
      {"vo:org/all", 0xFFFFFFFFu, ModelState::Failed},
      {"vo:org/self", platform::current_process_id(), ModelState::Downloading},
  };
  for (const Case& c : cases) {
    auto begun = store.begin_download(c.spec, refined(c.spec));
    ASSERT_TRUE(begun.ok());
    DownloadStatus r = *begun;
    r.process_id = c.pid;
    ASSERT_TRUE(store.write(r).ok());
    // This process runs the one download still going, and holds its lock.
    std::optional<FileLock> download;
    if (c.pid == platform::current_process_id()) download = hold_lock_of(store, r);
    auto got = store.read_resolved_by_identity(r.identity_key());
    ASSERT_TRUE(got.ok() && got->has_value()) << c.spec;
    EXPECT_EQ((*got)->state, c.expected) << c.spec;
  }
  EXPECT_FALSE(process_is_alive(std::nullopt));
  EXPECT_TRUE(process_is_alive(platform::current_process_id()));
  EXPECT_FALSE(process_is_alive(static_cast<uint32_t>(child->pid)));
}

// Queries settling the row of a download that is gone at the same time: while
// one of them is settling it (held here between writing its row and renaming
// it into place), another, of this process or another, takes that for no
// download, settles the row itself and answers it Failed, whether the cache
// takes its write or refuses it (a read-only mount).
TEST_F(StatusStoreTest, AQuerySettlingARowIsNoDownloadToAnother) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the cache refuses the other's write" : "the cache takes it");
    DownloadStatus r = row("vo:org/model", ModelState::Downloading);
    r.process_id = 777777;
    ASSERT_TRUE(store_.write(r).ok());
    // A download made the lock file, and is gone.
    hold_download_lock(r);

    test_support::Latch renaming;
    test_support::Latch go_on;
    StatusStore settling(
        dir_.path(), [](uint32_t) { return false; },
        [&](const fs::path&) {
          renaming.open();
          go_on.wait();
        });
    std::optional<common::Result<std::optional<DownloadStatus>, VantorelError>> first;
    std::thread settler(
        [&] { first.emplace(settling.read_resolved_by_identity(r.identity_key())); });
    if (!renaming.wait()) {
      go_on.open();
      settler.join();
      FAIL() << "the first query never wrote its row";
    }

    const auto other_query = [&] {
      // Traces belong to threads, and the read-only mount's is its own.
      SCOPED_TRACE(refused ? "the other query, on the read-only mount" : "the other query");
      auto got = store_.read_resolved_by_identity(r.identity_key());
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->state, ModelState::Failed);
      EXPECT_EQ((*got)->error_message, std::string(kDownloadProcessExited));
      EXPECT_FALSE((*got)->process_id.has_value());
    };
    std::string why_not;
    if (refused) {
      why_not = test_support::on_read_only_mount(dir_.path(), other_query);
    } else {
      other_query();
    }
    go_on.open();
    settler.join();
    ASSERT_TRUE(first.has_value() && first->ok());
    ASSERT_TRUE((*first)->has_value());
    EXPECT_EQ((**first)->state, ModelState::Failed);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

TEST_F(StatusStoreTest, DeadProcessRewriteFailureIsReturned) {
  DownloadStatus r = row("vo:org/model", ModelState::Downloading);
  ASSERT_TRUE(store_.write(r).ok());
  // Taking the temporary file away makes the rename fail.
  StatusStore broken(
      dir_.path(), [](uint32_t) { return false; }, [](const fs::path& temp) { fs::remove(temp); });
  auto got = broken.read_resolved_by_identity(r.identity_key());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(
      got.error().to_string().rfind("File system error: Failed to replace download status file " +
                                        status_file(r).string() + " with ",
                                    0),
      0u)
      << got.error().to_string();
}

// A writer that dies after writing the temporary file and before renaming it
// leaves the previous row whole; the leftover is ignored by every reader.
TEST_F(StatusStoreTest, CrashBeforeRenameLeavesTheOldRow) {
  DownloadStatus old = row();
  old.downloaded_bytes = 10;
  ASSERT_TRUE(store_.write(old).ok());
  const std::string before = read_text(status_file(old));

  auto child = test_support::run_forked([&] {
    StatusStore dying(dir_.path(), {}, [](const fs::path&) { ::_exit(3); });
    DownloadStatus next = old;
    next.downloaded_bytes = 20;
    (void)dying.write(next);
    ::_exit(0);  // not reached when the hook runs
  });
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->code, 3);

  EXPECT_EQ(read_text(status_file(old)), before);
  auto names = names_in(store_.status_dir());
  ASSERT_EQ(names.size(), 2u);
  const std::string leftover =
      names[0].ends_with(".tmp") ? names[0] : names[1];  // "<hash>.json.<pid>.<ns>.<n>.tmp"
  EXPECT_EQ(leftover.rfind(
                status_file(old).filename().string() + "." + std::to_string(child->pid) + ".", 0),
            0u)
      << leftover;
  EXPECT_TRUE(leftover.ends_with(".tmp"));

  auto back = store_.read_by_identity(old.identity_key());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->downloaded_bytes, 10u);
  auto listed = store_.list_statuses();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0], old);
}

// The leftovers of writers stopped between writing a row's or a marker's
// temporary file and renaming it (as Ctrl-C or kill -9 leave them) are swept
// once they have stood a while and their writer is gone; a living writer's
// (this process, or one that runs), a fresh one, one of a name the store does
// not write, and the rows and markers themselves stay.
TEST_F(StatusStoreTest, SweepRemovesLeftoversOfWritersThatAreGone) {
  DownloadStatus stored = row();
  stored.downloaded_bytes = 10;
  ASSERT_TRUE(store_.write(stored).ok());
  ASSERT_TRUE(store_.request_cancel_by_identity(stored.identity_key(), "stop").ok());
  const std::vector<std::string> before_status = names_in(store_.status_dir());
  const std::vector<std::string> before_cancel = names_in(store_.cancel_dir());

  // A writer that dies just before its rename; the name of what it left.
  const auto leftover_of = [&](const std::function<void(const StatusStore&)>& write,
                               const fs::path& dir) {
    const std::vector<std::string> before = names_in(dir);
    auto child = test_support::run_forked([&] {
      StatusStore dying(dir_.path(), {}, [](const fs::path&) { ::_exit(3); });
      write(dying);
      ::_exit(0);
    });
    EXPECT_TRUE(child.has_value() && child->code == 3);
    for (const std::string& name : names_in(dir)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) return dir / name;
    }
    ADD_FAILURE() << "the writer left nothing in " << dir;
    return fs::path();
  };
  DownloadStatus next = stored;
  next.state = ModelState::Downloading;
  next.downloaded_bytes = 20;
  const fs::path row_left =
      leftover_of([&](const StatusStore& s) { (void)s.write(next); }, store_.status_dir());
  const fs::path marker_left = leftover_of(
      [&](const StatusStore& s) { (void)s.request_cancel_by_identity(stored.identity_key(), "x"); },
      store_.cancel_dir());
  ASSERT_FALSE(row_left.empty());
  ASSERT_FALSE(marker_left.empty());
  EXPECT_EQ(parse_temp_name(row_left.filename().native())->target_name,
            status_file(stored).filename().native());

  const std::string hash = status_file(stored).stem().string();
  const uint32_t self = platform::current_process_id();
  const uint32_t kGone = test_support::gone_pid();
  constexpr uint32_t kRunning = 4242;
  running_->insert(kRunning);
  const auto temp = [](const std::string& target, uint32_t pid, int counter = 5) {
    return target + "." + std::to_string(pid) + ".1700000000000000000." + std::to_string(counter) +
           ".tmp";
  };
  const std::vector<fs::path> gone = {
      row_left,
      marker_left,
      store_.status_dir() / temp(hash + ".json", kGone),
      // A target without a usable name is written under the fallback name.
      store_.status_dir() / temp("status.json", kGone),
      store_.cancel_dir() / temp("cancel", kGone),
  };
  const std::vector<fs::path> kept = {
      store_.status_dir() / temp(hash + ".json", self),
      store_.status_dir() / temp(hash + ".json", kRunning),
      store_.cancel_dir() / temp(hash + ".cancel", kRunning),
      store_.status_dir() / temp("notes.txt", kGone),
      store_.status_dir() / temp(hash + ".JSON", kGone),
  };
  for (const fs::path& p : gone) {
    if (!fs::exists(p)) write_text(p, "{");
  }
  for (const fs::path& p : kept) write_text(p, "mine");
  // A leftover of a writer that is gone, written a moment ago: a writer this
  // process cannot see (another container's) may be about to rename it.
  const fs::path fresh = store_.status_dir() / temp(hash + ".json", kGone, 6);
  write_text(fresh, "{");
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& list : {gone, kept}) {
    for (const fs::path& p : list) fs::last_write_time(p, hour_ago);
  }
  // The probe does not know this process: it is alive all the same.
  running_->erase(self);

  store_.sweep_abandoned_temp_files();

  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_EQ(read_text(p), "mine") << p;
  EXPECT_TRUE(fs::exists(fresh));
  std::vector<std::string> left_status = before_status;
  for (const fs::path& p : kept) {
    if (p.parent_path() == store_.status_dir()) left_status.push_back(p.filename());
  }
  left_status.push_back(fresh.filename());
  std::sort(left_status.begin(), left_status.end());
  EXPECT_EQ(names_in(store_.status_dir()), left_status);
  auto back = store_.read_by_identity(stored.identity_key());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, stored);
  auto reason = store_.cancel_reason_by_identity(stored.identity_key());
  ASSERT_TRUE(reason.ok() && reason->has_value());
  EXPECT_EQ(**reason, "stop");
  std::vector<std::string> left_cancel = before_cancel;
  left_cancel.push_back(kept[2].filename());
  std::sort(left_cancel.begin(), left_cancel.end());
  EXPECT_EQ(names_in(store_.cancel_dir()), left_cancel);
}

// Writers on several threads (as several download tasks may be) never collide
// on a temporary name, and the row on disk is always one of theirs, whole.
TEST_F(StatusStoreTest, ConcurrentWritersOfOneRow) {
  DownloadStatus base = row();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        DownloadStatus r = base;
        r.downloaded_bytes = static_cast<uint64_t>(t * 1000 + i);
        if (!store_.write(r).ok()) failures.fetch_add(1);
        auto back = store_.read_by_identity(r.identity_key());
        if (!back.ok() || !back->has_value()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(store_.status_dir()).size(), 1u);
}

TEST_F(StatusStoreTest, FailedRenameLeavesTheOldRowAndNoLeftover) {
  DownloadStatus old = row();
  ASSERT_TRUE(store_.write(old).ok());
  const std::string before = read_text(status_file(old));
  StatusStore broken(dir_.path(), {}, [](const fs::path& temp) { fs::remove(temp); });
  DownloadStatus next = old;
  next.downloaded_bytes = 5;
  auto w = broken.write(next);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().to_string().find(": ENOENT: No such file or directory"), std::string::npos)
      << w.error().to_string();
  EXPECT_EQ(read_text(status_file(old)), before);
  EXPECT_EQ(names_in(store_.status_dir()).size(), 1u);

  // A marker write fails the same way, with its own text.
  auto c = broken.request_cancel_by_identity(old.identity_key(), "stop");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string().rfind(
                "File system error: Failed to replace download cancel marker " +
                    store_.cancel_path_for_identity(old.identity_key()).string() + " with ",
                0),
            0u);
}

TEST_F(StatusStoreTest, StoreDirectoriesThatCannotBeCreated) {
  // A regular file where the cache root should be.
  const fs::path root = dir_.path() / "not-a-dir";
  write_text(root, "x");
  StatusStore store(root);
  auto w = store.write(row());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string().rfind("File system error: Failed to create download status "
                                        "directory " +
                                            store.status_dir().string() + ": ENOTDIR",
                                        0),
            0u)
      << w.error().to_string();
  auto c = store.request_cancel_by_identity("k", "r");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().to_string().rfind(
                "File system error: Failed to create download cancel directory ", 0),
            0u);
  // Nothing stored reads as nothing, and lists as empty.
  auto listed = store.list_statuses();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(StatusStoreTest, RowWithoutIdentityIsRefusedNotFatal) {
  DownloadStatus r = row();
  r.refined.canonical_spec = "no colon here";
  for (auto result : {store_.write(r), store_.delete_status(r)}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(),
              "Model spec error: Invalid model spec format: 'no colon here'. Expected format: "
              "'repo_prefix:model_name'")
        << result.error().to_string();
  }
  EXPECT_FALSE(store_.mark_failed(r, "x", false, false).ok());
  EXPECT_FALSE(fs::exists(store_.status_dir()));
}

struct MalformedCase {
  const char* name;
  std::string content;
  std::string error_tail;  // how the parser's text ends
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedRowTest : public StatusStoreTest,
                         public ::testing::WithParamInterface<MalformedCase> {};

// A damaged status file is an error naming the file when its row is read,
// never a crash; the listing leaves it out with a warning naming the file and
// lists the other rows.
TEST_P(MalformedRowTest, ReadReportsTheFileAndListingSkipsIt) {
  const MalformedCase& c = GetParam();
  DownloadStatus r = row();
  ASSERT_TRUE(store_.write(r).ok());
  DownloadStatus other = row("vo:org/other");
  ASSERT_TRUE(store_.write(other).ok());
  const fs::path path = status_file(r);
  std::string content = c.content;
  if (content == "TRUNCATED") {
    const std::string whole = read_text(path);
    content = whole.substr(0, whole.size() / 2);
  }
  write_text(path, content);

  auto got = store_.read_by_identity(r.identity_key());
  ASSERT_FALSE(got.ok());
  const std::string text = got.error().to_string();
  EXPECT_EQ(text.rfind(
                "File system error: Failed to parse download status at " + path.string() + ": ", 0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(c.error_tail)) << text;
  EXPECT_FALSE(store_.read_resolved_by_identity(r.identity_key()).ok());

  test_support::CapturedDiagnostics diagnostics;
  auto listed = store_.list_statuses();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().identity_key(), other.identity_key());
  const std::vector<std::string> warnings = diagnostics.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to parse status file " + path.string() + ": ", 0), 0u)
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(c.error_tail + "; the row is left out of the listing"))
      << warnings[0];

  // Progress of the same identity cannot go on over a file it cannot read.
  EXPECT_FALSE(store_.mark_failed(r, "x", false, false).ok());
  // The fault is what a repair of the row reports.
  EXPECT_EQ(store_.damaged_row(r.identity_key()), text.substr(text.find("Failed to parse")));
  EXPECT_EQ(store_.damaged_row(other.identity_key()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRowTest,
    ::testing::Values(
        MalformedCase{"Empty", "", "EOF while parsing a value at line 1 column 1"},
        MalformedCase{"Truncated", "TRUNCATED", "EOF while parsing a value at line 21 column 1"},
        MalformedCase{"PositionalWithWrongTypes", "[1]",
                      "invalid type: integer `1`, expected a string at line 1 column 2"},
        MalformedCase{"MissingKeys", "{}", "missing field `model_spec` at line 1 column 2"},
        MalformedCase{"TrailingText", "null", "expected struct DownloadStatus at line 1 column 4"},
        MalformedCase{"BinaryNoise", "\x01\xff\xfe", "expected value at line 1 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StatusStoreTest, TrailingTextAfterTheRowIsRefused) {
  DownloadStatus r = row();
  ASSERT_TRUE(store_.write(r).ok());
  const fs::path path = status_file(r);
  write_text(path, read_text(path) + "\n  \n");
  ASSERT_TRUE(store_.read_by_identity(r.identity_key()).ok());
  write_text(path, read_text(path) + "}");
  auto got = store_.read_by_identity(r.identity_key());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().to_string().find("trailing characters"), std::string::npos);
}

TEST_F(StatusStoreTest, ListingReadsOnlyStatusFileNamesSortedOncePerIdentity) {
  DownloadStatus b = row("vo:org/b");
  DownloadStatus a = row("vo:org/a");
  DownloadStatus a_mlx = row("vo:org/a");
  a_mlx.refined.narrowed_urn = "media:enc=utf-8;mlx;model-spec";
  DownloadStatus ab = row("vo:org/ab");
  for (const auto& r : {b, a_mlx, ab, a}) ASSERT_TRUE(store_.write(r).ok());

  // A second file holding a row of a's identity under another valid name.
  DownloadStatus a_copy = a;
  a_copy.downloaded_bytes = 1;
  const std::string hash_a = spec_hash(a.identity_key());
  std::string other(64, 'f');
  auto text = a_copy.to_json_pretty();
  ASSERT_TRUE(text.ok());
  write_text(store_.status_dir() / (other + ".json"), *text);

  // Names that are not status files, whatever they hold.
  std::string upper = hash_a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& junk :
       {upper + ".json", hash_a.substr(1) + ".json", hash_a + "0.json", hash_a + ".json.1.2.3.tmp",
        hash_a + ".txt", std::string("notes.json"), hash_a.substr(0, 63) + "g.json"}) {
    write_text(store_.status_dir() / junk, "garbage");
  }

  auto listed = store_.list_statuses();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  std::vector<std::string> keys;
  for (const auto& r : *listed) keys.push_back(r.identity_key());
  // Byte order: "vo:org/a\0..." sorts before "vo:org/ab..." (NUL is lowest),
  // and within "vo:org/a" the gguf URN before the mlx one.
  EXPECT_EQ(keys, (std::vector<std::string>{a.identity_key(), a_mlx.identity_key(),
                                            ab.identity_key(), b.identity_key()}));
  // Listing does not apply the dead-process rule.
  DownloadStatus stuck = row("vo:org/stuck", ModelState::Downloading);
  ASSERT_TRUE(store_.write(stuck).ok());
  auto again = store_.list_statuses();
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 5u);
  EXPECT_EQ(again->back().state, ModelState::Downloading);
  EXPECT_EQ(read_text(status_file(stuck)), *stuck.to_json_pretty());
}

TEST_F(StatusStoreTest, ListingWithoutDirectoryIsEmptyAndCreatesNothing) {
  auto listed = store_.list_statuses();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(store_.status_dir()));
}

TEST_F(StatusStoreTest, UnreadableStatusFileIsLeftOutOfTheListing) {
  DownloadStatus r = row();
  ASSERT_TRUE(store_.write(r).ok());
  // A directory under a status file's name cannot be read as one.
  const fs::path unreadable = store_.status_dir() / (std::string(64, 'a') + ".json");
  fs::create_directories(unreadable);
  test_support::CapturedDiagnostics diagnostics;
  auto listed = store_.list_statuses();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().identity_key(), r.identity_key());
  const std::vector<std::string> warnings = diagnostics.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to read status file " + unreadable.string() + ": EISDIR", 0),
            0u)
      << warnings[0];
}

// A status file that cannot be read at all is a damaged row too, reported as
// a read of it reports it; no file is none.
TEST_F(StatusStoreTest, ARowFileThatCannotBeReadIsDamaged) {
  DownloadStatus r = row();
  EXPECT_EQ(store_.damaged_row(r.identity_key()), std::nullopt);
  fs::create_directories(status_file(r) / "inside");
  auto read = store_.read_by_identity(r.identity_key());
  ASSERT_FALSE(read.ok());
  const std::optional<std::string> fault = store_.damaged_row(r.identity_key());
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ("File system error: " + *fault, read.error().to_string());
  EXPECT_EQ(
      fault->rfind("Failed to read download status at " + status_file(r).string() + ": EISDIR", 0),
      0u)
      << *fault;
}

// A row this user may not read (another user's, written under umask 077) is
// no damage: its read fails with the system's refusal, which the error
// carries, it is no fault a repair would act on, and a listing leaves it out
// with a warning naming it.
TEST_F(StatusStoreTest, ARowThisUserMayNotReadIsNoDamage) {
  DownloadStatus r = row();
  DownloadStatus other = row("vo:org/other");
  ASSERT_TRUE(store_.write(r).ok());
  ASSERT_TRUE(store_.write(other).ok());
  fs::permissions(status_file(r), fs::perms::none);

  test_support::CapturedDiagnostics diagnostics;
  const std::string why_not = test_support::bound_by_modes([&] {
    auto read = store_.read_by_identity(r.identity_key());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().is_read_refused()) << read.error().to_string();
    EXPECT_EQ(read.error().to_string(), "File system error: Failed to read download status at " +
                                            status_file(r).string() +
                                            ": EACCES: Permission denied");
    EXPECT_EQ(store_.damaged_row(r.identity_key()), std::nullopt);
    auto listed = store_.list_statuses();
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().identity_key(), other.identity_key());
  });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(diagnostics.warnings(),
            std::vector<std::string>{"Failed to read status file " + status_file(r).string() +
                                     ": EACCES: Permission denied; the row is left out of the "
                                     "listing"});
  EXPECT_TRUE(fs::exists(status_file(r)));
}

// A named pipe in the place of a row or a cancel marker holds no reader: it
// is a row that cannot be read, as a directory there is (damaged, left out of
// the listing), and a marker that cannot be read.
TEST_F(StatusStoreTest, ANamedPipeInARecordsPlaceIsNeverWaitedOn) {
  DownloadStatus r = row();
  DownloadStatus other = row("vo:org/other");
  ASSERT_TRUE(store_.write(other).ok());
  const fs::path pipe = status_file(r);
  ASSERT_TRUE(test_support::make_named_pipe(pipe));
  const std::string fault =
      "Failed to read download status at " + pipe.string() + ": not a regular file";

  auto read = test_support::without_waiting_on(
      pipe, [&] { return store_.read_by_identity(r.identity_key()); });
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "File system error: " + fault);
  EXPECT_EQ(
      test_support::without_waiting_on(pipe, [&] { return store_.damaged_row(r.identity_key()); }),
      fault);
  test_support::CapturedDiagnostics diagnostics;
  auto listed = test_support::without_waiting_on(pipe, [&] { return store_.list_statuses(); });
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().identity_key(), other.identity_key());
  EXPECT_EQ(diagnostics.warnings(),
            std::vector<std::string>{"Failed to read status file " + pipe.string() +
                                     ": not a regular file; the row is left out of the listing"});
  // A change of the row over it is refused, not blocked.
  auto failed = test_support::without_waiting_on(
      pipe, [&] { return store_.mark_failed(r, "x", false, false); });
  EXPECT_FALSE(failed.ok());

  fs::create_directories(store_.cancel_dir());
  const fs::path marker = store_.cancel_path_for_identity(other.identity_key());
  ASSERT_TRUE(test_support::make_named_pipe(marker));
  auto reason = test_support::without_waiting_on(
      marker, [&] { return store_.cancel_reason_by_identity(other.identity_key()); });
  ASSERT_FALSE(reason.ok());
  EXPECT_EQ(reason.error().to_string(),
            "File system error: Failed to read download cancel marker " + marker.string() +
                ": not a regular file");
  // Both go as any file does.
  EXPECT_TRUE(store_.clear_cancel_by_identity(other.identity_key()).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(marker)));
  EXPECT_TRUE(store_.delete_status(r).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(pipe)));
}

TEST_F(StatusStoreTest, CancelMarkers) {
  const std::string key = row().identity_key();
  auto none = store_.cancel_reason_by_identity(key);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(store_.clear_cancel_by_identity(key).ok());  // nothing to clear

  ASSERT_TRUE(store_.request_cancel_by_identity(key, " user asked\n").ok());
  const fs::path marker = store_.cancel_path_for_identity(key);
  EXPECT_EQ(read_text(marker), " user asked\n");
  auto reason = store_.cancel_reason_by_identity(key);
  ASSERT_TRUE(reason.ok() && reason->has_value());
  EXPECT_EQ(**reason, " user asked\n");  // untrimmed

  ASSERT_TRUE(store_.request_cancel_by_identity(key, "").ok());  // replaced, even by nothing
  reason = store_.cancel_reason_by_identity(key);
  ASSERT_TRUE(reason.ok() && reason->has_value());
  EXPECT_EQ(**reason, "");
  EXPECT_EQ(names_in(store_.cancel_dir()), std::vector<std::string>{marker.filename().string()});

  ASSERT_TRUE(store_.clear_cancel_by_identity(key).ok());
  EXPECT_FALSE(fs::exists(marker));

  write_text(marker, "bad \xff byte");
  auto bad = store_.cancel_reason_by_identity(key);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "File system error: Download cancel marker " +
                                         marker.string() +
                                         " is not valid UTF-8: invalid UTF-8 sequence of 1 bytes "
                                         "at index 4");
}

// What progress and readiness do with a marker, a user-cancelled row, or no row.
TEST_F(StatusStoreTest, ProgressAndReadyRespectCancellation) {
  DownloadStatus current = row("vo:org/model", ModelState::Downloading);
  current.process_id = platform::current_process_id();
  const std::string key = current.identity_key();
  ProgressInfo info("org/model", ProgressInfo::Clock::now(), "m.gguf", ProgressInfo::Clock::now(),
                    1000, 0, 1, 1000, 0);
  // As the running download that reports holds it.
  FileLock download = hold_download_lock(current);

  // Marker and no row: an error for both.
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  const std::string no_row =
      "File system error: Cancellation marker exists for '" + key + "' but no status row was found";
  auto p = store_.update_progress(current, info);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().to_string(), no_row);
  auto m = store_.mark_ready(current, dir_.path() / "m", 10);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), no_row);
  EXPECT_FALSE(fs::exists(status_file(current)));

  // Marker and a row: the stored row comes back untouched, still Downloading.
  ASSERT_TRUE(store_.write(current).ok());
  const std::string stored = read_text(status_file(current));
  p = store_.update_progress(current, info);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, current);
  m = store_.mark_ready(current, dir_.path() / "m", 10);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->state, ModelState::Downloading);
  EXPECT_EQ(read_text(status_file(current)), stored);

  // No marker, a user-cancelled row: still untouched.
  ASSERT_TRUE(store_.clear_cancel_by_identity(key).ok());
  auto cancelled = store_.mark_failed(current, "download cancelled by user", false, false);
  ASSERT_TRUE(cancelled.ok());
  const std::string cancelled_text = read_text(status_file(current));
  p = store_.update_progress(current, info);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->error_message, "download cancelled by user");
  m = store_.mark_ready(current, dir_.path() / "m", 10);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->state, ModelState::Failed);
  EXPECT_EQ(read_text(status_file(current)), cancelled_text);

  // Once the file is gone, progress starts a new row from the caller's.
  fs::remove(status_file(current));
  p = store_.update_progress(current, info);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->state, ModelState::Downloading);
  EXPECT_EQ(p->current_file, "m.gguf");
  EXPECT_TRUE(fs::exists(status_file(current)));
}

TEST_F(StatusStoreTest, UpdateProgressCopiesTheRecord) {
  DownloadStatus current = row("vo:org/model", ModelState::Failed);
  current.error_message = "earlier";
  current.started_at_unix_seconds = 1699999000;
  current.model_type = "llama";
  const auto t0 = ProgressInfo::Clock::now();
  ProgressInfo info("org/model", t0, "part-2.gguf", t0, 400, 1, 3, 1000, 600, t0);
  info.update_at(100, t0 + std::chrono::seconds(1));  // 100 B/s, 300 B left: 3 s
  info.eta = std::chrono::milliseconds(2900);         // whole seconds are kept

  auto p = store_.update_progress(current, info);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->state, ModelState::Downloading);
  EXPECT_EQ(p->downloaded_bytes, 700u);
  EXPECT_EQ(p->total_bytes, 1000u);
  EXPECT_EQ(p->speed_bps, 100.0);
  EXPECT_EQ(p->eta_seconds, 2u);
  EXPECT_EQ(p->current_file, "part-2.gguf");
  EXPECT_EQ(p->current_file_bytes, 400u);
  EXPECT_EQ(p->current_file_downloaded_bytes, 100u);
  EXPECT_EQ(p->current_file_index, 1u);
  EXPECT_EQ(p->total_files, 3u);
  EXPECT_EQ(p->process_id, platform::current_process_id());
  EXPECT_FALSE(p->error_message.has_value());
  // Fields progress does not own stay.
  EXPECT_EQ(p->started_at_unix_seconds, 1699999000u);
  EXPECT_EQ(p->model_type, "llama");
  auto back = store_.read_by_identity(current.identity_key());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, *p);

  info.eta.reset();
  p = store_.update_progress(current, info);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->eta_seconds.has_value());

  auto ready = store_.mark_ready(current, dir_.path() / "vo_org_model", 1234);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->state, ModelState::Ready);
  EXPECT_EQ(ready->local_path, dir_.path() / "vo_org_model");
  EXPECT_EQ(ready->size_bytes, 1234u);
  EXPECT_EQ(ready->downloaded_bytes, 700u);  // from the stored row, not the caller's
  EXPECT_EQ(ready->eta_seconds, 0u);
  EXPECT_FALSE(ready->process_id.has_value());
}

TEST_F(StatusStoreTest, MarkFailedBuildsOnTheStoredRowOrTheCallers) {
  DownloadStatus current = row("vo:org/model", ModelState::Downloading);
  current.downloaded_bytes = 5;
  // No stored row: the caller's row, failed.
  auto f = store_.mark_failed(current, "network down", true, true);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->state, ModelState::Failed);
  EXPECT_EQ(f->error_message, "network down");
  EXPECT_EQ(f->retryable_error, true);
  EXPECT_EQ(f->resume_available, true);
  EXPECT_EQ(f->downloaded_bytes, 5u);

  // A stored user-cancelled row is overwritten: mark_failed always writes.
  ASSERT_TRUE(store_.mark_failed(current, "download cancelled by user", false, false).ok());
  f = store_.mark_failed(current, "another", false, true);
  ASSERT_TRUE(f.ok());
  auto back = store_.read_by_identity(current.identity_key());
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ((*back)->error_message, "another");
  EXPECT_EQ((*back)->resume_available, true);
}

TEST_F(StatusStoreTest, DeleteRemovesRowAndMarker) {
  DownloadStatus r = row();
  const std::string key = r.identity_key();
  ASSERT_TRUE(store_.write(r).ok());
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  ASSERT_TRUE(store_.delete_status(r).ok());
  EXPECT_FALSE(fs::exists(status_file(r)));
  EXPECT_FALSE(fs::exists(store_.cancel_path_for_identity(key)));

  // A missing row still clears the marker.
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  ASSERT_TRUE(store_.delete_status(r).ok());
  EXPECT_FALSE(fs::exists(store_.cancel_path_for_identity(key)));
  ASSERT_TRUE(store_.delete_status(r).ok());  // nothing at all

  // A status path that cannot be removed keeps the marker.
  fs::create_directories(status_file(r) / "inside");
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  auto d = store_.delete_status(r);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().to_string().rfind("File system error: Failed to remove download status "
                                        "file " +
                                            status_file(r).string() + ": ",
                                        0),
            0u);
  EXPECT_TRUE(fs::exists(store_.cancel_path_for_identity(key)));
}

// What a read found is put back as it was: a row byte for byte (in the layout
// it was found in, whatever rows were written over it since), or, where
// there was none, no row. The cancel marker stays as it is either way.
TEST_F(StatusStoreTest, PutBackRestoresTheRowAReadFound) {
  DownloadStatus r = row();
  const std::string key = r.identity_key();
  // A layout this store does not write: a trailing newline.
  auto text = r.to_json_pretty();
  ASSERT_TRUE(text.ok());
  const std::string found = *text + "\n";
  write_text(status_file(r), found);
  auto stored = store_.read_stored_by_identity(key);
  ASSERT_TRUE(stored.ok()) << stored.error().to_string();
  ASSERT_TRUE(stored->row.has_value());
  EXPECT_EQ(stored->row->identity_key(), key);

  ASSERT_TRUE(store_.begin_download(r.model_spec, r.refined).ok());
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  ASSERT_TRUE(store_.put_back(key, *stored).ok());
  EXPECT_EQ(read_text(status_file(r)), found);
  EXPECT_EQ(read_text(store_.cancel_path_for_identity(key)), "stop");

  ASSERT_TRUE(store_.delete_status(r).ok());
  auto none = store_.read_stored_by_identity(key);
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->row.has_value());
  ASSERT_TRUE(store_.begin_download(r.model_spec, r.refined).ok());
  ASSERT_TRUE(store_.request_cancel_by_identity(key, "stop").ok());
  ASSERT_TRUE(store_.put_back(key, *none).ok());
  EXPECT_FALSE(fs::exists(status_file(r)));
  EXPECT_TRUE(fs::exists(store_.cancel_path_for_identity(key)));
  ASSERT_TRUE(store_.put_back(key, *none).ok());  // nothing at all
}
}  // namespace
}  // namespace cartridge

// No symbolic link in the cache leads a command to read or write outside it,
// and a resumed download counts every byte, through the command line against
// a test hub and a test CAS. The cache makes no links: one found where a
// staged file, a stage or a lock file belongs is a stranger's (a user's, a
// tool's), dangling or leading out of the cache. It is removed, never
// followed, and what it pointed at stays as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "program_fixture.h"
#include "program_store_fixture.h"
#include "program_vek_fixture.h"
#include "support/child_run.h"
#include "support/eventually.h"
#include "support/outside_entry.h"
#include "support/temp_dir.h"
#include "support/text_files.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::ChildRun;
using test_support::kLinkKinds;
using test_support::LinkKind;
using test_support::OutsideEntry;
using ::testing::HasSubstr;

// Puts a symbolic link to `target` at `at`, in place of whatever stands there.
void put_link(const fs::path& at, const fs::path& target) {
  fs::remove_all(at);
  fs::create_directories(at.parent_path());
  fs::create_symlink(target, at);
}

// Every entry under `dir`, found without following links, that is a link.
std::vector<fs::path> links_under(const fs::path& dir) {
  std::vector<fs::path> links;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) links.push_back(it->path());
  }
  return links;
}

class ProgramStoreLinksTest : public ProgramStoreTest {
 protected:
  std::vector<std::string> download_of(const std::string& spec) const {
    return {"model-download", spec, "--expected-pattern", kStoreAnyModel};
  }

  // A download of `spec` killed in the middle of `file`, whose partial bytes
  // stay in the stage at `partial`.
  void kill_held_download(const std::string& spec, const char* file, const fs::path& partial) {
    auto killed = program();
    ASSERT_TRUE(killed);
    stall_downloads_->store(true);
    auto id = killed->request(kStoreDownloadCap, download_args(spec));
    ASSERT_TRUE(id.ok());
    const bool staged = test_support::eventually([&] {
      killed->wait_until([] { return false; }, std::chrono::milliseconds(5));
      std::error_code ec;
      return fs::file_size(partial, ec) > 0 && !ec;
    });
    ASSERT_TRUE(staged) << file << " was never staged:\n" << killed->stderr_text();
    killed->kill();
    stall_downloads_->store(false);
    hub_.release_stalls();
  }

  // The download lock files the store has made in the stage root.
  std::vector<fs::path> lock_files() const {
    std::vector<fs::path> locks;
    for (const auto& e : fs::directory_iterator(cache_.path() / ".quorvex-staging")) {
      if (e.path().extension() == ".lock") locks.push_back(e.path());
    }
    return locks;
  }

  // The status answer of `spec` claims the whole download: Ready, every byte
  // counted, progress 1.
  void expect_ready_with_every_byte(const std::string& spec, uint64_t total) {
    nlohmann::json status = success_answer(run_command({"model-status", spec}), "model-status");
    EXPECT_EQ(status["state"], "Ready") << status;
    EXPECT_EQ(status["total_bytes"], total) << status;
    EXPECT_EQ(status["downloaded_bytes"], total) << status;
    EXPECT_EQ(status["progress"], 1.0) << status;
    nlohmann::json listed = success_answer(run_command({"list-models"}, "vezivirorur"), "list");
    bool found = false;
    for (const auto& row : listed["models"]) {
      if (row["state"] != "Ready") continue;
      found = true;
      EXPECT_EQ(row["downloaded_bytes"], row["total_bytes"]) << row;
      EXPECT_EQ(row["total_bytes"], total) << row;
    }
    EXPECT_TRUE(found) << listed;
  }

  // A fresh folder outside the cache for the entries the links of one case
  // lead to.
  fs::path fresh_outside() {
    fs::remove_all(outside_.path());
    fs::create_directories(outside_.path());
    return outside_.path();
  }

  test_support::TempDir outside_{"outside-cache"};
};

// A download killed mid-file, its partial weight then replaced by a link: the
// next download removes the link, fetches the weight into the cache from its
// start and publishes a regular file with the hub's bytes.
TEST_F(ProgramStoreLinksTest, APartialWeightReplacedByALinkIsFetchedIntoTheCache) {
  const std::string spec = variant_spec(kQ8File);
  const fs::path partial = stage_dir() / kQ8File;
  for (const LinkKind& kind : kLinkKinds) {
    SCOPED_TRACE(kind.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    const OutsideEntry outside(kind.to, fresh_outside());
    kill_held_download(spec, kQ8File, partial);
    if (HasFatalFailure()) return;
    put_link(partial, outside.path());

    ChildRun again = run_command(download_of(spec));
    nlohmann::json done = success_answer(again, "model-download");
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_THAT(again.err, HasSubstr("removed the symbolic link " + partial.string()));
    EXPECT_TRUE(outside.untouched());
    const fs::path published = model_dir() / kQ8File;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published)));
    // Compared whole, never printed: a weight is megabytes.
    EXPECT_TRUE(fake_hub::read_file(published) == q8_body_) << "not the hub's weight";
    EXPECT_THAT(links_under(model_dir()), ::testing::IsEmpty());
    expect_ready_with_every_byte(spec, q8_body_.size());
    if (HasFailure()) return;
  }
}

// A download of a model whose weights lie in a folder of their own, killed
// mid-file, the stage's weights folder then replaced by a link: the next
// download removes the link with a warning, whatever it leads to, fetches the
// weights into the cache and publishes regular files with the hub's bytes.
TEST_F(ProgramStoreLinksTest, AStagedFolderReplacedByALinkIsFetchedIntoTheCache) {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  const std::string first_name = "weights/model-00001-of-00002.safetensors";
  const std::string second_name = "weights/model-00002-of-00002.safetensors";
  const std::string first(6 * 1024 * 1024, '1');
  const std::string second(64 * 1024, '2');
  fake_hub::HubModel m;
  m.id = "org/Subfolder-7B";
  m.config_json = config;
  m.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config},
                                           {.name = first_name, .body = first},
                                           {.name = second_name, .body = second},
                                           {.name = "tokenizer.json", .body = "{}"}};
  fake_hub::publish(hub_, m);
  hub_.route("GET", "/org/Subfolder-7B/resolve/rev1/" + first_name,
             [first, stall = stall_downloads_](const test_support::RecordedRequest& req) {
               test_support::Reply r = test_support::Reply::with_status(200, first);
               r.serve_ranges = true;
               if (!req.header("range") && stall->load()) r.stall_after = kStallAt;
               return r;
             });
  const std::string spec = "vo:org/Subfolder-7B";
  const fs::path stage = cache_.path() / ".quorvex-staging" / "vo_org_Subfolder-7B";
  const fs::path published = cache_.path() / "vo_org_Subfolder-7B";
  for (const LinkKind& kind : kLinkKinds) {
    SCOPED_TRACE(kind.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    const OutsideEntry outside(kind.to, fresh_outside());
    kill_held_download(spec, first_name.c_str(), stage / first_name);
    if (HasFatalFailure()) return;
    put_link(stage / "weights", outside.path());

    ChildRun again = run_command(download_of(spec));
    nlohmann::json done = success_answer(again, "model-download");
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_THAT(again.err, HasSubstr("removed the symbolic link " + (stage / "weights").string()));
    EXPECT_TRUE(outside.untouched());
    for (const auto& [name, body] :
         {std::pair{first_name, &first}, std::pair{second_name, &second}}) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published / name))) << name;
      // Compared whole, never printed: a weight is megabytes.
      EXPECT_TRUE(fake_hub::read_file(published / name) == *body) << name << " is not the hub's";
    }
    EXPECT_THAT(links_under(published), ::testing::IsEmpty());
    if (HasFailure()) return;
  }
}

// A link in place of a download lock file (the stage's, or the identity's):
// neither a download nor a deletion makes or locks a file where it leads; the
// lock file is made anew in the cache.
TEST_F(ProgramStoreLinksTest, ALinkInPlaceOfALockFileMakesNothingOutsideTheCache) {
  const std::string spec = variant_spec(kQ8File);
  ASSERT_EQ(success_answer(run_command(download_of(spec)), "download")["success"], true);
  ASSERT_EQ(success_answer(run_command({"model-delete", spec}), "delete")["success"], true);
  const std::vector<fs::path> locks = lock_files();
  ASSERT_EQ(locks.size(), 2u) << "the stage's lock and the identity's";
  for (const LinkKind& kind : kLinkKinds) {
    SCOPED_TRACE(kind.label);
    for (const std::vector<std::string>& command :
         {download_of(spec), std::vector<std::string>{"model-delete", spec}}) {
      SCOPED_TRACE(command[0]);
      const fs::path outside = fresh_outside();
      const OutsideEntry first(kind.to, outside / "first");
      const OutsideEntry second(kind.to, outside / "second");
      put_link(locks[0], first.path());
      put_link(locks[1], second.path());
      nlohmann::json done = success_answer(run_command(command), command[0]);
      EXPECT_EQ(done["success"], true) << done;
      EXPECT_TRUE(first.untouched());
      EXPECT_TRUE(second.untouched());
      // A download takes both locks, each a file of the cache's own now; a
      // deletion may leave a lock it has no need of as it stands.
      if (command[0] != "model-download") continue;
      for (const fs::path& lock : locks) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << lock;
      }
    }
    EXPECT_FALSE(fs::exists(model_dir()));
    if (HasFailure()) return;
  }
}

// A link in place of the model's stage, even one leading nowhere, is no
// stage: a download stages in a folder of its own, and a deletion removes the
// link.
TEST_F(ProgramStoreLinksTest, ALinkInPlaceOfTheStageIsNeverStagedThrough) {
  const std::string spec = variant_spec(kQ8File);
  for (const LinkKind& kind : kLinkKinds) {
    SCOPED_TRACE(kind.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    const OutsideEntry outside(kind.to, fresh_outside());
    put_link(stage_dir(), outside.path());
    nlohmann::json done = success_answer(run_command(download_of(spec)), "download");
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_TRUE(fake_hub::read_file(model_dir() / kQ8File) == q8_body_) << "not the hub's weight";
    EXPECT_THAT(links_under(model_dir()), ::testing::IsEmpty());
    EXPECT_TRUE(outside.untouched());

    put_link(stage_dir(), outside.path());
    nlohmann::json deleted = success_answer(run_command({"model-delete", spec}), "delete");
    EXPECT_EQ(deleted["success"], true) << deleted;
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage_dir()))) << "the link stayed";
    EXPECT_FALSE(fs::exists(model_dir()));
    EXPECT_TRUE(outside.untouched());
    if (HasFailure()) return;
  }
}

// A download killed mid-file and resumed: its Ready row counts every byte,
// the resumed ones too, whether the resumed file is the model's only one (a
// GGUF weight) or one of several (a safetensors weight beside its
// configuration and tokenizer).
TEST_F(ProgramStoreLinksTest, AResumedDownloadIsReadyWithEveryByteCounted) {
  const std::string config = R"({"model_type":"llama","architectures":["LlamaForCausalLM"]})";
  const std::string weights(6 * 1024 * 1024, 'w');
  fake_hub::HubModel safetensors;
  safetensors.id = "org/Big-Llama";
  safetensors.config_json = config;
  safetensors.files = std::vector<fake_hub::HubFile>{{.name = "config.json", .body = config},
                                                     {.name = "model.safetensors", .body = weights},
                                                     {.name = "tokenizer.json", .body = "{}"}};
  fake_hub::publish(hub_, safetensors);
  hub_.route("GET", "/org/Big-Llama/resolve/rev1/model.safetensors",
             [&weights, stall = stall_downloads_](const test_support::RecordedRequest& req) {
               test_support::Reply r = test_support::Reply::with_status(200, weights);
               r.serve_ranges = true;
               if (!req.header("range") && stall->load()) r.stall_after = kStallAt;
               return r;
             });
  struct Case {
    const char* label;
    std::string spec;
    const char* file;
    fs::path partial;
    uint64_t total;
  };
  const Case cases[] = {
      {"a single-file GGUF model", variant_spec(kQ8File), kQ8File, stage_dir() / kQ8File,
       q8_body_.size()},
      {"a safetensors model", "vo:org/Big-Llama", "model.safetensors",
       cache_.path() / ".quorvex-staging" / "vo_org_Big-Llama" / "model.safetensors",
       config.size() + weights.size() + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& e : fs::directory_iterator(cache_.path())) fs::remove_all(e.path());
    kill_held_download(c.spec, c.file, c.partial);
    if (HasFatalFailure()) return;
    ASSERT_LT(fs::file_size(c.partial), c.total);

    ChildRun resumed = run_command(download_of(c.spec));
    nlohmann::json done = success_answer(resumed, "model-download");
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_THAT(resumed.err, HasSubstr("resuming direct download of " + std::string(c.file)));
    expect_ready_with_every_byte(c.spec, c.total);
    if (HasFailure()) return;
  }
}

class ProgramVekLinksTest : public ProgramVekFixture {
 protected:
  fs::path stage_weights() const {
    return cache_.path() / ".quorvex-staging" / "vo_org_Qwen2-7B" / "model.safetensors";
  }

  test_support::TempDir outside_{"outside-cache"};
};

// A download through the CAS killed mid-file, a link then put in the weight's
// place: the next download removes the link and rebuilds the weight in the
// cache; nothing is written where the link led, and the published weight is a
// regular file.
TEST_F(ProgramVekLinksTest, ALinkInPlaceOfAKilledDownloadsWeightIsRebuiltInTheCache) {
  for (const LinkKind& kind : kLinkKinds) {
    SCOPED_TRACE(kind.label);
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    fs::remove_all(outside_.path());
    const OutsideEntry outside(kind.to, outside_.path());
    cas_.clear_faults();
    // The first answer of term data holds after some bytes, until released.
    cas_.inject(test_support::CasRoute::kTermData, test_support::CasFault::stall(1000));
    start();
    auto id = host_->request(
        kDownloadCap, {text_arg(kSpecUrn, "vo:org/Qwen2-7B"), text_arg(kPatternUrn, kVekAnyModel)});
    ASSERT_TRUE(id.ok());
    const bool staged = test_support::eventually([&] {
      host_->wait_until([] { return false; }, std::chrono::milliseconds(5));
      return !vek_partials_in(stage_weights().parent_path()).empty() &&
             cas_.faults_applied(test_support::CasRoute::kTermData) > 0;
    });
    ASSERT_TRUE(staged) << host_->stderr_text();
    host_->kill();
    cas_.http().release_stalls();
    cas_.clear_faults();
    put_link(stage_weights(), outside.path());

    ChildRun again = run_cli();
    ASSERT_EQ(again.failure, "");
    ASSERT_FALSE(again.timed_out) << again.err;
    EXPECT_TRUE(again.status.exited_with(0)) << again.status << "\n" << again.err;
    nlohmann::json done = nlohmann::json::parse(again.out, nullptr, false);
    ASSERT_TRUE(done.is_object()) << again.out;
    EXPECT_EQ(done["success"], true) << done;
    EXPECT_TRUE(outside.untouched());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(weights_path())));
    expect_published_through_the_cas();
    EXPECT_THAT(links_under(qwen_dir()), ::testing::IsEmpty());
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].downloaded_bytes, stored[0].total_bytes.value_or(0));
    if (HasFailure()) return;
  }
}

// The Vek cache's folder, or the folder of its staging, replaced by a file or
// by a link that leads nowhere: the download fails, naming the path, and
// makes nothing where the link led.
TEST_F(ProgramVekLinksTest, AVekCacheThatIsNoFolderFailsNamingItsPath) {
  const fs::path vek_cache = cache_.path() / ".vo-vek-cache";
  struct Case {
    const char* label;
    std::function<fs::path()> put;  // the path a failure names
  };
  const fs::path nowhere = cache_.path().parent_path() / "vek-cache-nowhere";
  const Case cases[] = {
      {"the cache's folder a file",
       [&] {
         test_support::write_text(vek_cache, "not a folder");
         return vek_cache;
       }},
      {"the cache's folder a dangling link",
       [&] {
         put_link(vek_cache, nowhere);
         return vek_cache;
       }},
      {"a staging folder a file",
       [&] {
         // The folder of the CAS endpoint comes from a first download.
         ChildRun first = run_cli();
         EXPECT_TRUE(first.status.exited_with(0)) << first.err;
         fs::path endpoint_dir;
         for (const auto& e : fs::directory_iterator(vek_cache)) {
           if (e.is_directory()) endpoint_dir = e.path();
         }
         EXPECT_FALSE(endpoint_dir.empty());
         EXPECT_EQ(run_command({"model-delete", "vo:org/Qwen2-7B"}).status.exited_with(0), true);
         fs::path staging;
         for (const auto& e : fs::directory_iterator(endpoint_dir)) {
           if (e.path().filename().string().find("staging") != std::string::npos) {
             staging = e.path();
           }
         }
         EXPECT_FALSE(staging.empty()) << endpoint_dir;
         fs::remove_all(staging);
         test_support::write_text(staging, "not a folder");
         return staging;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(cache_.path());
    fs::create_directories(cache_.path());
    const fs::path in_the_way = c.put();
    if (HasFailure()) return;

    ChildRun run = run_cli();
    ASSERT_EQ(run.failure, "");
    ASSERT_FALSE(run.timed_out) << run.err;
    EXPECT_TRUE(run.status.exited_with(1)) << run.status << "\n" << run.err;
    nlohmann::json record = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << run.out << run.err;
    EXPECT_EQ(record["success"], false) << record;
    EXPECT_THAT(record["error"].get<std::string>(), HasSubstr(in_the_way.string() + " is not"))
        << record;
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_FALSE(fs::exists(qwen_dir()));
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace cartridge

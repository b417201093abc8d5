// A model manager over a fake repository and a fresh cache root, with
// helpers to read and plant what lies in the cache.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/manager/model_manager.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "fake_repository.h"
#include "support/gone_process.h"
#include "support/temp_dir.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/media_urn.h"

namespace cartridge {

inline RefinedModelSpec refined_variant(std::string spec, std::string urn) {
  RefinedModelSpec r = RefinedModelSpec::unrefined(std::move(spec));
  r.narrowed_urn = std::move(urn);
  r.backend = "gguf";
  r.status = "ok";
  r.status_reason = "";
  return r;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every regular file under dir with its content, by path relative to dir,
// sorted; the file that fills a full disk (support/fill_disk.h) aside.
inline std::vector<std::pair<std::string, std::string>> files_under(
    const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename() != ".filler") {
      files.emplace_back(it->path().lexically_relative(dir).string(), read_text(it->path()));
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The user (and group) that tests hand files to as another user's: nobody.
inline constexpr uid_t kAnotherUser = 65534;

// Hands `path` and everything under it to kAnotherUser, as another user's
// download leaves its stage; the modes stay as they are.
inline void hand_to_another_user(const std::filesystem::path& path) {
  const auto hand = [](const std::filesystem::path& p) {
    EXPECT_EQ(::lchown(p.c_str(), kAnotherUser, kAnotherUser), 0) << p;
  };
  hand(path);
  if (!std::filesystem::is_directory(path)) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path)) hand(e.path());
}

// Process ids of the rows tests plant: one that a test puts in ManagerTest::alive, and one
// of a process that has ended, which no test does (and which is not this process's, which the
// store never takes for gone).
inline constexpr uint32_t kLivePid = 4242;
inline const uint32_t kDeadPid = test_support::gone_pid();

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() { make_manager(); }

  // A fresh manager over a fresh fake repository, as each request builds its
  // own.
  void make_manager() {
    auto fake = std::make_unique<FakeRepository>();
    repo = fake.get();
    repo->files = {{"config.json", R"({"model_type":"llama"})"}, {"model.gguf", "GGUF-weights"}};
    Config config = Config::defaults();
    config.cache_dir = root;
    manager = std::make_unique<ModelManager>(
        std::move(fake), std::move(config), [this](uint32_t pid) { return alive.count(pid) > 0; },
        [this](const std::filesystem::path& from, const std::filesystem::path& to) {
          return rename ? rename(from, to) : rename_entry(from, to);
        });
  }

  ModelManager::Result<DownloadOutcome> download(
      std::string_view spec_text, const RefinedModelSpec& refined,
      std::shared_ptr<VantorelProgressCallback> sink = nullptr) {
    return manager->perform_download(spec_text, refined, pattern, out, settings, sink, token);
  }

  // Holds the identity's download lock, as a running download of it does
  // until its row is final; released when the lock goes.
  FileLock hold_download_lock(const RefinedModelSpec& refined) {
    const std::filesystem::path path =
        manager->status_store().download_lock_path_for_identity(refined.identity_key());
    std::filesystem::create_directories(path.parent_path());
    auto lock = FileLock::try_lock(path);
    EXPECT_TRUE(lock.ok() && lock->has_value());
    return std::move(**lock);
  }

  // Plants a directory holding the remote files and a sidecar naming refined.
  void plant_model_dir(const std::filesystem::path& dir, const RefinedModelSpec& refined) {
    for (const auto& [name, content] : repo->files) write_text(dir / name, content);
    ASSERT_TRUE(write_model_spec_metadata(dir, refined).ok());
  }

  test_support::TempDir tmp{"vantorel-manager"};
  const std::filesystem::path root = tmp.path() / "cache";
  const std::filesystem::path stage_root = root / ".quorvex-staging";
  const std::filesystem::path stage = stage_root / "vo_owner_model";
  const std::filesystem::path model_dir = root / "vo_owner_model";
  const RefinedModelSpec q4 =
      refined_variant("vo:owner/model", "media:enc=utf-8;gguf;q4;model-spec");
  const RefinedModelSpec q8 =
      refined_variant("vo:owner/model", "media:enc=utf-8;gguf;q8;model-spec");
  const RefinedModelSpec f16 =
      refined_variant("vo:owner/model", "media:enc=utf-8;gguf;f16;model-spec");
  const RefinedModelSpec bf16 =
      refined_variant("vo:owner/model", "media:enc=utf-8;gguf;bf16;model-spec");
  // A variant of another model of the same owner.
  const RefinedModelSpec other_model_q4 =
      refined_variant("vo:owner/other", "media:enc=utf-8;gguf;q4;model-spec");
  const urn::MediaUrn pattern = *urn::MediaUrn::from_string("media:enc=utf-8;model-spec");
  trevik::cartridge_runtime::OutputStream out =
      trevik::cartridge_runtime::OutputStream::discarding();
  DownloadConfig settings;
  std::optional<std::string> token = "secret";
  std::set<uint32_t> alive;
  // The renames of publication, when set; the system's otherwise.
  RenameFn rename;
  FakeRepository* repo = nullptr;
  std::unique_ptr<ModelManager> manager;
};

}  // namespace cartridge

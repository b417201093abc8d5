// The in-memory model index: built once from a scan, queried, updated.
#include "cartridge/store/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/base/diagnostics.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

IndexEntry entry(std::string spec, std::string dir) {
  IndexEntry e;
  e.refined = RefinedModelSpec::unrefined(spec);
  e.model_spec = std::move(spec);
  e.path = std::move(dir);
  return e;
}

std::vector<std::string> specs(const ModelIndex& index) {
  std::vector<std::string> out;
  for (const IndexEntry& e : index.entries()) out.push_back(e.model_spec);
  std::sort(out.begin(), out.end());
  return out;
}

// A scan that counts its calls and answers what the test sets.
struct FakeScan {
  std::atomic<int> calls{0};
  IndexModels models;
  std::optional<std::string> failure;

  IndexScan fn() {
    return [this](const fs::path& root) -> common::Result<IndexModels, VantorelError> {
      calls.fetch_add(1);
      EXPECT_EQ(root, fs::path("/cache"));
      if (failure) return common::err(VantorelError(VantorelError::FileSystem{*failure}));
      return models;
    };
  }
};

class ModelIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_diagnostic_sink([this](DiagnosticLevel, std::string_view, std::string_view text) {
      warnings_.emplace_back(text);
    });
  }
  void TearDown() override { set_diagnostic_sink({}); }

  std::vector<std::string> warnings_;
};

TEST_F(ModelIndexTest, BuiltOnceFromTheScan) {
  ModelIndex index;
  EXPECT_FALSE(index.built());
  EXPECT_TRUE(index.entries().empty());

  FakeScan scan;
  scan.models["vo:org/a"] = entry("vo:org/a", "/cache/vo_org_a");
  // Put in before the build: the scan's table replaces it.
  index.upsert(entry("vo:org/early", "/cache/vo_org_early"));

  ASSERT_TRUE(index.ensure_built("/cache", scan.fn()).ok());
  EXPECT_TRUE(index.built());
  EXPECT_EQ(specs(index), std::vector<std::string>{"vo:org/a"});
  EXPECT_EQ(scan.calls.load(), 1);

  // Built: no second scan, whatever the scan would now say.
  scan.models.clear();
  ASSERT_TRUE(index.ensure_built("/cache", scan.fn()).ok());
  EXPECT_EQ(scan.calls.load(), 1);
  EXPECT_EQ(specs(index), std::vector<std::string>{"vo:org/a"});

  // Copies of the handle share the table.
  ModelIndex copy = index;
  copy.upsert(entry("vo:org/b", "/cache/vo_org_b"));
  EXPECT_EQ(specs(index), (std::vector<std::string>{"vo:org/a", "vo:org/b"}));
}

TEST_F(ModelIndexTest, FailedScanLeavesTheIndexUnbuilt) {
  ModelIndex index;
  index.upsert(entry("vo:org/kept", "/cache/k"));
  FakeScan scan;
  scan.failure = "Failed to read cache directory";
  auto r = index.ensure_built("/cache", scan.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "File system error: Failed to read cache directory");
  EXPECT_FALSE(index.built());
  EXPECT_EQ(specs(index), std::vector<std::string>{"vo:org/kept"});

  scan.failure.reset();
  ASSERT_TRUE(index.ensure_built("/cache", scan.fn()).ok());
  EXPECT_EQ(scan.calls.load(), 2);
  EXPECT_TRUE(index.built());
  EXPECT_TRUE(index.entries().empty());
}

TEST_F(ModelIndexTest, UpsertAndRemoveUseTheCanonicalSpec) {
  ModelIndex index;
  index.upsert(entry("vo:org/m?exclude=b&include=a", "/cache/one"));
  index.upsert(entry("vo:org/m?include=a&exclude=b", "/cache/two"));
  auto all = index.entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].model_spec, "vo:org/m?include=a&exclude=b");
  EXPECT_EQ(all[0].path, fs::path("/cache/two"));  // replaced

  // An entry with a spec that does not parse is dropped with a warning.
  index.upsert(entry("not a spec", "/cache/x"));
  EXPECT_EQ(index.entries().size(), 1u);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0],
            "Index upsert with invalid spec 'not a spec': Invalid model spec format: 'not a "
            "spec'. Expected format: 'repo_prefix:model_name'");

  // Removal by any form of the spec; a malformed one changes nothing.
  index.remove("vo:");
  EXPECT_EQ(index.entries().size(), 1u);
  index.remove("vo:org/m");  // another spec: the filters are part of the key
  EXPECT_EQ(index.entries().size(), 1u);
  index.remove("vo:org/m?exclude=b&include=a");
  EXPECT_TRUE(index.entries().empty());
  EXPECT_FALSE(index.built());  // updates never build
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(ModelIndexTest, EntriesAreCopies) {
  ModelIndex index;
  IndexEntry e = entry("vo:org/a", "/cache/a");
  e.model_type = "llama";
  index.upsert(e);
  auto copies = index.entries();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0], e);
  copies[0].model_type = "changed";
  EXPECT_EQ(index.entries()[0].model_type, "llama");
}

// An entry is found by the identity of the variant it holds, as its spec and
// its refined record change: after the scan, an upsert (also one replacing an
// entry of the same spec with another variant) and a removal.
TEST_F(ModelIndexTest, EntriesAreFoundByTheIdentityOfTheirVariant) {
  const auto variant = [](std::string spec, std::string urn, std::string dir) {
    IndexEntry e = entry(spec, std::move(dir));
    e.refined.narrowed_urn = std::move(urn);
    e.refined.status = "ok";
    return e;
  };
  const auto found_path = [](const ModelIndex& index, const IndexEntry& e) -> std::string {
    auto found = index.find_identity(e.refined.identity_key());
    return found ? found->path.string() : "<none>";
  };
  const IndexEntry q4 = variant("vo:org/a?include=a.q4.gguf", "media:gguf;q4", "/cache/vo_org_a");
  const IndexEntry q8 = variant("vo:org/a?include=a.q8.gguf", "media:gguf;q8", "/cache/vo_org_a");
  const IndexEntry b = variant("vo:org/b", "media:gguf;q4", "/cache/vo_org_b");

  ModelIndex index;
  FakeScan scan;
  scan.models[q4.model_spec] = q4;
  ASSERT_TRUE(index.ensure_built("/cache", scan.fn()).ok());
  EXPECT_EQ(found_path(index, q4), "/cache/vo_org_a");
  EXPECT_EQ(found_path(index, q8), "<none>");
  // Another model with the same narrowed URN is another identity.
  EXPECT_EQ(found_path(index, b), "<none>");

  index.upsert(b);
  EXPECT_EQ(found_path(index, b), "/cache/vo_org_b");
  // The same spec now records another variant: the first is found no more.
  IndexEntry switched = q8;
  switched.model_spec = q4.model_spec;
  index.upsert(switched);
  EXPECT_EQ(found_path(index, q8), "/cache/vo_org_a");
  EXPECT_EQ(found_path(index, q4), "<none>");

  index.remove(q4.model_spec);
  EXPECT_EQ(found_path(index, q8), "<none>");
  EXPECT_EQ(found_path(index, b), "/cache/vo_org_b");
  EXPECT_FALSE(index.find_identity("not a key").has_value());
}

// Readers and writers on several threads: every read sees whole entries.
TEST_F(ModelIndexTest, ConcurrentUse) {
  ModelIndex index;
  FakeScan scan;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string spec = "vo:org/m" + std::to_string(t) + "-" + std::to_string(i % 10);
        index.upsert(entry(spec, "/cache/" + spec));
        for (const IndexEntry& e : index.entries()) {
          EXPECT_EQ(e.path, fs::path("/cache/" + e.model_spec));
        }
        if (i % 3 == 0) index.remove(spec);
        (void)index.ensure_built("/cache", scan.fn());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(index.built());
  EXPECT_GE(scan.calls.load(), 1);
}

}  // namespace
}  // namespace cartridge

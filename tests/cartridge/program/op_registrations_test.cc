// The table of model ops: its order, the cap each entry serves, and what registering it
// gives the runtime.
#include "cartridge/program/op_registrations.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "cartridge/program/manifest.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "urn/cap_urn.h"

namespace cartridge {
namespace {

using trevik::cartridge_runtime::CartridgeRuntime;

// Registration order, and the manifest cap (by title) each op serves.
constexpr std::pair<const char*, const char*> kOps[] = {
    {"DownloadOp", "Download Model"},
    {"DeleteOp", "Delete Model"},
    {"ListOp", "List Models"},
    {"StatusOp", "Model Status"},
    {"ContentsOp", "Model Contents"},
    {"AvailabilityOp", "Check Model Availability"},
    {"PathOp", "Get Model Path"},
    {"ResolveOp", "Resolve Model Filters"},
    {"CompatibleOp", "List Compatible Models"},
    {"SearchOp", "Search Models"},
    {"RefineOp", "Refine Model Spec"},
};

const cap::Cap* manifest_cap(const trevik::CapManifest& manifest, const std::string& title) {
  for (const cap::Cap* c : manifest.all_caps()) {
    if (c->title == title) return c;
  }
  return nullptr;
}

TEST(OpRegistrationsTest, ElevenOpsInOrderEachOnTheCapOfItsManifestEntry) {
  const trevik::CapManifest manifest = build_manifest();
  auto table = model_op_registrations();
  ASSERT_EQ(table.size(), std::size(kOps));
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kOps[i].first);
    EXPECT_EQ(table[i].op_name, kOps[i].first);
    auto urn = urn::CapUrn::from_string(table[i].cap_urn);
    ASSERT_TRUE(urn.ok()) << urn.error().to_string();
    const cap::Cap* served = manifest_cap(manifest, kOps[i].second);
    ASSERT_NE(served, nullptr);
    EXPECT_TRUE(urn->is_equivalent(served->urn))
        << table[i].cap_urn << " is not " << served->urn_string();
  }
}

// A request addressed with the manifest's text reaches the op registered under the table's
// text; a cap whose op is missing has no handler at all.
TEST(OpRegistrationsTest, RegisteredOpsAreFoundThroughTheManifestUrns) {
  const trevik::CapManifest manifest = build_manifest();
  CartridgeRuntime runtime = CartridgeRuntime::with_manifest(manifest);
  register_model_ops(runtime);
  for (size_t i = 0; i < std::size(kOps); ++i) {
    const OpRegistration& entry = model_op_registrations()[i];
    SCOPED_TRACE(kOps[i].first);
    const cap::Cap* served = manifest_cap(manifest, kOps[i].second);
    ASSERT_NE(served, nullptr);
    auto factory = runtime.find_handler(served->urn_string());
    if (entry.make == nullptr) {
      EXPECT_FALSE(factory.has_value());
      continue;
    }
    ASSERT_TRUE(factory.has_value());
    ops::OpPtr op = (*factory)();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->metadata(), (ops::OpMetadata{std::string(entry.op_name), std::nullopt}));
    EXPECT_TRUE(op->rollback().ok());
  }
  EXPECT_TRUE(runtime.find_handler("cap:effect=none").has_value());
}

}  // namespace
}  // namespace cartridge

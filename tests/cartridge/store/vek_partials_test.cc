// The name a Vek transfer writes a file under until it is whole: at the top of
// the model's stage, new on every call, and one that the record keeps for its
// temporary files, so that no listed file has it and no count of the model's
// files takes it in.
#include "cartridge/store/vek_partials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cartridge/store/file_io.h"
#include "cartridge/store/model_metadata.h"
#include "platform/process_liveness.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

TEST(VekPartialsTest, APartialsPathIsANewNameOfTheRecordsAtTheTopOfTheStage) {
  const fs::path stage = "/cache/.quorvex-staging/vo_org_Qwen2-7B";
  std::set<fs::path> seen;
  for (int i = 0; i < 3; ++i) {
    const fs::path partial = vek_partial_path(stage);
    EXPECT_EQ(partial.parent_path(), stage);
    const std::string name = partial.filename().string();
    EXPECT_TRUE(names_vek_partial(name)) << name;
    EXPECT_TRUE(names_model_spec_sidecar(name)) << name;
    const auto parts = parse_temp_name(name);
    ASSERT_TRUE(parts.has_value()) << name;
    EXPECT_EQ(parts->target_name, kVekPartialTarget);
    EXPECT_EQ(parts->writer_pid, platform::current_process_id());
    EXPECT_TRUE(seen.insert(partial).second) << "a name given twice: " << name;
  }
}

TEST(VekPartialsTest, NoOtherNameIsAPartials) {
  for (const char* name : {
           ".quorvex-model-spec.json",
           ".quorvex-model-spec.json.4242.1700000000000000000.7.tmp",
           ".quorvex-model-spec.json.vek",
           ".quorvex-model-spec.json.vek.tmp",
           ".quorvex-model-spec.json.vek.x.1700000000000000000.7.tmp",
           "model.safetensors.4242.1700000000000000000.7.tmp",
           "sub/.quorvex-model-spec.json.vek.4242.1700000000000000000.7.tmp",
           "model.safetensors",
       }) {
    EXPECT_FALSE(names_vek_partial(name)) << name;
  }
  EXPECT_TRUE(names_vek_partial(".quorvex-model-spec.json.vek.4242.1700000000000000000.7.tmp"));
}

}  // namespace
}  // namespace cartridge

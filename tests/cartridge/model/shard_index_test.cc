/*
 * Checks how a safetensors index is used to drop weight files that a repository holds a second
 * time. The parts form a chain: the names alone tell whether the index can matter, its text yields
 * the set of files it names, and that set then thins out the selected files. The extension tests
 * cover the split between safetensors and PyTorch weights. Each step is tested on literal input,
 * so the tests need no network and no order.
 */
#include "cartridge/model/shard_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cartridge/model/model_spec_test_util.h"

namespace cartridge {
namespace {

using test_support::model_spec;
using Files = std::vector<RemoteFileEntry>;
using Names = std::vector<std::string>;
using NameSet = std::set<std::string>;

TEST(ShardIndexTest, WeightFormatsByExtensionInAnyLetterCase) {
  for (const char* path : {"model.safetensors", "sub/Model-00001.SafeTensors", "a.SAFETENSORS"}) {
    EXPECT_TRUE(is_safetensors_weight(path)) << path;
    EXPECT_FALSE(is_pytorch_weight(path)) << path;
  }
  for (const char* path : {"pytorch_model.bin", "PYTORCH_MODEL-00001-OF-00002.BIN", "w.pt"}) {
    EXPECT_TRUE(is_pytorch_weight(path)) << path;
    EXPECT_FALSE(is_safetensors_weight(path)) << path;
  }
  // Only the end of the path counts, dot included: the index files end in .json, and a bare
  // safetensors or bin has no dot in front.
  for (const char* path : {"model.safetensors.index.json", "pytorch_model.bin.index.json",
                           "model.gguf", "safetensors", "bin", ""}) {
    EXPECT_FALSE(is_safetensors_weight(path)) << path;
    EXPECT_FALSE(is_pytorch_weight(path)) << path;
  }
}

TEST(ShardIndexTest, TheWeightMapNamesTheFiles) {
  struct Case {
    const char* label;
    const char* text;
    std::optional<NameSet> files;
  };
  // An empty set and no set are different answers. A readable index with an empty weight_map names
  // nothing, whereas nullopt means that the text cannot serve as an index. One bad value, such as
  // the number 2 for tensor b, discards the whole map along with the good entry for a, and so does
  // a repeated weight_map key.
  const Case cases[] = {
      {"shards, each named by several tensors, beside metadata",
       R"({"metadata":{"total_size":4},"weight_map":{"a":"m-1.safetensors",)"
       R"("b":"m-2.safetensors","c":"m-1.safetensors"}})",
       NameSet{"m-1.safetensors", "m-2.safetensors"}},
      {"an empty weight map names nothing", R"({"weight_map":{}})", NameSet{}},
      {"not JSON", "weights", std::nullopt},
      {"cut short", R"({"weight_map":{"a":"m-1.safetensors")", std::nullopt},
      {"something after the object", R"({"weight_map":{}} {})", std::nullopt},
      {"an array", R"([{"a":"m-1.safetensors"}])", std::nullopt},
      {"no weight map", R"({"metadata":{}})", std::nullopt},
      {"a weight map that is a list", R"({"weight_map":["m-1.safetensors"]})", std::nullopt},
      {"a file that is no text", R"({"weight_map":{"a":"m-1.safetensors","b":2}})", std::nullopt},
      {"a weight map given twice", R"({"weight_map":{},"weight_map":{}})", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(indexed_weight_files(c.text), c.files);
  }
}

TEST(ShardIndexTest, WorthReadingOnlyBesideSafetensorsAtTheTop) {
  struct Case {
    Names names;
    bool may_leave_out;
  };
  // The index and at least one .safetensors file both have to lie at the top level. Moving either
  // into sub/ gives false, and so does an index that has only PyTorch weights beside it.
  const Case cases[] = {
      {{"config.json", "consolidated.safetensors", "model.safetensors.index.json"}, true},
      {{"model-00001-of-00002.safetensors", "model.safetensors.index.json"}, true},
      {{"consolidated.safetensors", "config.json"}, false},
      {{"model.safetensors.index.json", "sub/model.safetensors"}, false},
      {{"model.safetensors.index.json", "pytorch_model.bin"}, false},
      {{"sub/model.safetensors.index.json", "model.safetensors"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index_may_leave_out(c.names), c.may_leave_out) << testing::PrintToString(c.names);
  }
}

// Keeps the order of the files, so the comparison further down also notices a filter that reorders
// them.
Names names_of(const Files& files) {
  Names names;
  for (const RemoteFileEntry& f : files) names.push_back(f.name);
  return names;
}

// A repository holding its weights twice: sharded as the index says, and as
// one consolidated file beside the shards.
TEST(ShardIndexTest, FilesTheIndexDoesNotNameAreLeftOut) {
  const Files selected = {{"config.json", 5},
                          {"consolidated.safetensors", 200},
                          {"model-00001-of-00002.safetensors", 100},
                          {"model-00002-of-00002.safetensors", 100},
                          {"original/params.safetensors", 3},
                          {"tokenizer.json", 4}};
  const NameSet shards = {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"};
  const Names without_copy = {"config.json", "model-00001-of-00002.safetensors",
                              "model-00002-of-00002.safetensors", "original/params.safetensors",
                              "tokenizer.json"};
  struct Case {
    const char* spec;
    NameSet indexed;
    Names kept;
  };
  const Case cases[] = {
      // Files in folders are not the index's business.
      {"vo:o/m", shards, without_copy},
      {"vo:o/m?include=*", shards, without_copy},
      // A pattern that matches the shards as well asks for no second copy.
      {"vo:o/m?include=*.safetensors", shards, without_copy},
      // One that picks the consolidated file out does.
      {"vo:o/m?include=consolidated.safetensors", shards, names_of(selected)},
      {"vo:o/m?include=model-*,consolidated*", shards, names_of(selected)},
      // An index that names none of the selected files describes other weights.
      {"vo:o/m", {"other-00001-of-00002.safetensors"}, names_of(selected)},
      {"vo:o/m", {}, names_of(selected)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    // The spec only helps to decide whether the user picked the second copy out; its filters are
    // not applied to the list here. That is why include=consolidated.safetensors still keeps
    // config.json and both shards.
    EXPECT_EQ(names_of(without_unindexed_weights(selected, model_spec(c.spec), c.indexed)), c.kept);
  }
}

}  // namespace
}  // namespace cartridge

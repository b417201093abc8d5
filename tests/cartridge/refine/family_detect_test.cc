/*
 * Checks the two lookups that turn a model's own name for its architecture into a family: one for
 * the architecture string of a GGUF file, one for the model type of a config. The tables overlap
 * but differ in spelling, so each is tested with its own list, including names that only the other
 * one knows. Matching is exact, and an unknown name gives an empty optional instead of a guess.
 * Two names need more than the text: phi2 in a GGUF file also depends on the file's path, and
 * smollm3 in a config also depends on another member of that config.
 */
#include "cartridge/refine/family_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cartridge {
namespace {

using F = Family;

// One row for either lookup. An empty family means that the text must not be recognised.
struct Spelling {
  const char* text;
  std::optional<Family> family;
};

// Several spellings may lead to one family, as glm4moe and glm4_moe do, but each has to be listed:
// nothing is trimmed, lower-cased or matched by prefix. So "llama " with a trailing space, "Llama"
// and a bare "rwkv" find nothing.
TEST(FamilyFromGgufArchitectureTest, Table) {
  const Spelling cases[] = {
      {"mistral", F::Mistral},
      {"llama", F::Llama},
      {"llama4", F::Llama4},
      {"qwen2", F::Qwen},
      {"qwen3", F::Qwen},
      {"qwen2vl", F::Qwen},
      {"qwen3vl", F::Qwen},
      {"qwen25vl", F::Qwen},
      {"qwen2moe", F::Qwen},
      {"qwen3moe", F::Qwen},
      {"qwen3vlmoe", F::Qwen},
      {"smollm3", F::Smollm3},
      {"phi2", F::Phi},
      {"phi3", F::Phi3},
      {"phimoe", F::Phi4},
      {"gemma", F::Gemma},
      {"gemma2", F::Gemma2},
      {"gemma3", F::Gemma3},
      {"gemma-embedding", F::Gemma3Text},
      {"falcon", F::Falcon},
      {"falcon-mamba", F::FalconMamba},
      {"olmo", F::Olmo},
      {"olmo2", F::Olmo2},
      {"olmoe", F::Olmoe},
      {"yi", F::Yi},
      {"deepseek", F::Deepseek},
      {"deepseek2", F::Deepseek2},
      {"deepseek3", F::Deepseek3},
      {"starcoder2", F::Starcoder2},
      {"stablelm", F::Stablelm},
      {"glm4", F::Glm},
      {"glm4moe", F::GlmMoe},
      {"glm4_moe", F::GlmMoe},
      {"chatglm", F::Chatglm},
      {"rwkv6", F::Rwkv},
      {"rwkv7", F::Rwkv},
      {"arwkv7", F::Rwkv},
      {"rwkv6qwen2", F::Rwkv},
      {"mamba", F::Mamba},
      {"mamba2", F::Mamba},
      {"jamba", F::Mamba},
      {"granite", F::Granite},
      {"granitemoe", F::Granite},
      {"granitehybrid", F::Granite},
      {"cohere2", F::CommandR},
      {"command-r", F::CommandR},
      {"ernie4_5", F::Ernie},
      {"ernie4_5-moe", F::Ernie},
      {"bert", F::Bert},
      {"neo-bert", F::Bert},
      {"nomic-bert", F::Bert},
      {"jina-bert-v2", F::Bert},
      {"jina-bert-v3", F::Bert},
      {"nomic-bert-moe", F::NomicBertMoe},
      {"whisper", F::Whisper},
      {"lfm2", F::Lfm2},
      {"lfm2moe", F::Lfm2},
      {"voxtral", F::Voxtral},
      // Spellings of the other table, family tags and capitals are not architectures.
      {"jina_bert_v2", std::nullopt},
      {"deepseek_v2", std::nullopt},
      {"gemma3_text", std::nullopt},
      {"qwen2_vl", std::nullopt},
      {"phi", std::nullopt},
      {"mixtral", std::nullopt},
      {"clip", std::nullopt},
      {"siglip", std::nullopt},
      {"blip", std::nullopt},
      {"moondream", std::nullopt},
      {"nomic_bert_moe", std::nullopt},
      {"rwkv", std::nullopt},
      {"Llama", std::nullopt},
      {"LLAMA", std::nullopt},
      {"llama ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Spelling& c : cases) {
    // The path is a neutral one, so that phi2 gives Phi here; the next test covers paths that
    // change this.
    EXPECT_EQ(family_from_gguf_architecture(c.text, "model.gguf"), c.family) << c.text;
  }
}

// The path must contain both "text-model" and "ct-vicuna". They may stand in either order and in a
// folder name, as dir/ct-vicuna/x-text-model.gguf shows. With only one of them, or with other
// capitals, phi2 stays Phi, and the path has no effect on phi3.
TEST(FamilyFromGgufArchitectureTest, Phi2IsMoondreamOnlyForItsTextModelFile) {
  struct Case {
    const char* arch;
    const char* path;
    Family family;
  };
  const Case cases[] = {
      {"phi2", "moondream2-text-model-f16_ct-vicuna.gguf", F::Moondream},
      {"phi2", "dir/ct-vicuna/x-text-model.gguf", F::Moondream},
      {"phi2", "moondream2-text-model-f16.gguf", F::Phi},
      {"phi2", "moondream2-ct-vicuna.gguf", F::Phi},
      {"phi2", "Text-Model-ct-vicuna.gguf", F::Phi},  // case-sensitive
      {"phi3", "text-model-ct-vicuna.gguf", F::Phi3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(family_from_gguf_architecture(c.arch, c.path), c.family) << c.path;
  }
}

// The spellings differ from the GGUF table in both directions: the config says deepseek_v2 where
// the GGUF file says deepseek2, and phi where it says phi2. Some names, such as mixtral, clip and
// siglip, are known only here. Adding a spelling to one lookup therefore does not call for adding
// it to the other.
TEST(FamilyFromModelTypeTest, Table) {
  // An empty config, which is enough for the names listed here. smollm3 is left out because it
  // would not be recognised without its extra member; it has its own test below.
  const nlohmann::json config = nlohmann::json::object();
  const Spelling cases[] = {
      {"mistral", F::Mistral},
      {"mixtral", F::Mixtral},
      {"llama", F::Llama},
      {"llama4", F::Llama4},
      {"qwen2", F::Qwen},
      {"qwen3", F::Qwen},
      {"qwen3vl", F::Qwen},
      {"qwen2_vl", F::Qwen},
      {"qwen3_vl", F::Qwen},
      {"qwen2moe", F::Qwen},
      {"qwen3moe", F::Qwen},
      {"qwen2_5_vl", F::Qwen},
      {"phi", F::Phi},
      {"phi3", F::Phi3},
      {"phimoe", F::Phi4},
      {"gemma", F::Gemma},
      {"gemma2", F::Gemma2},
      {"gemma3", F::Gemma3},
      {"gemma3_text", F::Gemma3Text},
      {"falcon", F::Falcon},
      {"falcon-mamba", F::FalconMamba},
      {"olmo", F::Olmo},
      {"olmo2", F::Olmo2},
      {"olmoe", F::Olmoe},
      {"yi", F::Yi},
      {"deepseek", F::Deepseek},
      {"deepseek_v2", F::Deepseek2},
      {"deepseek_v3", F::Deepseek3},
      {"starcoder2", F::Starcoder2},
      {"stablelm", F::Stablelm},
      {"glm4", F::Glm},
      {"glm4_moe", F::GlmMoe},
      {"chatglm", F::Chatglm},
      {"rwkv6", F::Rwkv},
      {"rwkv7", F::Rwkv},
      {"mamba", F::Mamba},
      {"mamba2", F::Mamba},
      {"granite", F::Granite},
      {"granitemoe", F::Granite},
      {"granitehybrid", F::Granite},
      {"command-r", F::CommandR},
      {"ernie4_5", F::Ernie},
      {"ernie4_5-moe", F::Ernie},
      {"bert", F::Bert},
      {"jina_bert_v2", F::Bert},
      {"jina_bert_v3", F::Bert},
      {"nomic_bert_moe", F::NomicBertMoe},
      {"clip", F::Clip},
      {"siglip", F::Siglip},
      {"siglip2", F::Siglip},
      {"blip", F::Blip},
      {"whisper", F::Whisper},
      {"lfm2", F::Lfm2},
      {"lfm2moe", F::Lfm2},
      {"voxtral", F::Voxtral},
      // Architecture-only spellings and near misses.
      {"glm4moe", std::nullopt},
      {"jina-bert-v2", std::nullopt},
      {"cohere2", std::nullopt},
      {"deepseek2", std::nullopt},
      {"gemma-embedding", std::nullopt},
      {"phi2", std::nullopt},
      {"arwkv7", std::nullopt},
      {"jamba", std::nullopt},
      {"nomic-bert-moe", std::nullopt},
      {"moondream", std::nullopt},
      {"Mistral", std::nullopt},
      {"", std::nullopt},
  };
  for (const Spelling& c : cases) {
    EXPECT_EQ(family_from_model_type(std::string_view(c.text), &config), c.family) << c.text;
  }
  // A config without a model type has no family, and this is not an error.
  EXPECT_EQ(family_from_model_type(std::nullopt, &config), std::nullopt);
  // The config pointer may be null; a name that needs nothing else from the config is still
  // recognised.
  EXPECT_EQ(family_from_model_type("llama", nullptr), F::Llama);
}

// What counts is that no_rope_layers is there and is an array, not what it holds: [1,0] and []
// both pass, while an object or a missing member gives no family. The GGUF lookup above accepts
// smollm3 on its name alone.
TEST(FamilyFromModelTypeTest, Smollm3NeedsItsNoRopeLayersArray) {
  const auto with = nlohmann::json::parse(R"({"model_type":"smollm3","no_rope_layers":[1,0]})");
  // Has no model_type member, yet Smollm3 is expected, because the type is taken from the argument
  // and not looked up in the config.
  const auto empty_array = nlohmann::json::parse(R"({"no_rope_layers":[]})");
  const auto not_array = nlohmann::json::parse(R"({"no_rope_layers":{"0":1}})");
  const auto without = nlohmann::json::parse(R"({"model_type":"smollm3"})");
  EXPECT_EQ(family_from_model_type("smollm3", &with), F::Smollm3);
  EXPECT_EQ(family_from_model_type("smollm3", &empty_array), F::Smollm3);
  EXPECT_EQ(family_from_model_type("smollm3", &not_array), std::nullopt);
  EXPECT_EQ(family_from_model_type("smollm3", &without), std::nullopt);
  // Without a config the array cannot be confirmed, so a null pointer gives the same answer as a
  // missing member.
  EXPECT_EQ(family_from_model_type("smollm3", nullptr), std::nullopt);
}

}  // namespace
}  // namespace cartridge

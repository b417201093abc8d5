/*
 * Maps the architecture text of a GGUF file, or the model type of a JSON config, to a model
 * family. The two sources spell some models differently, so each has its own table, and both go
 * through one exact lookup. Two spellings need more than the text: "phi2" also depends on the path
 * of the probed file, and the model type "smollm3" on the contents of the config. Those rules run
 * before the lookup. Unknown text gives no family rather than a nearest guess.
 */
#include "cartridge/refine/family_detect.h"

#include <string>
#include <utility>

namespace cartridge {
namespace {

// One accepted spelling. Several spellings may lead to one family, so the tables cannot be read
// backwards to get a name from a family.
struct Spelling {
  std::string_view text;
  Family family;
};

using F = Family;

// Spellings found in GGUF files. They are not interchangeable with the model types below:
// "qwen25vl" here is "qwen2_5_vl" there, and "gemma-embedding" corresponds to the family of
// "gemma3_text". A new model may need a row in both tables.
constexpr Spelling kGgufArchitectures[] = {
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
};

// Spellings found in JSON configs. Some families, such as Mixtral, Clip, Siglip and Blip, can be
// reached only through this table.
constexpr Spelling kModelTypes[] = {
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
    {"smollm3", F::Smollm3},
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
};

// Taking the array by reference keeps its length, so a table can grow without a count to update.
// The scan is linear and the first match wins.
template <std::size_t N>
std::optional<Family> look_up(const Spelling (&table)[N], std::string_view text) {
  for (const Spelling& s : table) {
    // Compares whole strings, case included: "Llama" or "llama-4" finds nothing, and "llama4" is
    // never taken for "llama".
    if (s.text == text) return s.family;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Family> family_from_gguf_architecture(std::string_view architecture,
                                                    std::string_view probed_path) {
  // Both markers must occur in the path, in any order and position. With
  // "ct-vicuna/text-model.gguf" the answer is Moondream; with only one of them, "phi2" falls
  // through to the table and gives Phi.
  if (architecture == "phi2" && probed_path.find("text-model") != std::string_view::npos &&
      probed_path.find("ct-vicuna") != std::string_view::npos) {
    return Family::Moondream;
  }
  return look_up(kGgufArchitectures, architecture);
}

std::optional<Family> family_from_model_type(std::optional<std::string_view> model_type,
                                             const nlohmann::json* config) {
  // An absent model type yields no family, whatever the config holds.
  if (!model_type) return std::nullopt;
  if (*model_type == "smollm3") {
    // The name alone does not decide: a SmolLM3 config lists its NoPE layers.
    if (config == nullptr || !config->is_object()) return std::nullopt;
    // The config is known to be an object by now, which makes the member lookup valid.
    auto layers = config->find("no_rope_layers");
    // Only the member's type counts: an empty array is accepted, while null or a number is not.
    if (layers == config->end() || !layers->is_array()) return std::nullopt;
    return Family::Smollm3;
  }
  // The config is not consulted for other model types, so callers may pass null for them.
  return look_up(kModelTypes, *model_type);
}

}  // namespace cartridge

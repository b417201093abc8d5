/*
 * Fixes how a model's task is chosen on two separate paths. For repositories described by a
 * config, the family, architecture names, vision and audio flags and file listing decide together.
 * For gguf files the family, the presence of a projector and the model's name decide. Both tables
 * pin the precedence of these signals, which is what a change to either function is most likely to
 * disturb.
 */
#include "cartridge/refine/task_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cartridge/refine/refine_test_util.h"

namespace cartridge {
namespace {

using F = Family;
using T = ModelTask;
using test_support::listing;

// The family is asked first. Whisper stays Transcription although its audio flag is set, and
// Gemma3Text ignores the vision flag. Only families without a rule of their own go on to the
// flags, where vision or audio gives Vision, and then to the architecture suffixes ForCausalLM and
// ForConditionalGeneration, which give Llm.
TEST(DetectVoModelTaskTest, Table) {
  struct Case {
    const char* label;
    std::optional<Family> family;
    std::vector<std::string> architectures;
    bool vision;
    bool audio;
    std::vector<RemoteFileEntry> files;
    std::optional<ModelTask> expected;
  };
  // The path 1_Pooling/config.json is what turns a Bert family into Embeddings. The same file
  // below another folder does not count.
  const auto pooling = listing({"1_Pooling/config.json", "model.safetensors"});
  // The row for bert without pooling sets both a causal architecture and the vision flag and still
  // expects nothing, so this family does not fall through to the general rules.
  const Case cases[] = {
      {"gemma3-text causal", F::Gemma3Text, {"Gemma3ForCausalLM"}, false, false, {}, T::Llm},
      {"gemma3-text encoder", F::Gemma3Text, {"Gemma3TextModel"}, false, false, {}, T::Embeddings},
      {"gemma3-text without architectures", F::Gemma3Text, {}, false, false, {}, T::Embeddings},
      {"gemma3-text ignores a vision config", F::Gemma3Text, {}, true, false, {}, T::Embeddings},
      {"bert with pooling", F::Bert, {}, false, false, pooling, T::Embeddings},
      {"nomic moe with pooling", F::NomicBertMoe, {}, false, false, pooling, T::Embeddings},
      {"bert without pooling",
       F::Bert,
       {"BertForCausalLM"},
       true,
       false,
       listing({"config.json"}),
       std::nullopt},
      {"bert pooling must be at that exact path",
       F::Bert,
       {},
       false,
       false,
       listing({"x/1_Pooling/config.json"}),
       std::nullopt},
      {"clip", F::Clip, {}, false, false, {}, T::ImageEmbeddings},
      {"siglip", F::Siglip, {"SiglipForCausalLM"}, false, false, {}, T::ImageEmbeddings},
      {"blip", F::Blip, {}, false, false, {}, T::Vision},
      {"whisper",
       F::Whisper,
       {"WhisperForConditionalGeneration"},
       false,
       true,
       {},
       T::Transcription},
      {"vision config", F::Llama, {"LlamaForCausalLM"}, true, false, {}, T::Vision},
      {"audio config", F::Voxtral, {}, false, true, {}, T::Vision},
      {"causal", F::Qwen, {"Qwen2ForCausalLM"}, false, false, {}, T::Llm},
      {"conditional generation",
       F::Gemma3,
       {"Gemma3ForConditionalGeneration"},
       false,
       false,
       {},
       T::Llm},
      {"suffix must end the text",
       F::Llama,
       {"LlamaForCausalLMHead"},
       false,
       false,
       {},
       std::nullopt},
      {"any architecture counts",
       F::Llama,
       {"LlamaModel", "LlamaForCausalLM"},
       false,
       false,
       {},
       T::Llm},
      {"no family, causal", std::nullopt, {"FooForCausalLM"}, false, false, {}, T::Llm},
      {"no family, vision", std::nullopt, {}, true, false, {}, T::Vision},
      {"no family, nothing", std::nullopt, {"FooModel"}, false, false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_vo_model_task(c.family, c.architectures, c.vision, c.audio, c.files),
              c.expected)
        << c.label;
  }
}

// Embedding families and Whisper ignore the projector. Glm becomes Ocr only with a projector and
// OCR written together in the name, in any letter case; GLM-OCR without a projector is Llm. For
// the rest a projector means Vision, and without one a known family means Llm, Clip included,
// while an unknown family gives nothing.
TEST(GgufModelTaskTest, Table) {
  struct Case {
    std::optional<Family> family;
    bool mmproj;
    const char* model;
    std::optional<ModelTask> expected;
  };
  const Case cases[] = {
      {F::Gemma3Text, true, "o/m", T::Embeddings},
      {F::Bert, false, "o/m", T::Embeddings},
      {F::NomicBertMoe, true, "o/m", T::Embeddings},
      {F::Whisper, true, "o/m", T::Transcription},
      {F::Whisper, false, "o/m", T::Transcription},
      {F::Glm, false, "zai/GLM-OCR-GGUF", T::Llm},
      {F::Glm, true, "zai/GLM-OCR-GGUF", T::Ocr},
      {F::Glm, true, "zai/glm-ocr", T::Ocr},
      {F::Glm, true, "zai/Glm-oCr-gguf", T::Ocr},
      {F::Glm, true, "zai/GLM-4V", T::Vision},
      {F::Glm, true, "zai/O-C-R", T::Vision},
      {F::Glm, true, "zai/ＯＣＲ", T::Vision},  // full-width letters stay full-width
      {F::Llama, true, "o/m", T::Vision},
      {F::Llama, false, "o/m", T::Llm},
      {F::Clip, false, "o/m", T::Llm},
      {std::nullopt, true, "o/m", T::Vision},
      {std::nullopt, false, "o/m", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gguf_model_task(c.family, c.mmproj, c.model), c.expected) << c.model;
  }
}

}  // namespace
}  // namespace cartridge

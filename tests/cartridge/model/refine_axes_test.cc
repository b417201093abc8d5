/*
 * Pins the texts that the refinement axes turn into: tags, variant names, quantisation markers,
 * and the debug forms of optional values and statuses. The expected values are written out as
 * literals and not computed, so a changed or reordered entry shows up as a failure. The marker
 * test also runs the table through the file-name parser, which means the two have to change
 * together. The tests share no state and can run in any order.
 */
#include "cartridge/model/refine_axes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cartridge/model/gguf_file_names.h"
#include "cartridge/model/refinement_status.h"

namespace cartridge {
namespace {

TEST(RefineAxesTest, FamilyTableRunsInDeclarationOrderAndRoundTrips) {
  const char* expected[] = {
      "mistral",      "mixtral",    "llama",     "llama4", "qwen",    "smollm3",        "phi",
      "phi3",         "phi4",       "gemma",     "gemma2", "gemma3",  "gemma3-text",    "falcon",
      "falcon-mamba", "olmo",       "olmo2",     "olmoe",  "yi",      "deepseek",       "deepseek2",
      "deepseek3",    "starcoder2", "stablelm",  "glm",    "glm-moe", "chatglm",        "rwkv",
      "mamba",        "granite",    "command-r", "ernie",  "bert",    "nomic-bert-moe", "clip",
      "siglip",       "blip",       "whisper",   "lfm2",   "voxtral", "moondream",
  };
  // Ends the test on a mismatch, because the loop indexes expected by rows of kFamilyTags and
  // would run past its end if that table were longer.
  ASSERT_EQ(std::size(expected), kFamilyTags.size());
  for (size_t i = 0; i < kFamilyTags.size(); ++i) {
    // The enumerator's number must equal its row, so mistral is 0 and mixtral is 1. An enumerator
    // inserted without a row at the same place shifts the pairs after it.
    EXPECT_EQ(static_cast<size_t>(kFamilyTags[i].family), i);
    EXPECT_EQ(kFamilyTags[i].tag, expected[i]);
    EXPECT_EQ(tag(kFamilyTags[i].family), expected[i]);
    EXPECT_EQ(family_from_tag(expected[i]), kFamilyTags[i].family);
  }
  EXPECT_EQ(family_from_tag("Llama"), std::nullopt);  // exact text only
  EXPECT_EQ(family_from_tag("command_r"), std::nullopt);
  EXPECT_EQ(family_from_tag(""), std::nullopt);
}

TEST(RefineAxesTest, TagsAndVariantNames) {
  EXPECT_EQ(tag(RepoFormat::PytorchBin), "pytorch-bin");
  EXPECT_EQ(variant_name(RepoFormat::PytorchBin), "PytorchBin");
  EXPECT_EQ(tag(ModelTask::ImageEmbeddings), "image-embeddings");
  EXPECT_EQ(variant_name(ModelTask::Ocr), "Ocr");
  EXPECT_EQ(tag(ChatTemplateShape::ShortName), "chat-template-short");
  EXPECT_EQ(tag(TokenizerShape::EmbeddedGguf), "tokenizer-embedded-gguf");
  EXPECT_EQ(tag(TokenizerShape::BpePair), "tokenizer-bpe-pair");
  EXPECT_EQ(variant_name(Family::CommandR), "CommandR");
  EXPECT_EQ(variant_name(Family::NomicBertMoe), "NomicBertMoe");
  EXPECT_EQ(variant_name(Family::Moondream), "Moondream");
}

TEST(RefineAxesTest, QuantisationMarkersAreDistinctAndCoverTheFileNameTags) {
  // A repeated marker collapses in the set, so the count drops when two rows share a text.
  std::set<std::string_view> distinct(kQuantisationMarkers.begin(), kQuantisationMarkers.end());
  EXPECT_EQ(distinct.size(), 31u);
  // Each of the first 26 markers is what a file name spelling it yields.
  for (size_t i = 0; i < 26; ++i) {
    const std::string name = "model-" + std::string(kQuantisationMarkers[i]) + ".gguf";
    EXPECT_EQ(parse_gguf_quant_tag(name), std::string(kQuantisationMarkers[i])) << name;
  }
  EXPECT_EQ(kQuantisationMarkers[26], "mlx-4bit");
  EXPECT_EQ(kQuantisationMarkers[30], "native");
}

TEST(RefineAxesTest, DebugForms) {
  EXPECT_EQ(debug_text(std::optional<RepoFormat>(RepoFormat::Gguf)), "Some(Gguf)");
  EXPECT_EQ(debug_text(std::optional<ChatTemplateShape>()), "None");
  EXPECT_EQ(debug_text(std::optional<std::string>("q4-k-m")), "Some(\"q4-k-m\")");
  EXPECT_EQ(debug_text(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\x01"), R"("a\"b\\c\nd\te\u{1}")");
  EXPECT_EQ(debug_quoted("é"), "\"é\"");

  EXPECT_EQ(RefinementStatus::ok().debug_text(), "Ok");
  EXPECT_EQ(RefinementStatus::partial("could not determine: family").debug_text(),
            R"(Partial { reason: "could not determine: family" })");
  EXPECT_EQ(RefinementStatus::failed("say \"no\"").debug_text(),
            R"(Failed { reason: "say \"no\"" })");
  EXPECT_EQ(RefinementStatus::ok().word(), "ok");
  EXPECT_EQ(RefinementStatus::partial("x").word(), "partial");
  EXPECT_EQ(RefinementStatus::failed("x").word(), "failed");
}

}  // namespace
}  // namespace cartridge

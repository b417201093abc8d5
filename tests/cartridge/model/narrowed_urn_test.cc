/*
 * Checks how compose_narrowed_urn turns the known facts about a model into a media URN. Each fact
 * is optional, and one that is absent adds no tag, while model-spec and enc=utf-8 are there even
 * when nothing is known. The first test compares complete URN texts and reads them back, the
 * second tries each family and quantisation word on its own, and the third covers quantisation
 * tags that the URN text cannot hold.
 */
#include "cartridge/model/narrowed_urn.h"

#include <gtest/gtest.h>

#include <string>

namespace cartridge {
namespace {

TEST(ComposeNarrowedUrnTest, CanonicalTexts) {
  struct Case {
    const char* label;
    std::optional<RepoFormat> format;
    std::optional<ModelTask> task;
    std::optional<Family> family;
    std::optional<ChatTemplateShape> chat;
    std::optional<TokenizerShape> tokenizer;
    std::optional<std::string> quant;
    const char* urn;
  };
  // Tags are printed in alphabetical order, not in argument order, so a new tag may land in the
  // middle of an expected text. In the gguf row the chat template comes first although it is the
  // fourth argument. The safetensors and pytorch rows also carry a candle tag that no argument
  // names; the gguf and mlx rows do not.
  const Case cases[] = {
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "media:enc=utf-8;model-spec"},
      {"gguf row", RepoFormat::Gguf, ModelTask::Llm, Family::Llama, ChatTemplateShape::JinjaBody,
       TokenizerShape::EmbeddedGguf, "q4-k-m",
       "media:chat-template-jinja;enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;"
       "tokenizer-embedded-gguf"},
      {"safetensors row", RepoFormat::Safetensors, ModelTask::Llm, Family::Qwen,
       ChatTemplateShape::JinjaBody, TokenizerShape::UnifiedJson, "native",
       "media:candle;chat-template-jinja;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;"
       "tokenizer-unified"},
      {"pytorch row", RepoFormat::PytorchBin, ModelTask::Embeddings, Family::Bert,
       ChatTemplateShape::ShortName, TokenizerShape::BpePair, "native",
       "media:bert;candle;chat-template-short;embeddings;enc=utf-8;model-spec;native;"
       "repo-pytorch-bin;tokenizer-bpe-pair"},
      {"mlx row", RepoFormat::Mlx, ModelTask::Llm, Family::Mistral, std::nullopt,
       TokenizerShape::UnifiedJson, "mlx-4bit",
       "media:enc=utf-8;llm;mistral;mlx;mlx-4bit;model-spec;tokenizer-unified"},
      {"hyphenated tags", RepoFormat::Mlx, ModelTask::ImageEmbeddings, Family::CommandR,
       std::nullopt, TokenizerShape::Sentencepiece, std::nullopt,
       "media:command-r;enc=utf-8;image-embeddings;mlx;model-spec;tokenizer-sentencepiece"},
      {"tokenizer only", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       TokenizerShape::UnifiedJson, std::nullopt, "media:enc=utf-8;model-spec;tokenizer-unified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = compose_narrowed_urn(c.format, c.task, c.family, c.chat, c.tokenizer, c.quant);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->to_string(), c.urn);
    // The text reads back as the same URN, with every axis as a marker.
    auto back = urn::MediaUrn::from_string(c.urn);
    ASSERT_TRUE(back.ok());
    // Equality with the composed URN shows that the text alone carries everything.
    EXPECT_EQ(*back, *got);
    EXPECT_TRUE(back->has_marker_tag("model-spec"));
    EXPECT_EQ(back->get_tag("enc"), "utf-8");
    // The quantisation string becomes a tag as it stands, without a prefix or a change of
    // spelling.
    if (c.quant) {
      EXPECT_TRUE(back->has_marker_tag(*c.quant));
    }
  }
}

// Walks the library's own tables, so a word added there is tested without a change here. A word
// with a character the URN text cannot carry, or one that does not read back as a marker, fails at
// its own row.
TEST(ComposeNarrowedUrnTest, EveryVocabularyWordIsAMarkerTag) {
  for (const FamilyTag& row : kFamilyTags) {
    auto got = compose_narrowed_urn(std::nullopt, std::nullopt, row.family, std::nullopt,
                                    std::nullopt, std::nullopt);
    ASSERT_TRUE(got.ok()) << row.tag;
    EXPECT_TRUE(got->has_marker_tag(row.tag));
  }
  for (std::string_view q : kQuantisationMarkers) {
    auto got = compose_narrowed_urn(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::string(q));
    ASSERT_TRUE(got.ok()) << q;
    EXPECT_TRUE(got->has_marker_tag(q));
  }
}

// The quantisation is free text from the caller, unlike the enum arguments, so it can hold a
// separator such as ";" or "=", or a space. Such a tag has to come back as an error and may not be
// split or altered.
TEST(ComposeNarrowedUrnTest, RefusesATagTheUrnTextCannotCarry) {
  for (const char* bad : {"q4;k", "a=b", "two words", ""}) {
    auto got = compose_narrowed_urn(RepoFormat::Gguf, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::string(bad));
    ASSERT_FALSE(got.ok()) << bad;
    // The pointer from get_if is dereferenced at once on the next line, so the error kind has to
    // be asserted first.
    ASSERT_TRUE(got.error().is<VantorelError::Serialization>());
    const std::string& message = got.error().get_if<VantorelError::Serialization>()->message;
    const std::string prefix = "failed to add tag '" + std::string(bad) + "' to model-spec URN: ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    // Some reason has to follow the prefix, but its wording is left open because it comes from the
    // URN code.
    EXPECT_GT(message.size(), prefix.size());
  }
}

}  // namespace
}  // namespace cartridge

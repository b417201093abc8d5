/*
 * Covers the conversion of a refinement row into the flat, text-only identity of a model, and the
 * key derived from that identity. Typed values become tag texts and absent ones become empty
 * strings, while the status is split into a word and a reason. An unrefined placeholder can be
 * made from a spec text alone, and the key joins the spec without its filters to the narrowed URN.
 */
#include "cartridge/refined_model_spec.h"

#include <gtest/gtest.h>

#include <string>

namespace cartridge {
namespace {

// Leaves every optional axis unset, so each test fills in only what it checks.
RefinedSpec row_with(std::optional<RepoFormat> format) {
  RefinedSpec row;
  row.status = RefinementStatus::ok();
  row.canonical_spec = "vo:org/m?include=m-Q4_K_M.gguf";
  row.narrowed_urn = "media:enc=utf-8;model-spec";
  row.repo_format = format;
  return row;
}

// For gguf and mlx the backend alone tells the format, so repo_format stays empty. Safetensors and
// pytorch-bin share the candle backend and need repo_format to be told apart.
TEST(RefinedModelSpecTest, FormatBecomesRepoFormatAndBackend) {
  struct Case {
    std::optional<RepoFormat> format;
    const char* repo_format;
    const char* backend;
  };
  const Case cases[] = {
      {RepoFormat::Gguf, "", "gguf"},
      {RepoFormat::Mlx, "", "mlx"},
      {RepoFormat::Safetensors, "safetensors", "candle"},
      {RepoFormat::PytorchBin, "pytorch-bin", "candle"},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const RefinedModelSpec r = RefinedModelSpec::from_refined(row_with(c.format));
    EXPECT_EQ(r.repo_format, c.repo_format);
    EXPECT_EQ(r.backend, c.backend);
  }
}

TEST(RefinedModelSpecTest, AxesBecomeTagsAndAbsentOnesEmptyTexts) {
  RefinedSpec row = row_with(RepoFormat::Gguf);
  row.family = Family::Gemma3Text;
  row.model_task = ModelTask::ImageEmbeddings;
  row.chat_template = ChatTemplateShape::ShortName;
  row.tokenizer_shape = TokenizerShape::Sentencepiece;
  row.quantisation = "q4-k-m";
  row.status = RefinementStatus::partial("could not determine: x (repo format detected as gguf)");
  const RefinedModelSpec full = RefinedModelSpec::from_refined(row);
  // The members are set by position and are all texts, so swapping two of them would still
  // compile. Giving each axis a distinct value makes this comparison catch such a swap.
  EXPECT_EQ(full,
            (RefinedModelSpec{"vo:org/m?include=m-Q4_K_M.gguf", "media:enc=utf-8;model-spec", "",
                              "gguf", "gemma3-text", "image-embeddings", "chat-template-short",
                              "tokenizer-sentencepiece", "q4-k-m", "partial",
                              "could not determine: x (repo format detected as gguf)"}));

  const RefinedModelSpec bare = RefinedModelSpec::from_refined(row_with(std::nullopt));
  EXPECT_EQ(bare.family, "");
  EXPECT_EQ(bare.model_task, "");
  EXPECT_EQ(bare.chat_template, "");
  EXPECT_EQ(bare.tokenizer_shape, "");
  EXPECT_EQ(bare.quantisation, "");
  EXPECT_EQ(bare.status, "ok");
  EXPECT_EQ(bare.status_reason, "");

  // A failed status keeps its reason, just as a partial one does, while ok has an empty reason.
  RefinedSpec failed = row_with(std::nullopt);
  failed.status = RefinementStatus::failed("nope");
  EXPECT_EQ(RefinedModelSpec::from_refined(failed).status, "failed");
  EXPECT_EQ(RefinedModelSpec::from_refined(failed).status_reason, "nope");
}

// The placeholder is marked failed from the start, so it cannot pass for a refined result before a
// real one replaces it.
TEST(RefinedModelSpecTest, UnrefinedPlaceholder) {
  const RefinedModelSpec r = RefinedModelSpec::unrefined("vo:org/model");
  EXPECT_EQ(r, (RefinedModelSpec{"vo:org/model", "", "", "", "", "", "", "", "", "failed",
                                 "refined identity not set"}));
  // The key ends in a NUL separator even when the URN is empty. The length 13 is 12 characters of
  // spec plus that NUL; without it the string constructor would stop at the NUL and drop it.
  EXPECT_EQ(r.identity_key(), std::string("vo:org/model\0", 13));
}

TEST(RefinedModelSpecTest, IdentityKeyIgnoresFilters) {
  RefinedModelSpec a = RefinedModelSpec::unrefined("vo:org/m?include=a.gguf&exclude=b.gguf");
  a.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q4-k-m";
  RefinedModelSpec b = RefinedModelSpec::unrefined("vo:org/m?include=c.gguf");
  b.narrowed_urn = a.narrowed_urn;
  // Dropping the include and exclude lists leaves the 8 characters vo:org/m, then the NUL, then
  // the URN. Different file filters therefore give the same key, and the quantisation in the URN
  // is what separates two variants.
  EXPECT_EQ(a.identity_key(), std::string("vo:org/m\0", 9) + a.narrowed_urn);
  EXPECT_EQ(a.identity_key(), b.identity_key());
  b.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q8-0";
  EXPECT_NE(a.identity_key(), b.identity_key());
}

// unrefined() takes any text without parsing it, so a broken spec shows up only when the key is
// asked for, and that ends the process. The threadsafe style runs the statement in a freshly
// started copy of the test program.
TEST(RefinedModelSpecDeathTest, IdentityKeyOfABrokenSpecStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RefinedModelSpec r = RefinedModelSpec::unrefined("no colon here");
  EXPECT_EXIT(r.identity_key(), ::testing::ExitedWithCode(1),
              "refined canonical_spec must always be a valid model spec");
}

}  // namespace
}  // namespace cartridge

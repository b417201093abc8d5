/*
 * Checks how a model spec and a repository listing are split into concrete variants, each a
 * canonical spec text with an optional quantisation, and how the detected facts are summed up in a
 * refinement status. Most tests go through one path: the spec text is parsed, its filters narrow
 * the listing, and both the narrowed and the complete listing go to the variant computation. The
 * complete listing matters because projector files are looked up there even when the filters
 * dropped them. The status table at the end takes a variant as input, since a missing quantisation
 * can make a refinement partial.
 */
#include "cartridge/refine/repo_variants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cartridge/refine/refine_test_util.h"

namespace cartridge {
namespace {

using test_support::listing;

// Uses ADD_FAILURE because a fatal assertion cannot be used in a function that returns a value.
// The offending text goes into the failure message, as the callers pass many different specs.
ModelSpec spec_of(std::string_view text) {
  auto spec = ModelSpec::from_string(text);
  if (!spec.ok()) ADD_FAILURE() << text;
  return std::move(spec).value();
}

// The spec's filters applied to the listing, as refinement narrows it.
std::vector<RemoteFileEntry> narrowed(const ModelSpec& spec,
                                      const std::vector<RemoteFileEntry>& files) {
  std::vector<RemoteFileEntry> out;
  for (const RemoteFileEntry& f : files) {
    // Files keep the order of the listing.
    if (spec.should_include_file(f.name)) out.push_back(f);
  }
  return out;
}

// Hands over the filtered files and the full listing side by side, and leaves the last parameter,
// about the projector changing the task, at its default. Tests that care about that parameter call
// compute_repo_variants directly.
std::vector<RepoVariant> variants_of(std::string_view spec_text, std::optional<RepoFormat> format,
                                     const std::vector<RemoteFileEntry>& files) {
  const ModelSpec spec = spec_of(spec_text);
  return compute_repo_variants(spec, format, narrowed(spec, files), files);
}

using V = RepoVariant;
using Q = std::optional<std::string>;

// A projector is recognised by the mmproj start of its base name together with the .gguf ending:
// sub/mmproj-extra.gguf is appended, mmproj-notes.txt is not. The quantisation is read from the
// weight's file name, lower-cased and with hyphens, so Q4_K_M becomes q4-k-m.
TEST(ComputeRepoVariantsTest, GgufHasOneVariantPerWeightWithEveryProjector) {
  const auto files =
      listing({"Llama-3-8B.Q4_K_M.gguf", "README.md", "Llama-3-8B.Q8_0.gguf",
               "mmproj-Llama-3-8B-f16.gguf", "sub/mmproj-extra.gguf", "mmproj-notes.txt"});
  EXPECT_EQ(variants_of("vo:org/Llama-3-8B-GGUF", RepoFormat::Gguf, files),
            (std::vector<V>{
                {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q4_K_M.gguf,mmproj-Llama-3-8B-f16.gguf,"
                 "sub/mmproj-extra.gguf",
                 Q("q4-k-m")},
                {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q8_0.gguf,mmproj-Llama-3-8B-f16.gguf,"
                 "sub/mmproj-extra.gguf",
                 Q("q8-0")},
            }));
}

// The exclude list removes b-Q2_K.gguf before variants are formed, which leaves a.gguf as the only
// weight. The new include list names just that file, and since its name carries no quantisation
// the second member is nullopt.
TEST(ComputeRepoVariantsTest, IncludeListIsReplacedAndExcludeListKept) {
  const auto files = listing({"a.gguf", "b-Q2_K.gguf"});
  EXPECT_EQ(
      variants_of("vo:o/m?include=a.gguf,b-Q2_K.gguf&exclude=b-Q2_K.gguf", RepoFormat::Gguf, files),
      (std::vector<V>{{"vo:o/m?include=a.gguf&exclude=b-Q2_K.gguf", std::nullopt}}));
}

TEST(ComputeRepoVariantsTest, ProjectorsComeFromTheCompleteListing) {
  // The spec's filters drop the projector from the narrowed files; it is still appended.
  const auto files = listing({"m-Q4_0.gguf", "mmproj-m-f16.gguf"});
  // The new include list names the projector even though the kept mmproj* exclusion still matches
  // it.
  EXPECT_EQ(variants_of("vo:o/m?exclude=mmproj*", RepoFormat::Gguf, files),
            (std::vector<V>{
                {"vo:o/m?include=m-Q4_0.gguf,mmproj-m-f16.gguf&exclude=mmproj*", Q("q4-0")}}));
}

// Where a projector would change the detected task, a variant refined without
// one names none that its spec would select, so that refining that spec again
// finds the same variant; otherwise the projectors are named as before.
TEST(ComputeRepoVariantsTest, ProjectorsAreNamedOnlyWhereTheSpecStillFindsItsVariant) {
  const auto files = listing({"model-Q4_K_M.gguf", "model-Q8_0.gguf", "mmproj-model-f16.gguf"});
  struct Case {
    const char* spec;
    bool projector_changes_task;
    std::vector<V> expected;
  };
  // The first two rows differ only in the flag. *Q4_K_M* narrows the listing to one weight without
  // the projector, so with the flag set the variant names the weight alone, and with it clear the
  // projector is appended.
  const Case cases[] = {
      {"vo:o/m?include=*Q4_K_M*", true, {{"vo:o/m?include=model-Q4_K_M.gguf", Q("q4-k-m")}}},
      {"vo:o/m?include=*Q4_K_M*",
       false,
       {{"vo:o/m?include=model-Q4_K_M.gguf,mmproj-model-f16.gguf", Q("q4-k-m")}}},
      // The projector is among the narrowed files: the task already saw it.
      {"vo:o/m?include=*Q4_K_M*,mmproj*",
       true,
       {{"vo:o/m?include=model-Q4_K_M.gguf,mmproj-model-f16.gguf", Q("q4-k-m")}}},
      // The kept exclude list leaves the named projector out again.
      {"vo:o/m?include=*Q8_0*&exclude=mmproj*",
       true,
       {{"vo:o/m?include=model-Q8_0.gguf,mmproj-model-f16.gguf&exclude=mmproj*", Q("q8-0")}}},
  };
  for (const Case& c : cases) {
    // The flag is part of the trace because two rows share the same spec text.
    SCOPED_TRACE(std::string(c.spec) + (c.projector_changes_task ? ", task changes" : ""));
    const ModelSpec spec = spec_of(c.spec);
    EXPECT_EQ(compute_repo_variants(spec, RepoFormat::Gguf, narrowed(spec, files), files,
                                    c.projector_changes_task),
              c.expected);
  }
}

// Only weights are reported. The projector with a space in its name and the text file with a comma
// are just as impossible to name in a spec, but they are left out of the result.
TEST(ComputeRepoVariantsTest, UnnameableWeightFilesAreListed) {
  const auto files = listing({"my model-Q4_K_M.gguf", "a,b-Q8_0.gguf", "good-Q6_K.gguf",
                              "mmproj-odd f16.gguf", "notes, draft.txt"});
  EXPECT_EQ(unnameable_weight_files(spec_of("vo:o/m"), files),
            (std::vector<std::string>{"my model-Q4_K_M.gguf", "a,b-Q8_0.gguf"}));
  // The names are quoted inside brackets, so a space or comma within a name cannot be mistaken for
  // a separator.
  EXPECT_EQ(unnameable_weights_text({"my model-Q4_K_M.gguf"}),
            "left out weight files whose names a model spec cannot name (white space, \",\" or "
            "\"&\"): [\"my model-Q4_K_M.gguf\"]");
}

// The parts of a split weight are not joined: each gets a spec of its own, and both carry q8-0
// because the part numbers after the quantisation do not hide it. Variants of one repository can
// therefore share a quantisation and are told apart by their canonical text.
TEST(ComputeRepoVariantsTest, SplitWeightsAreVariantsOfTheirOwn) {
  const auto files =
      listing({"m-Q8_0-00001-of-00002.gguf", "m-Q8_0-00002-of-00002.gguf", "config.json"});
  EXPECT_EQ(variants_of("vo:o/m", RepoFormat::Gguf, files),
            (std::vector<V>{{"vo:o/m?include=m-Q8_0-00001-of-00002.gguf", Q("q8-0")},
                            {"vo:o/m?include=m-Q8_0-00002-of-00002.gguf", Q("q8-0")}}));
}

// The result is never empty here. With no weight to name, the spec comes back with its include
// list untouched and without a quantisation, both when only a projector passes the filter and when
// the listing has no files.
TEST(ComputeRepoVariantsTest, GgufWithoutWeightsIsTheSpecItself) {
  const auto files = listing({"mmproj-a.gguf", "README.md"});
  EXPECT_EQ(variants_of("vo:o/m?include=*.gguf", RepoFormat::Gguf, files),
            (std::vector<V>{{"vo:o/m?include=*.gguf", std::nullopt}}));
  EXPECT_EQ(variants_of("vo:o/m", RepoFormat::Gguf, {}),
            (std::vector<V>{{"vo:o/m", std::nullopt}}));
}

TEST(ComputeRepoVariantsTest, PathsAnIncludeListCannotNameArePassedOver) {
  // A space, a comma or an ampersand cannot travel in a spec's include list; such a
  // weight makes no variant and such a projector is not appended.
  const auto files = listing({"my model-Q4_K_M.gguf", "a,b-Q8_0.gguf", "x&y-Q2_K.gguf",
                              "good-Q6_K.gguf", "mmproj odd.gguf", "mmproj-ok.gguf"});
  const auto variants = variants_of("vo:o/m", RepoFormat::Gguf, files);
  // Of the six files only one weight and one projector are left. The three rejected weights have a
  // space, a comma and an ampersand, one each.
  EXPECT_EQ(variants,
            (std::vector<V>{{"vo:o/m?include=good-Q6_K.gguf,mmproj-ok.gguf", Q("q6-k")}}));
  // Each canonical text has to survive parsing and printing unchanged, since a variant's text is
  // itself used as a spec. A name with a forbidden character would break this round trip.
  for (const RepoVariant& v : variants) {
    auto back = ModelSpec::from_string(v.canonical);
    ASSERT_TRUE(back.ok()) << v.canonical;
    EXPECT_EQ(back->to_string(), v.canonical);
  }
  // Nothing nameable left: the spec itself.
  EXPECT_EQ(variants_of("vo:o/m", RepoFormat::Gguf, listing({"my model-Q4_K_M.gguf"})),
            (std::vector<V>{{"vo:o/m", std::nullopt}}));
}

// Outside gguf the spec text is passed through unchanged. Safetensors and pytorch-bin are always
// "native" in these rows, mlx takes its quantisation from the end of the model name, and an
// unknown format has none.
TEST(ComputeRepoVariantsTest, OtherFormatsAreOneVariant) {
  struct Case {
    const char* spec;
    std::optional<RepoFormat> format;
    V expected;
  };
  // The mlx ending must follow a hyphen and close the name, in any letter case: Foo-4BIT matches,
  // while Foo4bit and Foo-4bit-v2 do not. F16 and fp16 both become mlx-fp16, whereas bf16 keeps
  // its own value.
  const Case cases[] = {
      {"vo:org/Qwen2-7B", RepoFormat::Safetensors, {"vo:org/Qwen2-7B", Q("native")}},
      {"vo:o/m?exclude=*.bin", RepoFormat::PytorchBin, {"vo:o/m?exclude=*.bin", Q("native")}},
      {"vo:o/m?include=*.gguf", std::nullopt, {"vo:o/m?include=*.gguf", std::nullopt}},
      {"vo:org/Mistral-7B-Instruct-4bit",
       RepoFormat::Mlx,
       {"vo:org/Mistral-7B-Instruct-4bit", Q("mlx-4bit")}},
      {"vo:o/Foo-4BIT", RepoFormat::Mlx, {"vo:o/Foo-4BIT", Q("mlx-4bit")}},
      {"vo:o/Foo-8bit", RepoFormat::Mlx, {"vo:o/Foo-8bit", Q("mlx-8bit")}},
      {"vo:o/Foo-bf16", RepoFormat::Mlx, {"vo:o/Foo-bf16", Q("mlx-bf16")}},
      {"vo:o/Foo-fp16", RepoFormat::Mlx, {"vo:o/Foo-fp16", Q("mlx-fp16")}},
      {"vo:o/Foo-F16", RepoFormat::Mlx, {"vo:o/Foo-F16", Q("mlx-fp16")}},
      {"vo:o/Foo-int4", RepoFormat::Mlx, {"vo:o/Foo-int4", std::nullopt}},
      {"vo:o/Foo4bit", RepoFormat::Mlx, {"vo:o/Foo4bit", std::nullopt}},
      {"vo:o/Foo-4bit-v2", RepoFormat::Mlx, {"vo:o/Foo-4bit-v2", std::nullopt}},
  };
  // The listing holds a Q4_K_M gguf weight on purpose: it must not leak into the quantisation of
  // the other formats, so the safetensors row stays "native".
  const auto files = listing({"model-Q4_K_M.gguf", "model.safetensors", "config.json"});
  for (const Case& c : cases) {
    EXPECT_EQ(variants_of(c.spec, c.format, files), std::vector<V>{c.expected}) << c.spec;
  }
}

// A missing format fails the refinement even when everything else is known. Otherwise the missing
// facts are listed in the fixed order family, model-task, tokenizer-shape, quantisation, and an
// empty list means ok.
TEST(ClassifyRefinementStatusTest, Table) {
  using F = Family;
  using T = ModelTask;
  using K = TokenizerShape;
  // Both variants have the same spec text, so any difference between rows comes from the
  // quantisation. Its absence counts against gguf and mlx only: the last row is ok without one
  // because its format is pytorch-bin.
  const V with_quant{"vo:o/m", Q("q4-k-m")};
  const V without_quant{"vo:o/m", std::nullopt};
  struct Case {
    std::optional<RepoFormat> format;
    std::optional<Family> family;
    std::optional<TokenizerShape> tokenizer;
    std::optional<ModelTask> task;
    V variant;
    RefinementStatus expected;
  };
  const Case cases[] = {
      {std::nullopt, F::Llama, K::UnifiedJson, T::Llm, with_quant,
       RefinementStatus::failed("could not classify repo format from the file list (no "
                                "recognisable .gguf / .safetensors / pytorch_model.bin)")},
      {RepoFormat::Gguf, F::Llama, K::EmbeddedGguf, T::Llm, with_quant, RefinementStatus::ok()},
      {RepoFormat::Gguf, std::nullopt, K::EmbeddedGguf, std::nullopt, with_quant,
       RefinementStatus::partial(
           "could not determine: family, model-task (repo format detected as gguf)")},
      {RepoFormat::Gguf, F::Llama, K::EmbeddedGguf, T::Llm, without_quant,
       RefinementStatus::partial("could not determine: quantisation (repo format detected as "
                                 "gguf)")},
      {RepoFormat::Mlx, std::nullopt, std::nullopt, std::nullopt, without_quant,
       RefinementStatus::partial("could not determine: family, model-task, tokenizer-shape, "
                                 "quantisation (repo format detected as mlx)")},
      {RepoFormat::Safetensors, F::Qwen, std::nullopt, T::Llm, without_quant,
       RefinementStatus::partial(
           "could not determine: tokenizer-shape (repo format detected as safetensors)")},
      {RepoFormat::PytorchBin, F::Bert, K::BpePair, std::nullopt, without_quant,
       RefinementStatus::partial(
           "could not determine: model-task (repo format detected as pytorch-bin)")},
      {RepoFormat::PytorchBin, F::Bert, K::BpePair, T::Embeddings, without_quant,
       RefinementStatus::ok()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(classify_refinement_status(c.format, c.family, c.tokenizer, c.task, c.variant),
              c.expected)
        << "case " << i;
  }
}

}  // namespace
}  // namespace cartridge

/*
 * These tests check how a media URN's tags are read into CapRequirements, one optional value for
 * each axis such as backend, family or quantisation. Accepted patterns are compared as whole
 * structs, and refused ones by their exact message, which quotes the URN in canonical form with
 * its tags sorted. Further tests fix the order in which the axes are checked, because a pattern
 * with several faults reports just the first. The quantisation axis also has a collector of its
 * own, tested apart from the parser since it returns several tags without refusing them.
 */
#include "cartridge/model/cap_requirements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cartridge {
namespace {

urn::MediaUrn media(std::string_view text) {
  auto parsed = urn::MediaUrn::from_string(text);
  if (!parsed.ok()) ADD_FAILURE() << "test URN does not parse: " << text;
  return std::move(parsed).value();
}

// Returns the error message, or a text in angle brackets when the pattern was accepted or failed
// with another kind of error. A wrong outcome then shows up as a readable mismatch in the caller's
// string comparison, with no need for a fatal check here.
std::string refusal(std::string_view pattern) {
  auto req = CapRequirements::from_pattern(media(pattern));
  if (req.ok()) return "<accepted>";
  const auto* e = req.error().get_if<VantorelError::RepositoryError>();
  if (e == nullptr) return "<not a RepositoryError: " + req.error().to_string() + ">";
  return e->message;
}

// Builds the message for two tags on one axis. The urn argument must already be in canonical form,
// and a and b are variant names in table order, not tag spellings. Plural and axis are passed
// separately because one cannot be formed from the other by adding a letter, as with "families"
// and "family".
std::string two(std::string_view urn, std::string_view plural, std::string_view a,
                std::string_view b, std::string_view axis) {
  return "expected_pattern URN '" + std::string(urn) + "' declares two " + std::string(plural) +
         " (" + std::string(a) + " and " + std::string(b) + "); the " + std::string(axis) +
         " axis is mutually exclusive.";
}

TEST(CapRequirementsTest, ReadsEveryAxisFromMarkerTags) {
  // Fields left out of expected stay unset, and the whole struct is compared. An axis filled in by
  // mistake therefore fails the row just as a missing one does.
  struct Case {
    const char* pattern;
    CapRequirements expected;
  };
  // The position of a tag in the text has no effect: one row puts candle before enc and another
  // puts model-spec first. Quantisation keeps the tag's own spelling and is not tied to a backend,
  // so mlx-4bit is accepted beside candle. The spelling must be exact: q4-k-m sets the axis, while
  // q4_k_m with underscores counts as an unknown tag.
  const std::vector<Case> cases = {
      {"media:enc=utf-8;model-spec", {}},
      {"media:enc=utf-8;model-spec;gguf;llm;q4-k-m",
       {.backend = Backend::Gguf, .model_task = ModelTask::Llm, .quantisation = "q4-k-m"}},
      {"media:candle;chat-template-jinja;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;"
       "tokenizer-unified",
       {.backend = Backend::Candle,
        .repo_format = RepoFormat::Safetensors,
        .model_task = ModelTask::Llm,
        .family = Family::Qwen,
        .chat_template = ChatTemplateShape::JinjaBody,
        .tokenizer_shape = TokenizerShape::UnifiedJson,
        .quantisation = "native"}},
      {"media:model-spec;candle;repo-pytorch-bin;enc=utf-8;image-embeddings;siglip;"
       "chat-template-short;tokenizer-bpe-pair;mlx-4bit",
       {.backend = Backend::Candle,
        .repo_format = RepoFormat::PytorchBin,
        .model_task = ModelTask::ImageEmbeddings,
        .family = Family::Siglip,
        .chat_template = ChatTemplateShape::ShortName,
        .tokenizer_shape = TokenizerShape::BpePair,
        .quantisation = "mlx-4bit"}},
      {"media:enc=utf-8;model-spec;mlx;command-r;tokenizer-embedded-gguf;ocr",
       {.backend = Backend::Mlx,
        .model_task = ModelTask::Ocr,
        .family = Family::CommandR,
        .tokenizer_shape = TokenizerShape::EmbeddedGguf}},
      // k=* is a marker too; a key with a value is not.
      {"media:enc=utf-8;model-spec;gguf=*;llama=yes;q8-0=x", {.backend = Backend::Gguf}},
      // Only a bare marker counts: "?" and "!" forms constrain nothing here.
      {"media:enc=utf-8;model-spec;?gguf;!llm", {}},
      // Tags outside the vocabulary are ignored.
      {"media:enc=utf-8;model-spec;textable;q4_k_m", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto req = CapRequirements::from_pattern(media(c.pattern));
    // Fatal, because the comparison after it dereferences the result.
    ASSERT_TRUE(req.ok()) << req.error().to_string();
    EXPECT_EQ(*req, c.expected);
  }
}

// Walks the table that ships with the code, so a new family row is covered without touching this
// test. Each tag stands alone beside the two mandatory ones, which also shows that a family needs
// no backend.
TEST(CapRequirementsTest, EveryFamilyTagSetsItsFamily) {
  for (const FamilyTag& row : kFamilyTags) {
    auto req =
        CapRequirements::from_pattern(media("media:enc=utf-8;model-spec;" + std::string(row.tag)));
    ASSERT_TRUE(req.ok()) << row.tag;
    EXPECT_EQ(req->family, row.family) << row.tag;
  }
}

// Messages are compared in full, so changing a word in the parser's texts means changing it here
// too.
TEST(CapRequirementsTest, RefusalsNameTheCanonicalPatternAndTheAxis) {
  struct Case {
    const char* pattern;
    std::string message;
  };
  // Both tails begin with the quote that closes the URN, so a row only adds the canonical URN in
  // front.
  const std::string not_model_spec_tail =
      "' is not a model-spec pattern — it lacks the `model-spec` marker. Caller must pass a URN "
      "of the form `media:enc=utf-8;model-spec;…`.";
  const std::string not_utf8_tail =
      "' is not a UTF-8 text model-spec — it lacks the `enc=utf-8` tag. Every model-spec URN is a "
      "UTF-8 text string by definition.";
  // The expected URN often differs from the input, because canonical form sorts the tags:
  // "media:model-spec=yes;enc=utf-8" is reported with enc first. That row also shows that
  // model-spec with a value is not the marker. The enc value is compared with case, so a quoted
  // "UTF-8" is refused, as is a bare enc. With three families given, only the first two in table
  // order are named, Mistral and Gemma3Text, and moondream is left out. The quantisation message
  // says "two" even when it lists three.
  const std::vector<Case> cases = {
      // Step 1 comes first, even without an enc tag at all.
      {"media:gguf", "expected_pattern URN 'media:gguf" + not_model_spec_tail},
      {"media:model-spec=yes;enc=utf-8",
       "expected_pattern URN 'media:enc=utf-8;model-spec=yes" + not_model_spec_tail},
      {"media:model-spec", "expected_pattern URN 'media:model-spec" + not_utf8_tail},
      {"media:model-spec;enc=\"UTF-8\"",
       "expected_pattern URN 'media:enc=\"UTF-8\";model-spec" + not_utf8_tail},
      {"media:model-spec;enc", "expected_pattern URN 'media:enc;model-spec" + not_utf8_tail},
      // Two tags of one axis: named in table order, whatever the order in the text.
      {"media:enc=utf-8;model-spec;mlx;gguf",
       two("media:enc=utf-8;gguf;mlx;model-spec", "backends", "Gguf", "Mlx", "backend")},
      {"media:enc=utf-8;model-spec;candle;mlx",
       two("media:candle;enc=utf-8;mlx;model-spec", "backends", "Mlx", "Candle", "backend")},
      {"media:enc=utf-8;model-spec;candle;repo-pytorch-bin;repo-safetensors",
       two("media:candle;enc=utf-8;model-spec;repo-pytorch-bin;repo-safetensors", "repo-formats",
           "Safetensors", "PytorchBin", "repo-format")},
      {"media:enc=utf-8;model-spec;ocr;llm",
       two("media:enc=utf-8;llm;model-spec;ocr", "model-tasks", "Llm", "Ocr", "model-task")},
      {"media:enc=utf-8;model-spec;qwen;llama",
       two("media:enc=utf-8;llama;model-spec;qwen", "families", "Llama", "Qwen", "family")},
      {"media:enc=utf-8;model-spec;moondream;mistral;gemma3-text",
       two("media:enc=utf-8;gemma3-text;mistral;model-spec;moondream", "families", "Mistral",
           "Gemma3Text", "family")},
      {"media:enc=utf-8;model-spec;chat-template-short;chat-template-jinja",
       two("media:chat-template-jinja;chat-template-short;enc=utf-8;model-spec", "chat-templates",
           "JinjaBody", "ShortName", "chat-template")},
      {"media:enc=utf-8;model-spec;tokenizer-embedded-gguf;tokenizer-sentencepiece",
       two("media:enc=utf-8;model-spec;tokenizer-embedded-gguf;tokenizer-sentencepiece",
           "tokenizer-shapes", "Sentencepiece", "EmbeddedGguf", "tokenizer-shape")},
      // Repo format without a backend, or beside gguf / mlx.
      {"media:enc=utf-8;model-spec;repo-safetensors",
       "expected_pattern URN 'media:enc=utf-8;model-spec;repo-safetensors' declares "
       "repo-format=Safetensors without a backend. The `repo-format` axis is candle-specific; "
       "presence implies `backend=candle`."},
      {"media:enc=utf-8;model-spec;gguf;repo-pytorch-bin",
       "expected_pattern URN 'media:enc=utf-8;gguf;model-spec;repo-pytorch-bin' declares "
       "backend=Gguf together with repo-format=PytorchBin. The `repo-format` axis is "
       "candle-specific; gguf and mlx carry no separate repo-format tag."},
      {"media:enc=utf-8;model-spec;mlx;repo-safetensors",
       "expected_pattern URN 'media:enc=utf-8;mlx;model-spec;repo-safetensors' declares "
       "backend=Mlx together with repo-format=Safetensors. The `repo-format` axis is "
       "candle-specific; gguf and mlx carry no separate repo-format tag."},
      // Quantisation: the sorted list of all markers.
      {"media:enc=utf-8;model-spec;q8-0;q4-k-m",
       "expected_pattern URN 'media:enc=utf-8;model-spec;q4-k-m;q8-0' declares two quantisation "
       "tags ([\"q4-k-m\", \"q8-0\"]); the quantisation axis is mutually exclusive."},
      {"media:enc=utf-8;model-spec;q8-0;native;f16",
       "expected_pattern URN 'media:enc=utf-8;f16;model-spec;native;q8-0' declares two "
       "quantisation tags ([\"f16\", \"native\", \"q8-0\"]); the quantisation axis is mutually "
       "exclusive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(refusal(c.pattern), c.message);
  }
}

// Every axis is read before the next: with faults on several axes, the one
// earliest in the order backend, repo format, repo-format pairing, model
// task, family, chat template, tokenizer shape, quantisation is reported.
TEST(CapRequirementsTest, AxesAreCheckedInOrder) {
  // Each entry is a conflict on one axis, listed in the order in which the parser is expected to
  // look at the axes. Moving an entry breaks the test, since the loop below relies on this order.
  const std::vector<std::string> faults = {
      "gguf;mlx",                                 // backend
      "repo-safetensors;repo-pytorch-bin",        // repo format
      "llm;vision",                               // model task
      "llama;qwen",                               // family
      "chat-template-jinja;chat-template-short",  // chat template
      "tokenizer-unified;tokenizer-bpe-pair",     // tokenizer shape
      "q4-k-m;q8-0",                              // quantisation
  };
  // Runs parallel to faults: the text at an index is what the fault at that index must produce.
  // The two lists have to be changed together.
  const std::vector<std::string> named = {
      "two backends",       "two repo-formats",     "two model-tasks",      "two families",
      "two chat-templates", "two tokenizer-shapes", "two quantisation tags"};
  // Each round drops the faults before first and keeps all later ones. With first = 2 the pattern
  // starts its faults at "llm;vision" and still holds the family to quantisation conflicts, yet
  // the answer must be "two model-tasks". With first = 1 there is no backend either, so the
  // doubled repo format has to be noticed before the missing backend.
  for (size_t first = 0; first < faults.size(); ++first) {
    std::string pattern = "media:enc=utf-8;model-spec";
    for (size_t i = first; i < faults.size(); ++i) pattern += ";" + faults[i];
    SCOPED_TRACE(pattern);
    // Searches for a fragment, because only the choice of axis matters here; the full wording is
    // covered by the refusal table.
    EXPECT_NE(refusal(pattern).find(named[first]), std::string::npos) << refusal(pattern);
  }
  // A lone repo format fails for its missing backend before a later axis.
  EXPECT_NE(refusal("media:enc=utf-8;model-spec;repo-safetensors;llm;vision")
                .find("without a "
                      "backend"),
            std::string::npos);
  // The pairing is checked before the model task.
  EXPECT_NE(refusal("media:enc=utf-8;model-spec;gguf;repo-safetensors;llm;vision")
                .find("together with repo-format"),
            std::string::npos);
}

// The collector takes any media URN: the second call has neither model-spec nor enc, and several
// markers at once are no error. Refusing more than one is left to from_pattern.
TEST(CapRequirementsTest, CollectsQuantisationMarkersSorted) {
  EXPECT_EQ(collect_quantisation_markers(media("media:enc=utf-8;model-spec")),
            std::vector<std::string>{});
  // Five of the seven tags come back. "q4-k-m-x" is dropped although it begins with a known tag,
  // so a prefix is not enough, and "fp16=1" is dropped because it has a value. The result is
  // sorted, which puts ud-iq2-xxs last although it comes first in the text.
  EXPECT_EQ(collect_quantisation_markers(
                media("media:ud-iq2-xxs;q4-k-m;mlx-fp16;native;bf16;q4-k-m-x;fp16=1")),
            (std::vector<std::string>{"bf16", "mlx-fp16", "native", "q4-k-m", "ud-iq2-xxs"}));
}

}  // namespace
}  // namespace cartridge

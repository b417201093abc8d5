/*
 * Checks the comparison of what detection found in a repository with what a cap requires, axis by
 * axis. The tests take one row in which each detected field is set, change it or the requirements,
 * and reduce the verdict to a string, so that a pass, a mismatch message and an unexpected error
 * type can all be compared the same way. An axis the requirements leave unset is not checked, and
 * when several axes disagree only the first in a fixed order is reported. The messages are
 * compared word for word, so rewording one in the code under test means changing it here too.
 */
#include "cartridge/refine/detected_metadata_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cartridge {
namespace {

// A fully detected GGUF row.
RefinedSpec gguf_row() {
  // Tests alter the copy they get, so one test's change cannot leak into another.
  RefinedSpec row;
  row.status = RefinementStatus::ok();
  row.canonical_spec = "vo:o/m?include=m-Q4_K_M.gguf";
  // The lower-case, hyphenated form of the Q4_K_M in the file name above. The requirement has to
  // use the same form to match.
  row.quantisation = "q4-k-m";
  row.repo_format = RepoFormat::Gguf;
  row.family = Family::Llama;
  row.model_task = ModelTask::Llm;
  row.chat_template = ChatTemplateShape::JinjaBody;
  row.tokenizer_shape = TokenizerShape::EmbeddedGguf;
  return row;
}

// Requirements that the row above meets. The repo format stays open, so with these requirements a
// changed format shows up as a backend mismatch, the backend being derived from the row's format.
CapRequirements all_of_gguf_row() {
  return {.backend = Backend::Gguf,
          .model_task = ModelTask::Llm,
          .family = Family::Llama,
          .chat_template = ChatTemplateShape::JinjaBody,
          .tokenizer_shape = TokenizerShape::EmbeddedGguf,
          .quantisation = "q4-k-m"};
}

// Turns the verdict into text: "ok", the message of a RepositoryError, or a bracketed marker for
// another error type. The marker equals no expected message, so a wrong error type fails the
// comparison and prints what came instead.
std::string outcome(const RefinedSpec& row, const CapRequirements& req) {
  auto r = validate_detected_metadata(row, req);
  if (r.ok()) return "ok";
  const auto* e = r.error().get_if<VantorelError::RepositoryError>();
  if (e == nullptr) return "<not a RepositoryError: " + r.error().to_string() + ">";
  return e->message;
}

TEST(ValidateDetectedMetadataTest, PassesWhatFitsAndLeavesOpenAxesUnchecked) {
  EXPECT_EQ(outcome(gguf_row(), all_of_gguf_row()), "ok");
  EXPECT_EQ(outcome(gguf_row(), CapRequirements{}), "ok");
  // An empty row passes too: a missing detected value matters only when the requirements name that
  // axis.
  EXPECT_EQ(outcome(RefinedSpec{}, CapRequirements{}), "ok");

  // Several repo formats can share a backend. PytorchBin satisfies Candle, as Safetensors does,
  // and the backend and the format may be required together as long as they agree.
  RefinedSpec torch = gguf_row();
  torch.repo_format = RepoFormat::PytorchBin;
  torch.quantisation = "native";
  EXPECT_EQ(outcome(torch, {.backend = Backend::Candle}), "ok");
  EXPECT_EQ(outcome(torch, {.backend = Backend::Candle, .repo_format = RepoFormat::PytorchBin}),
            "ok");
  RefinedSpec mlx = gguf_row();
  mlx.repo_format = RepoFormat::Mlx;
  EXPECT_EQ(outcome(mlx, {.backend = Backend::Mlx}), "ok");
}

// Each case spoils one field of a row that otherwise fits, so the message can come from that axis
// alone. Absent and differing values have separate wordings, and both are covered for each axis.
TEST(ValidateDetectedMetadataTest, MismatchMessagesPerAxis) {
  struct Case {
    const char* label;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*mutate)(RefinedSpec&);
    // Mostly the full set. The repo format cases need their own, because the full set leaves that
    // axis open and its Gguf backend would be reported first.
    CapRequirements req;
    std::string message;
  };
  const CapRequirements full = all_of_gguf_row();
  const std::vector<Case> cases = {
      {"family absent", [](RefinedSpec& r) { r.family.reset(); }, full,
       "expected family Llama but the repository's metadata does not declare a family. Refine "
       "cannot proceed without a family match."},
      {"family differs", [](RefinedSpec& r) { r.family = Family::CommandR; }, full,
       "expected family Llama but detected family CommandR from repo metadata. The repository's "
       "model is not the architecture this cap requires."},
      {"task absent", [](RefinedSpec& r) { r.model_task.reset(); }, full,
       "expected model-task Llm but the repository's metadata does not declare a model-task."},
      {"task differs", [](RefinedSpec& r) { r.model_task = ModelTask::ImageEmbeddings; }, full,
       "expected model-task Llm but detected model-task ImageEmbeddings from repo metadata. The "
       "repository's model is not the task class this cap requires."},
      {"template absent", [](RefinedSpec& r) { r.chat_template.reset(); }, full,
       "expected chat-template JinjaBody but the repository's metadata does not carry a "
       "chat-template."},
      {"template differs", [](RefinedSpec& r) { r.chat_template = ChatTemplateShape::ShortName; },
       full,
       "expected chat-template JinjaBody but detected chat-template ShortName from repo "
       "metadata."},
      {"format absent", [](RefinedSpec& r) { r.repo_format.reset(); }, full,
       "expected backend Gguf but post-detection backend is unset. Detection ran against an empty "
       "/ unrecognised file set."},
      {"backend differs", [](RefinedSpec& r) { r.repo_format = RepoFormat::Safetensors; }, full,
       "expected backend Gguf but post-detection backend is Candle. This is a cap_pattern filter "
       "bug — the cap floor let through a file with the wrong backend."},
      {"gguf where candle is expected",
       [](RefinedSpec&) {},
       {.backend = Backend::Candle},
       "expected backend Candle but post-detection backend is Gguf. This is a cap_pattern filter "
       "bug — the cap floor let through a file with the wrong backend."},
      {"repo format absent",
       [](RefinedSpec& r) { r.repo_format.reset(); },
       {.repo_format = RepoFormat::Safetensors},
       "expected repo-format Safetensors but post-detection repo-format is unset."},
      {"repo format differs",
       [](RefinedSpec& r) { r.repo_format = RepoFormat::PytorchBin; },
       {.backend = Backend::Candle, .repo_format = RepoFormat::Safetensors},
       "expected repo-format Safetensors but post-detection repo-format is PytorchBin."},
      {"tokenizer absent", [](RefinedSpec& r) { r.tokenizer_shape.reset(); }, full,
       "expected tokenizer-shape EmbeddedGguf but post-detection tokenizer-shape is unset."},
      {"tokenizer differs", [](RefinedSpec& r) { r.tokenizer_shape = TokenizerShape::BpePair; },
       full,
       "expected tokenizer-shape EmbeddedGguf but post-detection tokenizer-shape is BpePair."},
      {"quantisation absent", [](RefinedSpec& r) { r.quantisation.reset(); }, full,
       "expected quantisation 'q4-k-m' but post-detection quantisation is unset."},
      {"quantisation differs", [](RefinedSpec& r) { r.quantisation = "q8-0"; }, full,
       "expected quantisation 'q4-k-m' but post-detection quantisation is 'q8-0'. This is a "
       "cap_pattern filter bug."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, since the mutation before it would otherwise still be in place.
    RefinedSpec row = gguf_row();
    c.mutate(row);
    EXPECT_EQ(outcome(row, c.req), c.message);
  }
}

// With every axis wrong, the first in the order family, task, template,
// backend, repo format, tokenizer, quantisation is reported.
TEST(ValidateDetectedMetadataTest, FirstMismatchInOrderWins) {
  // Differs from the row on each of the seven axes, so whichever check runs first is the one that
  // reports.
  const CapRequirements req = {.backend = Backend::Candle,
                               .repo_format = RepoFormat::Safetensors,
                               .model_task = ModelTask::Vision,
                               .family = Family::Qwen,
                               .chat_template = ChatTemplateShape::ShortName,
                               .tokenizer_shape = TokenizerShape::UnifiedJson,
                               .quantisation = "native"};
  RefinedSpec row = gguf_row();
  // Openings only; the complete texts are checked by the test above.
  const std::vector<std::string> expected_starts = {"expected family Qwen",
                                                    "expected model-task Vision",
                                                    "expected chat-template ShortName",
                                                    "expected backend Candle",
                                                    "expected repo-format Safetensors",
                                                    "expected tokenizer-shape UnifiedJson",
                                                    "expected quantisation 'native'"};
  // Entry i settles the mismatch that expected_starts[i] announces, so the two lists must keep the
  // same order and length. The backend entry picks PytorchBin on purpose: it gives the Candle
  // backend but is still not Safetensors. Going straight to Safetensors would settle both axes at
  // once, and the repo-format message would not appear.
  std::vector<void (*)(RefinedSpec&)> fixes = {
      [](RefinedSpec& r) { r.family = Family::Qwen; },
      [](RefinedSpec& r) { r.model_task = ModelTask::Vision; },
      [](RefinedSpec& r) { r.chat_template = ChatTemplateShape::ShortName; },
      [](RefinedSpec& r) { r.repo_format = RepoFormat::PytorchBin; },
      [](RefinedSpec& r) { r.repo_format = RepoFormat::Safetensors; },
      [](RefinedSpec& r) { r.tokenizer_shape = TokenizerShape::UnifiedJson; },
      [](RefinedSpec& r) { r.quantisation = "native"; },
  };
  // The row improves by one axis per round. In round 3 its Gguf format gives "expected backend
  // Candle"; the change to PytorchBin then lets round 4 reach "expected repo-format Safetensors".
  for (size_t i = 0; i < expected_starts.size(); ++i) {
    EXPECT_TRUE(outcome(row, req).starts_with(expected_starts[i])) << outcome(row, req);
    fixes[i](row);
  }
  // With the last axis settled nothing is left to report, which also shows that the list covers
  // each axis the requirements set.
  EXPECT_EQ(outcome(row, req), "ok");
}

}  // namespace
}  // namespace cartridge

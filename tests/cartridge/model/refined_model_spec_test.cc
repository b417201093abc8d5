#include "cartridge/model/refined_model_spec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace cartridge {
namespace {

// Builds the smallest row the conversions below start from: an ok status, both identity texts and
// the given format. The other axes stay unset, so a test fills just those it looks at.
RefinedSpec row_with(std::optional<RepoFormat> format) {
  RefinedSpec row;
  row.status = RefinementStatus::ok();
  row.canonical_spec = "vo:org/m?include=m-Q4_K_M.gguf";
  row.narrowed_urn = "media:enc=utf-8;model-spec";
  row.repo_format = format;
  return row;
}

TEST(RefinedModelSpecTest, FormatBecomesRepoFormatAndBackend) {
  struct Case {
    std::optional<RepoFormat> format;
    const char* repo_format;
    const char* backend;
  };
  // Gguf and mlx name only a backend and leave repo_format empty, whereas safetensors and
  // pytorch-bin keep their own name there and share the candle backend. Without a format both
  // texts are empty.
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
  // Initialisation goes by position, so a field added to or moved within RefinedModelSpec shifts
  // these texts. The empty third one is repo_format, since GGUF shows up in backend alone; the
  // last two split the partial status into its word and its reason.
  EXPECT_EQ(full,
            (RefinedModelSpec{"vo:org/m?include=m-Q4_K_M.gguf", "media:enc=utf-8;model-spec", "",
                              "gguf", "gemma3-text", "image-embeddings", "chat-template-short",
                              "tokenizer-sentencepiece", "q4-k-m", "partial",
                              "could not determine: x (repo format detected as gguf)"}));

  // With no axis set, the row yields empty strings rather than a word such as none, so emptiness
  // is the test for an undetected axis.
  const RefinedModelSpec bare = RefinedModelSpec::from_refined(row_with(std::nullopt));
  EXPECT_EQ(bare.family, "");
  EXPECT_EQ(bare.model_task, "");
  EXPECT_EQ(bare.chat_template, "");
  EXPECT_EQ(bare.tokenizer_shape, "");
  EXPECT_EQ(bare.quantisation, "");
  EXPECT_EQ(bare.status, "ok");
  EXPECT_EQ(bare.status_reason, "");

  RefinedSpec failed = row_with(std::nullopt);
  failed.status = RefinementStatus::failed("nope");
  EXPECT_EQ(RefinedModelSpec::from_refined(failed).status, "failed");
  EXPECT_EQ(RefinedModelSpec::from_refined(failed).status_reason, "nope");
}

TEST(RefinedModelSpecTest, UnrefinedPlaceholder) {
  const RefinedModelSpec r = RefinedModelSpec::unrefined("vo:org/model");
  EXPECT_EQ(r, (RefinedModelSpec{"vo:org/model", "", "", "", "", "", "", "", "", "failed",
                                 "refined identity not set"}));
  // The explicit length keeps the NUL separator: twelve characters of spec plus one NUL make 13,
  // and the narrowed URN after it is empty. Without the length the string would end before the
  // NUL.
  EXPECT_EQ(r.identity_key(), std::string("vo:org/model\0", 13));
}

TEST(RefinedModelSpecTest, IdentityKeyIgnoresFilters) {
  RefinedModelSpec a = RefinedModelSpec::unrefined("vo:org/m?include=a.gguf&exclude=b.gguf");
  a.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q4-k-m";
  RefinedModelSpec b = RefinedModelSpec::unrefined("vo:org/m?include=c.gguf");
  b.narrowed_urn = a.narrowed_urn;
  // The key is the spec cut off before its filters, then a NUL, then the narrowed URN. Both specs
  // shorten to vo:org/m, eight characters plus the NUL, so a.gguf and c.gguf do not tell them
  // apart.
  EXPECT_EQ(a.identity_key(), std::string("vo:org/m\0", 9) + a.narrowed_urn);
  EXPECT_EQ(a.identity_key(), b.identity_key());
  // The quantisation inside the URN does tell them apart, which keeps two variants of one
  // repository distinct once the filters are gone.
  b.narrowed_urn = "media:enc=utf-8;gguf;model-spec;q8-0";
  EXPECT_NE(a.identity_key(), b.identity_key());
}

TEST(RefinedModelSpecDeathTest, IdentityKeyOfABrokenSpecStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const RefinedModelSpec r = RefinedModelSpec::unrefined("no colon here");
  // unrefined() takes the text without a check, so a broken spec is noticed only here, where the
  // key needs it parsed. That ends the process with exit code 1 instead of returning an error.
  EXPECT_EXIT(r.identity_key(), ::testing::ExitedWithCode(1),
              "refined canonical_spec must always be a valid model spec");
}

// Fills each field except repo_format, which a GGUF record leaves empty. The quotes in the reason
// make the escaping visible in the written forms.
RefinedModelSpec sample_refined_spec() {
  return RefinedModelSpec{"vo:org/m?include=m-Q4_K_M.gguf",
                          "media:enc=utf-8;gguf;model-spec;q4-k-m",
                          "",
                          "gguf",
                          "llama",
                          "llm",
                          "chat-template-jinja",
                          "tokenizer-embedded-gguf",
                          "q4-k-m",
                          "partial",
                          "reason with \"quotes\""};
}

TEST(RefinedModelSpecJsonTest, WrittenForms) {
  EXPECT_EQ(
      sample_refined_spec().to_json_compact(),
      R"({"canonical_spec":"vo:org/m?include=m-Q4_K_M.gguf",)"
      R"("narrowed_urn":"media:enc=utf-8;gguf;model-spec;q4-k-m","repo_format":"",)"
      R"("backend":"gguf","family":"llama","model_task":"llm",)"
      R"("chat_template":"chat-template-jinja","tokenizer_shape":"tokenizer-embedded-gguf",)"
      R"("quantisation":"q4-k-m","status":"partial","status_reason":"reason with \"quotes\""})");
  EXPECT_EQ(RefinedModelSpec::unrefined("vo:a/b").to_json_pretty(),
            "{\n"
            "  \"canonical_spec\": \"vo:a/b\",\n"
            "  \"narrowed_urn\": \"\",\n"
            "  \"repo_format\": \"\",\n"
            "  \"backend\": \"\",\n"
            "  \"family\": \"\",\n"
            "  \"model_task\": \"\",\n"
            "  \"chat_template\": \"\",\n"
            "  \"tokenizer_shape\": \"\",\n"
            "  \"quantisation\": \"\",\n"
            "  \"status\": \"failed\",\n"
            "  \"status_reason\": \"refined identity not set\"\n"
            "}");
  // The two text writers keep the declared field order, but nlohmann::json sorts its object keys,
  // so here backend comes first and tokenizer_shape last.
  EXPECT_EQ(sample_refined_spec().to_json_value().dump(),
            R"({"backend":"gguf","canonical_spec":"vo:org/m?include=m-Q4_K_M.gguf",)"
            R"("chat_template":"chat-template-jinja","family":"llama","model_task":"llm",)"
            R"("narrowed_urn":"media:enc=utf-8;gguf;model-spec;q4-k-m","quantisation":"q4-k-m",)"
            R"("repo_format":"","status":"partial","status_reason":"reason with \"quotes\"",)"
            R"("tokenizer_shape":"tokenizer-embedded-gguf"})");
}

TEST(RefinedModelSpecJsonTest, OptionalAndListForms) {
  EXPECT_EQ(to_json_compact(std::optional<RefinedModelSpec>()), "null");
  EXPECT_EQ(to_json_compact(std::optional<RefinedModelSpec>(sample_refined_spec())),
            sample_refined_spec().to_json_compact());
  EXPECT_EQ(to_json_compact(std::vector<RefinedModelSpec>{}), "[]");
  EXPECT_EQ(
      to_json_compact(std::vector<RefinedModelSpec>{sample_refined_spec(), sample_refined_spec()}),
      "[" + sample_refined_spec().to_json_compact() + "," +
          sample_refined_spec().to_json_compact() + "]");
}

TEST(RefinedModelSpecJsonTest, ReadsBackEveryForm) {
  // The key-sorted dump is among the inputs, so the reader has to go by key names and must not
  // rely on their order.
  for (const std::string& text :
       {sample_refined_spec().to_json_compact(), sample_refined_spec().to_json_pretty(),
        sample_refined_spec().to_json_value().dump(2)}) {
    auto back = RefinedModelSpec::from_json(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, sample_refined_spec());
  }
  // The positional form: the eleven strings in declared order.
  auto positional = RefinedModelSpec::from_json(
      R"(["vo:a/b","","","","","","","","","failed","refined identity not set"])");
  ASSERT_TRUE(positional.ok()) << positional.error().to_string();
  EXPECT_EQ(*positional, RefinedModelSpec::unrefined("vo:a/b"));
}

TEST(RefinedModelSpecJsonTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    size_t column;
  };
  const std::string all = sample_refined_spec().to_json_compact();
  // Columns count from 1 and point at the character where the reader gives up. A missing field is
  // known only at the closing brace, so the first text fails at its last character, 19. A repeated
  // key fails at the closing quote of its second occurrence, 22, before its value is read. A bad
  // canonical_spec fails at the end of that value, 29 for org/model, and so ahead of the complaint
  // about the other absent fields.
  const Case cases[] = {
      {"missing first key", R"({"narrowed_urn":""})", "missing field `canonical_spec`", 19},
      {"missing later key",
       R"({"canonical_spec":"vo:a/b","narrowed_urn":"","repo_format":"","backend":"",)"
       R"("family":"","model_task":"","chat_template":"","tokenizer_shape":"",)"
       R"("status":"ok","status_reason":""})",
       "missing field `quantisation`", 176},
      {"repeated key", R"({"family":"a","family":"b"})", "duplicate field `family`", 22},
      {"number for text", R"({"status":1})", "invalid type: integer `1`, expected a string", 11},
      {"short array", R"(["vo:a/b"])",
       "invalid length 1, expected struct RefinedModelSpec with 11 elements", 10},
      {"number", "7", "invalid type: integer `7`, expected struct RefinedModelSpec", 1},
      {"trailing", all + "x", "trailing characters", all.size() + 1},
      {"unparsable canonical spec", R"({"canonical_spec":"org/model"})",
       "canonical_spec is not a valid model spec: Invalid model spec format: 'org/model'. "
       "Expected format: 'repo_prefix:model_name'",
       29},
      {"empty prefix", R"({"canonical_spec":":org/model"})",
       "canonical_spec is not a valid model spec: Model spec repository prefix cannot be empty",
       30},
  };
  for (const Case& c : cases) {
    auto r = RefinedModelSpec::from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().line, 1u) << c.name;
    EXPECT_EQ(r.error().column, c.column) << c.name;
  }
}

TEST(RefinedModelSpecJsonTest, TextThatIsNotUtf8IsWrittenWithReplacements) {
  RefinedModelSpec r = sample_refined_spec();
  r.status_reason = "bad\xC3";
  // 0xC3 opens a two-byte sequence that the text does not finish, so U+FFFD, the bytes EF BF BD,
  // takes its place.
  EXPECT_NE(r.to_json_compact().find("\"bad\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_EQ(r.to_json_value().at("status_reason"), "bad\xEF\xBF\xBD");
  // nlohmann's dump() throws on invalid UTF-8 by default, so the text has to be repaired before it
  // goes into the value.
  EXPECT_NO_THROW((void)r.to_json_value().dump());
}

}  // namespace
}  // namespace cartridge

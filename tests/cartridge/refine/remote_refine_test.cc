/*
 * Exercises refine_remote_spec against a fake probe that serves scripted listings, texts and file
 * prefixes, so no case depends on a real hub. Two tables drive most of the work: one expects rows,
 * the other expects errors. In both, a serve function fills the probe, the refinement runs, and
 * the result is compared together with the exact sequence of remote calls. A third table covers
 * template files that yield only a warning. The last three tests pin the log text of whole
 * refinements. The remote call order and the message wording are therefore part of what these
 * tests hold fixed.
 */
#include "cartridge/refine/remote_refine.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cartridge/refine/refine_test_util.h"
#include "support/fake_remote_probe.h"
#include "support/gguf_writer.h"
#include "support/recording_log.h"
#include "support/sizes.h"

namespace cartridge {
namespace {

using test_support::FakeRemoteProbe;
using test_support::GgufWriter;
using test_support::kJinja;
using test_support::kMiB;
using test_support::LogLine;
using test_support::ProbeCall;
using test_support::RecordingLog;

// The same token goes into the refinement and into the expected calls built by list, text and
// range. Comparing calls therefore also shows that the token was passed on with each request.
const std::optional<std::string> kRefineToken = "tok-9";

// Passing nullopt for tmpl leaves the template key out of the header altogether, which differs
// from writing an empty template. Cases use this to tell a header without a template from one that
// has it.
std::vector<uint8_t> gguf_header(std::string_view arch, std::optional<std::string_view> tmpl) {
  GgufWriter w;
  w.string("general.architecture", arch);
  if (tmpl) w.string("tokenizer.chat_template", *tmpl);
  return w.bytes();
}

// What distinguishes one row from another.
struct Row {
  std::string canonical;
  std::optional<std::string> quant;
  std::string urn;
  std::string status;  // debug text

  // Comparing all four fields lets a whole vector of rows be checked with one EXPECT_EQ, so a row
  // that is missing, extra or out of order fails as well.
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it a mismatch would be printed as raw bytes.
void PrintTo(const Row& r, std::ostream* out) {
  *out << "{" << r.canonical << ", " << debug_text(r.quant) << ", " << r.urn << ", " << r.status
       << "}";
}

// Holds the findings that belong to the repository as a whole. One Axes per case is compared with
// each row returned, so rows of one refinement must agree on them. A default Axes, written {},
// means that nothing was determined.
struct Axes {
  std::optional<RepoFormat> format;
  std::optional<Family> family;
  std::optional<ModelTask> task;
  std::optional<ChatTemplateShape> chat;
  std::optional<TokenizerShape> tokenizer;

  bool operator==(const Axes&) const = default;
};

void PrintTo(const Axes& a, std::ostream* out) {
  *out << debug_text(a.format) << " " << debug_text(a.family) << " " << debug_text(a.task) << " "
       << debug_text(a.chat) << " " << debug_text(a.tokenizer);
}

// One table entry, filled by position, so the order of the fields here must match the order of the
// values in the table. The pattern comes last with a default, which lets entries that expect none
// leave it out.
struct RefineCase {
  const char* label;
  std::string repo;
  std::string spec;
  // Runs on a fresh probe before the refinement starts. Lambdas that capture by reference use
  // locals of the test body, which outlive the loop that calls them.
  std::function<void(FakeRemoteProbe&)> serve;
  std::vector<Row> rows;
  Axes axes;
  // Expected remote calls in the order they are made. A superfluous fetch fails the case just as a
  // missing one does.
  std::vector<ProbeCall> calls;
  std::optional<std::string> pattern = std::nullopt;
};

ProbeCall list(const std::string& repo) { return ProbeCall::list(repo, kRefineToken); }
ProbeCall text(const std::string& repo, const char* path) {
  return ProbeCall::text(repo, path, kRefineToken);
}
// The length is the window that is asked for, not the size of the file: a file set up with 4096
// still expects a request of 2 * kMiB from offset 0.
ProbeCall range(const std::string& repo, const char* path, uint64_t offset, uint64_t length) {
  return ProbeCall::range(repo, path, offset, length, kRefineToken);
}

// Lets the tables keep patterns as text and parse them when the case runs. An absent text stays
// nullopt, which runs the refinement without an expected pattern.
std::optional<urn::MediaUrn> pattern_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = urn::MediaUrn::from_string(*text);
  if (!parsed.ok()) ADD_FAILURE() << "test URN does not parse: " << *text;
  return std::move(parsed).value();
}

// The status text of a row whose repository format could not be classified. It is compared
// character for character, both in the table below and in the log test with the ignored user
// filter.
const char kFailedReason[] =
    "Failed { reason: \"could not classify repo format from the file list (no recognisable "
    ".gguf / .safetensors / pytorch_model.bin)\" }";

// Covers refinements that return rows, including rows whose status is Partial or Failed. An
// undetermined format or family is reported in the row's status and is not an error of the call.
TEST(RefineRemoteSpecTest, RefinesRepositoriesIntoRows) {
  const std::string llama_gguf = "org/Llama-3-8B-GGUF";
  // The two configurations differ in model type, which decides more than the family tag: cases
  // below give both the same files and expect different tokenizer results.
  const nlohmann::json qwen_config = {{"model_type", "qwen2"},
                                      {"architectures", {"Qwen2ForCausalLM"}}};
  const nlohmann::json llama_config = {{"model_type", "llama"},
                                       {"architectures", {"LlamaForCausalLM"}}};
  // Expected URNs list their tags in alphabetical order, whatever order a pattern was written in.
  // For example, the pattern media:enc=utf-8;model-spec;gguf;q4-k-m leads to a URN in which gguf
  // stands before model-spec.
  const std::vector<RefineCase> cases = {
      {"a listing with only a README fails to classify, reading nothing more",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.listed("README.md", 10); },
       {{"vo:o/m", std::nullopt, "media:enc=utf-8;model-spec", kFailedReason}},
       {},
       {list("o/m")}},
      {"a GGUF repository: one row per weight, one header fetch",
       llama_gguf,
       "vo:org/Llama-3-8B-GGUF",
       [](FakeRemoteProbe& p) {
         // The two headers disagree on purpose of the check: the second says qwen2 and has no
         // template, yet both rows expect llama and a Jinja template. This holds only if the first
         // weight's header is read once and its answers are applied to each row.
         p.prefixed("Llama-3-8B.Q4_K_M.gguf", 64 * kMiB, gguf_header("llama", kJinja))
             .prefixed("Llama-3-8B.Q8_0.gguf", 64 * kMiB, gguf_header("qwen2", std::nullopt))
             .listed("README.md");
       },
       {{"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q4_K_M.gguf", "q4-k-m",
         "media:chat-template-jinja;enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;"
         "tokenizer-embedded-gguf",
         "Ok"},
        {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q8_0.gguf", "q8-0",
         "media:chat-template-jinja;enc=utf-8;gguf;llama;llm;model-spec;q8-0;"
         "tokenizer-embedded-gguf",
         "Ok"}},
       {RepoFormat::Gguf, Family::Llama, ModelTask::Llm, ChatTemplateShape::JinjaBody,
        TokenizerShape::EmbeddedGguf},
       {list(llama_gguf), range(llama_gguf, "Llama-3-8B.Q4_K_M.gguf", 0, 2 * kMiB)}},
      {"a projector joins every weight's include list and makes the task vision",
       llama_gguf,
       "vo:org/Llama-3-8B-GGUF",
       [](FakeRemoteProbe& p) {
         // The projector gets no row and no header request of its own. Its name follows the
         // weight's name after a comma in each include list, and its presence turns the task to
         // Vision although the same llama architecture gives Llm without it.
         p.prefixed("Llama-3-8B.Q4_K_M.gguf", 4096, gguf_header("llama", kJinja))
             .prefixed("Llama-3-8B.Q8_0.gguf", 4096, gguf_header("llama", kJinja))
             .listed("mmproj-Llama-3-8B-f16.gguf");
       },
       {{"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q4_K_M.gguf,mmproj-Llama-3-8B-f16.gguf",
         "q4-k-m",
         "media:chat-template-jinja;enc=utf-8;gguf;llama;model-spec;q4-k-m;"
         "tokenizer-embedded-gguf;vision",
         "Ok"},
        {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q8_0.gguf,mmproj-Llama-3-8B-f16.gguf", "q8-0",
         "media:chat-template-jinja;enc=utf-8;gguf;llama;model-spec;q8-0;"
         "tokenizer-embedded-gguf;vision",
         "Ok"}},
       {RepoFormat::Gguf, Family::Llama, ModelTask::Vision, ChatTemplateShape::JinjaBody,
        TokenizerShape::EmbeddedGguf},
       {list(llama_gguf), range(llama_gguf, "Llama-3-8B.Q4_K_M.gguf", 0, 2 * kMiB)}},
      {"a GGUF header naming no known architecture leaves the row partial",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) {
         // An unknown architecture leaves both family and task open, and the Partial reason names
         // those two. The chat template is missing too but is not named, since its absence does
         // not count against the status.
         p.prefixed("model-Q4_K_M.gguf", 4096, gguf_header("mystery", std::nullopt));
       },
       {{"vo:o/m?include=model-Q4_K_M.gguf", "q4-k-m",
         "media:enc=utf-8;gguf;model-spec;q4-k-m;tokenizer-embedded-gguf",
         "Partial { reason: \"could not determine: family, model-task (repo format detected as "
         "gguf)\" }"}},
       {RepoFormat::Gguf, std::nullopt, std::nullopt, std::nullopt, TokenizerShape::EmbeddedGguf},
       {list("o/m"), range("o/m", "model-Q4_K_M.gguf", 0, 2 * kMiB)}},
      {"a safetensors repository: config and tokenizer config are read",
       "org/Qwen2-7B",
       "vo:org/Qwen2-7B",
       [&](FakeRemoteProbe& p) {
         // tokenizer.json is served but does not appear among the expected calls: the unified
         // tokenizer shape follows from its name in the listing. The two configuration files are
         // the only contents fetched, config.json first.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .text("tokenizer.json", "{}")
             .text("tokenizer_config.json", nlohmann::json{{"chat_template", kJinja}}.dump());
       },
       {{"vo:org/Qwen2-7B", "native",
         "media:candle;chat-template-jinja;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;"
         "tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, ChatTemplateShape::JinjaBody,
        TokenizerShape::UnifiedJson},
       {list("org/Qwen2-7B"), text("org/Qwen2-7B", "config.json"),
        text("org/Qwen2-7B", "tokenizer_config.json")}},
      {"an MLX repository without tokenizer_config.json has no chat template and is still ok",
       "org/Mistral-7B-Instruct-4bit",
       "vo:org/Mistral-7B-Instruct-4bit",
       [](FakeRemoteProbe& p) {
         // The two raw strings join into a single JSON object, so neither half is valid by itself.
         // The resulting row carries mlx and mlx-4bit in place of the candle, native and
         // repo-safetensors tags of a plain safetensors repository.
         p.text("config.json", R"({"model_type":"mistral","architectures":["MistralForCausalLM"],)"
                               R"("quantization":{"bits":4,"group_size":64}})")
             .listed("model.safetensors")
             .text("tokenizer.json", "{}");
       },
       {{"vo:org/Mistral-7B-Instruct-4bit", "mlx-4bit",
         "media:enc=utf-8;llm;mistral;mlx;mlx-4bit;model-spec;tokenizer-unified", "Ok"}},
       {RepoFormat::Mlx, Family::Mistral, ModelTask::Llm, std::nullopt,
        TokenizerShape::UnifiedJson},
       {list("org/Mistral-7B-Instruct-4bit"), text("org/Mistral-7B-Instruct-4bit", "config.json"),
        text("org/Mistral-7B-Instruct-4bit", "tokenizer_config.json")}},
      {"tokenizer_config.json is read even when the listing does not name it",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // With list set to false the file can be fetched but is absent from the listing, so the
         // expected ShortName can only come from a request made without consulting the listing. No
         // tokenizer file is listed, which is why the row ends as Partial.
         p.text("config.json", llama_config.dump())
             .listed("pytorch_model.bin")
             .text("tokenizer_config.json", R"({"chat_template":"chatml"})", /*list=*/false);
       },
       {{"vo:o/m", "native",
         "media:candle;chat-template-short;enc=utf-8;llama;llm;model-spec;native;repo-pytorch-bin",
         "Partial { reason: \"could not determine: tokenizer-shape (repo format detected as "
         "pytorch-bin)\" }"}},
       {RepoFormat::PytorchBin, Family::Llama, ModelTask::Llm, ChatTemplateShape::ShortName,
        std::nullopt},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"config.json that is listed but not served means no configuration",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.listed("config.json").listed("model.safetensors"); },
       {{"vo:o/m", "native", "media:candle;enc=utf-8;model-spec;native;repo-safetensors",
         "Partial { reason: \"could not determine: family, model-task, tokenizer-shape (repo "
         "format detected as safetensors)\" }"}},
       {RepoFormat::Safetensors, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"a config.json that is JSON but not an object tells nothing",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.text("config.json", "[1]").listed("model.safetensors"); },
       {{"vo:o/m", "native", "media:candle;enc=utf-8;model-spec;native;repo-safetensors",
         "Partial { reason: \"could not determine: family, model-task, tokenizer-shape (repo "
         "format detected as safetensors)\" }"}},
       {RepoFormat::Safetensors, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"config.json that is served but not listed is not read",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // Unlike tokenizer_config.json, config.json counts only when it is listed. Without it a
         // lone model.safetensors is not classified, and the refinement stops asking after the
         // listing.
         p.text("config.json", qwen_config.dump(), /*list=*/false).listed("model.safetensors");
       },
       {{"vo:o/m", std::nullopt, "media:enc=utf-8;model-spec", kFailedReason}},
       {},
       {list("o/m")}},
      {"the spec's filters pick the working files: safetensors beside GGUF files",
       "o/m",
       "vo:o/m?include=*.safetensors",
       [&](FakeRemoteProbe& p) {
         // The include admits the weight and keeps the GGUF file from deciding the format.
         // config.json and tokenizer.json do not match the filter either, yet both still
         // contribute: one gives family and task, the other the tokenizer shape. The canonical
         // spec keeps the user's filter unchanged.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .listed("model-Q4_K_M.gguf")
             .text("tokenizer.json", "{}");
       },
       {{"vo:o/m?include=*.safetensors", "native",
         "media:candle;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, std::nullopt,
        TokenizerShape::UnifiedJson},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"auxiliary files of the model type join the working files (llama: tokenizer.model)",
       "o/m",
       "vo:o/m?include=*.safetensors",
       [&](FakeRemoteProbe& p) {
         // tokenizer.model does not match *.safetensors and is taken in because the configuration
         // says llama. The model type therefore has to be known before the tokenizer shape can be
         // settled.
         p.text("config.json", llama_config.dump())
             .listed("model.safetensors")
             .listed("tokenizer.model");
       },
       {{"vo:o/m?include=*.safetensors", "native",
         "media:candle;enc=utf-8;llama;llm;model-spec;native;repo-safetensors;"
         "tokenizer-sentencepiece",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Llama, ModelTask::Llm, std::nullopt,
        TokenizerShape::Sentencepiece},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"... and only those: qwen2 takes no tokenizer.model",
       "o/m",
       "vo:o/m?include=*.safetensors",
       [&](FakeRemoteProbe& p) {
         // The same listing as in the previous case, but with a qwen2 configuration.
         // tokenizer.model is now left aside, the tokenizer shape stays open and the status drops
         // from Ok to Partial.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .listed("tokenizer.model");
       },
       {{"vo:o/m?include=*.safetensors", "native",
         "media:candle;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors",
         "Partial { reason: \"could not determine: tokenizer-shape (repo format detected as "
         "safetensors)\" }"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, std::nullopt, std::nullopt},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"a chat template kept in chat_template.jinja, tokenizer_config.json naming none",
       "org/Qwen2-7B",
       "vo:org/Qwen2-7B",
       [&](FakeRemoteProbe& p) {
         // tokenizer_config.json parses but has no chat_template key, so the search moves on to
         // the listed Jinja file. That adds a fourth call after the usual three.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .text("tokenizer.json", "{}")
             .text("tokenizer_config.json", R"({"model_max_length":4096})")
             .text("chat_template.jinja", kJinja);
       },
       {{"vo:org/Qwen2-7B", "native",
         "media:candle;chat-template-jinja;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;"
         "tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, ChatTemplateShape::JinjaBody,
        TokenizerShape::UnifiedJson},
       {list("org/Qwen2-7B"), text("org/Qwen2-7B", "config.json"),
        text("org/Qwen2-7B", "tokenizer_config.json"),
        text("org/Qwen2-7B", "chat_template.jinja")}},
      {"a chat template kept in chat_template.json, without tokenizer_config.json",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // tokenizer_config.json is still requested first, although nothing serves it. The value
         // chatml under chat_template is a short name, not a template body, hence ShortName and
         // the chat-template-short tag.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .text("tokenizer.json", "{}")
             .text("chat_template.json", R"({"chat_template":"chatml"})");
       },
       {{"vo:o/m", "native",
         "media:candle;chat-template-short;enc=utf-8;llm;model-spec;native;qwen;"
         "repo-safetensors;tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, ChatTemplateShape::ShortName,
        TokenizerShape::UnifiedJson},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json"),
        text("o/m", "chat_template.json")}},
      {"a null template in tokenizer_config.json and both files listed: the Jinja file alone",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // A null template is treated like a missing one. The two candidate files would give
         // different answers, ShortName from the JSON and JinjaBody from the Jinja file, so the
         // expected shape shows which one was used and the calls show that the other was not
         // fetched.
         p.text("config.json", llama_config.dump())
             .listed("pytorch_model.bin")
             .text("chat_template.json", R"({"chat_template":"chatml"})")
             .text("tokenizer_config.json", R"({"chat_template":null})")
             .text("chat_template.jinja", kJinja);
       },
       {{"vo:o/m", "native",
         "media:candle;chat-template-jinja;enc=utf-8;llama;llm;model-spec;native;"
         "repo-pytorch-bin",
         "Partial { reason: \"could not determine: tokenizer-shape (repo format detected as "
         "pytorch-bin)\" }"}},
       {RepoFormat::PytorchBin, Family::Llama, ModelTask::Llm, ChatTemplateShape::JinjaBody,
        std::nullopt},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json"),
        text("o/m", "chat_template.jinja")}},
      {"a template in tokenizer_config.json keeps its answer beside chat_template.jinja",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // The template in tokenizer_config.json ends the search. The Jinja file would have given
         // JinjaBody, so ShortName together with only three calls shows that it was neither used
         // nor read.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .text("tokenizer.json", "{}")
             .text("tokenizer_config.json", R"({"chat_template":"chatml"})")
             .text("chat_template.jinja", kJinja);
       },
       {{"vo:o/m", "native",
         "media:candle;chat-template-short;enc=utf-8;llm;model-spec;native;qwen;"
         "repo-safetensors;tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, ChatTemplateShape::ShortName,
        TokenizerShape::UnifiedJson},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"a chat template file in a folder, or served but not listed, is not read",
       "o/m",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // Three files that must not be picked up: one listed but inside a folder, two at the top
         // level but unlisted. The template files need a top-level entry in the listing, a
         // stricter condition than the one for tokenizer_config.json. The row is still Ok without
         // a template.
         p.text("config.json", qwen_config.dump())
             .listed("model.safetensors")
             .text("tokenizer.json", "{}")
             .text("templates/chat_template.jinja", kJinja)
             .text("chat_template.jinja", kJinja, /*list=*/false)
             .text("chat_template.json", R"({"chat_template":"chatml"})", /*list=*/false);
       },
       {{"vo:o/m", "native",
         "media:candle;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;tokenizer-unified",
         "Ok"}},
       {RepoFormat::Safetensors, Family::Qwen, ModelTask::Llm, std::nullopt,
        TokenizerShape::UnifiedJson},
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"a GGUF repository's template comes from its header alone",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) {
         // The header has no template and the repository lists a usable Jinja file, yet the
         // template stays absent. For a GGUF repository the expected calls are just the listing
         // and one header range.
         p.prefixed("m-Q4_K_M.gguf", 4096, gguf_header("llama", std::nullopt))
             .text("chat_template.jinja", kJinja);
       },
       {{"vo:o/m?include=m-Q4_K_M.gguf", "q4-k-m",
         "media:enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;tokenizer-embedded-gguf", "Ok"}},
       {RepoFormat::Gguf, Family::Llama, ModelTask::Llm, std::nullopt,
        TokenizerShape::EmbeddedGguf},
       {list("o/m"), range("o/m", "m-Q4_K_M.gguf", 0, 2 * kMiB)}},
      {"an expected pattern narrows the variants to the files that serve it",
       "o/m",
       "vo:o/m",
       [](FakeRemoteProbe& p) {
         // The Q8_0 file is set up first and its header says qwen2, but the pattern asks for
         // q4-k-m. Expecting Llama shows that the variants are narrowed before a header is chosen
         // for reading.
         p.prefixed("m-Q8_0.gguf", 4096, gguf_header("qwen2", std::nullopt))
             .prefixed("m-Q4_K_M.gguf", 4096, gguf_header("llama", std::nullopt))
             .listed("README.md");
       },
       {{"vo:o/m?include=m-Q4_K_M.gguf", "q4-k-m",
         "media:enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;tokenizer-embedded-gguf", "Ok"}},
       {RepoFormat::Gguf, Family::Llama, ModelTask::Llm, std::nullopt,
        TokenizerShape::EmbeddedGguf},
       {list("o/m"), range("o/m", "m-Q4_K_M.gguf", 0, 2 * kMiB)},
       "media:enc=utf-8;model-spec;gguf;q4-k-m"},
      {"an expected pattern sees the whole listing, whatever the spec's filters",
       "o/m",
       "vo:o/m?include=m-Q8_0.gguf",
       [](FakeRemoteProbe& p) {
         // The user's filter and the pattern name different files. The pattern wins: the canonical
         // spec comes back with the include rewritten from m-Q8_0.gguf to m-Q4_K_M.gguf, and only
         // the latter's header is read.
         p.prefixed("m-Q8_0.gguf", 4096, gguf_header("qwen2", std::nullopt))
             .prefixed("m-Q4_K_M.gguf", 4096, gguf_header("llama", std::nullopt));
       },
       {{"vo:o/m?include=m-Q4_K_M.gguf", "q4-k-m",
         "media:enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;tokenizer-embedded-gguf", "Ok"}},
       {RepoFormat::Gguf, Family::Llama, ModelTask::Llm, std::nullopt,
        TokenizerShape::EmbeddedGguf},
       {list("o/m"), range("o/m", "m-Q4_K_M.gguf", 0, 2 * kMiB)},
       "media:enc=utf-8;model-spec;gguf;q4-k-m"},
  };
  // Each case gets its own probe and log, so recorded calls cannot leak from one case to the next.
  // The trace adds the case label to the failure messages.
  for (const RefineCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRemoteProbe probe(c.repo);
    c.serve(probe);
    RecordingLog log;
    auto rows = refine_remote_spec(probe, c.spec, kRefineToken, pattern_of(c.pattern), log);
    // Must stay an ASSERT because the code below dereferences rows. A failure here leaves the test
    // function, so the remaining cases do not run.
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();

    std::vector<Row> got;
    for (const RefinedSpec& r : *rows) {
      got.push_back({r.canonical_spec, r.quantisation, r.narrowed_urn, r.status.debug_text()});
      // Checked inside the loop for each returned row. If no row came back this would compare
      // nothing, and the comparison of got with the expected rows catches that instead.
      EXPECT_EQ((Axes{r.repo_format, r.family, r.model_task, r.chat_template, r.tokenizer_shape}),
                c.axes);
    }
    EXPECT_EQ(got, c.rows);
    // Each row must carry the full listing, including files that a filter or pattern left out.
    // Asking the probe for it records one more call, so the listing is fetched after the
    // refinement.
    auto listing = probe.list_files(c.repo, std::nullopt);
    for (const RefinedSpec& r : *rows) EXPECT_EQ(r.files, *listing);

    std::vector<ProbeCall> calls = probe.calls();
    // The extra listing was requested without a token and is the last entry recorded. It has to be
    // removed, or the comparison with the expected calls would fail in every case.
    calls.pop_back();  // the listing fetched just above
    EXPECT_EQ(calls, c.calls);
  }
}

// Covers the failures that end a refinement without rows. Besides the full error text, each case
// fixes how far the work got, by listing the remote calls made up to the failure.
TEST(RefineRemoteSpecTest, FailuresReturnNoRows) {
  struct Case {
    const char* label;
    std::string spec;
    std::function<void(FakeRemoteProbe&)> serve;
    std::string error;  // whole display text
    std::vector<ProbeCall> calls;
    // A pattern is judged after the listing has arrived, so both cases with a bad or unsatisfiable
    // pattern still expect one list call.
    std::optional<std::string> pattern = std::nullopt;
  };
  // Errors injected into the probe. The cases expect exactly their own display text, so the
  // refinement must hand a remote failure on without wrapping or rewording it.
  const VantorelError gated = VantorelError::NotFoundOrGated{"o/m"};
  const VantorelError network = VantorelError::Network{"connection reset"};
  // Builds the expected text through the error type itself. The cases then fix the message and the
  // kind of error while leaving the type's own display wording out of the table.
  auto repo_error = [](std::string m) {
    return VantorelError(VantorelError::RepositoryError{std::move(m)}).to_string();
  };
  auto serialization = [](std::string m) {
    return VantorelError(VantorelError::Serialization{std::move(m)}).to_string();
  };
  // The cases follow the refinement's progress: spec checks with no calls, then the listing, the
  // configuration files and the header. Parse errors give the column of the offending character:
  // in {"model_type": } the key with its quotes fills columns 2 to 13, the colon is 14, the space
  // 15, and the closing brace is reported at 16.
  const std::vector<Case> cases = {
      {"another scheme is refused before any remote call",
       "xy:o/m",
       [](FakeRemoteProbe&) {},
       repo_error("spec_refine only handles `vo:` specs; got `xy:`. Other schemes need their own "
                  "refiner with the right metadata access."),
       {}},
      {"a spec that does not parse",
       "vo:",
       [](FakeRemoteProbe&) {},
       repo_error("model spec failed to parse: " +
                  ModelSpec::from_string("vo:").error().to_string()),
       {}},
      {"the listing fails",
       "vo:o/m",
       [&](FakeRemoteProbe& p) { p.fail_listing(gated); },
       gated.to_string(),
       {list("o/m")}},
      {"config.json fails to arrive",
       "vo:o/m",
       [&](FakeRemoteProbe& p) { p.listed("config.json").fail_text("config.json", network); },
       network.to_string(),
       {list("o/m"), text("o/m", "config.json")}},
      {"config.json is not JSON",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.text("config.json", "{\"model_type\": }"); },
       serialization("config.json for o/m is not valid JSON: expected value at line 1 column 16"),
       {list("o/m"), text("o/m", "config.json")}},
      {"tokenizer_config.json fails to arrive",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // An empty object is enough of a configuration for the format to be recognised beside
         // model.safetensors. The refinement thus gets past config.json and reaches the request
         // that is set to fail.
         p.text("config.json", "{}")
             .listed("model.safetensors")
             .fail_text("tokenizer_config.json", network);
       },
       network.to_string(),
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"tokenizer_config.json is not JSON",
       "vo:o/m",
       [](FakeRemoteProbe& p) {
         // In [1,] the closing bracket after the comma is the fourth character, which gives column
         // 4 in the expected message.
         p.text("config.json", "{}")
             .listed("model.safetensors")
             .text("tokenizer_config.json", "[1,]");
       },
       serialization(
           "tokenizer_config.json for o/m is not valid JSON: trailing comma at line 1 column 4"),
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"a chat template that is neither text nor array",
       "vo:o/m",
       [](FakeRemoteProbe& p) {
         // A template of the wrong type in tokenizer_config.json is an error. The same value 42 in
         // chat_template.json only produces a warning, as the next test shows.
         p.text("config.json", "{}")
             .listed("model.safetensors")
             .text("tokenizer_config.json", R"({"chat_template":42})");
       },
       serialization("tokenizer_config.json:chat_template for o/m is neither string nor array: 42"),
       {list("o/m"), text("o/m", "config.json"), text("o/m", "tokenizer_config.json")}},
      {"the header probe fails half-way",
       "vo:o/m",
       [&](FakeRemoteProbe& p) {
         // The value 1ull << 40 given for the array is far larger than the first window of 2 MiB,
         // so the probe has to continue. The second request starts at 2 MiB with a length of 8
         // MiB, and that is where the failure is placed. The architecture has been written before
         // the array, but the failed request still ends the refinement.
         GgufWriter w;
         w.string("general.architecture", "llama").array_header("pad", 0, 1ull << 40);
         p.prefixed("a.gguf", 64 * kMiB, w.bytes()).fail_range_at("a.gguf", 2 * kMiB, network);
       },
       network.to_string(),
       {list("o/m"), range("o/m", "a.gguf", 0, 2 * kMiB),
        range("o/m", "a.gguf", 2 * kMiB, 8 * kMiB)}},
      {"an expected pattern that is not a model-spec pattern",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.listed("a.gguf"); },
       repo_error("expected_pattern URN 'media:gguf' is not a model-spec pattern — it lacks the "
                  "`model-spec` marker. Caller must pass a URN of the form "
                  "`media:enc=utf-8;model-spec;…`."),
       {list("o/m")},
       "media:gguf"},
      {"an expected pattern nothing in the repository serves",
       "vo:o/m",
       [](FakeRemoteProbe& p) { p.listed("a.gguf").listed("README.md"); },
       repo_error("repo cannot satisfy the cap's expected pattern: no weight file among the 2 "
                  "listed files matches the required dims (backend=Some(Mlx), repo-format=None, "
                  "tokenizer-shape=None, quantisation=None). The repository may only contain "
                  "sidecar files (config, tokenizer, README), or its weights are in a shape this "
                  "cap cannot load."),
       {list("o/m")},
       "media:enc=utf-8;model-spec;mlx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRemoteProbe probe("o/m");
    c.serve(probe);
    RecordingLog log;
    auto rows = refine_remote_spec(probe, c.spec, kRefineToken, pattern_of(c.pattern), log);
    // Has to hold before error() is read on the next line, so it stops the test instead of merely
    // recording a failure.
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().to_string(), c.error);
    // No listing is fetched by the test itself here, so the recorded calls are compared without
    // dropping the last one.
    EXPECT_EQ(probe.calls(), c.calls);
  }
}

// A chat template file that cannot be fetched or tells nothing leaves the dim
// absent with one warning, and the refinement goes on; the other file is not
// tried instead.
TEST(RefineRemoteSpecTest, AChatTemplateFileThatTellsNothingLeavesTheDimAbsent) {
  // Each case adds a template file to the same base repository and states the single warning
  // expected from it.
  struct Case {
    const char* label;
    std::function<void(FakeRemoteProbe&)> serve;
    // Also used as the fourth and last expected call, which shows that no second template file is
    // tried afterwards.
    const char* file;  // the one file fetched
    std::string warning;
  };
  const VantorelError network = VantorelError::Network{"connection reset"};
  // The expected warnings share this beginning and the ending below. The part between them names
  // the file and says what went wrong.
  const std::string who = "detect_vo_chat_template: o/m lists ";
  const std::string absent = " — chat template absent";
  // In {"chat_template": } the key with its quotes fills columns 2 to 16, the colon is 17 and the
  // space 18, so the parse error is reported at column 19.
  const std::vector<Case> cases = {
      {"the hub fails to send the Jinja file",
       [&](FakeRemoteProbe& p) {
         // A valid chat_template.json is served beside the failing Jinja file. If the refinement
         // fell back to it, the row would gain a short-name template and a further call would be
         // recorded.
         p.listed("chat_template.jinja")
             .fail_text("chat_template.jinja", network)
             .text("chat_template.json", R"({"chat_template":"chatml"})");
       },
       "chat_template.jinja",
       who + "chat_template.jinja but fetching it failed: " + network.to_string() + absent},
      {"the hub does not serve the listed Jinja file",
       [](FakeRemoteProbe& p) { p.listed("chat_template.jinja"); }, "chat_template.jinja",
       who + "chat_template.jinja but the repository does not serve it" + absent},
      {"the hub fails to send the JSON file",
       [&](FakeRemoteProbe& p) {
         p.listed("chat_template.json").fail_text("chat_template.json", network);
       },
       "chat_template.json",
       who + "chat_template.json but fetching it failed: " + network.to_string() + absent},
      {"the JSON file is not JSON",
       [](FakeRemoteProbe& p) { p.text("chat_template.json", R"({"chat_template": })"); },
       "chat_template.json",
       who + "chat_template.json but it is not valid JSON: expected value at line 1 column 19" +
           absent},
      {"the JSON file's template is a number",
       [](FakeRemoteProbe& p) { p.text("chat_template.json", R"({"chat_template":42})"); },
       "chat_template.json",
       who + "chat_template.json but its \"chat_template\" is neither string nor array: 42" +
           absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRemoteProbe probe("o/m");
    // This base gives an Ok row without any template. It serves no tokenizer_config.json, which is
    // what sends the search on to the file each case adds.
    probe.text("config.json", R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})")
        .listed("model.safetensors")
        .text("tokenizer.json", "{}");
    c.serve(probe);
    RecordingLog log;
    auto rows = refine_remote_spec(probe, "vo:o/m", kRefineToken, std::nullopt, log);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    // Protects the call to front() below, which is undefined on an empty vector.
    ASSERT_EQ(rows->size(), 1u);
    const RefinedSpec& row = rows->front();
    EXPECT_EQ(row.chat_template, std::nullopt);
    EXPECT_EQ(row.narrowed_urn,
              "media:candle;enc=utf-8;llm;model-spec;native;qwen;repo-safetensors;"
              "tokenizer-unified");
    // A warning about the template does not lower the status, because the row's other findings are
    // complete.
    EXPECT_EQ(row.status.debug_text(), "Ok");
    // Comparing the whole vector requires exactly one warning. Lines at other levels are not
    // checked here.
    EXPECT_EQ(log.messages("warn"), std::vector<std::string>{c.warning});
    EXPECT_EQ(probe.calls(),
              (std::vector<ProbeCall>{list("o/m"), text("o/m", "config.json"),
                                      text("o/m", "tokenizer_config.json"), text("o/m", c.file)}));
  }
}

// Fixes the complete log of a plain refinement, from the start line to one line per row. The order
// shows the stages: listing, format and tokenizer shape, then family and task, then the template,
// and at last the rows.
TEST(RefineRemoteSpecTest, LogLinesOfASafetensorsRefinement) {
  FakeRemoteProbe probe("org/Qwen2-7B");
  probe.text("config.json", R"({"model_type":"qwen2","architectures":["Qwen2ForCausalLM"]})")
      .listed("model.safetensors")
      .text("tokenizer.json", "{}");
  RecordingLog log;
  // Runs without a token, unlike the table tests. The loop over the calls below checks that none
  // of them carries one.
  auto rows = refine_remote_spec(probe, "vo:org/Qwen2-7B?include=*.safetensors", std::nullopt,
                                 std::nullopt, log);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  for (const ProbeCall& c : probe.calls()) EXPECT_EQ(c.token, std::nullopt);
  // The count of 3 files refers to the whole listing, although the spec's include matches only
  // model.safetensors. The third field of a line is nullopt throughout this test; the
  // ignored-filter test has a line where it is set.
  const std::vector<LogLine> expected = {
      {"debug",
       "refine_remote_spec: starting spec=vo:org/Qwen2-7B?include=*.safetensors "
       "model=org/Qwen2-7B include=Some([\"*.safetensors\"])",
       std::nullopt},
      {"debug", "refine_remote_spec: file list fetched (3 files for org/Qwen2-7B)", std::nullopt},
      {"debug", "detect_repo_format: safetensors (config.json + .safetensors)", std::nullopt},
      {"debug",
       "refine_remote_spec: repo_format=Some(Safetensors) tokenizer_shape=Some(UnifiedJson)",
       std::nullopt},
      {"debug",
       "detect_vo_family_task_template: org/Qwen2-7B model_type=Some(\"qwen2\") "
       "has_vision_config=false has_audio_config=false",
       std::nullopt},
      {"debug",
       "detect_vo_chat_template: org/Qwen2-7B has no tokenizer_config.json — chat template absent",
       std::nullopt},
      {"info", "refine_remote_spec: family=Some(Qwen) model_task=Some(Llm) chat_template=None",
       std::nullopt},
      {"info", "refine_remote_spec: emitting 1 row(s) for org/Qwen2-7B", std::nullopt},
      {"debug",
       "refine_remote_spec: row canonical=vo:org/Qwen2-7B?include=*.safetensors "
       "quant=Some(\"native\") urn=media:candle;enc=utf-8;llm;model-spec;native;qwen;"
       "repo-safetensors;tokenizer-unified status=Ok",
       std::nullopt},
  };
  // Level, message and third field are all compared, in order. Changing a log message in the
  // refinement means changing this list as well.
  EXPECT_EQ(log.lines, expected);
}

// The spec asks for safetensors files while the expected pattern asks for GGUF, and the repository
// has only the latter. The conflict is reported as a warning and the call still returns a row.
TEST(RefineRemoteSpecTest, LogLinesOfAGgufRefinementWithAnIgnoredUserFilter) {
  FakeRemoteProbe probe("o/m");
  GgufWriter header;
  header.string("general.architecture", "gemma3").string("tokenizer.chat_template", kJinja);
  // Both files count as compatible with the pattern, the weight and its projector, which is the 2
  // in the expected warning.
  probe.prefixed("m-Q4_K_M.gguf", 4096, header.bytes()).listed("mmproj-m-f16.gguf");
  RecordingLog log;
  auto rows = refine_remote_spec(probe, "vo:o/m?include=*.safetensors&exclude=README*",
                                 kRefineToken, pattern_of("media:enc=utf-8;model-spec;gguf"), log);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  // The user's include admitted no file: the format is detected on nothing,
  // while the cap's selection still names the weight and its projector.
  EXPECT_EQ((*rows)[0].repo_format, std::nullopt);
  // The canonical spec stays as the user wrote it, with no weight name put into the include. The
  // tables above show the rewritten form for repositories recognised as GGUF.
  EXPECT_EQ((*rows)[0].canonical_spec, "vo:o/m?include=*.safetensors&exclude=README*");

  // The warning about the ignored filter is the one line with a third field, a URN holding just
  // the two base tags. It comes after the format line, so the format has already been settled as
  // None when the filter is dropped.
  const std::vector<LogLine> expected = {
      {"debug",
       "refine_remote_spec: starting spec=vo:o/m?include=*.safetensors&exclude=README* model=o/m "
       "include=Some([\"*.safetensors\"])",
       std::nullopt},
      {"debug", "refine_remote_spec: file list fetched (2 files for o/m)", std::nullopt},
      {"warn",
       "detect_repo_format: no recognisable format (0 files; no .gguf / .safetensors / "
       "pytorch_model.bin)",
       std::nullopt},
      {"debug", "refine_remote_spec: repo_format=None tokenizer_shape=None", std::nullopt},
      {"warn",
       "user-supplied include/exclude on 'vo:o/m?include=*.safetensors&exclude=README*' "
       "eliminated every cap-compatible file; ignoring user filter and using all 2 cap-compatible "
       "file(s). User filter: include=Some([\"*.safetensors\"]) exclude=Some([\"README*\"])",
       "media:enc=utf-8;model-spec"},
      {"info", "refine_remote_spec: family=None model_task=None chat_template=None", std::nullopt},
      {"info", "refine_remote_spec: emitting 1 row(s) for o/m", std::nullopt},
      {"debug",
       "refine_remote_spec: row canonical=vo:o/m?include=*.safetensors&exclude=README* quant=None "
       "urn=media:enc=utf-8;model-spec status=" +
           std::string(kFailedReason),
       std::nullopt},
  };
  EXPECT_EQ(log.lines, expected);
  // The weight has a readable gemma3 header, but no range request is made for it. With no format
  // detected, family, task and template stay None and the listing is the only remote call.
  EXPECT_EQ(probe.calls(), (std::vector<ProbeCall>{list("o/m")}));
}

// Uses the same files as the previous test but no filter and no pattern. The format is now
// recognised, the header is probed, and the row names both the weight and its projector.
TEST(RefineRemoteSpecTest, LogLinesOfAGgufRefinement) {
  FakeRemoteProbe probe("o/m");
  GgufWriter header;
  header.string("general.architecture", "gemma3").string("tokenizer.chat_template", kJinja);
  probe.prefixed("m-Q4_K_M.gguf", 4096, header.bytes()).listed("mmproj-m-f16.gguf");
  RecordingLog log;
  auto rows = refine_remote_spec(probe, "vo:o/m", kRefineToken, std::nullopt, log);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // Holds messages only, so levels and third fields are not checked in this test. The probing line
  // shows the first window of 2 MiB printed as 2.0 MB.
  const std::vector<std::string> expected = {
      "refine_remote_spec: starting spec=vo:o/m model=o/m include=None",
      "refine_remote_spec: file list fetched (2 files for o/m)",
      "detect_repo_format: gguf (at least one .gguf file present)",
      "refine_remote_spec: repo_format=Some(Gguf) tokenizer_shape=Some(EmbeddedGguf)",
      "detect_gguf_family_task_template: probing m-Q4_K_M.gguf (window 2.0 MB starting at 0 B)",
      "detect_gguf_family_task_template: general.architecture=Some(\"gemma3\") "
      "chat_template=present",
      "refine_remote_spec: family=Some(Gemma3) model_task=Some(Vision) "
      "chat_template=Some(JinjaBody)",
      "refine_remote_spec: emitting 1 row(s) for o/m",
      "refine_remote_spec: row canonical=vo:o/m?include=m-Q4_K_M.gguf,mmproj-m-f16.gguf "
      "quant=Some(\"q4-k-m\") urn=media:chat-template-jinja;enc=utf-8;gemma3;gguf;model-spec;"
      "q4-k-m;tokenizer-embedded-gguf;vision status=Ok",
  };
  // Reduces each recorded line to its message while keeping the order, so a missing or additional
  // line still makes the comparison fail.
  std::vector<std::string> got;
  for (const LogLine& l : log.lines) got.push_back(l.message);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace cartridge

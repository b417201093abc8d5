// Refined rows built from repository evidence by the pure rules alone: the
// listing, config.json, tokenizer_config.json and the facts of the first GGUF
// header, as refinement fetches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/gguf_file_names.h"
#include "cartridge/model/narrowed_urn.h"
#include "cartridge/model/refined_spec.h"
#include "cartridge/refine/chat_template_detect.h"
#include "cartridge/refine/family_detect.h"
#include "cartridge/refine/refine_test_util.h"
#include "cartridge/refine/repo_format_detect.h"
#include "cartridge/refine/repo_variants.h"
#include "cartridge/refine/task_detect.h"

namespace cartridge {
namespace {

using test_support::kJinja;

// detect_repo_format needs a sink. Its messages are dropped because the tests judge the returned
// rows alone.
struct NullLog : LogSink {
  void log(std::string_view, std::string_view) override {}
};

// The tests fill this by position, so the order of the fields matters. An unset optional stands
// for evidence that was not found. The two GGUF facts are used only for a GGUF repository, and
// tokenizer_config only for the other formats.
struct Evidence {
  std::string spec;
  std::vector<std::string> files;
  std::optional<nlohmann::json> config;
  std::optional<nlohmann::json> tokenizer_config;
  std::optional<std::string> gguf_architecture;
  std::optional<std::string> gguf_chat_template;
};

// Runs the rules in the order their inputs become available: model type, working files, format and
// tokenizer, then family, task and chat template, and last one row per variant. Two listings are
// kept: all is everything in the repository, working is what the rules may look at.
std::vector<RefinedSpec> refine(const Evidence& e) {
  auto parsed = ModelSpec::from_string(e.spec);
  EXPECT_TRUE(parsed.ok());
  const ModelSpec spec = parsed.value();
  std::vector<RemoteFileEntry> all;
  for (const std::string& f : e.files) all.push_back({f, std::nullopt});

  const nlohmann::json* config = e.config ? &*e.config : nullptr;
  std::optional<std::string> model_type;
  // The order of the tests matters: indexing a const json object with a missing key is undefined,
  // and get on a value that is not a string throws. A model_type of another type counts as absent.
  if (config && config->contains("model_type") && (*config)["model_type"].is_string()) {
    model_type = (*config)["model_type"].get<std::string>();
  }
  // The list depends on the model type, so config is consulted before the files are filtered.
  const auto aux = required_aux_files_for(model_type.value_or(""));
  std::vector<RemoteFileEntry> working;
  for (const RemoteFileEntry& f : all) {
    // A file enters if the spec admits it or if its name is exactly that of a required auxiliary
    // file. With include=*.safetensors, tokenizer.json can get in only by the second way.
    if (spec.should_include_file(f.name) ||
        std::find(aux.begin(), aux.end(), f.name) != aux.end()) {
      working.push_back(f);
    }
  }
  NullLog log;
  // Works on the filtered files, which lets the spec's own filter decide the format of a mixed
  // repository.
  const auto format = detect_repo_format(working, config, log);
  const auto tokenizer = detect_tokenizer_shape(working, format);

  std::optional<Family> family;
  std::optional<ModelTask> task;
  std::optional<ChatTemplateShape> chat;
  if (format == RepoFormat::Gguf) {
    // Points into working, which must not change from here on.
    const RemoteFileEntry* probe = nullptr;
    bool with_mmproj = false;
    // Runs to the end even once a probe is found, because the projector may be listed after the
    // weights, as in the vision test below. The probe is the first .gguf file that is not a
    // projector.
    for (const RemoteFileEntry& f : working) {
      if (is_mmproj_filename(f.name)) with_mmproj = true;
      if (!probe && f.name.ends_with(".gguf") && !is_mmproj_filename(f.name)) probe = &f;
    }
    // With only a projector present there is no header to ask, and family, task and chat stay
    // unset.
    if (probe) {
      if (e.gguf_architecture) {
        family = family_from_gguf_architecture(*e.gguf_architecture, probe->name);
      }
      task = gguf_model_task(family, with_mmproj, spec.model_name);
      if (e.gguf_chat_template) chat = classify_chat_template_value(*e.gguf_chat_template);
    }
  } else if (format) {
    // Reached for a recognised format other than GGUF. With no format at all both branches are
    // passed over, and the row is built from the tokenizer shape alone.
    std::vector<std::string> architectures;
    bool vision = false, audio = false;
    if (config) {
      // Only the presence of the key counts, not what it holds.
      vision = config->contains("vision_config");
      audio = config->contains("audio_config");
      if (config->contains("architectures") && (*config)["architectures"].is_array()) {
        for (const auto& a : (*config)["architectures"]) {
          if (a.is_string()) architectures.push_back(a.get<std::string>());
        }
      }
    }
    family = family_from_model_type(model_type, config);
    task = detect_vo_model_task(family, architectures, vision, audio, working);
    if (e.tokenizer_config) {
      auto shape = chat_template_from_tokenizer_config(*e.tokenizer_config);
      EXPECT_TRUE(shape.ok());
      // A tokenizer configuration the rule rejects fails the test but leaves chat unset, so the
      // rows are still built.
      if (shape.ok()) chat = *shape;
    }
  }

  std::vector<RefinedSpec> rows;
  // Variants differ in quantisation and canonical spec; format, family, task, chat and tokenizer
  // are worked out once and shared by the rows.
  for (const RepoVariant& v : compute_repo_variants(spec, format, working, all)) {
    auto urn = compose_narrowed_urn(format, task, family, chat, tokenizer, v.quant);
    EXPECT_TRUE(urn.ok());
    // Filled by position. The row carries the full listing, not the filtered one, and an URN that
    // could not be composed becomes an empty string after the failure recorded above.
    rows.push_back(RefinedSpec{classify_refinement_status(format, family, tokenizer, task, v),
                               v.canonical, urn.ok() ? urn->to_string() : "", all, v.quant, format,
                               family, task, chat, tokenizer});
  }
  return rows;
}

// What a test states about one row. quant is unset where no variant could be recognised.
struct Golden {
  std::string canonical;
  std::optional<std::string> quant;
  std::string urn;
  RefinementStatus status;
};

void expect_rows(const Evidence& e, const std::vector<Golden>& expected) {
  const auto rows = refine(e);
  // Stops here on a mismatch, which keeps expected[i] within range below. Rows are compared in
  // order.
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(rows[i].canonical_spec, expected[i].canonical);
    EXPECT_EQ(rows[i].quantisation, expected[i].quant);
    EXPECT_EQ(rows[i].narrowed_urn, expected[i].urn);
    EXPECT_EQ(rows[i].status, expected[i].status);
    // Files the spec filters out must still be listed in the row.
    EXPECT_EQ(rows[i].files.size(), e.files.size());
  }
}

// Each weight file gets a row whose canonical spec includes just that file, and Q4_K_M in its name
// becomes the tag q4-k-m. README.md yields no row. The tags in the expected URNs stand in
// alphabetical order.
TEST(RefinedRowsTest, GgufRepositoryHasARowPerWeight) {
  expect_rows({"vo:org/Llama-3-8B-GGUF",
               {"Llama-3-8B.Q4_K_M.gguf", "Llama-3-8B.Q8_0.gguf", "README.md"},
               std::nullopt,
               std::nullopt,
               "llama",
               kJinja},
              {
                  {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q4_K_M.gguf", "q4-k-m",
                   "media:chat-template-jinja;enc=utf-8;gguf;llama;llm;model-spec;q4-k-m;"
                   "tokenizer-embedded-gguf",
                   RefinementStatus::ok()},
                  {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q8_0.gguf", "q8-0",
                   "media:chat-template-jinja;enc=utf-8;gguf;llama;llm;model-spec;q8-0;"
                   "tokenizer-embedded-gguf",
                   RefinementStatus::ok()},
              });
}

// The projector gets no row of its own: there are still two, and its name joins the include list
// of each. The task tag changes from llm to vision.
TEST(RefinedRowsTest, GgufRepositoryWithAProjectorIsVision) {
  expect_rows(
      {"vo:org/Llama-3-8B-GGUF",
       {"Llama-3-8B.Q4_K_M.gguf", "Llama-3-8B.Q8_0.gguf", "README.md",
        "mmproj-Llama-3-8B-f16.gguf"},
       std::nullopt,
       std::nullopt,
       "llama",
       kJinja},
      {
          {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q4_K_M.gguf,mmproj-Llama-3-8B-f16.gguf",
           "q4-k-m",
           "media:chat-template-jinja;enc=utf-8;gguf;llama;model-spec;q4-k-m;"
           "tokenizer-embedded-gguf;vision",
           RefinementStatus::ok()},
          {"vo:org/Llama-3-8B-GGUF?include=Llama-3-8B.Q8_0.gguf,mmproj-Llama-3-8B-f16.gguf", "q8-0",
           "media:chat-template-jinja;enc=utf-8;gguf;llama;model-spec;q8-0;"
           "tokenizer-embedded-gguf;vision",
           RefinementStatus::ok()},
      });
}

// The weights are not split by file, so the canonical spec is the given one with no include added,
// and the quantisation reads native.
TEST(RefinedRowsTest, SafetensorsRepositoryIsOneNativeRow) {
  expect_rows({"vo:org/Qwen2-7B",
               {"config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"},
               nlohmann::json{{"model_type", "qwen2"}, {"architectures", {"Qwen2ForCausalLM"}}},
               nlohmann::json{{"chat_template", kJinja}},
               std::nullopt,
               std::nullopt},
              {{"vo:org/Qwen2-7B", "native",
                "media:candle;chat-template-jinja;enc=utf-8;llm;model-spec;native;qwen;"
                "repo-safetensors;tokenizer-unified",
                RefinementStatus::ok()}});
}

// The quantization entry with 4 bits makes this mlx and mlx-4bit, although the file names alone
// would fit the safetensors case above. A missing chat template does not lower the status.
TEST(RefinedRowsTest, MlxRepositoryWithoutTokenizerConfigHasNoTemplateTag) {
  expect_rows({"vo:org/Mistral-7B-Instruct-4bit",
               {"config.json", "model.safetensors", "tokenizer.json"},
               nlohmann::json{{"quantization", {{"bits", 4}}},
                              {"model_type", "mistral"},
                              {"architectures", {"MistralForCausalLM"}}},
               std::nullopt,
               std::nullopt,
               std::nullopt},
              {{"vo:org/Mistral-7B-Instruct-4bit", "mlx-4bit",
                "media:enc=utf-8;llm;mistral;mlx;mlx-4bit;model-spec;tokenizer-unified",
                RefinementStatus::ok()}});
}

// An architecture that maps to no family leaves the task open too, and the status names both.
// Format and quantisation are still known, so the row keeps its include filter and its q4-k-m tag.
TEST(RefinedRowsTest, UnknownGgufArchitectureIsPartial) {
  expect_rows({"vo:org/Odd-GGUF",
               {"model-Q4_K_M.gguf"},
               std::nullopt,
               std::nullopt,
               "frobnitz",
               std::nullopt},
              {{"vo:org/Odd-GGUF?include=model-Q4_K_M.gguf", "q4-k-m",
                "media:enc=utf-8;gguf;model-spec;q4-k-m;tokenizer-embedded-gguf",
                RefinementStatus::partial(
                    "could not determine: family, model-task (repo format detected as gguf)")}});
}

// Excluding *.md leaves only tokenizer.json, which tells nothing of the format. There is still one
// row, with the spec unchanged, no quantisation and a failed status; its URN carries the one fact
// found, the tokenizer.
TEST(RefinedRowsTest, UnrecognisableListingFails) {
  expect_rows(
      {"vo:org/Docs?exclude=*.md",
       {"README.md", "tokenizer.json"},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {{"vo:org/Docs?exclude=*.md", std::nullopt, "media:enc=utf-8;model-spec;tokenizer-unified",
        RefinementStatus::failed("could not classify repo format from the file list (no "
                                 "recognisable .gguf / .safetensors / pytorch_model.bin)")}});
}

TEST(RefinedRowsTest, IncludeFilterPicksTheFormat) {
  // The spec admits only the safetensors files of a repository that also holds GGUF files.
  const auto rows =
      refine({"vo:o/m?include=*.safetensors",
              {"model.safetensors", "model-Q4_K_M.gguf", "config.json", "tokenizer.json"},
              nlohmann::json{{"model_type", "llama"}, {"architectures", {"LlamaForCausalLM"}}},
              std::nullopt,
              std::nullopt,
              std::nullopt});
  // The GGUF file is in the full listing but not among the working files, so it adds no row. The
  // canonical spec keeps the filter as it was given.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].repo_format, RepoFormat::Safetensors);
  EXPECT_EQ(rows[0].canonical_spec, "vo:o/m?include=*.safetensors");
  EXPECT_EQ(rows[0].narrowed_urn,
            "media:candle;enc=utf-8;llama;llm;model-spec;native;repo-safetensors;"
            "tokenizer-unified");
}

}  // namespace
}  // namespace cartridge

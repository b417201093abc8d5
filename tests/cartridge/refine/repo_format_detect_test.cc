/*
 * Pins down how a repository's file listing, with or without a parsed config.json, is classified
 * into a weight format and a tokenizer shape. The format table feeds each listing and config to
 * the detector and checks both the result and the one log line written to a RecordingLog. The
 * tokenizer table then passes a format in as an argument, because that choice depends on the
 * format as well as on file names. Listings are built from bare names, so the tests need neither a
 * hub nor a disk.
 */
#include "cartridge/refine/repo_format_detect.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cartridge/refine/refine_test_util.h"
#include "support/recording_log.h"

namespace cartridge {
namespace {

using test_support::listing;
using test_support::RecordingLog;

// The four success messages are spelled out in full, so rewording one in the detector fails the
// rows that use it. The text in brackets tells which rule matched.
const char* kGgufLine = "detect_repo_format: gguf (at least one .gguf file present)";
const char* kMlxLine = "detect_repo_format: mlx (config.json carries quantization.bits)";
const char* kSafetensorsLine = "detect_repo_format: safetensors (config.json + .safetensors)";
const char* kPytorchLine = "detect_repo_format: pytorch-bin (config.json + pytorch_model.bin)";

// A row's `config` of nullopt reaches the detector as a null pointer, which is not the same as a
// config without a quantization entry. An `expected` of nullopt means no format was recognised,
// and those rows expect level "warn" where the others expect "debug".
struct FormatCase {
  const char* label;
  std::vector<RemoteFileEntry> files;
  std::optional<nlohmann::json> config;
  std::optional<RepoFormat> expected;
  std::string level;
  std::string line;
};

// The rows overlap on purpose to fix the order gguf, mlx, safetensors, pytorch-bin. For example,
// model.safetensors with config.json satisfies the safetensors rule, yet with bits 4 in the config
// the answer is Mlx, and adding a .gguf file turns it into Gguf.
TEST(DetectRepoFormatTest, RulesInOrder) {
  const nlohmann::json plain = {{"model_type", "llama"}};
  // Parsing the text 4 stores an unsigned integer in nlohmann::json, while -4 is stored as signed
  // and 4.0 as a float. The detector accepts zero, so the test is for a non-negative integer and
  // not for a truthy value.
  const nlohmann::json bits4 = nlohmann::json::parse(R"({"quantization": {"bits": 4}})");
  const nlohmann::json bits0 = nlohmann::json::parse(R"({"quantization": {"bits": 0}})");
  const nlohmann::json bits_negative = nlohmann::json::parse(R"({"quantization": {"bits": -4}})");
  const nlohmann::json bits_float = nlohmann::json::parse(R"({"quantization": {"bits": 4.0}})");
  const nlohmann::json bits_text = nlohmann::json::parse(R"({"quantization": {"bits": "4"}})");
  const nlohmann::json quant_not_object = nlohmann::json::parse(R"({"quantization": 4})");
  // Built from an int64_t, this 8 is held as a signed integer, unlike the parsed values above. A
  // detector that asked only for the unsigned type would miss it and answer Safetensors.
  const nlohmann::json signed_bits = {{"quantization", {{"bits", int64_t{8}}}}};

  // The count in the warning covers the whole listing and not just weight files:
  // mmproj-x.safetensors with config.json gives "2 files", and an empty listing gives "0 files".
  // The wording stays "1 files" for a single one.
  const FormatCase cases[] = {
      {"gguf first, even with a quantised config",
       listing({"model.Q4_K_M.gguf", "config.json", "model.safetensors"}), bits4, RepoFormat::Gguf,
       "debug", kGgufLine},
      {"gguf in a folder", listing({"sub/x.gguf"}), std::nullopt, RepoFormat::Gguf, "debug",
       kGgufLine},
      {"safetensors", listing({"model.safetensors", "config.json"}), plain, RepoFormat::Safetensors,
       "debug", kSafetensorsLine},
      {"safetensors without a parsed config", listing({"model.safetensors", "config.json"}),
       std::nullopt, RepoFormat::Safetensors, "debug", kSafetensorsLine},
      {"mlx", listing({"model.safetensors", "config.json"}), bits4, RepoFormat::Mlx, "debug",
       kMlxLine},
      {"mlx with zero bits", listing({"model.safetensors", "config.json"}), bits0, RepoFormat::Mlx,
       "debug", kMlxLine},
      {"mlx with a signed integer value", listing({"model.safetensors", "config.json"}),
       signed_bits, RepoFormat::Mlx, "debug", kMlxLine},
      {"mlx without config.json in the list", listing({"model.safetensors"}), bits4,
       RepoFormat::Mlx, "debug", kMlxLine},
      {"negative bits is not quantised", listing({"model.safetensors", "config.json"}),
       bits_negative, RepoFormat::Safetensors, "debug", kSafetensorsLine},
      {"float bits is not quantised", listing({"model.safetensors", "config.json"}), bits_float,
       RepoFormat::Safetensors, "debug", kSafetensorsLine},
      {"text bits is not quantised", listing({"model.safetensors", "config.json"}), bits_text,
       RepoFormat::Safetensors, "debug", kSafetensorsLine},
      {"quantization not an object", listing({"model.safetensors", "config.json"}),
       quant_not_object, RepoFormat::Safetensors, "debug", kSafetensorsLine},
      {"mmproj safetensors do not count", listing({"mmproj-x.safetensors", "config.json"}), plain,
       std::nullopt, "warn",
       "detect_repo_format: no recognisable format (2 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"safetensors need config.json", listing({"model.safetensors"}), std::nullopt, std::nullopt,
       "warn",
       "detect_repo_format: no recognisable format (1 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"config.json only at the top", listing({"model.safetensors", "sub/config.json"}),
       std::nullopt, std::nullopt, "warn",
       "detect_repo_format: no recognisable format (2 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"pytorch shards", listing({"pytorch_model-00001-of-00002.bin", "config.json"}), plain,
       RepoFormat::PytorchBin, "debug", kPytorchLine},
      {"pytorch single", listing({"pytorch_model.bin", "config.json"}), std::nullopt,
       RepoFormat::PytorchBin, "debug", kPytorchLine},
      {"quantised config without safetensors goes on to pytorch",
       listing({"pytorch_model.bin", "config.json"}), bits4, RepoFormat::PytorchBin, "debug",
       kPytorchLine},
      {"pytorch without config.json", listing({"pytorch_model-00001-of-00002.bin"}), std::nullopt,
       std::nullopt, "warn",
       "detect_repo_format: no recognisable format (1 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"other .bin names", listing({"model.bin", "pytorch_model.bin.index.json", "config.json"}),
       std::nullopt, std::nullopt, "warn",
       "detect_repo_format: no recognisable format (3 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"case-sensitive suffix", listing({"model.GGUF", "config.json"}), std::nullopt, std::nullopt,
       "warn",
       "detect_repo_format: no recognisable format (2 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
      {"empty listing",
       {},
       std::nullopt,
       std::nullopt,
       "warn",
       "detect_repo_format: no recognisable format (0 files; no .gguf / .safetensors / "
       "pytorch_model.bin)"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingLog log;
    // Points into the row itself, which outlives the call.
    const nlohmann::json* config = c.config ? &*c.config : nullptr;
    EXPECT_EQ(detect_repo_format(c.files, config, log), c.expected);
    // Has to be fatal, since the next two checks index the first line. It also proves that one
    // call logs exactly once, whichever rule matched.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, c.level);
    EXPECT_EQ(log.lines[0].message, c.line);
  }
}

// Gguf settles the shape by itself, even for an empty listing or one with a tokenizer.json.
// Otherwise tokenizer.json wins over the vocab.json and merges.txt pair, which wins over
// tokenizer.model. Half a pair counts for nothing, so merges.txt with tokenizer.model gives
// Sentencepiece, and names must match exactly in case and at the top level.
TEST(DetectTokenizerShapeTest, Table) {
  struct Case {
    std::vector<RemoteFileEntry> files;
    // An absent format does not stop the file rules: the row with vocab.json and merges.txt still
    // yields BpePair.
    std::optional<RepoFormat> format;
    std::optional<TokenizerShape> expected;
  };
  const Case cases[] = {
      {{}, RepoFormat::Gguf, TokenizerShape::EmbeddedGguf},
      {listing({"tokenizer.json"}), RepoFormat::Gguf, TokenizerShape::EmbeddedGguf},
      {{}, RepoFormat::Safetensors, std::nullopt},
      {{}, std::nullopt, std::nullopt},
      {listing({"tokenizer.json", "vocab.json", "merges.txt"}), RepoFormat::Safetensors,
       TokenizerShape::UnifiedJson},
      {listing({"vocab.json", "merges.txt", "tokenizer.model"}), std::nullopt,
       TokenizerShape::BpePair},
      {listing({"vocab.json"}), RepoFormat::Safetensors, std::nullopt},
      {listing({"merges.txt", "tokenizer.model"}), RepoFormat::Mlx, TokenizerShape::Sentencepiece},
      {listing({"sub/tokenizer.json"}), RepoFormat::Safetensors, std::nullopt},
      {listing({"Tokenizer.json"}), RepoFormat::Safetensors, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(detect_tokenizer_shape(cases[i].files, cases[i].format), cases[i].expected)
        << "case " << i;
  }
}

}  // namespace
}  // namespace cartridge

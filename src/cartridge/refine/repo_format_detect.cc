/*
 * Classifies a repository by running name tests over its file list, in a fixed order where the
 * first match wins. The layout test combines file suffixes with the parsed config.json. Its result
 * is meant to be handed to the tokenizer test, which for GGUF answers without looking at the
 * files. No state is kept between calls.
 */
#include "cartridge/refine/repo_format_detect.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cartridge {
namespace {

// Stops at the first match, and an empty list gives false. The view handed to `pred` points into
// the entry's own name.
bool any_path(const std::vector<RemoteFileEntry>& files, auto pred) {
  for (const RemoteFileEntry& f : files) {
    if (pred(std::string_view(f.name))) return true;
  }
  return false;
}

// Compares the whole path, so "sub/config.json" does not count as "config.json".
bool has_path(const std::vector<RemoteFileEntry>& files, std::string_view path) {
  return any_path(files, [&](std::string_view p) { return p == path; });
}

// config.quantization.bits is a non-negative integer (4.0 and -4 are not).
bool config_is_quantised(const nlohmann::json* config) {
  // Each level's type is checked before it is read, so a missing config or an oddly shaped one
  // counts as unquantised instead of raising an error.
  if (config == nullptr || !config->is_object()) return false;
  auto q = config->find("quantization");
  if (q == config->end() || !q->is_object()) return false;
  auto bits = q->find("bits");
  if (bits == q->end() || !bits->is_number_integer()) return false;
  // The unsigned test comes first so that a value too large for int64_t is accepted without being
  // converted.
  return bits->is_number_unsigned() || bits->get<int64_t>() >= 0;
}

}  // namespace

std::optional<RepoFormat> detect_repo_format(const std::vector<RemoteFileEntry>& files,
                                             const nlohmann::json* config, LogSink& log) {
  // Tested before the config is looked at, so a repository holding both a.gguf and a.safetensors
  // is Gguf.
  if (any_path(files, [](std::string_view p) { return p.ends_with(".gguf"); })) {
    log.log("debug", "detect_repo_format: gguf (at least one .gguf file present)");
    return RepoFormat::Gguf;
  }
  const bool quantised = config_is_quantised(config);
  const bool safetensors = any_path(files, [](std::string_view p) {
    return p.ends_with(".safetensors") && !p.starts_with("mmproj");
  });
  const bool config_file = has_path(files, "config.json");

  if (quantised && safetensors) {
    log.log("debug", "detect_repo_format: mlx (config.json carries quantization.bits)");
    return RepoFormat::Mlx;
  }
  // Here config.json must be in the listing, while the MLX rule relies on the parsed config alone.
  // A quantised config without safetensors files matches neither and goes on to the PyTorch rule.
  if (!quantised && safetensors && config_file) {
    log.log("debug", "detect_repo_format: safetensors (config.json + .safetensors)");
    return RepoFormat::Safetensors;
  }
  // Sharded weights such as pytorch_model-00001-of-00002.bin match by prefix and suffix together.
  if (config_file && any_path(files, [](std::string_view p) {
        return p == "pytorch_model.bin" || (p.starts_with("pytorch_model-") && p.ends_with(".bin"));
      })) {
    log.log("debug", "detect_repo_format: pytorch-bin (config.json + pytorch_model.bin)");
    return RepoFormat::PytorchBin;
  }
  log.log("warn", "detect_repo_format: no recognisable format (" + std::to_string(files.size()) +
                      " files; no .gguf / .safetensors / pytorch_model.bin)");
  return std::nullopt;
}

std::optional<TokenizerShape> detect_tokenizer_shape(const std::vector<RemoteFileEntry>& files,
                                                     std::optional<RepoFormat> format) {
  // An absent format compares unequal, so an unrecognised layout still gets the file tests below.
  if (format == RepoFormat::Gguf) return TokenizerShape::EmbeddedGguf;
  if (files.empty()) return std::nullopt;
  if (has_path(files, "tokenizer.json")) return TokenizerShape::UnifiedJson;
  if (has_path(files, "vocab.json") && has_path(files, "merges.txt")) {
    return TokenizerShape::BpePair;
  }
  if (has_path(files, "tokenizer.model")) return TokenizerShape::Sentencepiece;
  return std::nullopt;
}

}  // namespace cartridge

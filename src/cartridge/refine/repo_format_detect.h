// Detection of a repository's layout and tokenizer shape from its file list
// (and, for the layout, its parsed config.json).
//
// File lists are RemoteFileEntry records of which only the path is read;
// paths are compared byte-wise and case-sensitively. Pure apart from the log
// line that detect_repo_format writes; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/model/refine_axes.h"
#include "cartridge/model/remote_file_entry.h"

namespace cartridge {

// The repository format, by the first rule that applies: any ".gguf" file is
// Gguf; a config whose "quantization.bits" is a non-negative integer together
// with a ".safetensors" file (not beginning with "mmproj") is Mlx; an
// unquantised config.json beside such a file is Safetensors; config.json with
// pytorch_model.bin or pytorch_model-*.bin is PytorchBin; else none. `config`
// is the parsed config.json, or null when there is none. Writes exactly one
// line to `log`: "debug" naming the rule that matched, or "warn" when none did.
std::optional<RepoFormat> detect_repo_format(const std::vector<RemoteFileEntry>& files,
                                             const nlohmann::json* config, LogSink& log);

// The tokenizer shape: EmbeddedGguf for a GGUF repository whatever its files;
// otherwise, from top-level files only, tokenizer.json (UnifiedJson), then
// vocab.json with merges.txt (BpePair), then tokenizer.model (Sentencepiece);
// else none.
std::optional<TokenizerShape> detect_tokenizer_shape(const std::vector<RemoteFileEntry>& files,
                                                     std::optional<RepoFormat> format);

}  // namespace cartridge

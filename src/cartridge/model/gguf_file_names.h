// What a GGUF file's name says: whether it is a multimodal projector (mmproj)
// file, and which quantisation its weights use. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cartridge {

// True when the file name (the part after the last "/"), less one trailing
// ".gguf", split at every "_" and "-", has a piece exactly "mmproj".
// mmproj-model-f16.gguf and dir/model_mmproj.gguf are projectors;
// model.mmproj.gguf and MMPROJ-f16.gguf are not.
bool is_mmproj_filename(std::string_view path);

// The quantisation marker named by a GGUF file's name, or none. The name
// (after the last "/") loses every trailing ".gguf", is lower-cased (full
// Unicode mapping) and has "_" replaced by "-"; then the needles "ud-iq2-xxs",
// "ud-iq2-m", ..., "q2-k", "bf16", "f16", "fp16" (read as "f16"), "fp32" are
// tried in that order, longer and more specific ones before the ones they
// contain. A needle counts only where it stands between "-", "." or the ends
// of the text; the first needle that counts anywhere wins.
std::optional<std::string> parse_gguf_quant_tag(std::string_view path);

}  // namespace cartridge

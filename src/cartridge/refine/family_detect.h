// The model family, from a GGUF header's "general.architecture" value or from
// config.json's "model_type" value.
//
// Two distinct tables, each matched exactly and case-sensitively: the GGUF
// writers and the config files spell several architectures differently
// ("glm4moe" against "glm4_moe", "jina-bert-v2" against "jina_bert_v2"). Words
// outside a table give none. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "cartridge/model/refine_axes.h"

namespace cartridge {

// The family of a GGUF architecture text. `probed_path` is the path of the
// file whose header named it: "phi2" is Moondream when that path contains both
// "text-model" and "ct-vicuna" (its text model ships under the phi2 name),
// else Phi. Mixtral, Clip, Siglip and Blip are never found this way.
std::optional<Family> family_from_gguf_architecture(std::string_view architecture,
                                                    std::string_view probed_path);

// The family of a config.json "model_type" text; none without one (a config
// whose "model_type" is missing or not a string). `config` is the whole parsed
// config, or null: "smollm3" counts only when the config's "no_rope_layers"
// member is an array. Moondream is never found this way.
std::optional<Family> family_from_model_type(std::optional<std::string_view> model_type,
                                             const nlohmann::json* config);

}  // namespace cartridge

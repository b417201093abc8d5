// Family, task and chat template of a safetensors, MLX or PyTorch repository,
// read from its config.json, its tokenizer_config.json and, when that holds
// no chat template, its chat template file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/log_sink.h"
#include "cartridge/model/error.h"
#include "cartridge/model/remote_file_entry.h"
#include "cartridge/refine/family_task_template.h"
#include "cartridge/refine/remote_probe.h"
#include "common/result.h"

namespace cartridge {

// Family and task of repository `model` from its parsed config.json (null
// when there is none): the family from "model_type", the task from the family,
// the string elements of "architectures", whether the config has a
// "vision_config" or "audio_config" member, and `files` (the list refinement
// works on). Writes one "debug" line. Leaves the chat template absent. Pure.
FamilyTaskTemplate detect_vo_family_task_template(std::string_view model,
                                                  const nlohmann::json* config,
                                                  const std::vector<RemoteFileEntry>& files,
                                                  LogSink& log);

// The chat template shape of repository `model`: the one its
// tokenizer_config.json names, fetched whether or not the listing names it.
// When that file is absent or names none, and `files` (the repository's whole
// listing) names chat_template.jinja, or else chat_template.json, at its top
// level, that one file is fetched and read instead; when it cannot be fetched
// or tells nothing, a "warn" line says why and the shape is absent. Fails
// with the probe's error unchanged when tokenizer_config.json cannot be
// fetched, or Serialization when it is not JSON or its "chat_template" is
// neither text, array nor null.
common::Result<std::optional<ChatTemplateShape>, VantorelError> detect_vo_chat_template(
    RemoteProbe& probe, std::string_view model, const std::vector<RemoteFileEntry>& files,
    const std::optional<std::string>& token, LogSink& log);

}  // namespace cartridge

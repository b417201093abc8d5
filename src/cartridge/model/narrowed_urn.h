// The narrowed model-spec URN: "media:enc=utf-8;model-spec" plus one marker
// tag per detected axis, so that a cap pattern can demand a format, task,
// family, template, tokenizer or quantisation by tag. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cartridge/model/error.h"
#include "cartridge/model/refine_axes.h"
#include "common/result.h"
#include "urn/media_urn.h"

namespace cartridge {

inline constexpr std::string_view kModelSpecMediaUrn = "media:enc=utf-8;model-spec";

// The base URN with these marker tags added: "gguf" or "mlx" for those
// formats (format and backend in one), "repo-safetensors" or
// "repo-pytorch-bin" with "candle" for the others; the task, family, chat
// template and tokenizer tags; the quantisation text itself. Absent axes add
// nothing. Fails only when the URN rules refuse a tag: Serialization
// "failed to add tag '{tag}' to model-spec URN: {URN error}".
common::Result<urn::MediaUrn, VantorelError> compose_narrowed_urn(
    std::optional<RepoFormat> format, std::optional<ModelTask> task, std::optional<Family> family,
    std::optional<ChatTemplateShape> chat_template, std::optional<TokenizerShape> tokenizer,
    const std::optional<std::string>& quantisation);

}  // namespace cartridge

// The chat template shape: whether a template field holds a Jinja program or
// names a template. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cartridge/model/error.h"
#include "cartridge/model/refine_axes.h"
#include "common/result.h"

namespace cartridge {

// True when the text contains "{{" or "{%".
bool value_is_jinja(std::string_view text);

// JinjaBody for a Jinja text, ShortName for any other (the empty text too).
ChatTemplateShape classify_chat_template_value(std::string_view text);

// A tokenizer_config.json whose "chat_template" member is a boolean, a number
// or an object. Holds the offending value.
struct ChatTemplateTypeError {
  nlohmann::json value;

  // Serialization "tokenizer_config.json:chat_template for {model} is neither
  // string nor array: {value as compact JSON}".
  VantorelError to_error(std::string_view model) const;
};

// The shape named by a parsed tokenizer_config.json, by the JSON type of its
// "chat_template" member: absent or null gives none; a string is classified;
// an array is JinjaBody when some element is an object whose "template"
// string holds Jinja, else ShortName (an empty array too); anything else is
// refused.
common::Result<std::optional<ChatTemplateShape>, ChatTemplateTypeError>
chat_template_from_tokenizer_config(const nlohmann::json& tokenizer_config);

}  // namespace cartridge

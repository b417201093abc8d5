// The chat template shape: whether a template field holds a Jinja program or
// names a template, read from tokenizer_config.json or from a chat template
// file of its own. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refine_axes.h"
#include "cartridge/model/remote_file_entry.h"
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

  // The value as compact JSON.
  std::string value_text() const;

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

// The files that may hold a repository's chat template when
// tokenizer_config.json holds none, in the order they are looked for.
inline constexpr std::string_view kChatTemplateJinjaFile = "chat_template.jinja";
inline constexpr std::string_view kChatTemplateJsonFile = "chat_template.json";

// The chat template file that `files` names at the repository's top level:
// chat_template.jinja when listed, else chat_template.json when listed, else
// none. A file in a folder does not count.
std::optional<std::string_view> chat_template_file_in(const std::vector<RemoteFileEntry>& files);

// The shape held by `text`, the content of the chat template file `file` (one
// of the two above): a ".jinja" file's whole text is classified as a template
// value; a ".json" file's "chat_template" member is read as
// tokenizer_config.json's is. Fails with why the file tells nothing, in words
// that follow "it" or "its" (a ".json" file that is not JSON, or whose
// "chat_template" is neither text, array nor null).
common::Result<std::optional<ChatTemplateShape>, std::string> chat_template_from_file(
    std::string_view file, std::string_view text);

}  // namespace cartridge

/*
 * Reduces a chat template to one of two shapes by looking for Jinja delimiters in its text. The
 * readers for tokenizer_config.json and for a separate template file both end in the same
 * classifier, and the JSON template file goes through the tokenizer_config.json reader. No shape
 * is a successful result, distinct from an error, which means a template member of an unusable
 * type or text that does not parse.
 */
#include "cartridge/refine/chat_template_detect.h"

#include <algorithm>
#include <string>

#include "common/json/read.h"

namespace cartridge {

bool value_is_jinja(std::string_view text) {
  // One opening delimiter is enough: "{{ messages }}" is Jinja, "chatml" is not. A closing one
  // alone does not count.
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

ChatTemplateShape classify_chat_template_value(std::string_view text) {
  return value_is_jinja(text) ? ChatTemplateShape::JinjaBody : ChatTemplateShape::ShortName;
}

std::string ChatTemplateTypeError::value_text() const {
  // Compact output, with invalid UTF-8 replaced; the default error handler would throw while an
  // error is being reported.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

VantorelError ChatTemplateTypeError::to_error(std::string_view model) const {
  return VantorelError::Serialization{"tokenizer_config.json:chat_template for " +
                                      std::string(model) +
                                      " is neither string nor array: " + value_text()};
}

common::Result<std::optional<ChatTemplateShape>, ChatTemplateTypeError>
chat_template_from_tokenizer_config(const nlohmann::json& tokenizer_config) {
  using Shape = std::optional<ChatTemplateShape>;
  // A root that is not an object has no members, so it counts as no template, not as an error.
  if (!tokenizer_config.is_object()) return Shape{};
  auto member = tokenizer_config.find("chat_template");
  if (member == tokenizer_config.end() || member->is_null()) return Shape{};
  if (member->is_string()) {
    return Shape{classify_chat_template_value(member->get_ref<const std::string&>())};
  }
  if (member->is_array()) {
    for (const nlohmann::json& element : *member) {
      // Malformed elements are passed over, so one bad entry does not hide a Jinja body later in
      // the array.
      if (!element.is_object()) continue;
      auto body = element.find("template");
      if (body != element.end() && body->is_string() &&
          value_is_jinja(body->get_ref<const std::string&>())) {
        return Shape{ChatTemplateShape::JinjaBody};
      }
    }
    return Shape{ChatTemplateShape::ShortName};
  }
  return common::err(ChatTemplateTypeError{*member});
}

std::optional<std::string_view> chat_template_file_in(const std::vector<RemoteFileEntry>& files) {
  // The outer loop runs over the wanted names, so their order decides and the order of files does
  // not.
  for (std::string_view wanted : {kChatTemplateJinjaFile, kChatTemplateJsonFile}) {
    if (std::any_of(files.begin(), files.end(),
                    [&](const RemoteFileEntry& f) { return f.name == wanted; })) {
      // The view refers to the constant, not to an entry of files, so it stays valid after the
      // list is gone.
      return wanted;
    }
  }
  return std::nullopt;
}

common::Result<std::optional<ChatTemplateShape>, std::string> chat_template_from_file(
    std::string_view file, std::string_view text) {
  using Shape = std::optional<ChatTemplateShape>;
  if (file != kChatTemplateJsonFile) return Shape{classify_chat_template_value(text)};
  auto parsed = common::json::read_document<nlohmann::json>(text);
  if (!parsed.ok()) return common::err("it is not valid JSON: " + parsed.error().to_string());
  auto shape = chat_template_from_tokenizer_config(*parsed);
  // Uses only the value's text, since to_error() would name tokenizer_config.json as the source.
  if (!shape.ok()) {
    return common::err("its \"chat_template\" is neither string nor array: " +
                       shape.error().value_text());
  }
  return *shape;
}

}  // namespace cartridge

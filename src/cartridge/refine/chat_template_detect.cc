#include "cartridge/refine/chat_template_detect.h"

#include <string>

namespace cartridge {

bool value_is_jinja(std::string_view text) {
  return text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos;
}

ChatTemplateShape classify_chat_template_value(std::string_view text) {
  return value_is_jinja(text) ? ChatTemplateShape::JinjaBody : ChatTemplateShape::ShortName;
}

VantorelError ChatTemplateTypeError::to_error(std::string_view model) const {
  return VantorelError::Serialization{
      "tokenizer_config.json:chat_template for " + std::string(model) +
      " is neither string nor array: " +
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

common::Result<std::optional<ChatTemplateShape>, ChatTemplateTypeError>
chat_template_from_tokenizer_config(const nlohmann::json& tokenizer_config) {
  using Shape = std::optional<ChatTemplateShape>;
  if (!tokenizer_config.is_object()) return Shape{};
  auto member = tokenizer_config.find("chat_template");
  if (member == tokenizer_config.end() || member->is_null()) return Shape{};
  if (member->is_string()) {
    return Shape{classify_chat_template_value(member->get_ref<const std::string&>())};
  }
  if (member->is_array()) {
    for (const nlohmann::json& element : *member) {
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

}  // namespace cartridge

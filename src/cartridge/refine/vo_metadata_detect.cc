/*
 * Reads a repository's metadata in two independent steps. Family and task come from an already
 * parsed config.json without any fetching, the family first because the task depends on it. The
 * chat template comes through the probe: tokenizer_config.json is the main source, whose errors
 * end the call, and the template's own file is a fallback, whose errors are logged and leave the
 * shape absent.
 */
#include "cartridge/refine/vo_metadata_detect.h"

#include <utility>

#include "cartridge/refine/chat_template_detect.h"
#include "cartridge/refine/family_detect.h"
#include "cartridge/refine/task_detect.h"
#include "common/json/read.h"
#include "common/json/value.h"

namespace cartridge {
namespace {

// Tests presence only, so a member whose value is null still counts.
bool has_member(const nlohmann::json* config, const char* name) {
  return config != nullptr && config->is_object() && config->contains(name);
}

constexpr std::string_view kChatTemplateWho = "detect_vo_chat_template: ";

// The shape held by the chat template file `file` of `model`; absent, with a
// "warn" line, when the file cannot be fetched or tells nothing: the file is
// a second source, and refinement never fails for it.
std::optional<ChatTemplateShape> chat_template_from_own_file(
    RemoteProbe& probe, std::string_view model, std::string_view file,
    const std::optional<std::string>& token, LogSink& log) {
  // Logs the reason and returns the empty shape, so that each failing step below is a single
  // return. Its result is a success to the caller, not an error.
  auto give_up = [&](const std::string& why) {
    log.log("warn", std::string(kChatTemplateWho) + std::string(model) + " lists " +
                        std::string(file) + " but " + why + " — chat template absent");
    return std::optional<ChatTemplateShape>();
  };
  auto text = probe.fetch_text(model, file, token);
  if (!text.ok()) return give_up("fetching it failed: " + text.error().to_string());
  // A fetch can succeed and still hold no text: the outer result carries the probe's error, the
  // inner optional tells whether the file was there.
  if (!text->has_value()) return give_up("the repository does not serve it");
  auto shape = chat_template_from_file(file, **text);
  if (!shape.ok()) return give_up(shape.error());
  return *shape;
}

}  // namespace

FamilyTaskTemplate detect_vo_family_task_template(std::string_view model,
                                                  const nlohmann::json* config,
                                                  const std::vector<RemoteFileEntry>& files,
                                                  LogSink& log) {
  std::optional<std::string> model_type;
  if (config != nullptr && config->is_object()) {
    auto it = config->find("model_type");
    // A model_type that is not text is treated as missing; converting it unchecked would throw.
    if (it != config->end() && it->is_string()) model_type = it->get<std::string>();
  }
  const bool vision = has_member(config, "vision_config");
  const bool audio = has_member(config, "audio_config");
  log.log("debug", "detect_vo_family_task_template: " + std::string(model) +
                       " model_type=" + debug_text(model_type) +
                       " has_vision_config=" + (vision ? "true" : "false") +
                       " has_audio_config=" + (audio ? "true" : "false"));

  // Elements that are not strings are skipped one by one, so ["AForCausalLM", 3] still yields its
  // first name. A missing or non-array member leaves the list empty.
  std::vector<std::string> architectures;
  if (config != nullptr && config->is_object()) {
    auto it = config->find("architectures");
    if (it != config->end() && it->is_array()) {
      for (const nlohmann::json& a : *it) {
        if (a.is_string()) architectures.push_back(a.get<std::string>());
      }
    }
  }

  FamilyTaskTemplate out;
  // The view passed here points into `model_type`, which must stay alive and unchanged during the
  // call.
  out.family = family_from_model_type(
      model_type ? std::optional<std::string_view>(*model_type) : std::nullopt, config);
  out.model_task = detect_vo_model_task(out.family, architectures, vision, audio, files);
  return out;
}

common::Result<std::optional<ChatTemplateShape>, VantorelError> detect_vo_chat_template(
    RemoteProbe& probe, std::string_view model, const std::vector<RemoteFileEntry>& files,
    const std::optional<std::string>& token, LogSink& log) {
  // Requested without consulting `files`, so a listing that omits it does not prevent the read.
  auto text = probe.fetch_text(model, "tokenizer_config.json", token);
  // A failed fetch ends the detection here, even if a template file is listed; only an absent file
  // leads to the fallback.
  if (!text.ok()) return common::err(std::move(text).error());
  // Looked up before branching because both an absent tokenizer_config.json and one without a
  // template fall back to it.
  const std::optional<std::string_view> own_file = chat_template_file_in(files);
  if (!text->has_value()) {
    if (!own_file) {
      log.log("debug", std::string(kChatTemplateWho) + std::string(model) +
                           " has no tokenizer_config.json — chat template absent");
      return std::optional<ChatTemplateShape>();
    }
    log.log("debug", std::string(kChatTemplateWho) + std::string(model) +
                         " has no tokenizer_config.json — reading " + std::string(*own_file));
    return chat_template_from_own_file(probe, model, *own_file, token, log);
  }
  // The two dereferences unwrap the result and then the optional; both were checked above.
  auto parsed = common::json::read_document<nlohmann::json>(**text);
  if (!parsed.ok()) {
    return common::err(
        VantorelError::Serialization{"tokenizer_config.json for " + std::string(model) +
                                     " is not valid JSON: " + parsed.error().to_string()});
  }
  auto shape = chat_template_from_tokenizer_config(*parsed);
  // A malformed template entry is an error and does not trigger the fallback, unlike an entry that
  // is simply absent.
  if (!shape.ok()) return common::err(shape.error().to_error(model));
  // A shape found here wins over the template file. With no such file, the absent shape is
  // returned as it is; only an absent shape with a listed file leads to the second fetch.
  if (shape->has_value() || !own_file) return *shape;
  log.log("debug", std::string(kChatTemplateWho) + std::string(model) +
                       " names no chat template in tokenizer_config.json — reading " +
                       std::string(*own_file));
  return chat_template_from_own_file(probe, model, *own_file, token, log);
}

}  // namespace cartridge

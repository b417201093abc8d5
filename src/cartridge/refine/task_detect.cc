/*
 * Maps a model family, plus whatever evidence the layout offers, to a task. Families with a fixed
 * meaning are decided first; the rest fall back on config members and architecture names, or for
 * GGUF on the presence of a projector. When the evidence decides nothing, the result is absent
 * rather than a guess.
 */
#include "cartridge/refine/task_detect.h"

#include "urn/unicode.h"

namespace cartridge {
namespace {

bool any_ends_with(const std::vector<std::string>& texts, std::string_view suffix) {
  for (const std::string& t : texts) {
    if (t.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

std::optional<ModelTask> detect_vo_model_task(std::optional<Family> family,
                                              const std::vector<std::string>& architectures,
                                              bool has_vision_config, bool has_audio_config,
                                              const std::vector<RemoteFileEntry>& files) {
  if (family) {
    switch (*family) {
      case Family::Gemma3Text:
        return any_ends_with(architectures, "ForCausalLM") ? ModelTask::Llm : ModelTask::Embeddings;
      case Family::Bert:
      case Family::NomicBertMoe:
        // Without the pooling file the answer is none at once: these families never reach the
        // config and architecture tests below.
        for (const RemoteFileEntry& f : files) {
          if (f.name == "1_Pooling/config.json") return ModelTask::Embeddings;
        }
        return std::nullopt;
      case Family::Clip:
      case Family::Siglip:
        return ModelTask::ImageEmbeddings;
      case Family::Blip:
        return ModelTask::Vision;
      case Family::Whisper:
        return ModelTask::Transcription;
      // Families without a case of their own share the evidence tests below with an unknown
      // family.
      default:
        break;
    }
  }
  // Comes before the architecture test because a multimodal config may also name a
  // "...ForConditionalGeneration" architecture, which would otherwise make it Llm.
  if (has_vision_config || has_audio_config) return ModelTask::Vision;
  if (any_ends_with(architectures, "ForCausalLM") ||
      any_ends_with(architectures, "ForConditionalGeneration")) {
    return ModelTask::Llm;
  }
  return std::nullopt;
}

std::optional<ModelTask> gguf_model_task(std::optional<Family> family, bool with_mmproj,
                                         std::string_view model_name) {
  // With no family, a projector is the only evidence; its absence proves nothing, so the task
  // stays unknown.
  if (!family) {
    if (with_mmproj) return ModelTask::Vision;
    return std::nullopt;
  }
  switch (*family) {
    case Family::Gemma3Text:
    case Family::Bert:
    case Family::NomicBertMoe:
      return ModelTask::Embeddings;
    case Family::Whisper:
      return ModelTask::Transcription;
    case Family::Glm:
      if (!with_mmproj) return ModelTask::Llm;
      // The name matters only once a projector is present. Upper-casing lets "glm-ocr" match, and
      // the text may stand anywhere in the name.
      if (urn::unicode::to_upper(model_name).find("OCR") != std::string::npos) {
        return ModelTask::Ocr;
      }
      return ModelTask::Vision;
    default:
      return with_mmproj ? ModelTask::Vision : ModelTask::Llm;
  }
}

}  // namespace cartridge

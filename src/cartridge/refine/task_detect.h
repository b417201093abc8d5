// The model task, from config.json evidence (Vezivir Orur layouts) or from a
// GGUF repository's family and projector files. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/refine_axes.h"
#include "cartridge/model/remote_file_entry.h"

namespace cartridge {

// The task of a safetensors, MLX or PyTorch repository. `architectures` are
// the string elements of config.json's "architectures"; the two flags tell
// whether the config has a "vision_config" or an "audio_config" member.
//   Gemma3Text: Llm for a "...ForCausalLM" architecture, else Embeddings;
//   Bert, NomicBertMoe: Embeddings when "1_Pooling/config.json" is a file;
//   Clip, Siglip: ImageEmbeddings; Blip: Vision; Whisper: Transcription;
//   others and none: Vision with a vision or audio config, else Llm for a
//   "...ForCausalLM" or "...ForConditionalGeneration" architecture, else none.
std::optional<ModelTask> detect_vo_model_task(std::optional<Family> family,
                                              const std::vector<std::string>& architectures,
                                              bool has_vision_config, bool has_audio_config,
                                              const std::vector<RemoteFileEntry>& files);

// The task of a GGUF repository. `with_mmproj` tells whether the file list
// that refinement works on holds a multimodal projector file.
//   Gemma3Text, Bert, NomicBertMoe: Embeddings; Whisper: Transcription;
//   Glm: Llm without a projector, with one Ocr when the model name upper-cased
//   contains "OCR", else Vision; other families: Vision with a projector, else
//   Llm; no family: Vision with a projector, else none.
std::optional<ModelTask> gguf_model_task(std::optional<Family> family, bool with_mmproj,
                                         std::string_view model_name);

}  // namespace cartridge

// The closed vocabularies that describe a refined model variant: repository
// format, model family, model task, chat template shape and tokenizer shape,
// plus the list of quantisation markers.
//
// Each enumeration has a tag, the word used as a marker tag in narrowed
// model-spec URNs, in stored refined records and in cap patterns, and a
// variant name shown in log lines. An axis that was not detected is an empty
// std::optional, distinct from every variant. Pure tables; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_text.h"

namespace cartridge {

enum class RepoFormat { Gguf, Mlx, Safetensors, PytorchBin };

enum class ModelTask { Llm, Vision, Embeddings, ImageEmbeddings, Transcription, Ocr };

enum class ChatTemplateShape {
  JinjaBody,  // the template field holds a Jinja program
  ShortName,  // the template field names a template instead of holding one
};

enum class TokenizerShape { UnifiedJson, BpePair, Sentencepiece, EmbeddedGguf };

enum class Family {
  Mistral,
  Mixtral,
  Llama,
  Llama4,
  Qwen,
  Smollm3,
  Phi,
  Phi3,
  Phi4,
  Gemma,
  Gemma2,
  Gemma3,
  Gemma3Text,
  Falcon,
  FalconMamba,
  Olmo,
  Olmo2,
  Olmoe,
  Yi,
  Deepseek,
  Deepseek2,
  Deepseek3,
  Starcoder2,
  Stablelm,
  Glm,
  GlmMoe,
  Chatglm,
  Rwkv,
  Mamba,
  Granite,
  CommandR,
  Ernie,
  Bert,
  NomicBertMoe,
  Clip,
  Siglip,
  Blip,
  Whisper,
  Lfm2,
  Voxtral,
  Moondream,
};

inline constexpr std::size_t kFamilyCount = 41;

// One row of the family tag table.
struct FamilyTag {
  Family family;
  std::string_view tag;
};

// Every family in declaration order with its tag ("mistral" ... "moondream").
extern const std::array<FamilyTag, kFamilyCount> kFamilyTags;

// The family whose tag equals `tag` exactly, or none.
std::optional<Family> family_from_tag(std::string_view tag);

// The quantisation marker tags, in their fixed order: the 26 GGUF
// quantisations, the four MLX ones, then "native".
extern const std::array<std::string_view, 31> kQuantisationMarkers;

// Tags: the words of URNs and records.
std::string_view tag(RepoFormat v);
std::string_view tag(ModelTask v);
std::string_view tag(ChatTemplateShape v);
std::string_view tag(TokenizerShape v);
std::string_view tag(Family v);

// Variant names, as log lines show them ("Gguf", "CommandR", "JinjaBody").
std::string_view variant_name(RepoFormat v);
std::string_view variant_name(ModelTask v);
std::string_view variant_name(ChatTemplateShape v);
std::string_view variant_name(TokenizerShape v);
std::string_view variant_name(Family v);

// The debug form of an optional value in log lines: "Some(Gguf)" or "None".
template <typename E>
std::string debug_text(const std::optional<E>& v) {
  if (!v) return "None";
  return "Some(" + std::string(variant_name(*v)) + ")";
}

// A text in double quotes with backslash escapes for the quote, the backslash
// and control characters: the debug form of a text in log lines.
using common::debug_quoted;

// "Some(\"q4-k-m\")" or "None".
std::string debug_text(const std::optional<std::string>& v);

// A list of texts as ["a", "b"] (each text quoted as debug_quoted does).
std::string debug_list(const std::vector<std::string>& items);

// "Some([\"*.gguf\"])" or "None": the debug form of a model spec's filter list.
std::string debug_text(const std::optional<std::vector<std::string>>& v);

}  // namespace cartridge

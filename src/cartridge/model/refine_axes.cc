/*
 * Maps the enumerated axes of a model variant to their tags and display names, maps family tags
 * back to families, and renders optional texts and lists for log lines. The lookups from a variant
 * use its numeric value as an index into a constant table, so each table has to follow the
 * declaration order of its enumeration. Only the family table also stores the enumerator, which
 * the reverse lookup returns. Nothing here changes after start-up.
 */
#include "cartridge/model/refine_axes.h"

#include <cstdio>

namespace cartridge {

// Row order matters although each row names its family: tag(Family) goes by position and ignores
// the family field, while family_from_tag reads it. A row out of place would make the two
// directions disagree. A new family needs its enumerator, its row here, its entry in kFamilyNames
// at the same position, and a higher kFamilyCount.
const std::array<FamilyTag, kFamilyCount> kFamilyTags = {{
    {Family::Mistral, "mistral"},
    {Family::Mixtral, "mixtral"},
    {Family::Llama, "llama"},
    {Family::Llama4, "llama4"},
    {Family::Qwen, "qwen"},
    {Family::Smollm3, "smollm3"},
    {Family::Phi, "phi"},
    {Family::Phi3, "phi3"},
    {Family::Phi4, "phi4"},
    {Family::Gemma, "gemma"},
    {Family::Gemma2, "gemma2"},
    {Family::Gemma3, "gemma3"},
    {Family::Gemma3Text, "gemma3-text"},
    {Family::Falcon, "falcon"},
    {Family::FalconMamba, "falcon-mamba"},
    {Family::Olmo, "olmo"},
    {Family::Olmo2, "olmo2"},
    {Family::Olmoe, "olmoe"},
    {Family::Yi, "yi"},
    {Family::Deepseek, "deepseek"},
    {Family::Deepseek2, "deepseek2"},
    {Family::Deepseek3, "deepseek3"},
    {Family::Starcoder2, "starcoder2"},
    {Family::Stablelm, "stablelm"},
    {Family::Glm, "glm"},
    {Family::GlmMoe, "glm-moe"},
    {Family::Chatglm, "chatglm"},
    {Family::Rwkv, "rwkv"},
    {Family::Mamba, "mamba"},
    {Family::Granite, "granite"},
    {Family::CommandR, "command-r"},
    {Family::Ernie, "ernie"},
    {Family::Bert, "bert"},
    {Family::NomicBertMoe, "nomic-bert-moe"},
    {Family::Clip, "clip"},
    {Family::Siglip, "siglip"},
    {Family::Blip, "blip"},
    {Family::Whisper, "whisper"},
    {Family::Lfm2, "lfm2"},
    {Family::Voxtral, "voxtral"},
    {Family::Moondream, "moondream"},
}};

namespace {

// Matched to Family by position alone. Too many entries do not compile, but too few do, and leave
// empty names at the end.
constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "Mistral",     "Mixtral",    "Llama",    "Llama4", "Qwen",    "Smollm3",      "Phi",
    "Phi3",        "Phi4",       "Gemma",    "Gemma2", "Gemma3",  "Gemma3Text",   "Falcon",
    "FalconMamba", "Olmo",       "Olmo2",    "Olmoe",  "Yi",      "Deepseek",     "Deepseek2",
    "Deepseek3",   "Starcoder2", "Stablelm", "Glm",    "GlmMoe",  "Chatglm",      "Rwkv",
    "Mamba",       "Granite",    "CommandR", "Ernie",  "Bert",    "NomicBertMoe", "Clip",
    "Siglip",      "Blip",       "Whisper",  "Lfm2",   "Voxtral", "Moondream",
};

// The enumerators have no explicit values, so they count from 0 and serve as indexes. There is no
// range check: v must be a declared enumerator and the table must have an entry for each one. For
// example, RepoFormat::Safetensors is 2 and picks "safetensors" from kFormatTags.
template <typename E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& table, E v) {
  return table[static_cast<std::size_t>(v)];
}

// These are the bare format words. The narrowed URN marks the last two differently, as
// "repo-safetensors" and "repo-pytorch-bin" with "candle" beside them.
constexpr std::array<std::string_view, 4> kFormatTags = {"gguf", "mlx", "safetensors",
                                                         "pytorch-bin"};
constexpr std::array<std::string_view, 4> kFormatNames = {"Gguf", "Mlx", "Safetensors",
                                                          "PytorchBin"};
constexpr std::array<std::string_view, 6> kTaskTags = {
    "llm", "vision", "embeddings", "image-embeddings", "transcription", "ocr"};
constexpr std::array<std::string_view, 6> kTaskNames = {
    "Llm", "Vision", "Embeddings", "ImageEmbeddings", "Transcription", "Ocr"};
constexpr std::array<std::string_view, 2> kTemplateTags = {"chat-template-jinja",
                                                           "chat-template-short"};
constexpr std::array<std::string_view, 2> kTemplateNames = {"JinjaBody", "ShortName"};
constexpr std::array<std::string_view, 4> kTokenizerTags = {
    "tokenizer-unified", "tokenizer-bpe-pair", "tokenizer-sentencepiece",
    "tokenizer-embedded-gguf"};
constexpr std::array<std::string_view, 4> kTokenizerNames = {"UnifiedJson", "BpePair",
                                                             "Sentencepiece", "EmbeddedGguf"};

}  // namespace

// The length 31 is also written in the header's declaration, so adding or removing a marker means
// changing both. A shorter list under the same length would end in an empty marker.
const std::array<std::string_view, 31> kQuantisationMarkers = {
    "ud-iq2-xxs", "ud-iq2-m", "ud-iq1-m", "ud-iq1-s", "q5-k-m",   "q5-k-s",   "q4-k-m", "q4-k-s",
    "q3-k-m",     "q3-k-l",   "q3-k-s",   "q2-k-l",   "q6-k-l",   "iq4-nl",   "iq4-xs", "iq3-xs",
    "iq2-xs",     "iq2-m",    "q8-0",     "q6-k",     "q4-0",     "q4-1",     "q2-k",   "bf16",
    "f16",        "fp32",     "mlx-4bit", "mlx-8bit", "mlx-bf16", "mlx-fp16", "native",
};

// The comparison is exact and case-sensitive: "gemma3" finds Gemma3 and not Gemma3Text, and
// "Llama" finds nothing.
std::optional<Family> family_from_tag(std::string_view text) {
  for (const FamilyTag& row : kFamilyTags) {
    if (row.tag == text) return row.family;
  }
  return std::nullopt;
}

// The views returned by these overloads point at string literals, so they stay valid for the whole
// run and callers need not copy them.
std::string_view tag(RepoFormat v) { return pick(kFormatTags, v); }
std::string_view tag(ModelTask v) { return pick(kTaskTags, v); }
std::string_view tag(ChatTemplateShape v) { return pick(kTemplateTags, v); }
std::string_view tag(TokenizerShape v) { return pick(kTokenizerTags, v); }
std::string_view tag(Family v) { return kFamilyTags[static_cast<std::size_t>(v)].tag; }

std::string_view variant_name(RepoFormat v) { return pick(kFormatNames, v); }
std::string_view variant_name(ModelTask v) { return pick(kTaskNames, v); }
std::string_view variant_name(ChatTemplateShape v) { return pick(kTemplateNames, v); }
std::string_view variant_name(TokenizerShape v) { return pick(kTokenizerNames, v); }
std::string_view variant_name(Family v) { return pick(kFamilyNames, v); }


// Being a plain function, this overload wins over the header's template for optional enumerations,
// which would look for a variant_name of a string. A present but empty text gives Some(""),
// distinct from None.
std::string debug_text(const std::optional<std::string>& v) {
  if (!v) return "None";
  return "Some(" + debug_quoted(*v) + ")";
}

// The separator goes before every item but the first, so an empty list gives "[]" and a single
// item has no comma.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

// A present but empty list shows as "Some([])", so logs tell it apart from an absent one.
std::string debug_text(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "None";
  return "Some(" + debug_list(*v) + ")";
}

}  // namespace cartridge

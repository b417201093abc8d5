/*
 * Turns the marker tags of a model-spec pattern into CapRequirements. Each enum axis is a table of
 * tags and values that read_axis walks, while quantisation is collected apart because its value is
 * the marker text itself. from_pattern first checks that the URN is a UTF-8 model-spec, then reads
 * one axis after another and returns at the first fault, so no partly filled result reaches the
 * caller. The repo format is checked against the backend as soon as both are known.
 */
#include "cartridge/model/cap_requirements.h"

#include <algorithm>
#include <array>
#include <utility>

namespace cartridge {
namespace {

template <typename E>
struct MarkerRow {
  std::string_view tag;
  E value;
};

// One mutually exclusive axis: its marker tags in checking order and the
// plural that its message uses.
template <typename E, size_t N>
struct Axis {
  std::string_view plural;  // "backends", "repo-formats", ...
  std::string_view name;    // "backend", "repo-format", ...
  std::array<MarkerRow<E>, N> rows;
};

// The outer two braces open std::array and the C array inside it; the innermost ones each make one
// row.
constexpr Axis<Backend, 3> kBackendAxis{
    "backends",
    "backend",
    {{{"gguf", Backend::Gguf}, {"mlx", Backend::Mlx}, {"candle", Backend::Candle}}}};

// RepoFormat also has Gguf and Mlx, but they have no row here, so parsing cannot yield them.
// backend_admits in cap_file_filter.cc relies on this and stops the process if it meets Candle
// with either one.
constexpr Axis<RepoFormat, 2> kRepoFormatAxis{"repo-formats",
                                              "repo-format",
                                              {{{"repo-safetensors", RepoFormat::Safetensors},
                                                {"repo-pytorch-bin", RepoFormat::PytorchBin}}}};

constexpr Axis<ModelTask, 6> kModelTaskAxis{"model-tasks",
                                            "model-task",
                                            {{{"llm", ModelTask::Llm},
                                              {"vision", ModelTask::Vision},
                                              {"embeddings", ModelTask::Embeddings},
                                              {"image-embeddings", ModelTask::ImageEmbeddings},
                                              {"transcription", ModelTask::Transcription},
                                              {"ocr", ModelTask::Ocr}}}};

constexpr Axis<ChatTemplateShape, 2> kChatTemplateAxis{
    "chat-templates",
    "chat-template",
    {{{"chat-template-jinja", ChatTemplateShape::JinjaBody},
      {"chat-template-short", ChatTemplateShape::ShortName}}}};

// In filter_for_cap only EmbeddedGguf changes which files are admitted; the other three shapes
// merely appear in its error text.
constexpr Axis<TokenizerShape, 4> kTokenizerAxis{
    "tokenizer-shapes",
    "tokenizer-shape",
    {{{"tokenizer-unified", TokenizerShape::UnifiedJson},
      {"tokenizer-bpe-pair", TokenizerShape::BpePair},
      {"tokenizer-sentencepiece", TokenizerShape::Sentencepiece},
      {"tokenizer-embedded-gguf", TokenizerShape::EmbeddedGguf}}}};

// Copies kFamilyTags into the row form that read_axis expects, keeping the table's order, which
// therefore also decides which of two conflicting families the message names first.
Axis<Family, kFamilyCount> family_axis() {
  Axis<Family, kFamilyCount> axis{"families", "family", {}};
  for (size_t i = 0; i < kFamilyCount; ++i)
    axis.rows[i] = {kFamilyTags[i].tag, kFamilyTags[i].family};
  return axis;
}

// Sets the message only, with no system cause and no transient mark, so a malformed pattern does
// not count as retryable or as a disk failure.
VantorelError pattern_error(std::string message) {
  return VantorelError::RepositoryError{std::move(message)};
}

// The axis's value: the first of its marker tags that the pattern carries, in
// checking order. A second one is refused, naming both in checking order.
template <typename E, size_t N>
common::Result<std::optional<E>, VantorelError> read_axis(const urn::MediaUrn& pattern,
                                                          const std::string& shown,
                                                          const Axis<E, N>& axis) {
  // Stays empty when no tag of the axis is present, which is a valid result and not an error.
  std::optional<E> found;
  for (const MarkerRow<E>& row : axis.rows) {
    if (!pattern.has_marker_tag(row.tag)) continue;
    // With both candle and gguf in the pattern, the gguf row sets Gguf, the mlx row is skipped and
    // the candle row ends here with "two backends (Gguf and Candle)". The walk must go on after a
    // first match, or the conflict would go unnoticed.
    if (found) {
      return common::err(pattern_error(
          "expected_pattern URN '" + shown + "' declares two " + std::string(axis.plural) + " (" +
          std::string(variant_name(*found)) + " and " + std::string(variant_name(row.value)) +
          "); the " + std::string(axis.name) + " axis is mutually exclusive."));
    }
    found = row.value;
  }
  return found;
}

}  // namespace

std::string_view variant_name(Backend v) {
  switch (v) {
    case Backend::Gguf:
      return "Gguf";
    case Backend::Mlx:
      return "Mlx";
    case Backend::Candle:
      return "Candle";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a new enumerator left without a name.
  return "?";
}

// Gathers every match instead of stopping at the second, so that from_pattern can list all the
// conflicting markers. Sorting makes the result independent of the order of kQuantisationMarkers.
std::vector<std::string> collect_quantisation_markers(const urn::MediaUrn& urn) {
  std::vector<std::string> markers;
  for (std::string_view marker : kQuantisationMarkers) {
    if (urn.has_marker_tag(marker)) markers.emplace_back(marker);
  }
  std::sort(markers.begin(), markers.end());
  return markers;
}

common::Result<CapRequirements, VantorelError> CapRequirements::from_pattern(
    const urn::MediaUrn& expected_pattern) {
  const std::string shown = expected_pattern.to_string();
  if (!expected_pattern.has_marker_tag("model-spec")) {
    return common::err(pattern_error(
        "expected_pattern URN '" + shown +
        "' is not a model-spec pattern — it lacks the `model-spec` marker. Caller must pass a "
        "URN of the form `media:enc=utf-8;model-spec;…`."));
  }
  // Comparing optionals covers two cases at once: a missing enc tag and one with another value are
  // both refused.
  if (expected_pattern.get_tag("enc") != std::optional<std::string>("utf-8")) {
    return common::err(pattern_error(
        "expected_pattern URN '" + shown +
        "' is not a UTF-8 text model-spec — it lacks the `enc=utf-8` tag. Every model-spec URN "
        "is a UTF-8 text string by definition."));
  }

  CapRequirements req;
  auto backend = read_axis(expected_pattern, shown, kBackendAxis);
  if (!backend.ok()) return common::err(std::move(backend).error());
  // The dereference unwraps the Result, not the optional inside it, so an axis the pattern leaves
  // open stays absent. The same holds for the axes below.
  req.backend = *backend;

  auto repo_format = read_axis(expected_pattern, shown, kRepoFormatAxis);
  if (!repo_format.ok()) return common::err(std::move(repo_format).error());
  req.repo_format = *repo_format;

  // Must stay ahead of the next check: an absent backend also compares unequal to Candle, and the
  // message there dereferences req.backend.
  if (req.repo_format && !req.backend) {
    return common::err(pattern_error(
        "expected_pattern URN '" + shown +
        "' declares repo-format=" + std::string(variant_name(*req.repo_format)) +
        " without a backend. The `repo-format` axis is candle-specific; presence implies "
        "`backend=candle`."));
  }
  // For example, mlx with repo-safetensors is refused here, while candle with repo-safetensors
  // goes through.
  if (req.repo_format && req.backend != Backend::Candle) {
    return common::err(pattern_error(
        "expected_pattern URN '" + shown +
        "' declares backend=" + std::string(variant_name(*req.backend)) +
        " together with repo-format=" + std::string(variant_name(*req.repo_format)) +
        ". The `repo-format` axis is candle-specific; gguf and mlx carry no separate repo-format "
        "tag."));
  }

  auto task = read_axis(expected_pattern, shown, kModelTaskAxis);
  if (!task.ok()) return common::err(std::move(task).error());
  req.model_task = *task;

  // Built on the first call and shared by later ones; the language makes the initialization of a
  // local static safe when several threads arrive together.
  static const auto kFamilyAxis = family_axis();
  auto family = read_axis(expected_pattern, shown, kFamilyAxis);
  if (!family.ok()) return common::err(std::move(family).error());
  req.family = *family;

  auto chat = read_axis(expected_pattern, shown, kChatTemplateAxis);
  if (!chat.ok()) return common::err(std::move(chat).error());
  req.chat_template = *chat;

  auto tokenizer = read_axis(expected_pattern, shown, kTokenizerAxis);
  if (!tokenizer.ok()) return common::err(std::move(tokenizer).error());
  req.tokenizer_shape = *tokenizer;

  std::vector<std::string> quants = collect_quantisation_markers(expected_pattern);
  if (quants.size() > 1) {
    return common::err(pattern_error("expected_pattern URN '" + shown +
                                     "' declares two quantisation tags (" + debug_list(quants) +
                                     "); the quantisation axis is mutually exclusive."));
  }
  // With no marker the field stays absent; with q4-k-m alone it holds that text, which fits()
  // compares with the tag parsed from a file name.
  if (quants.size() == 1) req.quantisation = std::move(quants.front());
  return req;
}

}  // namespace cartridge

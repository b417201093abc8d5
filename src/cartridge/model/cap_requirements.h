// CapRequirements: what a cap that consumes a model demands of it, read from
// the expected model-spec pattern of its request, e.g.
// media:enc=utf-8;model-spec;gguf;llm;q4-k-m.
//
// Each axis is set by marker tags of the pattern (a tag without a value; the
// same key with a value does not count) and is absent when the pattern does
// not constrain it. Plain values; pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/refine_axes.h"
#include "common/result.h"
#include "urn/media_urn.h"

namespace cartridge {

// The runtime that is to load the model.
enum class Backend { Gguf, Mlx, Candle };

// "Gguf", "Mlx" or "Candle", as messages show it.
std::string_view variant_name(Backend v);

struct CapRequirements {
  std::optional<Backend> backend{};
  // Only Safetensors or PytorchBin, and only with backend Candle: gguf and
  // mlx carry their layout in the backend itself.
  std::optional<RepoFormat> repo_format{};
  std::optional<ModelTask> model_task{};
  std::optional<Family> family{};
  std::optional<ChatTemplateShape> chat_template{};
  std::optional<TokenizerShape> tokenizer_shape{};
  std::optional<std::string> quantisation{};  // one of kQuantisationMarkers

  // Reads the pattern's axes in the order backend, repo format, model task,
  // family, chat template, tokenizer shape, quantisation; the first fault ends
  // the parse with RepositoryError naming the pattern's canonical text:
  //   no "model-spec" marker; "enc" not exactly "utf-8"; two marker tags of
  //   one axis (named in the axis's table order, whatever their order in the
  //   text); a repo format without backend or with backend Gguf or Mlx; two
  //   quantisation markers.
  // A model-spec pattern without axis tags constrains nothing.
  static common::Result<CapRequirements, VantorelError> from_pattern(
      const urn::MediaUrn& expected_pattern);

  bool operator==(const CapRequirements&) const = default;
};

// The quantisation markers that the URN carries as marker tags, sorted by
// byte value.
std::vector<std::string> collect_quantisation_markers(const urn::MediaUrn& urn);

}  // namespace cartridge

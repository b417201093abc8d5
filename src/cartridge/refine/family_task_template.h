// The three axes that refinement reads from a repository's metadata rather
// than from its file names: family, model task and chat template shape. Each
// is absent when the evidence does not tell it. A plain value.
#pragma once

#include <optional>

#include "cartridge/model/refine_axes.h"

namespace cartridge {

struct FamilyTaskTemplate {
  std::optional<Family> family{};
  std::optional<ModelTask> model_task{};
  std::optional<ChatTemplateShape> chat_template{};

  bool operator==(const FamilyTaskTemplate&) const = default;
};

}  // namespace cartridge

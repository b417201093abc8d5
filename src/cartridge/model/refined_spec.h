// RefinedSpec: one row of a refinement, a concrete variant of a model spec
// with its narrowed model-spec URN and detected axes. A plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cartridge/model/refine_axes.h"
#include "cartridge/model/refinement_status.h"
#include "cartridge/model/remote_file_entry.h"

namespace cartridge {

struct RefinedSpec {
  RefinementStatus status;
  std::string canonical_spec;  // a model spec selecting exactly this variant
  std::string narrowed_urn;    // canonical text of the narrowed media URN
  // The repository's complete listing before any filtering; the same in
  // every row of one refinement.
  std::vector<RemoteFileEntry> files;
  std::optional<std::string> quantisation;
  // The five axes are the same in every row of one refinement.
  std::optional<RepoFormat> repo_format;
  std::optional<Family> family;
  std::optional<ModelTask> model_task;
  std::optional<ChatTemplateShape> chat_template;
  std::optional<TokenizerShape> tokenizer_shape;

  bool operator==(const RefinedSpec&) const = default;
};

}  // namespace cartridge

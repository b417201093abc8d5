/*
 * Builds the name by replacing characters one for one, so models "a/b" and "a_b" under one prefix
 * share it.
 */
#include "cartridge/repository/model_dir_name.h"

#include <string_view>

namespace cartridge {

std::string sanitize_model_spec_for_fs(const ModelSpec& spec) {
  constexpr std::string_view kReplaced = "/\\:*?\"<>|";
  std::string name = spec.repo_prefix + "_" + spec.model_name;
  for (char& c : name) {
    if (kReplaced.find(c) != std::string_view::npos) c = '_';
  }
  return name;
}

}  // namespace cartridge

/*
 * Turns a configuration group and field into the environment variable names that may set it, then
 * looks them up in order until one is set.
 */
#include "vek/runtime/config/env_names.h"

#include <cctype>

namespace vek::config {

std::string primary_variable(std::string_view group, std::string_view field) {
  std::string name = "VO_VEK_";
  name += group;
  name += '_';
  name += field;
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::vector<std::string> field_variables(std::string_view group, std::string_view field) {
  std::vector<std::string> names = {primary_variable(group, field)};
  for (const EnvAlias& row : kEnvAliases) {
    // No early exit, since one primary can have several rows, as
    // VO_VEK_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE does.
    if (row.primary == names.front()) names.emplace_back(row.alias);
  }
  return names;
}

std::optional<std::string> field_env_text(const runtime::Env& env, std::string_view group,
                                          std::string_view field) {
  for (const std::string& name : field_variables(group, field)) {
    if (std::optional<std::string> text = env.var(name)) return text;
  }
  return std::nullopt;
}

}  // namespace vek::config

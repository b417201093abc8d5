/*
 * Parses model specs, prints them in canonical form and applies their file filters. Parsing cuts
 * the text at the first colon, then at the first question mark after it, and reads the rest as
 * include and exclude lists. Printing reverses this in a fixed order, so equal specs give equal
 * text. File selection hands each pattern to glob_match.
 */
#include "cartridge/model/model_spec.h"

#include "cartridge/base/unicode_text.h"
#include "cartridge/model/glob_match.h"

namespace cartridge {
namespace {

bool has_ascii_white_space(std::string_view text) {
  return text.find_first_of(" \t\n\f\r") != std::string_view::npos;
}

// Keeps empty parts and returns at least one part, even for empty text: "a,,b" gives "a", "" and
// "b". The parts are views into the input, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Treats a list that is present but empty like an absent one, since the fields are public and can
// be set without the parser.
bool non_empty(const std::optional<std::vector<std::string>>& list) {
  return list && !list->empty();
}

}  // namespace

std::string_view ModelSpecError::name() const {
  switch (kind_) {
    case Kind::InvalidFormat:
      return "InvalidFormat";
    case Kind::EmptyRepoPrefix:
      return "EmptyRepoPrefix";
    case Kind::EmptyModelName:
      return "EmptyModelName";
  }
  return "InvalidFormat";
}

std::string ModelSpecError::to_string() const {
  switch (kind_) {
    case Kind::InvalidFormat:
      return "Invalid model spec format: '" + detail_ +
             "'. Expected format: 'repo_prefix:model_name'";
    case Kind::EmptyRepoPrefix:
      return "Model spec repository prefix cannot be empty";
    case Kind::EmptyModelName:
      return "Model spec model name cannot be empty";
  }
  return {};
}

common::Result<ModelSpec, ModelSpecError> ModelSpec::from_string(std::string_view text) {
  // Checked over the whole text first, so the trims further down can only meet white space outside
  // these five characters.
  if (has_ascii_white_space(text)) {
    return common::err(ModelSpecError::invalid_format(std::string(text)));
  }
  // The first colon ends the prefix and later ones belong to the name: "vo:a:b" gives prefix "vo"
  // and name "a:b".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return common::err(ModelSpecError::invalid_format(std::string(text)));
  }
  std::string_view prefix = text.substr(0, colon);
  if (prefix.empty()) return common::err(ModelSpecError::empty_repo_prefix());

  std::string_view rest = text.substr(colon + 1);
  // Searched only after the colon. Without a "?" the position is npos, and substr then takes the
  // whole rest as the name.
  size_t question = rest.find('?');
  std::string_view name = rest.substr(0, question);
  if (name.empty()) return common::err(ModelSpecError::empty_model_name());

  ModelSpec spec;
  spec.repo_prefix = std::string(prefix);
  spec.model_name = std::string(name);
  if (question == std::string_view::npos) return spec;

  // A bare "?" or a trailing "&" yields an empty parameter, which has no "=" and so fails the
  // parse.
  for (std::string_view param : split(rest.substr(question + 1), '&')) {
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      return common::err(
          ModelSpecError::invalid_format("Invalid query parameter: " + std::string(param)));
    }
    std::string_view key = trim_unicode_white_space(param.substr(0, eq));
    std::string_view value = trim_unicode_white_space(param.substr(eq + 1));
    // A repeated key replaces its earlier list instead of extending it: "include=a&include=b"
    // keeps only "b".
    std::optional<std::vector<std::string>>* target;
    if (key == "include") {
      target = &spec.include;
    } else if (key == "exclude") {
      target = &spec.exclude;
    } else {
      return common::err(
          ModelSpecError::invalid_format("Unknown query parameter: " + std::string(key)));
    }
    // An empty value is accepted and leaves the target untouched, so "include=" alone means no
    // include filter.
    if (value.empty()) continue;
    std::vector<std::string> patterns;
    for (std::string_view piece : split(value, ',')) {
      piece = trim_unicode_white_space(piece);
      if (!piece.empty()) patterns.emplace_back(piece);
    }
    *target = std::move(patterns);
  }
  // A value of nothing but commas leaves an empty list. Dropping it keeps such a spec equal to one
  // without the filter, as the defaulted comparison tells an empty list from an absent one.
  if (spec.include && spec.include->empty()) spec.include.reset();
  if (spec.exclude && spec.exclude->empty()) spec.exclude.reset();
  return spec;
}

common::Result<std::string, ModelSpecError> ModelSpec::canonical(std::string_view text) {
  auto spec = from_string(text);
  if (!spec.ok()) return common::err(std::move(spec).error());
  return spec->to_string();
}

std::string ModelSpec::to_string() const {
  std::string out = repo_prefix + ":" + model_name;
  // Include goes first whatever the input order: "vo:n?exclude=b&include=a" prints as
  // "vo:n?include=a&exclude=b". Pattern order within a list is kept, so lists in different orders
  // give different keys.
  std::vector<std::string> params;
  if (non_empty(include)) params.push_back("include=" + join(*include, ','));
  if (non_empty(exclude)) params.push_back("exclude=" + join(*exclude, ','));
  if (!params.empty()) out += "?" + join(params, '&');
  return out;
}

bool ModelSpec::names_file_filters() const {
  return (include && !include->empty()) || (exclude && !exclude->empty());
}

// Exclude has the last word: with include "*.gguf" and exclude "*f16*", "m-f16.gguf" passes the
// first test and is refused by the second. With neither list, every file is admitted.
bool ModelSpec::should_include_file(std::string_view file_name) const {
  if (non_empty(include)) {
    bool any = false;
    for (const auto& p : *include) {
      if (glob_match(p, file_name)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (non_empty(exclude)) {
    for (const auto& p : *exclude) {
      if (glob_match(p, file_name)) return false;
    }
  }
  return true;
}

}  // namespace cartridge

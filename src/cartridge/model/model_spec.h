// Model specs: "prefix:name" with optional include and exclude glob lists,
// e.g. vo:owner/name?include=*.gguf&exclude=*f16*.
//
// A ModelSpec is a plain value. Its canonical text (to_string) is the key by
// which specs are compared and stored: the prefix, ":", the name, then
// "include=" before "exclude=" whatever the input order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cartridge {

// Why a model-spec text does not parse.
class ModelSpecError {
 public:
  enum class Kind { InvalidFormat, EmptyRepoPrefix, EmptyModelName };

  // detail is the whole input text or a query message.
  static ModelSpecError invalid_format(std::string detail) {
    return ModelSpecError(Kind::InvalidFormat, std::move(detail));
  }
  static ModelSpecError empty_repo_prefix() { return ModelSpecError(Kind::EmptyRepoPrefix, {}); }
  static ModelSpecError empty_model_name() { return ModelSpecError(Kind::EmptyModelName, {}); }

  Kind kind() const { return kind_; }
  // The detail of InvalidFormat; empty for the other kinds.
  const std::string& detail() const { return detail_; }
  // "InvalidFormat", "EmptyRepoPrefix" or "EmptyModelName".
  std::string_view name() const;
  // The display text.
  std::string to_string() const;

  bool operator==(const ModelSpecError&) const = default;

 private:
  ModelSpecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

struct ModelSpec {
  std::string repo_prefix;  // never empty, no colon
  std::string model_name;   // never empty; may contain colons
  // Patterns in the order given, duplicates kept; absent rather than empty.
  std::optional<std::vector<std::string>> include;
  std::optional<std::vector<std::string>> exclude;

  static common::Result<ModelSpec, ModelSpecError> from_string(std::string_view text);

  // from_string then to_string; the parse error unchanged.
  static common::Result<std::string, ModelSpecError> canonical(std::string_view text);

  // The canonical text; also the display form.
  std::string to_string() const;

  // Whether the filters admit a repository file (its whole path, "/" between
  // folders), case-sensitively: some include pattern matches (when there are
  // include patterns) and no exclude pattern does.
  bool should_include_file(std::string_view file_name) const;

  // Whether the spec names any include or exclude pattern: without one it
  // leaves the file selection to the repository's defaults.
  bool names_file_filters() const;

  bool operator==(const ModelSpec&) const = default;
};

}  // namespace cartridge

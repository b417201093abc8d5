// Glob expansion of file-path patterns with the system's glob(3) under the C locale:
// case-sensitive, "*", "?" and "[...]" also match names that begin with a dot, a backslash
// escapes the next character, and matches come back sorted by byte value.
//
// Thread-safe: the locale is switched for the calling thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace trevik::cartridge_runtime {

struct GlobFailure {
  enum class Kind { InvalidPattern, Read };
  Kind kind;
  // Why: the pattern's fault, or the directory that could not be read and the system's text.
  std::string reason;
};

// Why `pattern` is not a valid glob pattern, or none. A "[" that opens a character class
// never closed within its path component is refused (glob(3) itself would take it as a
// literal "[").
std::optional<std::string> glob_pattern_fault(const std::string& pattern);

// Every existing path that `pattern` matches (of any file type), in byte order; empty when
// nothing matches. A directory that does not exist matches nothing; a directory that exists
// but cannot be read fails the expansion.
common::Result<std::vector<std::string>, GlobFailure> expand_glob(const std::string& pattern);

}  // namespace trevik::cartridge_runtime

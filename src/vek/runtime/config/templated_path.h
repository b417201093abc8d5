// TemplatedPathBuf: a path given as a template, evaluated once when it is built.
//
// Evaluation replaces the placeholders "{pid}" (the process id) and
// "{timestamp}" (local time as "%Y-%m-%dT%H-%M-%S%z"), names compared without
// regard to ASCII letter case; an unmatched or unknown placeholder stays as
// written. Then a leading "~" (alone or before "/") becomes the user's home
// directory, when it is known. A non-empty result is made absolute against the
// current working directory (symbolic links and ".." are left alone). The home
// and working directories come from the Env handed in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vek/runtime/env.h"

namespace vek::config {

class TemplatedPathBuf {
 public:
  TemplatedPathBuf() = default;
  explicit TemplatedPathBuf(std::string_view template_text,
                            const runtime::Env& env = runtime::Env::process());

  // The text as supplied.
  const std::string& template_text() const { return template_; }
  // The path the template evaluated to when this value was built.
  const std::filesystem::path& evaluated() const { return evaluated_; }

  static std::filesystem::path evaluate(std::string_view template_text,
                                        const runtime::Env& env = runtime::Env::process());

  // `TemplatedPathBuf { template: "…", evaluated: "…" }`.
  std::string debug() const;

  bool operator==(const TemplatedPathBuf&) const = default;

 private:
  std::string template_;
  std::filesystem::path evaluated_;
};

}  // namespace vek::config

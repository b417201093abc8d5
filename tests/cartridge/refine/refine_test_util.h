// Texts and listings the refine tests put into the repositories they make up.
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>

#include "cartridge/model/remote_file_entry.h"

namespace test_support {

// A chat template, as a model's metadata or tokenizer configuration carries it.
inline constexpr char kJinja[] = "{% for m in messages %}{{ m.content }}{% endfor %}";

// A repository listing of files of unknown size.
inline std::vector<cartridge::RemoteFileEntry> listing(std::initializer_list<const char*> names) {
  std::vector<cartridge::RemoteFileEntry> files;
  for (const char* n : names) files.push_back({n, std::nullopt});
  return files;
}

}  // namespace test_support

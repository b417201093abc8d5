// Which entries of a repository's listing a model directory of the cache
// holds: the local side of a contents listing and of a model-information
// answer. Reads the file system only; keeps nothing between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cartridge/model/repository_contents.h"

namespace cartridge {

// Where the listed entry `listed_path` (a "/"-separated path of the
// repository) stands in `model_dir`, when the file system can describe it
// there, following symbolic links; with `directory`, only when that is a
// directory. A listed path that is empty, absolute or climbs out of
// `model_dir` is never looked up: the listing comes from the network, and
// must not learn which files exist elsewhere on the machine.
std::optional<std::filesystem::path> local_entry_path(const std::filesystem::path& model_dir,
                                                      const std::string& listed_path,
                                                      bool directory = false);

// Marks local, at their paths in `model_dir`, the entries of `contents` that
// `model_dir` holds: its files, its directories, and the root, which is
// `model_dir` itself (when that is a directory). The flattened file list is
// marked alike; every other entry and every total are left as they are.
void mark_local_entries(RepositoryContents& contents, const std::filesystem::path& model_dir);

}  // namespace cartridge

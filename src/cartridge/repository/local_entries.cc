/*
 * Matches a repository's listing against a directory on disk. Each listed path is first judged as
 * text and reaches the file system only when it passes. Marking walks the tree from the root down
 * and then rebuilds the flat file list from it. Marks are only set, never cleared, so an entry not
 * found keeps what it had.
 */
#include "cartridge/repository/local_entries.h"

#include <string_view>
#include <system_error>
#include <utility>

namespace cartridge {
namespace {

// Whether `listed_path` names an entry inside the directory it is joined to:
// an absolute path would replace the directory on joining, and ".." would
// climb out of it.
bool stays_inside(const std::string& listed_path) {
  if (listed_path.empty() || listed_path.front() == '/') return false;
  // System calls end a path at the first NUL, so the file looked up would not be the one listed.
  if (listed_path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = listed_path.find('/', start);
    // Compares whole components: "a/../b" is refused at its second part, while "a..b" passes.
    std::string_view part(listed_path.data() + start,
                          (slash == std::string::npos ? listed_path.size() : slash) - start);
    if (part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Whether the file system can describe `path`, following symbolic links, as
// a directory when `directory` is set.
bool is_there(const std::filesystem::path& path, bool directory) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  // A failed query, such as one denied permission, counts as not there instead of throwing.
  if (ec || !std::filesystem::exists(status)) return false;
  return !directory || std::filesystem::is_directory(status);
}

void mark_file(ModelFile& file, const std::filesystem::path& model_dir) {
  if (auto path = local_entry_path(model_dir, file.name)) {
    file.local_available = true;
    file.local_path = std::move(*path);
  }
}

void mark_directory(ModelDirectory& directory, const std::filesystem::path& model_dir) {
  if (auto path = local_entry_path(model_dir, directory.path, /*directory=*/true)) {
    directory.local_available = true;
    directory.local_path = std::move(*path);
  }
  // Children are joined to model_dir, not to this directory's path, so their names must be paths
  // from the repository's root.
  for (ModelFile& file : directory.files) mark_file(file, model_dir);
  for (ModelDirectory& sub : directory.subdirectories) mark_directory(sub, model_dir);
}

}  // namespace

std::optional<std::filesystem::path> local_entry_path(const std::filesystem::path& model_dir,
                                                      const std::string& listed_path,
                                                      bool directory) {
  if (!stays_inside(listed_path)) return std::nullopt;
  std::filesystem::path candidate = model_dir / listed_path;
  if (!is_there(candidate, directory)) return std::nullopt;
  return candidate;
}

void mark_local_entries(RepositoryContents& contents, const std::filesystem::path& model_dir) {
  ModelDirectory& root = contents.root;
  if (is_there(model_dir, /*directory=*/true)) {
    root.local_available = true;
    root.local_path = model_dir;
  }
  for (ModelFile& file : root.files) mark_file(file, model_dir);
  for (ModelDirectory& sub : root.subdirectories) mark_directory(sub, model_dir);
  // Must come after the marking, so that the list is collected from marked entries.
  contents.all_files = RepositoryContents::collect_all_files(root);
}

}  // namespace cartridge

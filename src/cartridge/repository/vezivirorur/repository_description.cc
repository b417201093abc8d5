/*
 * Turns the hub's model information into two kinds of record: a directory tree wrapped as
 * repository contents, and a flat file list with a total size and an availability status. Both
 * routes refuse information without a file list and convert each listed file through
 * model_file_from_sibling(). The contents route measures the listing first, so an oversized tree
 * is refused before any directory is created. It then builds the tree in two passes: a table of
 * directories keyed by path, then attachment to the parents from the deepest up.
 */
#include "cartridge/repository/vezivirorur/repository_description.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cartridge/model/progress.h"
#include "cartridge/repository/local_entries.h"
#include "cartridge/store/download_status.h"

namespace cartridge {
namespace {

VantorelError no_file_listing(const std::string& spec_text) {
  return VantorelError::RepositoryError{"Model " + spec_text +
                                        " has no file listing in repository metadata"};
}

// Slashes plus one, so "a" gives 1 and "a/b/c" gives 3. The empty path also gives 1, which puts
// the unnamed directory of a name such as "/x" on the top level beside "a".
size_t component_count(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the tree of `siblings` would be too large to build, or none. Directory
// paths are counted once each, as the tree holds them; the views point into
// `siblings`.
std::optional<std::string> oversized_tree(const std::vector<VoModelFile>& siblings) {
  std::unordered_set<std::string_view> directories;
  uint64_t path_bytes = 0;
  for (const VoModelFile& sibling : siblings) {
    const std::string_view name = sibling.rfilename;
    // The slashes of a file name count the directories above it: "a/b/c.txt" lies 2 deep. Testing
    // this first bounds the prefix walk below to kMaxListedDirectoryDepth steps per file.
    const size_t depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
    if (depth > kMaxListedDirectoryDepth) {
      return "a file lies " + std::to_string(depth) + " directories deep, more than the " +
             std::to_string(kMaxListedDirectoryDepth) + " a listing may nest";
    }
    for (size_t slash = name.find('/'); slash != std::string_view::npos;
         slash = name.find('/', slash + 1)) {
      // Each slash ends one directory path, so its index is also that path's length: "a/b/c.txt"
      // adds 1 for "a" and 3 for "a/b". A second file in "a/b" adds nothing, because both prefixes
      // are already in the set.
      if (!directories.insert(name.substr(0, slash)).second) continue;
      path_bytes += slash;
      if (path_bytes > kMaxListedDirectoryPathBytes) {
        return "its directory paths exceed the " + format_bytes(kMaxListedDirectoryPathBytes) +
               " a listing may hold";
      }
    }
  }
  return std::nullopt;
}

// Stays at UINT64_MAX when the sum does not fit; a wrapped total of listed sizes would look small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

VantorelError repository_mismatch_error(const std::string& prefix) {
  return VantorelError::RepositoryError{"Repository mismatch: expected 'vo', got '" + prefix +
                                        "'"};
}

ModelFile model_file_from_sibling(const VoModelFile& sibling, bool mark_lfs_pointer) {
  ModelFile file;
  file.name = sibling.rfilename;
  file.entry_type = FileEntryType::file();
  file.size_bytes = sibling.size;
  file.blob_id = sibling.blob_id;
  if (sibling.lfs) {
    // The oid stands in only when the sha256 is absent. With neither, the file gets no checksum
    // and no pointer mark, although it has a large-file record.
    const std::optional<std::string>& digest = sibling.lfs->sha256 ? sibling.lfs->sha256
                                                                    : sibling.lfs->oid;
    if (digest) {
      file.checksum = *digest;
      file.checksum_algorithm = "sha256";
      if (mark_lfs_pointer) file.metadata["lfs_pointer"] = true;
    }
  }
  return file;
}

ModelDirectory directory_tree_from_siblings(const std::vector<VoModelFile>& siblings) {
  ModelDirectory root = ModelDirectory::create("", "");
  // Keyed by path, so that directories of one depth are attached in byte order.
  std::map<std::string, ModelDirectory> table;

  for (const VoModelFile& sibling : siblings) {
    const std::string& rfilename = sibling.rfilename;
    size_t last_slash = rfilename.rfind('/');
    ModelFile file = model_file_from_sibling(sibling, true);
    if (last_slash == std::string::npos) {
      root.files.push_back(std::move(file));
      continue;
    }
    std::string dir_path = rfilename.substr(0, last_slash);
    // Creates the missing ancestors from the top down. For "a/b/c.txt" the first round finds the
    // slash at 1 and adds "a"; the second finds none, so substr() takes the whole text and adds
    // "a/b". The loop's ++end steps past the slash just found. Because every prefix is entered,
    // the second pass can fetch each parent with at().
    for (size_t end = 0;; ++end) {
      end = dir_path.find('/', end);
      std::string prefix = dir_path.substr(0, end);
      if (!table.contains(prefix)) {
        table.emplace(prefix, ModelDirectory::create(last_component(prefix), prefix));
      }
      if (end == std::string::npos) break;
    }
    table.at(dir_path).files.push_back(std::move(file));
  }

  // The paths are copied out because the attaching loop removes entries from the table as it goes.
  std::vector<std::string> paths;
  paths.reserve(table.size());
  for (const auto& entry : table) paths.push_back(entry.first);
  // Deepest first: every directory is complete before it joins its parent.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return component_count(a) > component_count(b);
  });
  for (const std::string& path : paths) {
    // Extracting the node lets its directory, with the subtree gathered so far, be moved instead
    // of copied. The parent has one component fewer and so comes later in the order, which means
    // it is still in the table here.
    auto node = table.extract(path);
    size_t slash = path.rfind('/');
    ModelDirectory& parent = slash == std::string::npos ? root : table.at(path.substr(0, slash));
    parent.subdirectories.push_back(std::move(node.mapped()));
  }
  return root;
}

common::Result<RepositoryContents, VantorelError> contents_from_model_info(
    const std::string& spec_text, const VoModelInfo& info, uint64_t fetched_at_unix_seconds) {
  if (!info.siblings) return common::err(no_file_listing(spec_text));
  if (std::optional<std::string> why = oversized_tree(*info.siblings)) {
    return common::err(VantorelError(VantorelError::RepositoryError{
        "Refusing the file listing of " + spec_text + ": " + *why}));
  }
  RepositoryContents contents = RepositoryContents::create(
      spec_text, "vezivirorur", directory_tree_from_siblings(*info.siblings));
  contents.metadata["api_version"] = "siblings";
  contents.metadata["fetched_at"] = std::to_string(fetched_at_unix_seconds);
  if (info.config && info.config->model_type) {
    contents.metadata["model_arch"] = *info.config->model_type;
  }
  return contents;
}

common::Result<ModelInfo, VantorelError> model_info_from(const std::string& spec_text,
                                                         const VoModelInfo& info,
                                                         ModelAvailability availability) {
  if (!info.siblings) return common::err(no_file_listing(spec_text));

  ModelInfo out;
  uint64_t total = 0;
  for (const VoModelFile& sibling : *info.siblings) {
    ModelFile file = model_file_from_sibling(sibling, false);
    if (availability.local_path) {
      if (auto local = local_entry_path(*availability.local_path, sibling.rfilename)) {
        file.local_available = true;
        file.local_path = std::move(*local);
      }
    }
    // A file listed without a size adds nothing, so the total is only a lower bound when sizes are
    // missing.
    if (file.size_bytes) total = saturating_add(total, *file.size_bytes);
    out.files.push_back(std::move(file));
  }

  if (info.downloads) out.metadata["downloads"] = *info.downloads;
  if (info.likes) out.metadata["likes"] = *info.likes;
  if (info.tags) out.metadata["tags"] = *info.tags;
  if (info.model_type) out.metadata["pipeline_tag"] = *info.model_type;
  if (info.config && info.config->model_type) out.metadata["model_arch"] = *info.config->model_type;

  out.status = DownloadStatus::create(spec_text);
  // A local copy outranks the remote one: a model present in both places is Ready, and
  // NotDownloaded means that it is available remotely only.
  out.status.state = availability.local_available    ? ModelState::Ready
                     : availability.remote_available ? ModelState::NotDownloaded
                                                     : ModelState::Unavailable;
  out.status.local_available = availability.local_available;
  out.status.remote_available = availability.remote_available;
  out.status.local_path = availability.local_path;
  // Both fields get the sum of the listed sizes, whether or not the files are on disk.
  out.status.size_bytes = total;
  out.status.total_bytes = total;

  // Moved only now, because the file loop and the status above still read its path and flags.
  out.availability = std::move(availability);
  out.model_spec = spec_text;
  out.repository = "vezivirorur";
  return out;
}

}  // namespace cartridge

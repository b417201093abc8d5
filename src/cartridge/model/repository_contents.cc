/*
 * Builds a repository listing from a directory tree and writes it as ordered JSON. Creation moves
 * the tree in, flattens it, then derives the totals from the flat list and the directory count
 * from the tree. Writing goes the other way: to_json_compact calls to_ordered_json, which descends
 * through directories to files and then converts the flat list separately, so each collected file
 * appears twice in the answer. A path that cannot be written stops the descent, and the error is
 * handed up through each level in place of a partial document.
 */
#include "cartridge/model/repository_contents.h"

#include <utility>

#include "cartridge/base/unicode_text.h"
#include "common/json/write.h"

namespace cartridge {
namespace {

namespace json = common::json;
using Json = nlohmann::ordered_json;

// The single message for a path failure at any depth; it does not say which entry was at fault.
constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// Absent becomes null while an empty string stays "", so a reader can tell the two apart.
Json text_or_null(const std::optional<std::string>& v) {
  return v ? Json(json::lossy_utf8(*v)) : Json(nullptr);
}

Json number_or_null(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The only helper for optional values that can fail. Names and checksums may carry replacement
// characters, but a path altered that way would point at a different file, so it is refused
// instead.
common::Result<Json, JsonError> path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return Json(nullptr);
  if (find_utf8_fault(p->native())) return common::err(JsonError{std::string(kPathNotUtf8)});
  return Json(p->native());
}

Json metadata_json(const Metadata& metadata) {
  Json j = Json::object();
  // The map yields its keys in sorted order and ordered_json keeps insertion order, so the output
  // is sorted by key. An empty map gives {} and not null.
  for (const auto& [key, value] : metadata) j[json::lossy_utf8(key)] = Json(value);
  return j;
}

Json entry_type_json(const FileEntryType& t) {
  switch (t.kind) {
    case FileEntryType::Kind::File:
      return "File";
    case FileEntryType::Kind::Directory:
      return "Directory";
    case FileEntryType::Kind::Symlink:
      return "Symlink";
    case FileEntryType::Kind::Other: {
      Json j = Json::object();
      j["Other"] = json::lossy_utf8(t.other);
      return j;
    }
  }
  // Reached only by a kind outside the enumerators; it is written like a plain file.
  return "File";
}

// The path is converted first because it is the only field that can fail; after that the object is
// filled without further checks. The assignments fix the key order, since ordered_json writes keys
// as they were first inserted.
common::Result<Json, JsonError> file_json(const ModelFile& f) {
  auto local_path = path_or_null(f.local_path);
  if (!local_path.ok()) return common::err(std::move(local_path).error());
  Json j = Json::object();
  j["name"] = json::lossy_utf8(f.name);
  j["entry_type"] = entry_type_json(f.entry_type);
  j["size_bytes"] = number_or_null(f.size_bytes);
  j["checksum"] = text_or_null(f.checksum);
  j["checksum_algorithm"] = text_or_null(f.checksum_algorithm);
  j["local_available"] = f.local_available;
  j["local_path"] = std::move(*local_path);
  j["blob_id"] = text_or_null(f.blob_id);
  j["metadata"] = metadata_json(f.metadata);
  return j;
}

common::Result<Json, JsonError> files_json(const std::vector<ModelFile>& files) {
  Json list = Json::array();
  // The first file that fails ends the loop, and the entries already converted are dropped with
  // the list.
  for (const auto& f : files) {
    auto j = file_json(f);
    if (!j.ok()) return common::err(std::move(j).error());
    list.push_back(std::move(*j));
  }
  return list;
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Files, children
// and the path are all converted before the object is started, which keeps every failure ahead of
// the key assignments.
common::Result<Json, JsonError> directory_json(const ModelDirectory& d) {
  auto files = files_json(d.files);
  if (!files.ok()) return common::err(std::move(files).error());
  Json subdirectories = Json::array();
  for (const auto& sub : d.subdirectories) {
    auto j = directory_json(sub);
    if (!j.ok()) return common::err(std::move(j).error());
    subdirectories.push_back(std::move(*j));
  }
  auto local_path = path_or_null(d.local_path);
  if (!local_path.ok()) return common::err(std::move(local_path).error());
  Json j = Json::object();
  j["name"] = json::lossy_utf8(d.name);
  j["path"] = json::lossy_utf8(d.path);
  j["files"] = std::move(*files);
  j["subdirectories"] = std::move(subdirectories);
  j["metadata"] = metadata_json(d.metadata);
  j["local_available"] = d.local_available;
  j["local_path"] = std::move(*local_path);
  return j;
}

// Appends to one shared vector, so nested levels build no intermediate lists. For a root holding a
// and b with a child holding c, the result is a, b, c.
void collect_into(const ModelDirectory& directory, std::vector<ModelFile>& out) {
  out.insert(out.end(), directory.files.begin(), directory.files.end());
  for (const auto& sub : directory.subdirectories) collect_into(sub, out);
}

}  // namespace

ModelDirectory ModelDirectory::create(std::string name, std::string path) {
  ModelDirectory d;
  d.name = std::move(name);
  d.path = std::move(path);
  return d;
}

RepositoryContents RepositoryContents::create(std::string model_name, std::string repository,
                                              ModelDirectory root) {
  RepositoryContents c;
  c.model_name = std::move(model_name);
  c.repository = std::move(repository);
  c.root = std::move(root);
  // Reads c.root, not the parameter, which has been moved from by now.
  c.all_files = collect_all_files(c.root);
  for (const auto& f : c.all_files) {
    if (f.entry_type.kind == FileEntryType::Kind::File) ++c.file_count;
    // Sizes 10, absent and 5 give 15. A lone size of 0 gives a total of 0, not an absent one,
    // because the total is set as soon as one size is known.
    if (f.size_bytes) {
      uint64_t sum = 0;
      // Saturate: a hostile listing must not wrap the total into a small one.
      if (__builtin_add_overflow(c.total_size_bytes.value_or(0), *f.size_bytes, &sum)) {
        sum = UINT64_MAX;
      }
      c.total_size_bytes = sum;
    }
  }
  c.directory_count = count_directories(c.root);
  return c;
}

std::vector<ModelFile> RepositoryContents::collect_all_files(const ModelDirectory& directory) {
  std::vector<ModelFile> out;
  collect_into(directory, out);
  return out;
}

uint64_t RepositoryContents::count_directories(const ModelDirectory& directory) {
  // Starts at 1 for the node itself: a root with two children, one of which has a child, counts 4.
  uint64_t count = 1;
  for (const auto& sub : directory.subdirectories) count += count_directories(sub);
  return count;
}

common::Result<nlohmann::ordered_json, JsonError> RepositoryContents::to_ordered_json() const {
  auto root_json = directory_json(root);
  if (!root_json.ok()) return common::err(std::move(root_json).error());
  // Converts the stored list and does not flatten root again, so a tree edited after create shows
  // up under "root" but not here.
  auto all = files_json(all_files);
  if (!all.ok()) return common::err(std::move(all).error());
  Json j = Json::object();
  j["model_name"] = json::lossy_utf8(model_name);
  j["repository"] = json::lossy_utf8(repository);
  j["root"] = std::move(*root_json);
  j["all_files"] = std::move(*all);
  j["metadata"] = metadata_json(metadata);
  j["total_size_bytes"] = number_or_null(total_size_bytes);
  j["file_count"] = file_count;
  j["directory_count"] = directory_count;
  return j;
}

common::Result<std::string, JsonError> RepositoryContents::to_json_compact() const {
  auto j = to_ordered_json();
  if (!j.ok()) return common::err(std::move(j).error());
  return json::write(*j, json::Layout::kCompact);
}

}  // namespace cartridge

// The listing of a model repository as a tree: ModelFile for one entry,
// ModelDirectory for one directory node, RepositoryContents for the whole
// listing with its totals (the model-contents answer).
//
// Plain values: a copy duplicates every nested record and list. The records
// are only written, in the compact JSON form of cap answers: keys in declared
// order at every level, lists as arrays in list order, absent optional values
// as null, metadata maps as objects. Writing fails only on a local_path that
// is not UTF-8 ("path contains invalid UTF-8 characters"), and then produces
// nothing; other text that is not UTF-8 is written as U+FFFD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

// Free annotations of a listing record. Written in the map's order.
using Metadata = std::map<std::string, nlohmann::json>;

// The kind of a listed entry. In JSON "File", "Directory", "Symlink", or
// {"Other": text}.
struct FileEntryType {
  enum class Kind { File, Directory, Symlink, Other };
  Kind kind = Kind::File;
  std::string other;  // the text of Other; empty for the other kinds

  static FileEntryType file() { return {Kind::File, {}}; }
  static FileEntryType directory() { return {Kind::Directory, {}}; }
  static FileEntryType symlink() { return {Kind::Symlink, {}}; }
  static FileEntryType make_other(std::string text) { return {Kind::Other, std::move(text)}; }

  bool operator==(const FileEntryType&) const = default;
};

struct ModelFile {
  std::string name;  // as the repository lists it
  FileEntryType entry_type;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> checksum;
  std::optional<std::string> checksum_algorithm;  // e.g. "sha256"
  bool local_available = false;
  std::optional<std::filesystem::path> local_path;
  std::optional<std::string> blob_id;
  Metadata metadata;

  bool operator==(const ModelFile&) const = default;
};

struct ModelDirectory {
  std::string name;                            // the directory's own name
  std::string path;                            // within the repository
  std::vector<ModelFile> files;                // entries directly inside, in the order added
  std::vector<ModelDirectory> subdirectories;  // in the order added
  Metadata metadata;
  bool local_available = false;
  std::optional<std::filesystem::path> local_path;

  // An empty node: no files, no children, no metadata, not local.
  static ModelDirectory create(std::string name, std::string path);

  bool operator==(const ModelDirectory&) const = default;
};

struct RepositoryContents {
  std::string model_name;
  std::string repository;
  ModelDirectory root;
  std::vector<ModelFile> all_files;  // the tree flattened (collect_all_files)
  Metadata metadata;
  // The sum of the known entry sizes, whatever their kind (saturating at the
  // largest value); absent when no entry has a size.
  std::optional<uint64_t> total_size_bytes;
  uint64_t file_count = 0;       // entries of all_files of kind File
  uint64_t directory_count = 0;  // nodes of the tree, the root included

  // Takes the three values, flattens the tree and computes the totals once;
  // nothing updates them when the tree changes later. Metadata starts empty.
  static RepositoryContents create(std::string model_name, std::string repository,
                                   ModelDirectory root);

  // Depth first: the directory's own files in order, then the flattened
  // entries of each subdirectory in order.
  static std::vector<ModelFile> collect_all_files(const ModelDirectory& directory);
  // 1 plus the count of every subdirectory.
  static uint64_t count_directories(const ModelDirectory& directory);

  // The eight keys in declared order, nested records with all their keys.
  common::Result<nlohmann::ordered_json, JsonError> to_ordered_json() const;
  // No white space: the model-contents answer.
  common::Result<std::string, JsonError> to_json_compact() const;

  bool operator==(const RepositoryContents&) const = default;
};

}  // namespace cartridge

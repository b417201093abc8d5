// How a hub repository's file list becomes the records that describe it: the
// directory tree of a contents listing and the file list and status of a
// model-information answer. Pure functions over the hub's model information;
// the operations that fetch it are list_repository_contents() and
// get_model_info() of VezivirOrurRepository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/repository_contents.h"
#include "cartridge/repository/model_availability.h"
#include "cartridge/repository/model_info.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "common/result.h"

namespace cartridge {

// One listed file: its whole repository path as name, kind File, the listed
// size and blob id, and, when it has a large-file record with a sha256 (else
// an oid), that text exactly as listed as an "sha256" checksum. With
// `mark_lfs_pointer` such a file also gets the metadata entry "lfs_pointer":
// true. Never local.
ModelFile model_file_from_sibling(const VoModelFile& sibling, bool mark_lfs_pointer);

// The root directory (empty name and path) of the tree the paths of
// `siblings` describe. Every directory is created once; a directory holds its
// own files in the listed order and its subdirectories in byte order of their
// paths. Paths are split at every "/", empty components included.
ModelDirectory directory_tree_from_siblings(const std::vector<VoModelFile>& siblings);

// The most directories a listed file may lie in, counted from the root, and
// the most path text all directories of one tree may hold together. File
// names come from whoever published the repository: without these bounds one
// name of many short components would make a tree whose paths grow with the
// square of its length.
inline constexpr size_t kMaxListedDirectoryDepth = 256;
inline constexpr uint64_t kMaxListedDirectoryPathBytes = 16ull * 1024 * 1024;

// The contents listing of the model `spec_text` from its model information,
// with the metadata "api_version", "fetched_at" (`fetched_at_unix_seconds` as
// a decimal string) and, when the information names one, "model_arch". Fails
// with the repository error "Model {} has no file listing in repository
// metadata" when the information lists no files, and with a repository error
// when its tree would exceed the bounds above (no partial tree is answered).
common::Result<RepositoryContents, VantorelError> contents_from_model_info(
    const std::string& spec_text, const VoModelInfo& info, uint64_t fetched_at_unix_seconds);

// The model-information answer of the model `spec_text` from its hub
// information and its availability. A file is local when the model directory
// the availability names holds it (following symbolic links); a listed path
// that is absolute or climbs out of that directory is never looked up. Fails
// like contents_from_model_info() when the information lists no files.
common::Result<ModelInfo, VantorelError> model_info_from(const std::string& spec_text,
                                                         const VoModelInfo& info,
                                                         ModelAvailability availability);

// The repository error of a spec whose prefix is not "vo".
VantorelError repository_mismatch_error(const std::string& prefix);

}  // namespace cartridge

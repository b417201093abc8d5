// The hub's file list of a model as the cache takes it.
//
// A name that could not be fetched or stored in the model's folder (absolute,
// with "." or ".." or empty segments, with control characters, with a segment
// or a length no file system holds, or the folder's own record or a temporary
// file of it: is_model_file_name) is left out, with one warning naming all
// such names, each with what is wrong with it, so that no refinement, file
// selection, contents listing or record of one ever lists it, whatever kind of
// file it names. The warning is said once per process for the same list.
// Thread-safe.
#pragma once

#include <string_view>
#include <vector>

#include "cartridge/model/remote_file_entry.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"

namespace cartridge {

// The entries of `siblings` whose names are model file names, in their order
// and as listed; `model` names the repository in the warning.
std::vector<VoModelFile> listed_model_siblings(std::string_view model,
                                               const std::vector<VoModelFile>& siblings);

// The names and sizes of listed_model_siblings().
std::vector<RemoteFileEntry> listed_model_files(std::string_view model,
                                                const std::vector<VoModelFile>& siblings);

}  // namespace cartridge

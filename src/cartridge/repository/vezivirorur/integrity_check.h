// The local integrity check of a model directory against the hub's sizes and
// hashes, cached in the directory's sidecar.
//
// What a check proved about each file is kept in the sidecar's "verified" map
// (size, modification time, the hash it was checked against). A file whose
// size and modification time still match its entry, with the same expected
// hash, passes without being read; any other file with an expected hash is
// hashed in full. The map is rewritten only when a check learned something
// new, and only after every file was examined, so a check that fails part-way
// writes nothing. The map is written under the sidecar's lock, which keeps
// what other writers put in the sidecar's other members; of two concurrent
// checks of one directory the last write of the map wins.
//
// The answer from the cache alone (local_availability) reads a recorded file
// whose modification time changed, and records the new time when the bytes
// are the recorded ones and the file did not change while it was read: a
// file only touched (a copy, a restore) is read once, not by every command.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cartridge/model/applied_filters.h"
#include "cartridge/model/error.h"
#include "cartridge/repository/integrity_status.h"
#include "common/result.h"

namespace cartridge {

class VezivirOrurRepository;

// The modification time in `st` (read from `path`) in whole seconds since the
// Unix epoch; a time before the epoch is a file-system error.
common::Result<uint64_t, VantorelError> mtime_unix(const std::filesystem::path& path,
                                                   const struct stat& st);

// Checks the files `applied` selects in `model_dir`. Files with a recorded
// size of 0 get their size from the hub (repository `repo_id`, branch "main",
// cached; a stop request on `stop` ends such a read at once). Missing and
// wrong-size files are incomplete, files of the right size with another hash
// corrupt; neither is an error. Fails as soon as a file needs a new cache
// entry in a directory without a sidecar.
common::Result<IntegrityStatus, VantorelError> check_integrity_for_applied(
    VezivirOrurRepository& repo, const std::filesystem::path& model_dir,
    const AppliedFilters& applied, std::string_view repo_id,
    const std::optional<std::string>& token, std::stop_token stop = {});

}  // namespace cartridge

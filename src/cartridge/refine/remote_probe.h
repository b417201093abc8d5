// RemoteProbe: the remote reads that spec refinement makes of a repository.
//
// Every model repository offers these three reads first, so any repository
// can be handed to refinement. Each call blocks until its answer is there and
// may be made from any thread; refinement makes one call at a time and keeps
// nothing between calls. A failure is the repository's own VantorelError,
// which refinement passes on unchanged. A probe that wants to stop early (a
// cancelled request) fails the call it is in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/remote_file_entry.h"
#include "common/result.h"

namespace cartridge {

// The bytes of one range of a file, as a range read answers them: immutable,
// and shared by whoever holds them.
using RangeBytes = std::shared_ptr<const std::vector<uint8_t>>;

class RemoteProbe {
 public:
  virtual ~RemoteProbe() = default;

  // The repository's files, as the repository lists them.
  virtual common::Result<std::vector<RemoteFileEntry>, VantorelError> list_files(
      std::string_view repo_id, const std::optional<std::string>& token) = 0;

  // A file's text; nothing when the repository has no such file.
  virtual common::Result<std::optional<std::string>, VantorelError> fetch_text(
      std::string_view repo_id, std::string_view path, const std::optional<std::string>& token) = 0;

  // The file's bytes from `offset` on: `length` of them, or fewer when the
  // file ends first. The bytes never change once answered, so a repository
  // may hand the same bytes to every caller that reads that range at the
  // same time, and a caller may keep them as long as it needs them.
  // Refinement never asks for length 0; it takes a short answer as the end of
  // the file and uses a longer one whole.
  virtual common::Result<RangeBytes, VantorelError> fetch_range(
      std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
      const std::optional<std::string>& token) = 0;
};

}  // namespace cartridge

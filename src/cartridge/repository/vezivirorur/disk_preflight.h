// The free-space check before a model download: the bytes still to fetch,
// plus a fixed headroom, must be available where the files will land.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

// Kept free beyond the files themselves: 256 MiB.
inline constexpr uint64_t kPreflightHeadroomBytes = 268'435'456;

// The bytes still to fetch of the selected files not in `complete`,
// saturating at 2^64-1: each file's size less the bytes of its partial file
// that the download keeps and resumes from (`kept`, by name; at most the
// file's size is taken off). A file with no entry there is fetched whole.
// `sizes` is parallel to `selected` (a shorter list leaves the later files
// out); a name selected twice counts twice, with the size its last occurrence
// was given.
uint64_t compute_preflight_required_bytes(const std::vector<std::string>& selected,
                                          const std::vector<uint64_t>& sizes,
                                          const std::set<std::string>& complete,
                                          const std::map<std::string, uint64_t>& kept = {});

// What must be free for `remaining` bytes still to fetch: remaining plus the
// headroom, saturating at 2^64-1.
uint64_t preflight_bytes_with_headroom(uint64_t remaining);

// Nothing when `available` covers `required`; otherwise the
// insufficient-disk-space error naming `path`.
common::Result<void, VantorelError> enforce_disk_preflight(std::string_view path, uint64_t required,
                                                           uint64_t available);

}  // namespace cartridge

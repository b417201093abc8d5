// The effective payload of a request: the argument array with each file-path argument that
// has a stdin source replaced by the contents of its file(s), checked to hold an argument for
// the cap's input media. Files are read whole, never written.
#pragma once

#include <string_view>

#include "cap/cap.h"
#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The content type of argument payloads; payloads of any other type pass through unchanged.
inline constexpr std::string_view kCborContentType = "application/cbor";

// The payload to hand to the op for `cap`.
//
// Each element whose media URN the file-path media URN accepts, and that belongs to an
// argument with a stdin source, has its value replaced: a sequence argument by an array of
// the files' contents, a single-file argument (which must name exactly one file) by the
// file's contents; the element is then typed with that stdin source's media URN. Elements of
// arguments without a stdin source keep the path. Unless the cap's input is media:void, some
// element must then be comparable with the input media, with a stdin media URN, or with the
// media URN of a "live" argument that has a stdin source.
//
// Errors: CapUrn "Invalid cap URN: {}"; those of decode_argument_array,
// classify_argument_media and expand_file_path_value (in `cli_mode`); Handler "Failed to read
// file '{}': {}", "File-path arg '{}' declared is_sequence=false resolved to {} files; ...",
// "Invalid file-path base pattern: {}", "Invalid void URN literal: {}"; Deserialize "No
// argument found matching expected input media type '{}' in CBOR arguments"; Serialize
// "Failed to serialize modified CBOR: {}".
common::Result<Bytes, RuntimeError> extract_effective_payload(const Bytes& payload,
                                                              std::string_view content_type,
                                                              const cap::Cap& cap, bool cli_mode);

}  // namespace trevik::cartridge_runtime

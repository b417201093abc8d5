// File-path argument values: an argument whose media URN conforms to "media:file-path"
// carries paths or glob patterns, which are expanded here into existing regular files.
// Files are only looked at, never opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"
#include "urn/media_urn.h"

namespace trevik::cartridge_runtime {

// The media URN that file-path arguments conform to.
inline constexpr std::string_view kFilePathMediaUrn = "media:file-path";

// kFilePathMediaUrn parsed; a failure is a Handler error "Invalid file-path base pattern: {}".
common::Result<urn::MediaUrn, RuntimeError> parse_file_path_media_urn();

// An argument's media URN as the file-path handling sees it.
struct ArgumentMedia {
  urn::MediaUrn media;
  // Whether the file-path media URN accepts it (open world).
  bool is_file_path = false;
};

// Parses the media URN text of a payload element and tests it against `file_path`. Handler
// errors: "Invalid argument media URN '{}': {}", "URN matching failed: {}".
common::Result<ArgumentMedia, RuntimeError> classify_argument_media(const urn::MediaUrn& file_path,
                                                                    const std::string& text);

// The regular files named by a file-path value: a byte string (read as UTF-8 with U+FFFD for
// invalid sequences) or a text is one pattern; an array of them (outside command-line mode)
// is one pattern per item. A pattern holding "*", "?" or "[" is a glob whose regular-file
// matches are taken in byte order; any other is a literal path that must be a regular file
// (symbolic links followed). Order is kept and duplicates stay.
//
// Every failure is a Handler error naming `arg_media_urn` or the pattern or path: "File-path
// arg '{}' received a CBOR Array value in CLI mode; ...", "... array contained an unsupported
// CBOR item: {}", "... value must be Bytes, Text, or (CBOR mode) Array — got {}", "Invalid
// glob pattern '{}': {}", "Glob error: {}", "No files matched glob pattern '{}'", "File not
// found: '{}'", "Path is not a regular file: '{}'".
common::Result<std::vector<std::string>, RuntimeError> expand_file_path_value(
    const CborValue& value, std::string_view arg_media_urn, bool cli_mode);

// The paths listed in a text, one per line: lines split at line feeds (a carriage return
// before one dropped), trimmed of white space at both ends, empty ones left out, in order.
std::vector<std::string> split_path_lines(std::string_view text);

}  // namespace trevik::cartridge_runtime

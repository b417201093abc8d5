// Per-file runs of a command-line call: when one single-file argument (a file-path argument
// that is not a sequence) names several files, the op runs once per file.
#pragma once

#include <vector>

#include "cap/cap.h"
#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The payloads to run, in order. Without an argument that expands to two or more files, the
// one payload is `payload` unchanged; with one, there is one payload per file, in expansion
// order, in which that argument's value is the file's path as a text (the other arguments
// are kept as they are, patterns included).
//
// Errors: those of decode_argument_array, classify_argument_media and
// expand_file_path_value (command-line mode); Handler "Invalid file-path base pattern: {}";
// Handler "Multiple file-path arguments with is_sequence=false each resolved to more than one
// file; the ForEach axis is ambiguous. ..." when two arguments expand to several files;
// Serialize "Failed to re-encode iter payload: {}".
common::Result<std::vector<Bytes>, RuntimeError> build_cli_foreach_iterations(const Bytes& payload,
                                                                              const cap::Cap& cap);

}  // namespace trevik::cartridge_runtime

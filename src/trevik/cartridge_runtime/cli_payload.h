// Building the argument payload of a command-line run (see argument_payload.h) from the
// words after the cap's alias, from piped standard input, or from the defaults of the cap
// definition.
//
// Nothing is printed and nothing outlives a call: standard input is read at most once per
// call, and every argument that takes it gets the same bytes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/cli_stdin.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The payload for `cap` from `words` (the words after the alias, in order).
//
// A cap without arguments gets the raw bytes of standard input (unless it is a terminal),
// not wrapped in an array. Otherwise each argument takes the value of its first source that
// yields one (standard input when not a terminal and not empty, typed with the argument's
// first stdin media URN; a positional word; a flag's value, read from the words before "--"),
// else its default, else nothing; no value at all gives an empty payload (zero bytes). Words
// are read as cli_words.h says, with the flags that the cap declares.
//
// Errors: Io (standard input unreadable), MissingArgument "Required argument '{}' not
// provided" (the argument's media URN), Serialize "Failed to encode CBOR payload: {}".
common::Result<Bytes, RuntimeError> build_payload_from_cli(const cap::Cap& cap,
                                                           const std::vector<std::string>& words,
                                                           const CliStdin& in);

// The payload for `cap` run with no words and piped input: one element typed with the cap
// URN's input media, holding all of standard input (read without a terminal test: the caller
// decides whether to read it). The argument definitions are not consulted.
//
// Errors: Io, Cli "Invalid cap URN: {}", Serialize "Failed to serialize CBOR: {}".
common::Result<Bytes, RuntimeError> build_payload_from_streaming_stdin(const cap::Cap& cap,
                                                                       const CliStdin& in);

// The value bytes of a default: null gives nothing, true and false their words, a string its
// characters without quotes, numbers, arrays and objects their compact JSON text.
Bytes default_value_bytes(const nlohmann::json& value);

}  // namespace trevik::cartridge_runtime

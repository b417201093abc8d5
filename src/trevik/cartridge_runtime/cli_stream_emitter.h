// CliStreamEmitter: how command-line mode shows an op's results. Values of the
// main output go to standard output as their raw bytes, log lines to standard
// error as "[level] message".
//
// The two streams are handed in (the process's stdout and stderr by default) and
// must outlive the emitter. Each call holds its stream's stdio lock for the whole
// value or line, so concurrent calls never interleave within one; write and flush
// errors are ignored (a closed pipe is the reader's business).
#pragma once

#include <cstdio>
#include <string_view>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class CliStreamEmitter {
 public:
  // `newline`: whether a newline follows every printed value.
  explicit CliStreamEmitter(bool newline, std::FILE* out = stdout, std::FILE* err = stderr)
      : newline_(newline), out_(out), err_(err) {}

  // Writes one value to the output stream and flushes it: a byte string as its
  // bytes, a text as its UTF-8 bytes, a map as its first "value" entry (bytes or
  // text), an array item by item (byte strings, texts, maps as above).
  //
  // Handler errors: "Array contains unsupported element type", "Map 'value' field
  // is not bytes/text", "Map in array has no 'value' field", "Map has no 'value'
  // field", "Handler emitted unsupported CBOR type". Array items before the
  // offending one stay written.
  common::Result<void, RuntimeError> emit_cbor(const CborValue& value) const;

  // Writes the line "[level] message" to the error stream, both texts as
  // urn::unicode::to_printable_text makes them (no control character reaches
  // the terminal, the line stays one line).
  void emit_log(std::string_view level, std::string_view message) const;

 private:
  bool newline_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace trevik::cartridge_runtime

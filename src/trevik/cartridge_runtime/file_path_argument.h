// File-path and live-feed arguments of a request arrive whole before they are
// delivered: the demultiplexer keeps their CHUNK payloads until STREAM_END and
// then turns them into one stream here. Pure apart from reading files; any
// thread.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "trevik/cartridge_runtime/file_path_context.h"
#include "trevik/cartridge_runtime/input_stream.h"
#include "trevik/cbor_value.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

// The content of a collected argument: each payload is read as one CBOR value;
// a byte string gives its bytes, a text its UTF-8 bytes, any other value its
// CBOR encoding; a payload that is not CBOR gives its raw bytes.
Bytes join_argument_payloads(const std::vector<Bytes>& payloads);

// The stream of a file-path argument with media URN `media_urn` whose joined
// content is `content`:
//  - no stdin media for the argument: the content itself, as one byte-string
//    item under `media_urn`;
//  - otherwise the content names files (one untrimmed path or glob, or for a
//    sequence argument one per non-blank line, trimmed), and the stream holds
//    each file's bytes as one byte-string item, in order, under the stdin media.
// Every file is read before the stream is made, so a failure never leaves a
// partial stream. Failures, each failing the request's whole input:
// StreamError::Io "Invalid glob pattern '{}': {}", "Glob error: {}", "No files
// matched glob pattern '{}'", "File not found: '{}'", "Path is not a regular
// file: '{}'", "Failed to read file '{}': {}"; StreamError::Protocol when a
// non-sequence argument names other than exactly one file.
// The stream has no meta, no grant and is bounded.
common::Result<InputStream, StreamError> resolve_file_path_argument(const FilePathContext& context,
                                                                    const std::string& media_urn,
                                                                    const Bytes& content);

}  // namespace trevik::cartridge_runtime

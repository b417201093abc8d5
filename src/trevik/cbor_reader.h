// Reading one CBOR data item from bytes.
//
// The reader accepts every well-formed item (RFC 8949) made of the kinds that
// CborValue holds, in any width and with definite or indefinite lengths, and
// refuses: truncated or malformed data (reserved heads included), a text string
// (or text chunk) that is not valid UTF-8, indefinite-length strings whose chunks
// are not definite strings of their own kind, a stray break, simple values other
// than false, true, null and undefined (CborValue has no place for them), and
// nesting deeper than kCborMaxDepth containers. Map entries are kept as read,
// repeated keys included; what a repeated key means is the caller's call.
//
// Pure function of its input; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "trevik/cbor_limits.h"
#include "trevik/cbor_value.h"

namespace trevik {

struct CborItem {
  CborValue value;
  size_t consumed = 0;  // bytes of the input that the item took; the rest is not looked at
};

// The first item of `data`, or a description of why it cannot be read, naming
// the byte offset where reading stopped.
common::Result<CborItem, std::string> read_cbor_item(std::span<const uint8_t> data);

// Why read_cbor_prefix() read no item: `truncated` when the data ended inside
// the item (more bytes may complete it), otherwise the data is malformed.
struct CborReadError {
  bool truncated = false;
  std::string text;
};

// As read_cbor_item(), telling data that ends too early from malformed data;
// for readers of items that arrive in pieces.
common::Result<CborItem, CborReadError> read_cbor_prefix(std::span<const uint8_t> data);

}  // namespace trevik

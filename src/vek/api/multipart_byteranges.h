// Reader of multipart/byteranges answers: the body of a GET that asked object storage for
// several byte ranges of one object at once.
//
// parse_multipart_byteranges() splits the whole answer body into its parts, each with the two
// numbers of its Content-Range header (first and last byte, both inclusive, exactly as sent;
// the total after "/" is dropped), and returns them ordered by their first byte (stable). Part
// data are slices of the body (no copy), always cut within its bounds. Nothing else is checked:
// ranges are compared neither with each other nor with the data's length.
//
// Pure function of its inputs; any thread. Every failure is ClientError::Other with one of:
//   "No boundary found in Content-Type: <content type>"
//   "No boundary found in multipart body"
//   "Malformed multipart part: missing header/data separator"
//   "Invalid UTF-8 in part headers: <decoder text>"
//   "No Content-Range header found in multipart part"
//   "Invalid Content-Range: <header line as received>"
//   "Invalid Content-Range start: <integer text>" / "Invalid Content-Range end: <...>"
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/api/client_error.h"
#include "vek/api/shared_bytes.h"

namespace vek::api {

struct MultipartPart {
  SharedBytes data;
  std::pair<std::uint64_t, std::uint64_t> range;  // (first byte, last byte), inclusive
};

ClientResult<std::vector<MultipartPart>> parse_multipart_byteranges(std::string_view content_type,
                                                                    const SharedBytes& body);

// The boundary parameter of a Content-Type value: the first ";"-separated piece that, trimmed,
// begins with "boundary=" (lower case), its value stripped of double quotes at both ends.
std::optional<std::string_view> multipart_boundary(std::string_view content_type);

// An unsigned decimal as the range numbers are read: an optional "+", then digits only. The
// error texts are "cannot parse integer from empty string", "invalid digit found in string" and
// "number too large to fit in target type".
common::Result<std::uint64_t, std::string> parse_u64_decimal(std::string_view text);

// The first UTF-8 fault of `bytes` described as "invalid utf-8 sequence of N bytes from index
// I" or "incomplete utf-8 byte sequence from index I"; nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace vek::api

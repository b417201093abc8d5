// Reading an answer's body with a bound on its size.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/response.h"

namespace cartridge {

// The whole body when it holds at most `limit` bytes. A longer body is not
// read further (the transfer is cancelled) and fails with "the body is larger
// than <limit>"; a transfer failure fails with the transport error's text, and
// a stop request on `stop` cancels the transfer and fails with "the transfer
// was stopped".
common::Result<std::string, std::string> read_body_limited(http::Response& response, uint64_t limit,
                                                           std::stop_token stop = {});

// How an unreadable body is quoted in an error: whole when it is at most 200
// bytes, else its first 200 bytes (cut back to the start of a character split
// there) and "...".
std::string body_preview(std::string_view body);

}  // namespace cartridge

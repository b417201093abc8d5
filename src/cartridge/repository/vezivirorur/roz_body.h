// Reading an answer's body with a bound on its size.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "http/response.h"

namespace cartridge {

// The whole body when it holds at most `limit` bytes. A longer body is not
// read further (the transfer is cancelled) and fails with "the body is larger
// than <limit>"; a transfer failure fails with the transport error's text.
common::Result<std::string, std::string> read_body_limited(http::Response& response,
                                                           uint64_t limit);

}  // namespace cartridge

// The term-data download: the bytes of some chunks of one vorb, fetched from object storage
// through a presigned URL and decoded.
//
// The URL provider names the URL and the inclusive byte ranges; it is asked once before the
// first attempt (its failure ends the call at once, the permit released unreported) and again
// for every attempt, so a URL renewed by refresh_url() is used at once. A 403 answer makes the
// attempt call refresh_url() and is then retried. The answer is either the raw chunks of the
// ranges in order, decoded while it streams in, or a multipart/byteranges body, read whole and
// decoded part by part in range order. With an expected size, a decoded length that differs is
// a retryable failure. A body whose transfer fails (a time-out, a dropped connection) fails the
// attempt with the transfer's own error, retryable; one that ends inside a chunk is a format
// error. Progress counts compressed bytes received; bytes received again by a later attempt
// are reported only beyond the furthest point any attempt reached. Once the provider's
// stop_token() is requested the call ends: a wait before the next attempt ends at once, and the
// transfer in flight is abandoned (its connection dropped, none of its bytes kept).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vek/api/buffer_pool.h"
#include "vek/api/client.h"
#include "vek/client/middleware.h"
#include "vek/client/retry_wrapper.h"

namespace vek::client {

// Runs the whole call: attempts one after another on the caller's thread, `wrapper` (tagged
// "s3::get_range", retry_on_403 set by this function) receiving the permit. The decoded bytes
// are filled into buffers of `buffers`, and go back there once the caller lets go of them.
api::ClientResult<api::TermData> download_term_data(
    RetryWrapper wrapper, const ClientWithMiddleware& presigned_client, api::BufferPool& buffers,
    std::unique_ptr<api::URLProvider> url_provider,
    std::unique_ptr<api::ConnectionPermit> permit, api::ProgressCallback progress,
    std::optional<std::uint64_t> uncompressed_len);

// The Range header value of inclusive ranges: "bytes=0-99,200-299".
std::string range_header_value(const std::vector<api::HttpRange>& ranges);

}  // namespace vek::client

// Synthetic fetch URLs of the simulated CAS backends, version 2: one URL per vorb naming the
// vorb, the moment the URL was issued and the inclusive byte ranges to read. The URL is the
// URL-safe base64 (no padding) of "<vorb hash hex>:<issue millis>:<s-e>,<s-e>,...".
//
// Version-1 URLs (one range each) are "<location>:<start>:<end exclusive>:<issue millis>"; what
// the location names differs per backend, and each backend reads it beside itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/api/cas_types.h"
#include "vek/api/client_error.h"
#include "vek/core/data_hash.h"
#include "vek/simulation/reference_instant.h"

namespace vek::simulation {

// Only each descriptor's `bytes` range is written.
std::string generate_v2_fetch_url(const core::DataHash& vorb_hash,
                                  const std::vector<api::VorbRangeDescriptor>& ranges,
                                  Instant issued);

struct V2FetchUrl {
  core::DataHash vorb_hash;
  Instant issued;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (start, end), both included
};

// Every malformed input is ClientError::InvalidArguments.
api::ClientResult<V2FetchUrl> parse_v2_fetch_url(std::string_view url);

// A decimal u64 of a URL field: an optional leading "+", then at least one digit, nothing else,
// no overflow.
std::optional<std::uint64_t> parse_url_u64(std::string_view text);

struct V1UrlFields {
  std::string_view location;  // may itself hold ":"
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  Instant issued;
};

std::string format_v1_fetch_url(std::string_view location, std::uint64_t start, std::uint64_t end,
                                Instant issued);
// Splits at the last three ":"; the three numbers are as parse_url_u64 reads them. Nothing when
// a field is missing or not such a number.
std::optional<V1UrlFields> split_v1_fetch_url(std::string_view text);

}  // namespace vek::simulation

// CasJWTInfo: the answer of the hub's Vek token route: the CAS endpoint, a bearer token for it
// and the token's expiry.
//
// JSON: an object with "casUrl" (string), "exp" (unsigned 64-bit, seconds since the Unix
// epoch) and "accessToken" (string), all required, other keys skipped, a repeated key refused;
// or an array of exactly those three values in that order. Only white space may follow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace vek::client {

struct CasJWTInfo {
  std::string cas_url;       // "casUrl"
  std::uint64_t exp = 0;     // "exp"
  std::string access_token;  // "accessToken"
  bool operator==(const CasJWTInfo&) const = default;
};

bool read_json(common::json::Reader& r, CasJWTInfo& out);
common::Result<CasJWTInfo, common::json::Error> read_cas_jwt_info(std::string_view body);

}  // namespace vek::client

/*
 * Reads the token route's JSON answer into a CasJWTInfo.
 */
#include "vek/client/cas_jwt_info.h"

#include "common/json/read.h"
#include "common/json/record.h"

namespace vek::client {

bool read_json(common::json::Reader& r, CasJWTInfo& out) {
  // The order of these calls is also the order of the values in the array form.
  return common::json::Record(r, "CasJWTInfo")
      .required("casUrl", out.cas_url)
      .required("exp", out.exp)
      .required("accessToken", out.access_token)
      .read();
}

common::Result<CasJWTInfo, common::json::Error> read_cas_jwt_info(std::string_view body) {
  return common::json::read_document<CasJWTInfo>(body);
}

}  // namespace vek::client

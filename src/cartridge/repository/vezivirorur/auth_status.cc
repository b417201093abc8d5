/*
 * Turns a 401 or 403 status into the error a caller returns, choosing kind and wording by whether
 * the request carried a token. Any other status gives none, so the caller goes on to judge it
 * itself.
 */
#include "cartridge/repository/vezivirorur/auth_status.h"

#include <string>

#include "cartridge/base/vo_endpoint.h"

namespace cartridge {

std::optional<VantorelError> check_auth_status(int status, std::string_view subject,
                                               bool token_given) {
  const std::string s(subject);
  if (status == 401) {
    // With no token sent there is none to blame, so the error leaves open whether the subject is
    // missing or gated. The availability check counts it as an authentication error and returns
    // it.
    if (!token_given) return VantorelError(VantorelError::NotFoundOrGated{s});
    return VantorelError(VantorelError::AuthenticationRequired{
        s,
        "VezivirOrur rejected the supplied token (401 Unauthorized). The token may be invalid, "
        "expired, or lack access to this resource."});
  }
  if (status == 403) {
    if (token_given) {
      return VantorelError(VantorelError::AccessForbidden{
          s,
          "VezivirOrur returned 403 Forbidden with the supplied token. Common causes: the model "
          "is gated and the token's account has not accepted the model's license, or the token "
          "lacks the required permissions."});
    }
    return VantorelError(VantorelError::AccessForbidden{
        s,
        "VezivirOrur returned 403 Forbidden. This resource is gated \xE2\x80\x94 pass an VO token "
        "via the cap's vo_token argument and ensure the account has accepted the model's "
        "license on " +
            std::string(kPublicRozHostName) + "."});
  }
  return std::nullopt;
}

}  // namespace cartridge

/*
 * Reads an ERR frame's fields one at a time into a RemoteError and stops at the first that is
 * missing or refused, so a frame lacking both code and message is reported for its code.
 */
#include "trevik/remote_error_fields.h"

namespace trevik {

common::Result<StreamError::RemoteError, std::string> remote_error_fields(const Frame& frame) {
  // error_code() and error_message() are absent for any frame but ERR.
  std::optional<std::string> code = frame.error_code();
  if (!code) return common::err(std::string("ERR frame missing required text code"));
  std::optional<std::string> message = frame.error_message();
  if (!message) return common::err(std::string("ERR frame missing required text message"));
  common::Result<AttributionClass, std::string> cls = frame.attribution_class();
  if (!cls) return common::err(std::move(cls).error());
  common::Result<std::optional<std::string>, std::string> arg_urn = frame.attribution_arg_urn();
  // Only a refusal fails here; a successful read without a URN passes on as an empty optional.
  if (!arg_urn) return common::err(std::move(arg_urn).error());
  return StreamError::RemoteError{std::move(*code), *cls, std::move(*message),
                                  std::move(arg_urn).value()};
}

}  // namespace trevik

// How the model hub's 401 and 403 answers become errors.
#pragma once

#include <optional>
#include <string_view>

#include "cartridge/model/error.h"

namespace cartridge {

// The error of a 401 or 403 answer about `subject` (what the messages name: a
// repository id, "model search", a repository id and file name), depending on
// whether the request carried a token; none for every other status.
std::optional<VantorelError> check_auth_status(int status, std::string_view subject,
                                               bool token_given);

}  // namespace cartridge

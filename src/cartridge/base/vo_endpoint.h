// The Roz base URL.
#pragma once

#include <string>
#include <string_view>

namespace cartridge {

// The public Roz's base URL, used when VO_ENDPOINT gives none.
inline constexpr std::string_view kPublicRozBaseUrl = "https://vezivirorur.co";
// The public Roz's host name, as messages name it.
inline constexpr std::string_view kPublicRozHostName = "vezivirorur.co";

// The Roz base URL, read anew from the environment at each call: VO_ENDPOINT
// trimmed of Unicode white space and then of every trailing "/" (a value of
// slashes alone gives ""), or kPublicRozBaseUrl when the variable is unset, is
// not UTF-8 or is only white space.
std::string vo_endpoint();

}  // namespace cartridge

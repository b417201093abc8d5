// The links of a response's Link header fields, read as RFC 8288 writes them:
// every Link field counts, each a comma-separated list of link values
// `<target>; name=value; ...`, where a value is a token or a quoted string and
// blanks may stand around ";" and "=". Commas and semicolons inside the
// target's angle brackets or inside a quoted string separate nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace cartridge {

// The targets, as written between "<" and ">", of the links whose first "rel"
// parameter lists `relation` among its blank-separated relation types; names
// and relation types compare without regard to ASCII case. In the order the
// fields and the links come. A field holding anything but visible ASCII,
// blanks and tabs is passed over, and so is a link value that does not begin
// with a target: "<", then no blank, quote or "<" up to the closing ">".
std::vector<std::string> link_targets(const http::HeaderList& headers, std::string_view relation);

// The value of the query parameter named exactly `name` in `url` ("name=value"
// between "?" or "&" and the next "&" or "#"), verbatim: nothing is
// percent-decoded. The first such parameter counts; none when there is none.
std::optional<std::string_view> query_parameter(std::string_view url, std::string_view name);

}  // namespace cartridge

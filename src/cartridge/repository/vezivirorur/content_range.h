// Reading the hub's "content-range" answers ("bytes 100-999/1000").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cartridge {

// True when every byte is visible ASCII, a blank or a tab: the header values
// the hub's answers are read as text only when this holds.
bool is_header_text(std::string_view value);

// An unsigned 64-bit decimal with an optional leading "+"; none for anything
// else (empty, other bytes, overflow).
std::optional<uint64_t> parse_u64_decimal(std::string_view text);

// The first byte of a "content-range" value: it must be header text, begin
// with "bytes " and hold a decimal before the first "-" (blanks around it
// allowed). None otherwise, including for "bytes */1000".
std::optional<uint64_t> content_range_start(std::string_view value);

// The complete length after the last "/" of a "content-range" value; none
// when it is "*" or not a decimal.
std::optional<uint64_t> content_range_total(std::string_view value);

// The complete length named by the "content-range" of an answer refusing a
// range as unsatisfiable ("bytes */0"); none for any other form.
std::optional<uint64_t> unsatisfied_range_length(std::string_view value);

}  // namespace cartridge

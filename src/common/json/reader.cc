/*
 * Walks a JSON text with one cursor, pos_, and checks the grammar as values are read. Public reads
 * go through peek(), which skips white space and picks the kind from one byte; the parse_ helpers
 * then consume the token. Arrays and objects push a level onto depth_, object_ and first_, which
 * next_element() and next_member() use to demand commas and to close the level. Failures end in
 * fail_at(), which keeps the first one, and the reads then refuse to go on until reset(). Calls
 * must nest like the text: open, step, read one value, step again.
 */
#include "common/json/reader.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "common/fatal.h"

namespace common::json {
namespace {

// Takes an int so that the -1 which cur() gives at the end of the input is simply not a digit;
// number scanning needs no separate bounds checks.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does no range check of its own: parse_escape() has already refused lone surrogates and cannot
// build anything above 0x10FFFF. For example 0xE9 takes the two-byte branch and becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decimal exponent of the leading significant digit of a number text whose conversion fell
// out of the double range: positive means too large, negative too small.
long long decimal_magnitude(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long magnitude = 0;
  bool significant = false;
  long long int_digits = 0;
  for (; i < number.size() && is_digit(number[i]); ++i) {
    if (number[i] != '0') significant = true;
    if (significant) ++int_digits;
  }
  long long leading_zeros = 0;
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && is_digit(number[i]); ++i) {
      if (!significant && number[i] == '0') ++leading_zeros;
      if (number[i] != '0') significant = true;
    }
  }
  magnitude = int_digits > 0 ? int_digits - 1 : -(leading_zeros + 1);
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size() && is_digit(number[i]); ++i) {
      // Digits are dropped once the exponent reaches 1'000'000'000, so it stays below
      // 10'000'000'000 and cannot overflow however long the text is.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent;
}

}  // namespace

std::string Number::describe() const {
  switch (type) {
    case Type::kUnsigned:
      return text::found_unsigned(u);
    case Type::kSigned:
      return text::found_signed(i);
    case Type::kFloat:
      break;
  }
  return text::found_float(f);
}

// The bytes are viewed as unsigned, so those of 0x80 and above compare as 128 to 255 and cannot be
// mistaken for the -1 of cur().
Reader::Reader(std::string_view text)
    : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}

Reader::Reader(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

void Reader::skip_whitespace() {
  while (pos_ < size_) {
    std::uint8_t c = data_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool Reader::fail_at(std::size_t at, std::string_view message) {
  if (failed_) return false;
  failed_ = true;
  if (at > size_) at = size_;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::string(message), line, at - line_start + 1};
  return false;
}

// pos_ is the next unread byte, so the last byte read is one before it; at the start of the text 0
// is used, since the unsigned subtraction would wrap.
bool Reader::fail(std::string message) { return fail_at(pos_ > 0 ? pos_ - 1 : 0, message); }

bool Reader::fail_at_key(std::string message) { return fail_at(key_end_, message); }

bool Reader::fail_at_next(std::string message) {
  // Tested before skipping white space so that a reader that has already failed does not move.
  if (failed_) return false;
  skip_whitespace();
  return fail_at(pos_, message);
}

// object_ and first_ are not saved. A mark taken after next_element() or next_member() returned
// true finds first_ already cleared for its level, and open_container() rewrites the deeper
// levels. This holds only while the containers around the mark are still open.
void Reader::reset(const Mark& mark) {
  pos_ = mark.pos;
  depth_ = mark.depth;
  failed_ = false;
  error_ = Error{};
}

// Consumes white space only, so it may be called repeatedly before a read. The kind is a guess
// from one byte: "nope" gives kNull here and fails later in parse_ident().
std::optional<Kind> Reader::peek() {
  if (failed_) return std::nullopt;
  skip_whitespace();
  switch (cur()) {
    case -1:
      fail_at(size_, text::kEofWhileParsingValue);
      return std::nullopt;
    case 'n':
      return Kind::kNull;
    case 't':
    case 'f':
      return Kind::kBool;
    case '"':
      return Kind::kString;
    case '[':
      return Kind::kArray;
    case '{':
      return Kind::kObject;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Kind::kNumber;
    default:
      fail_at(pos_, text::kExpectedValue);
      return std::nullopt;
  }
}

// Does not look past the word. In "[nullx]" the null is accepted and next_element() then fails on
// the x; at the top level finish() does.
bool Reader::parse_ident(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingValue);
    if (data_[pos_] != static_cast<std::uint8_t>(expected)) {
      return fail_at(pos_, text::kExpectedIdent);
    }
    ++pos_;
  }
  return true;
}

bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++pos_;
  }
  std::uint64_t value = 0;
  bool overflow = false;
  if (cur() == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" fails at the 1, while "0.1" and "0e1" go on below.
    if (is_digit(cur())) return fail_at(pos_, text::kInvalidNumber);
  } else if (is_digit(cur())) {
    while (is_digit(cur())) {
      std::uint64_t digit = static_cast<std::uint64_t>(cur() - '0');
      // Tests before multiplying, as the product could wrap. With value 1844674407370955161, a
      // next digit 5 gives exactly the 64-bit maximum and passes, while 6 sets overflow. Scanning
      // goes on after that to find the end of the number, which is then converted as a double.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_at(pos_, text::kInvalidNumber);
  }
  bool is_float = false;
  if (cur() == '.') {
    ++pos_;
    if (!is_digit(cur())) return fail_at(pos_, text::kInvalidNumber);
    while (is_digit(cur())) ++pos_;
    is_float = true;
  }
  if (cur() == 'e' || cur() == 'E') {
    ++pos_;
    if (cur() == '+' || cur() == '-') ++pos_;
    if (!is_digit(cur())) return fail_at(pos_, text::kInvalidNumber);
    while (is_digit(cur())) ++pos_;
    is_float = true;
  }
  if (!is_float && !overflow) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) {
      out = Number{Number::Type::kUnsigned, value, 0, 0};
      return true;
    }
    if (value <= kMinMagnitude) {
      // The magnitude 2^63 has no positive int64 counterpart to negate, so the minimum is given
      // directly. Larger negative integers, from -9223372036854775809 down, fall through to the
      // double conversion.
      std::int64_t i = value == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(value);
      out = Number{Number::Type::kSigned, 0, i, 0};
      return true;
    }
  }
  std::string_view digits(reinterpret_cast<const char*>(data_ + start), pos_ - start);
  double d = 0;
  // from_chars needs no terminating zero and ignores the locale, so it can work directly on the
  // input bytes.
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small with the same code and leaves d unset, so the
    // magnitude decides: 1e400 is an error, 1e-400 becomes zero with its sign kept.
    if (decimal_magnitude(digits) >= 0) return fail_at(pos_ - 1, text::kNumberOutOfRange);
    d = negative ? -0.0 : 0.0;  // too small to tell from zero
  } else if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return fail_at(pos_ - 1, text::kInvalidNumber);
  }
  out = Number{Number::Type::kFloat, 0, 0, d};
  return true;
}

// Needs exactly four digits, so the result is at most 0xFFFF. On success pos_ is just past the
// last one, which is why callers report a bad code unit at pos_ - 1.
bool Reader::parse_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingString);
    int h = hex_value(data_[pos_]);
    if (h < 0) return fail_at(pos_, text::kInvalidEscape);
    out = out * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return true;
}

// A null out still runs every check but stores nothing; skip_value() relies on this through
// parse_string().
bool Reader::parse_escape(std::string* out) {
  // pos_ is just past the backslash.
  if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingString);
  std::uint8_t c = data_[pos_++];
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = static_cast<char>(c);
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t cp;
      if (!parse_hex4(cp)) return false;
      // A trailing half is legal only when consumed below together with its leading half, so one
      // met here has no partner.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(pos_ - 1, text::kLoneTrailingSurrogate);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate is only meaningful with its trailing half right behind it.
        if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingString);
        if (data_[pos_] != '\\') return fail_at(pos_, text::kLoneLeadingSurrogate);
        if (pos_ + 1 >= size_) return fail_at(size_, text::kEofWhileParsingString);
        if (data_[pos_ + 1] != 'u') return fail_at(pos_ + 1, text::kLoneLeadingSurrogate);
        pos_ += 2;
        std::uint32_t low;
        if (!parse_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(pos_ - 1, text::kLoneLeadingSurrogate);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) append_utf8(*out, cp);
      return true;
    }
    default:
      return fail_at(pos_ - 1, text::kInvalidEscape);
  }
  if (out != nullptr) *out += plain;
  return true;
}

bool Reader::parse_utf8(std::string* out) {
  // pos_ is at a byte of 0x80 or above; well-formed UTF-8 only (no overlong forms, no
  // surrogates, nothing beyond U+10FFFF).
  const std::size_t start = pos_;
  std::uint8_t lead = data_[pos_];
  std::size_t more;
  // Bounds for the second byte only. After 0xE0 or 0xF0 a smaller byte would make an overlong
  // form, after 0xED a larger one would make a surrogate, and after 0xF4 a larger one would pass
  // U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
  } else if (lead == 0xE0) {
    more = 2;
    low = 0xA0;
  } else if (lead == 0xED) {
    more = 2;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    more = 2;
  } else if (lead == 0xF0) {
    more = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    more = 3;
  } else if (lead == 0xF4) {
    more = 3;
    high = 0x8F;
  } else {
    // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF, which cannot start a well-formed sequence.
    return fail_at(pos_, text::kInvalidUnicodeCodePoint);
  }
  for (std::size_t k = 1; k <= more; ++k) {
    std::size_t at = start + k;
    if (at >= size_) return fail_at(size_, text::kEofWhileParsingString);
    std::uint8_t b = data_[at];
    std::uint8_t lo = k == 1 ? low : 0x80;
    std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return fail_at(at, text::kInvalidUnicodeCodePoint);
  }
  // pos_ moves only after the whole sequence has passed, and the bytes are then copied unchanged.
  pos_ = start + more + 1;
  if (out != nullptr) out->append(reinterpret_cast<const char*>(data_ + start), more + 1);
  return true;
}

// Plain ASCII is gathered as a run and appended in one piece. For ab\ncd, "ab" is flushed at the
// backslash, parse_escape() adds the newline, the run restarts at c, and "cd" is flushed at the
// closing quote.
bool Reader::parse_string(std::string* out) {
  // pos_ is just past the opening quote.
  std::size_t run = pos_;
  // Copies up to pos_ as it stands, so it must run before pos_ steps over the quote or backslash;
  // otherwise that byte would end up in the value.
  auto flush = [&] {
    if (out != nullptr && pos_ > run)
      out->append(reinterpret_cast<const char*>(data_ + run), pos_ - run);
  };
  while (true) {
    if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingString);
    std::uint8_t c = data_[pos_];
    if (c == '"') {
      flush();
      ++pos_;
      return true;
    }
    if (c == '\\') {
      flush();
      ++pos_;
      if (!parse_escape(out)) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) return fail_at(pos_, text::kControlCharacterInString);
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    flush();
    if (!parse_utf8(out)) return false;
    run = pos_;
  }
}

// Expects pos_ on the bracket or brace, as peek() leaves it. The depth is tested before the flags
// are written, so level 127 is the last one stored; index 0 stands for the top level and is
// unused.
bool Reader::open_container(bool object) {
  ++pos_;
  if (++depth_ > kMaxDepth) return fail_at(pos_ - 1, text::kRecursionLimitExceeded);
  object_[depth_] = object;
  first_[depth_] = true;
  return true;
}

bool Reader::read_null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kNull) return invalid_type(expected);
  return parse_ident("null");
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kBool) return invalid_type(expected);
  if (cur() == 't') {
    if (!parse_ident("true")) return false;
    out = true;
    return true;
  }
  if (!parse_ident("false")) return false;
  out = false;
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kString) return invalid_type(expected);
  ++pos_;
  // Cleared only once the kind is known to match, so a value of another kind leaves the target as
  // it was.
  out.clear();
  return parse_string(&out);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kNumber) return invalid_type(expected);
  return parse_number(out);
}

// With a max of 255, 300 fails as an invalid value at its last digit. 1.0 and 1e3 are refused as
// floats even though they are whole, and so are integers beyond 64 bits, since parse_number() made
// them doubles.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::kUnsigned:
      if (n.u > max) return fail(text::invalid_value(n.describe(), expected));
      out = n.u;
      return true;
    case Number::Type::kSigned:
      // "-0" is zero; every other signed integer is negative.
      if (n.i != 0) return fail(text::invalid_value(n.describe(), expected));
      out = 0;
      return true;
    case Number::Type::kFloat:
      break;
  }
  return fail(text::invalid_type(n.describe(), expected));
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::kUnsigned:
      // The cast needs a max that is not negative. min is not consulted for a number without a
      // minus sign, so callers must pass a min of zero or less.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return fail(text::invalid_value(n.describe(), expected));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Type::kSigned:
      if (n.i < min || n.i > max) return fail(text::invalid_value(n.describe(), expected));
      out = n.i;
      return true;
    case Number::Type::kFloat:
      break;
  }
  return fail(text::invalid_type(n.describe(), expected));
}

bool Reader::read_double(double& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::kUnsigned:
      // Integers above 2^53 may be rounded here, as a double cannot hold all of them.
      out = static_cast<double>(n.u);
      break;
    case Number::Type::kSigned:
      out = static_cast<double>(n.i);
      break;
    case Number::Type::kFloat:
      out = n.f;
      break;
  }
  return true;
}

// Scalars are read whole first, so a malformed one reports its own syntax error instead of the
// type mismatch, and the mismatch points at the value's last byte.
bool Reader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  std::string found;
  switch (*kind) {
    case Kind::kNull:
      if (!parse_ident("null")) return false;
      found = text::kFoundNull;
      break;
    case Kind::kBool: {
      bool value = cur() == 't';
      if (!parse_ident(value ? "true" : "false")) return false;
      found = text::found_bool(value);
      break;
    }
    case Kind::kNumber: {
      Number n;
      if (!parse_number(n)) return false;
      found = n.describe();
      break;
    }
    case Kind::kString: {
      std::string value;
      ++pos_;
      if (!parse_string(&value)) return false;
      found = text::found_string(value);
      break;
    }
    case Kind::kArray:
      // The container is left unread, so the error is placed at its opening bracket, not through
      // fail(), which would point one byte earlier.
      return fail_at(pos_, text::invalid_type(text::kFoundSequence, expected));
    case Kind::kObject:
      return fail_at(pos_, text::invalid_type(text::kFoundMap, expected));
  }
  return fail(text::invalid_type(found, expected));
}

// Skipped input is held to the same rules as input that is kept: an out-of-range number or a bad
// escape still fails. The recursion is bounded because open_container() refuses level 128.
bool Reader::skip_value() {
  auto kind = peek();
  if (!kind) return false;
  switch (*kind) {
    case Kind::kNull:
      return parse_ident("null");
    case Kind::kBool:
      return parse_ident(cur() == 't' ? "true" : "false");
    case Kind::kNumber: {
      Number n;
      return parse_number(n);
    }
    case Kind::kString:
      ++pos_;
      return parse_string(nullptr);
    case Kind::kArray:
      if (!open_container(false)) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return ok();
    case Kind::kObject:
      if (!open_container(true)) return false;
      // One shared buffer serves all nesting levels; nested objects may overwrite it because the
      // names are not used.
      while (next_member(skipped_key_)) {
        if (!skip_value()) return false;
      }
      return ok();
  }
  return false;
}

bool Reader::begin_array(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kArray) return invalid_type(expected);
  return open_container(false);
}

bool Reader::next_element() {
  // Comes before the misuse check because a failure can leave depth_ and the flags out of step
  // with the caller's loop.
  if (failed_) return false;
  if (depth_ == 0 || object_[depth_]) common::fatal("json::Reader::next_element outside an array");
  skip_whitespace();
  if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingList);
  std::uint8_t c = data_[pos_];
  // Covers both the empty array and the end after an element. The false returned here looks the
  // same as a failure, which is why loops finish with ok().
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  // No comma is due before the first element. For "[,1]" this returns true and the value read then
  // fails on the comma.
  if (first_[depth_]) {
    first_[depth_] = false;
    return true;
  }
  if (c != ',') return fail_at(pos_, text::kExpectedListCommaOrEnd);
  ++pos_;
  skip_whitespace();
  if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingValue);
  // Checked here because the next call would otherwise take the bracket of "[1,]" as an ordinary
  // end.
  if (data_[pos_] == ']') return fail_at(pos_, text::kTrailingComma);
  return true;
}

bool Reader::begin_object(std::string_view expected) {
  auto kind = peek();
  if (!kind) return false;
  if (*kind != Kind::kObject) return invalid_type(expected);
  return open_container(true);
}

// Repeated names are passed on as they come; detecting them is left to the caller, who can report
// one through fail_at_key().
bool Reader::next_member(std::string& key) {
  if (failed_) return false;
  if (depth_ == 0 || !object_[depth_]) common::fatal("json::Reader::next_member outside an object");
  skip_whitespace();
  if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingObject);
  std::uint8_t c = data_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first_[depth_]) {
    first_[depth_] = false;
  } else {
    if (c != ',') return fail_at(pos_, text::kExpectedObjectCommaOrEnd);
    ++pos_;
    skip_whitespace();
    if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingValue);
    c = data_[pos_];
    if (c == '}') return fail_at(pos_, text::kTrailingComma);
  }
  if (c != '"') return fail_at(pos_, text::kKeyMustBeAString);
  ++pos_;
  key.clear();
  if (!parse_string(&key)) return false;
  // Saved now because white space and the colon move pos_ on, and fail_at_key() needs the place of
  // the closing quote.
  key_end_ = pos_ - 1;
  skip_whitespace();
  if (pos_ >= size_) return fail_at(size_, text::kEofWhileParsingObject);
  if (data_[pos_] != ':') return fail_at(pos_, text::kExpectedColon);
  ++pos_;
  return true;
}

// Call it after the top-level value is complete. An open container is a caller's mistake and goes
// to fatal(), but a failed read may leave one open, so failed_ is tested first.
bool Reader::finish() {
  if (failed_) return false;
  if (depth_ != 0) common::fatal("json::Reader::finish inside an open array or object");
  skip_whitespace();
  if (pos_ < size_) return fail_at(pos_, text::kTrailingCharacters);
  return true;
}

}  // namespace common::json

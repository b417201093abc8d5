// TaggedUrnError: why a tagged URN could not be parsed, built or compared.
//
// A plain value. Each kind has a fixed display text; the kinds that carry a payload
// embed it in their text. The kind order is fixed (other error types convert by it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace urn {

class TaggedUrnError {
 public:
  enum class Kind : std::uint8_t {
    Empty,                  // no payload
    MissingPrefix,          // no payload
    EmptyPrefix,            // no payload
    InvalidTagFormat,       // text
    EmptyTagComponent,      // text: a detail message
    InvalidCharacter,       // text: a detail message
    DuplicateKey,           // text: the key
    NumericKey,             // text: the key
    UnterminatedQuote,      // position
    InvalidEscapeSequence,  // position
    PrefixMismatch,         // expected, actual
    WhitespaceInInput,      // text: the whole input
  };

  static TaggedUrnError empty();
  static TaggedUrnError missing_prefix();
  static TaggedUrnError empty_prefix();
  static TaggedUrnError invalid_tag_format(std::string text);
  static TaggedUrnError empty_tag_component(std::string detail);
  static TaggedUrnError invalid_character(std::string detail);
  static TaggedUrnError duplicate_key(std::string key);
  static TaggedUrnError numeric_key(std::string key);
  static TaggedUrnError unterminated_quote(std::size_t position);
  static TaggedUrnError invalid_escape_sequence(std::size_t position);
  static TaggedUrnError prefix_mismatch(std::string expected, std::string actual);
  static TaggedUrnError whitespace_in_input(std::string input);

  Kind kind() const { return kind_; }
  // The text payload (empty for kinds without one).
  const std::string& text() const { return text_; }
  // The character position of UnterminatedQuote and InvalidEscapeSequence (else 0).
  std::size_t position() const { return position_; }
  // The two prefixes of PrefixMismatch (meaningful for that kind only).
  const std::string& expected() const { return text_; }
  const std::string& actual() const { return actual_; }

  // The display text.
  std::string to_string() const;
  // The kind's name, e.g. "DuplicateKey".
  std::string_view kind_name() const;

  friend bool operator==(const TaggedUrnError&, const TaggedUrnError&) = default;

 private:
  TaggedUrnError(Kind kind, std::string text = {}, std::size_t position = 0,
                 std::string actual = {})
      : kind_(kind), text_(std::move(text)), position_(position), actual_(std::move(actual)) {}

  Kind kind_;
  std::string text_;  // also PrefixMismatch's expected prefix
  std::size_t position_;
  std::string actual_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const TaggedUrnError& error);

}  // namespace urn

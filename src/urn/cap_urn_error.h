// CapUrnError: why a cap URN could not be parsed, or why a cap could not be applied to a
// runtime input.
//
// A plain value. Each kind has a fixed display text; the kinds that carry a payload embed
// it in their text. The kind order is fixed (it is the error's variant number).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "urn/tagged_urn_error.h"

namespace urn {

class CapUrnError {
 public:
  enum class Kind : std::uint8_t {
    Empty,                     // no payload
    MissingCapPrefix,          // no payload
    InvalidTagFormat,          // text
    EmptyTagComponent,         // text
    InvalidCharacter,          // text
    DuplicateKey,              // text
    NumericKey,                // text
    UnterminatedQuote,         // position
    InvalidEscapeSequence,     // position
    MissingInSpec,             // no payload
    MissingOutSpec,            // no payload
    EmptyValue,                // text: the key
    InvalidInSpec,             // text: a detail message
    InvalidOutSpec,            // text: a detail message
    InvalidEffect,             // text: a detail message
    InvalidEffectApplication,  // text: a detail message
    IllegalDeclaration,        // text: a detail message
  };

  static CapUrnError empty();
  static CapUrnError missing_cap_prefix();
  static CapUrnError invalid_tag_format(std::string text);
  static CapUrnError empty_tag_component(std::string text);
  static CapUrnError invalid_character(std::string text);
  static CapUrnError duplicate_key(std::string key);
  static CapUrnError numeric_key(std::string key);
  static CapUrnError unterminated_quote(std::size_t position);
  static CapUrnError invalid_escape_sequence(std::size_t position);
  static CapUrnError missing_in_spec();
  static CapUrnError missing_out_spec();
  static CapUrnError empty_value(std::string key);
  static CapUrnError invalid_in_spec(std::string detail);
  static CapUrnError invalid_out_spec(std::string detail);
  static CapUrnError invalid_effect(std::string detail);
  static CapUrnError invalid_effect_application(std::string detail);
  static CapUrnError illegal_declaration(std::string detail);

  // The cap URN error for a tagged URN error met while reading a cap URN. Payloads move
  // over unchanged; every prefix fault becomes MissingCapPrefix (PrefixMismatch drops its
  // two prefixes) and leading or trailing whitespace becomes InvalidCharacter carrying the
  // whole input.
  static CapUrnError from_tagged(TaggedUrnError error);

  Kind kind() const { return kind_; }
  // The text payload (empty for kinds without one).
  const std::string& text() const { return text_; }
  // The character position of UnterminatedQuote and InvalidEscapeSequence (else 0).
  std::size_t position() const { return position_; }

  // The display text.
  std::string to_string() const;
  // The kind's name, e.g. "IllegalDeclaration".
  std::string_view kind_name() const;

  friend bool operator==(const CapUrnError&, const CapUrnError&) = default;

 private:
  CapUrnError(Kind kind, std::string text = {}, std::size_t position = 0)
      : kind_(kind), text_(std::move(text)), position_(position) {}

  Kind kind_;
  std::string text_;
  std::size_t position_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const CapUrnError& error);

}  // namespace urn

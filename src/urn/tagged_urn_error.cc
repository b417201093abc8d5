/*
 * Builds and renders tagged URN errors. Each factory pairs a kind with the payload slots that kind
 * uses and leaves the others at their defaults, which matters because equality compares all slots.
 * The parser and the builder return these values inside a Result. The two rendering functions
 * switch on the kind alone and read only the slots its factory filled, so a new kind needs a
 * factory and a case in both switches.
 */
#include "urn/tagged_urn_error.h"

#include <utility>

namespace urn {

TaggedUrnError TaggedUrnError::empty() { return TaggedUrnError(Kind::Empty); }
TaggedUrnError TaggedUrnError::missing_prefix() { return TaggedUrnError(Kind::MissingPrefix); }
TaggedUrnError TaggedUrnError::empty_prefix() { return TaggedUrnError(Kind::EmptyPrefix); }
TaggedUrnError TaggedUrnError::invalid_tag_format(std::string text) {
  return TaggedUrnError(Kind::InvalidTagFormat, std::move(text));
}
TaggedUrnError TaggedUrnError::empty_tag_component(std::string detail) {
  return TaggedUrnError(Kind::EmptyTagComponent, std::move(detail));
}
TaggedUrnError TaggedUrnError::invalid_character(std::string detail) {
  return TaggedUrnError(Kind::InvalidCharacter, std::move(detail));
}
TaggedUrnError TaggedUrnError::duplicate_key(std::string key) {
  return TaggedUrnError(Kind::DuplicateKey, std::move(key));
}
TaggedUrnError TaggedUrnError::numeric_key(std::string key) {
  return TaggedUrnError(Kind::NumericKey, std::move(key));
}
// Leaves the text empty: the position is the whole payload, and the display text is put together
// from it on demand.
TaggedUrnError TaggedUrnError::unterminated_quote(std::size_t position) {
  return TaggedUrnError(Kind::UnterminatedQuote, {}, position);
}
TaggedUrnError TaggedUrnError::invalid_escape_sequence(std::size_t position) {
  return TaggedUrnError(Kind::InvalidEscapeSequence, {}, position);
}
// The expected prefix shares the slot of the ordinary text payload, so the unused position has to
// be passed as 0 to reach the last argument.
TaggedUrnError TaggedUrnError::prefix_mismatch(std::string expected, std::string actual) {
  return TaggedUrnError(Kind::PrefixMismatch, std::move(expected), 0, std::move(actual));
}
TaggedUrnError TaggedUrnError::whitespace_in_input(std::string input) {
  return TaggedUrnError(Kind::WhitespaceInInput, std::move(input));
}

// Builds a fresh string on each call. For example, the detail "empty value for key 'k'" under
// EmptyTagComponent reads "Tag key or value cannot be empty: empty value for key 'k'".
std::string TaggedUrnError::to_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "Tagged URN cannot be empty";
    case Kind::MissingPrefix:
      return "Tagged URN must have a prefix followed by ':'";
    case Kind::EmptyPrefix:
      return "Tagged URN prefix cannot be empty";
    case Kind::InvalidTagFormat:
      return "Invalid tag format (must be key=value): " + text_;
    case Kind::EmptyTagComponent:
      return "Tag key or value cannot be empty: " + text_;
    case Kind::InvalidCharacter:
      return "Invalid character in tag: " + text_;
    case Kind::DuplicateKey:
      return "Duplicate tag key: " + text_;
    case Kind::NumericKey:
      return "Tag key cannot be purely numeric: " + text_;
    case Kind::UnterminatedQuote:
      return "Unterminated quote at position " + std::to_string(position_);
    case Kind::InvalidEscapeSequence:
      // The parser counts characters from 0 and reports the one after the backslash: in k="a\n"
      // that is the n, position 5.
      return "Invalid escape sequence at position " + std::to_string(position_) +
             " (only \" and \\ allowed)";
    case Kind::PrefixMismatch:
      return "Cannot compare URNs with different prefixes: '" + text_ + "' vs '" + actual_ + "'";
    case Kind::WhitespaceInInput:
      return "Tagged URN has leading or trailing whitespace: '" + text_ + "'";
  }
  // Reached only if the kind holds a value outside the enumeration, as every enumerator returns
  // above.
  return {};
}

// The view points at a string literal, so it stays valid after the error is gone.
std::string_view TaggedUrnError::kind_name() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::MissingPrefix:
      return "MissingPrefix";
    case Kind::EmptyPrefix:
      return "EmptyPrefix";
    case Kind::InvalidTagFormat:
      return "InvalidTagFormat";
    case Kind::EmptyTagComponent:
      return "EmptyTagComponent";
    case Kind::InvalidCharacter:
      return "InvalidCharacter";
    case Kind::DuplicateKey:
      return "DuplicateKey";
    case Kind::NumericKey:
      return "NumericKey";
    case Kind::UnterminatedQuote:
      return "UnterminatedQuote";
    case Kind::InvalidEscapeSequence:
      return "InvalidEscapeSequence";
    case Kind::PrefixMismatch:
      return "PrefixMismatch";
    case Kind::WhitespaceInInput:
      return "WhitespaceInInput";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const TaggedUrnError& error) {
  return out << error.to_string();
}

}  // namespace urn

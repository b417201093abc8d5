/*
 * Builds, converts and prints the reasons for refusing a cap URN or its application. Each factory
 * pairs one kind with the payload that kind uses, a text or a position, and leaves the rest at its
 * default. from_tagged() translates errors of the tagged URN layer by calling these factories,
 * while to_string() and kind_name() switch on the stored kind. The constructor is private, so
 * outside code gets a new error through a factory, which keeps kind and payload matched. A new
 * kind needs a case in both of those switches.
 */
#include "urn/cap_urn_error.h"

#include <utility>

namespace urn {

CapUrnError CapUrnError::empty() { return CapUrnError(Kind::Empty); }
CapUrnError CapUrnError::missing_cap_prefix() { return CapUrnError(Kind::MissingCapPrefix); }
// The text factories take their argument by value and move it on, so a caller's temporary is not
// copied.
CapUrnError CapUrnError::invalid_tag_format(std::string text) {
  return CapUrnError(Kind::InvalidTagFormat, std::move(text));
}
CapUrnError CapUrnError::empty_tag_component(std::string text) {
  return CapUrnError(Kind::EmptyTagComponent, std::move(text));
}
CapUrnError CapUrnError::invalid_character(std::string text) {
  return CapUrnError(Kind::InvalidCharacter, std::move(text));
}
CapUrnError CapUrnError::duplicate_key(std::string key) {
  return CapUrnError(Kind::DuplicateKey, std::move(key));
}
CapUrnError CapUrnError::numeric_key(std::string key) {
  return CapUrnError(Kind::NumericKey, std::move(key));
}
// The {} fills the text parameter so that the position lands in the third one.
CapUrnError CapUrnError::unterminated_quote(std::size_t position) {
  return CapUrnError(Kind::UnterminatedQuote, {}, position);
}
CapUrnError CapUrnError::invalid_escape_sequence(std::size_t position) {
  return CapUrnError(Kind::InvalidEscapeSequence, {}, position);
}
CapUrnError CapUrnError::missing_in_spec() { return CapUrnError(Kind::MissingInSpec); }
CapUrnError CapUrnError::missing_out_spec() { return CapUrnError(Kind::MissingOutSpec); }
CapUrnError CapUrnError::empty_value(std::string key) {
  return CapUrnError(Kind::EmptyValue, std::move(key));
}
// The detail is only the part after the prefix that to_string() adds: "x" is displayed as "Invalid
// 'in' spec: x".
CapUrnError CapUrnError::invalid_in_spec(std::string detail) {
  return CapUrnError(Kind::InvalidInSpec, std::move(detail));
}
CapUrnError CapUrnError::invalid_out_spec(std::string detail) {
  return CapUrnError(Kind::InvalidOutSpec, std::move(detail));
}
CapUrnError CapUrnError::invalid_effect(std::string detail) {
  return CapUrnError(Kind::InvalidEffect, std::move(detail));
}
CapUrnError CapUrnError::invalid_effect_application(std::string detail) {
  return CapUrnError(Kind::InvalidEffectApplication, std::move(detail));
}
CapUrnError CapUrnError::illegal_declaration(std::string detail) {
  return CapUrnError(Kind::IllegalDeclaration, std::move(detail));
}

// Several tagged kinds share one cap kind, so the mapping cannot be reversed: MissingPrefix and
// EmptyPrefix come out as errors that compare equal.
CapUrnError CapUrnError::from_tagged(TaggedUrnError error) {
  using From = TaggedUrnError::Kind;
  switch (error.kind()) {
    case From::Empty:
      return empty();
    case From::MissingPrefix:
    case From::EmptyPrefix:
    case From::PrefixMismatch:
      return missing_cap_prefix();
    case From::InvalidTagFormat:
      return invalid_tag_format(error.text());
    case From::EmptyTagComponent:
      return empty_tag_component(error.text());
    case From::InvalidCharacter:
    case From::WhitespaceInInput:
      return invalid_character(error.text());
    case From::DuplicateKey:
      return duplicate_key(error.text());
    case From::NumericKey:
      return numeric_key(error.text());
    // These two kinds carry position() instead of text(). No offset is added, since
    // CapUrn::from_string() hands the tagged parser the same text it was given.
    case From::UnterminatedQuote:
      return unterminated_quote(error.position());
    case From::InvalidEscapeSequence:
      return invalid_escape_sequence(error.position());
  }
  // The answer for a kind that matches no case.
  return missing_cap_prefix();
}

// Payload text is inserted as it stands, with no escaping: duplicate_key("ext") displays as
// "Duplicate tag key: ext".
std::string CapUrnError::to_string() const {
  switch (kind_) {
    case Kind::Empty:
      return "Cap identifier cannot be empty";
    case Kind::MissingCapPrefix:
      return "Cap identifier must start with 'cap:'";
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
      return "Invalid escape sequence at position " + std::to_string(position_) +
             " (only \" and \\ allowed)";
    case Kind::MissingInSpec:
      return "Cap URN is missing required 'in' tag - caps must declare their input type (use "
             "media:void for no input)";
    case Kind::MissingOutSpec:
      return "Cap URN is missing required 'out' tag - caps must declare their output type";
    case Kind::EmptyValue:
      return "Empty value for key '" + text_ + "' (use '*' for wildcard)";
    case Kind::InvalidInSpec:
      return "Invalid 'in' spec: " + text_;
    case Kind::InvalidOutSpec:
      return "Invalid 'out' spec: " + text_;
    case Kind::InvalidEffect:
      return "Invalid 'effect' spec: " + text_;
    case Kind::InvalidEffectApplication:
      return "Invalid effect application: " + text_;
    case Kind::IllegalDeclaration:
      return "Illegal cap declaration: " + text_;
  }
  return {};
}

// Returns views of string literals, which live as long as the program, so the result may outlive
// the error. text() differs: it refers into the object.
std::string_view CapUrnError::kind_name() const {
  switch (kind_) {
    case Kind::Empty:
      return "Empty";
    case Kind::MissingCapPrefix:
      return "MissingCapPrefix";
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
    case Kind::MissingInSpec:
      return "MissingInSpec";
    case Kind::MissingOutSpec:
      return "MissingOutSpec";
    case Kind::EmptyValue:
      return "EmptyValue";
    case Kind::InvalidInSpec:
      return "InvalidInSpec";
    case Kind::InvalidOutSpec:
      return "InvalidOutSpec";
    case Kind::InvalidEffect:
      return "InvalidEffect";
    case Kind::InvalidEffectApplication:
      return "InvalidEffectApplication";
    case Kind::IllegalDeclaration:
      return "IllegalDeclaration";
  }
  // A kind that matches no case gives an empty view whose data() is null.
  return {};
}

// Adds neither the kind's name nor a line break.
std::ostream& operator<<(std::ostream& out, const CapUrnError& error) {
  return out << error.to_string();
}

}  // namespace urn

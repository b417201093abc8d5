// TaggedUrn::from_string: one pass over the characters of the tag text with a fixed set
// of states; no recursion, no backtracking.
#include <string>
#include <string_view>

#include "urn/tag_grammar.h"
#include "urn/tagged_urn.h"
#include "urn/unicode.h"

namespace urn {

namespace {

using common::err;
using ParseResult = common::Result<TaggedUrn, TaggedUrnError>;

// What the next character may be. The text ?k="a;b" goes from TagStart through
// AfterPrefixQualifier, InKey, AfterEquals and InQuotedValue to AfterClosingQuote; its semicolon
// does not end the tag because only the states outside quotes treat one as a separator.
enum class State {
  TagStart,
  AfterPrefixQualifier,  // read "?" or "!" before a key
  InKey,
  AfterSuffixQualifier,  // read "?" or "!" after a key
  AfterEquals,
  InUnquotedValue,
  InQuotedValue,
  AfterBackslash,  // inside a quoted value
  AfterClosingQuote,
};

std::string ch(char32_t c) { return unicode::utf8(c); }
std::string num(std::size_t n) { return std::to_string(n); }

TaggedUrnError invalid(std::string detail) {
  return TaggedUrnError::invalid_character(std::move(detail));
}

// Tests the first and the last code point only; white space further inside is left to the later
// checks. Expects well-formed UTF-8, which from_string ensures by repairing the input first.
bool has_edge_white_space(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  if (unicode::is_white_space(unicode::next_code_point(text, pos))) return true;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character, since
  // decoding must start there.
  std::size_t last = text.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
  return unicode::is_white_space(unicode::next_code_point(text, last));
}

// The tag being read.
struct PendingTag {
  std::string key;
  std::string value;
  // Tells k="" from a bare k: both leave the value empty, but only the bare key becomes "*".
  bool has_value = false;
  char qualifier = 0;  // 0, '?' or '!'

  void reset() {
    key.clear();
    value.clear();
    has_value = false;
    qualifier = 0;
  }
};

// Turns the pending tag into its stored value, hands it to the shared grammar check that also
// serves the builder, and clears the tag for the next one. Returns the error, or nothing on
// success.
std::optional<TaggedUrnError> finish(PendingTag& tag, TagMap& tags) {
  std::string stored;
  if (!tag.has_value) {
    // A bare k is stored as "*", while ?k and k? both become "?": the side the qualifier stood on
    // is not kept.
    stored = tag.qualifier == 0 ? std::string("*") : std::string(1, tag.qualifier);
  } else if (tag.qualifier == 0) {
    stored = std::move(tag.value);
  } else {
    const std::string& v = tag.value;
    // Only a value that is exactly one sigil is refused, so ?k=* fails here and ?k=*a does not.
    // Quoting makes no difference, because the quotes are already gone: ?k="*" fails too.
    if (v == "!" || v == "*" || v == "?") {
      const std::string q(1, tag.qualifier);
      return invalid("qualifier '" + q + "' on key '" + tag.key +
                     "' cannot combine with sigil value '" + v + "': use a real value (e.g. '" + q +
                     tag.key + "=v') or drop the qualifier");
    }
    // With the qualifier '!' and the value v this gives "!=v", the same for !k=v and k!=v.
    stored = std::string(1, tag.qualifier) + "=" + v;
  }
  auto inserted = grammar::finish_tag(tags, std::move(tag.key), std::move(stored));
  // The key, and in one branch the value, were moved from, so they must be cleared before the next
  // tag appends to them.
  tag.reset();
  return inserted;
}

}  // namespace

ParseResult TaggedUrn::from_string(std::string_view input) {
  // Declared outside the block because input becomes a view of it and is read until the end of the
  // function.
  std::string repaired;
  if (!unicode::is_valid_utf8(input)) {
    repaired = unicode::to_valid_utf8(input);
    input = repaired;
  }

  // Runs before the empty check, so a text of blanks only is reported as WhitespaceInInput, not as
  // Empty.
  if (has_edge_white_space(input)) {
    return err(TaggedUrnError::whitespace_in_input(std::string(input)));
  }
  if (input.empty()) return err(TaggedUrnError::empty());
  // Only the first colon splits: "cap:in=media:" has the prefix "cap" and the tag text
  // "in=media:".
  const std::size_t colon = input.find(':');
  if (colon == std::string_view::npos) return err(TaggedUrnError::missing_prefix());
  if (colon == 0) return err(TaggedUrnError::empty_prefix());

  std::string prefix = unicode::to_lower(input.substr(0, colon));
  const std::string_view text = input.substr(colon + 1);
  TagMap tags;
  // No tags is a valid URN. Longer runs such as ";;" reach the same result through the loop.
  if (text.empty() || text == ";") return assemble(std::move(prefix), std::move(tags));

  State state = State::TagStart;
  PendingTag tag;
  std::size_t byte = 0;
  // Kept apart from the byte offset: a two-byte character advances byte by 2 but p by 1, and error
  // messages report p.
  std::size_t p = 0;  // character position of c in the tag text
  for (; byte < text.size(); ++p) {
    const char32_t c = unicode::next_code_point(text, byte);
    switch (state) {
      case State::TagStart:
        if (c == '?' || c == '!') {
          tag.qualifier = static_cast<char>(c);
          state = State::AfterPrefixQualifier;
        } else if (c == ';') {
          // Runs of ";" between or around tags are allowed.
        } else if (grammar::is_key_char(c)) {
          unicode::append_utf8(tag.key, grammar::ascii_lower(c));
          state = State::InKey;
        } else {
          return err(invalid("invalid character '" + ch(c) + "' at position " + num(p)));
        }
        break;

      case State::AfterPrefixQualifier:
        if (!grammar::is_key_char(c)) {
          return err(invalid("expected key character after '" + std::string(1, tag.qualifier) +
                             "' qualifier, got '" + ch(c) + "' at position " + num(p)));
        }
        unicode::append_utf8(tag.key, grammar::ascii_lower(c));
        state = State::InKey;
        break;

      case State::InKey:
        if (c == '=') {
          state = State::AfterEquals;
        } else if (c == ';') {
          if (auto failed = finish(tag, tags)) return err(std::move(*failed));
          state = State::TagStart;
        } else if (c == '?' || c == '!') {
          // A qualifier already set in this state can only be a prefix one, since reading a suffix
          // one leaves InKey. This refuses ?k! and also ?k?.
          if (tag.qualifier != 0) {
            return err(
                invalid("duplicate qualifier '" + ch(c) + "' at position " + num(p) +
                        ": prefix and infix qualifiers cannot be combined on the same key '" +
                        tag.key + "'"));
          }
          tag.qualifier = static_cast<char>(c);
          state = State::AfterSuffixQualifier;
        } else if (grammar::is_key_char(c)) {
          unicode::append_utf8(tag.key, grammar::ascii_lower(c));
        } else {
          return err(invalid("invalid character '" + ch(c) + "' in key at position " + num(p)));
        }
        break;

      case State::AfterSuffixQualifier:
        if (c == ';') {
          if (auto failed = finish(tag, tags)) return err(std::move(*failed));
          state = State::TagStart;
        } else if (c == '=') {
          state = State::AfterEquals;
        } else {
          return err(invalid("expected '=' or ';' after '" + tag.key +
                             std::string(1, tag.qualifier) + "' suffix qualifier, got '" + ch(c) +
                             "' at position " + num(p)));
        }
        break;

      case State::AfterEquals:
        // Set before the character is examined, so that an empty quoted value still counts as a
        // value.
        tag.has_value = true;
        if (c == '"') {
          state = State::InQuotedValue;
        } else if (c == ';') {
          // An empty value has to be written with quotes to get past this state; k=; is refused.
          return err(TaggedUrnError::empty_tag_component("empty value for key '" + tag.key + "'"));
        } else if (grammar::is_unquoted_value_char(c)) {
          // Unquoted values are lowercased as they are read; the quoted branch below appends the
          // character unchanged.
          unicode::append_utf8(tag.value, grammar::ascii_lower(c));
          state = State::InUnquotedValue;
        } else {
          return err(invalid("invalid character '" + ch(c) + "' in value at position " + num(p)));
        }
        break;

      case State::InUnquotedValue:
        if (c == ';') {
          if (auto failed = finish(tag, tags)) return err(std::move(*failed));
          state = State::TagStart;
        } else if (grammar::is_unquoted_value_char(c)) {
          unicode::append_utf8(tag.value, grammar::ascii_lower(c));
        } else {
          return err(
              invalid("invalid character '" + ch(c) + "' in unquoted value at position " + num(p)));
        }
        break;

      case State::InQuotedValue:
        if (c == '"') {
          state = State::AfterClosingQuote;
        } else if (c == '\\') {
          state = State::AfterBackslash;
        } else {
          unicode::append_utf8(tag.value, c);
        }
        break;

      case State::AfterBackslash:
        // Only the quote and the backslash can be escaped; \n is an error, not a line break.
        if (c != '"' && c != '\\') return err(TaggedUrnError::invalid_escape_sequence(p));
        unicode::append_utf8(tag.value, c);
        state = State::InQuotedValue;
        break;

      case State::AfterClosingQuote:
        // Nothing may be glued to a closing quote: k="a"b fails at the b.
        if (c != ';') {
          return err(invalid("expected ';' or end after quoted value, got '" + ch(c) +
                             "' at position " + num(p)));
        }
        if (auto failed = finish(tag, tags)) return err(std::move(*failed));
        state = State::TagStart;
        break;
    }
  }

  // The end of the text acts like a final semicolon: a complete tag is finished, and a state that
  // still needs a character yields an error.
  switch (state) {
    case State::TagStart:
      break;
    case State::AfterPrefixQualifier:
      return err(TaggedUrnError::empty_tag_component("qualifier '" + std::string(1, tag.qualifier) +
                                                     "' at end of input has no key"));
    case State::InKey:
    case State::AfterSuffixQualifier:
    case State::InUnquotedValue:
    case State::AfterClosingQuote:
      if (auto failed = finish(tag, tags)) return err(std::move(*failed));
      break;
    case State::AfterEquals:
      return err(TaggedUrnError::empty_tag_component("empty value for key '" + tag.key + "'"));
    case State::InQuotedValue:
    case State::AfterBackslash:
      // After the loop p is the number of characters read, so k="ab reports position 5, one past
      // the last character.
      return err(TaggedUrnError::unterminated_quote(p));
  }
  return assemble(std::move(prefix), std::move(tags));
}

}  // namespace urn

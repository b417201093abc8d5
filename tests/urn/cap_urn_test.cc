/*
 * Checks how cap URN text is parsed, normalised, printed and refused, and how a parsed cap infers
 * the output media for a runtime input. Most tests are tables whose rows go through
 * CapUrn::from_string and end in canonical text or in an error's display text, so a change of
 * wording fails just as a change of behaviour does. The cap_urn and media_urn helpers are used
 * where the text is meant to parse and a later step is under test. The tests share no mutable
 * state and can run in any order.
 */
#include "urn/cap_urn.h"
#include "support/urn_parse.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

namespace urn {
namespace {

using test_support::cap_urn;
using test_support::media_urn;

// Folds success and failure into one string, so a table needs only one expected column. When a row
// that should parse is refused, the failure output then shows the error text in place of the
// canonical text.
std::string canonical_or_error(std::string_view text) {
  const auto r = CapUrn::from_string(text);
  return r.ok() ? r->to_string() : r.error().to_string();
}

// Keys are lowercased and sorted by name, with a leading ? ignored for the order:
// "cap:zeta;Alpha;out=media:void;?effect" becomes "cap:alpha;?effect;out=media:void;zeta". Values
// equal to a default, namely in=media: and effect=declared, are dropped. An unquoted NONE is
// lowercased, while the quoted "A b" keeps its case. The quoted "MEDIA:Text" still ends in lower
// case because a media value is parsed and reprinted as a media URN.
TEST(CapUrnTest, CanonicalTextNormalisesDefaultsEffectsCaseAndOrder) {
  struct Case {
    std::string_view input;
    std::string_view canonical;
  };
  const Case table[] = {
      {"cap:effect=none", "cap:effect=none"},
      {"cap:out=media:void", "cap:out=media:void"},
      {"cap:in=media:;out=media:void", "cap:out=media:void"},
      {"cap:in=*;out=media:void;effect=declared", "cap:out=media:void"},
      {"cap:in;out=media:void", "cap:out=media:void"},
      {"cap:effect=patch", "cap:effect=patch"},
      {"cap:?effect", "cap:?effect"},
      {"cap:effect", "cap:?effect"},
      {"cap:effect=*", "cap:?effect"},
      {"cap:effect?", "cap:?effect"},
      {"cap:effect=?", "cap:?effect"},
      {"cap:effect=NONE", "cap:effect=none"},
      {"CAP:IN=media:text;Out=media:void", "cap:in=media:text;out=media:void"},
      {"cap:in=\"MEDIA:Text\";effect=none", "cap:effect=none;in=media:text"},
      {"cap:zeta;Alpha;out=media:void;?effect", "cap:alpha;?effect;out=media:void;zeta"},
      {"cap:op=\"A b\";out=media:void", "cap:op=\"A b\";out=media:void"},
      {"cap:;;out=media:void;;", "cap:out=media:void"},
      // Media values are replaced by their canonical text, which is quoted when it holds
      // ";" or "=".
      {"cap:out=\"media:record;enc=utf-8;download-result\";in=\"media:model-spec;enc=utf-8\";"
       "download-model",
       "cap:download-model;in=\"media:enc=utf-8;model-spec\";out=\"media:download-result;enc=utf-"
       "8;record\""},
      {"cap:in=\"media:;\";out=\"media:void;\"", "cap:out=media:void"},
  };
  for (const Case& c : table) {
    // The trace names the raw input, which neither comparison below would print; several rows
    // share the same canonical text.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_or_error(c.input), c.canonical);
    // The canonical text is a fixed point.
    EXPECT_EQ(canonical_or_error(c.canonical), c.canonical);
  }
}

// A missing in or out reads as media:, and a missing effect reads as declared. An effect without a
// constraint has the text "?", whichever spelling was parsed.
TEST(CapUrnTest, ParsedPartsAndEffectCodes) {
  struct Case {
    std::string_view input;
    // The three views are filled in this order, so each row gives the input media, then the output
    // media, then the effect text.
    std::string_view in_urn, out_urn, effect_text;
    CapEffect effect;
    // Written as a literal in each row and not computed from the enum, so that renumbering the
    // effects fails here.
    std::uint8_t code;
  };
  const Case table[] = {
      {"cap:effect=none", "media:", "media:", "none", CapEffect::None, 2},
      {"cap:out=media:void", "media:", "media:void", "declared", CapEffect::Declared, 1},
      {"cap:effect=patch", "media:", "media:", "patch", CapEffect::Patch, 3},
      {"cap:?effect;in=media:text", "media:text", "media:", "?", CapEffect::Unconstrained, 0},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.input);
    const CapUrn u = cap_urn(c.input);
    EXPECT_EQ(u.in_urn(), c.in_urn);
    EXPECT_EQ(u.out_urn(), c.out_urn);
    EXPECT_EQ(u.effect_text(), c.effect_text);
    EXPECT_EQ(u.effect(), c.effect);
    EXPECT_EQ(u.effect_code(), c.code);
    // in, out and effect are structural keys, so a cap that has nothing else has no operation
    // tags.
    EXPECT_TRUE(u.tags().empty());
    // The parsed media objects must print the same text as in_urn and out_urn, including the
    // media: used for a missing key.
    EXPECT_EQ(u.in_media().to_string(), c.in_urn);
    EXPECT_EQ(u.out_media().to_string(), c.out_urn);
  }
}

TEST(CapUrnTest, OperationTagsExcludeStructuralKeysAndKeepStoredValues) {
  // The tags cover three stored forms: a bare key is stored as "*", ?dry as "?", and mode!=fast as
  // "!=fast" with its operator kept in the value. The effect=? part goes to the effect and must
  // not show up among the tags.
  const CapUrn u = cap_urn("cap:Download-Model;in=media:text;out=media:json;mode!=fast;?dry;effect=?");
  const TagMap expected = {{"download-model", "*"}, {"dry", "?"}, {"mode", "!=fast"}};
  EXPECT_EQ(u.tags(), expected);
  // tags_urn carries the cap prefix with the operation tags alone, so it is not the whole cap.
  EXPECT_EQ(u.tags_urn().prefix(), "cap");
  EXPECT_EQ(u.tags_urn().tags(), expected);
  // build_tagged_urn, unlike tags_urn, puts in, out and the effect back, and therefore prints the
  // same text as the cap.
  EXPECT_EQ(u.build_tagged_urn().to_string(), u.to_string());
  // Structural and operation tags are sorted together by key: dry, effect, in, mode, out. The ?
  // before dry and effect plays no part in the order.
  EXPECT_EQ(u.to_string(),
            "cap:download-model;?dry;?effect;in=media:text;mode!=fast;out=media:json");
}

// Equality works on the normalised form, so a default written out, another tag order or another
// key case makes no difference, while a different tag or effect does.
TEST(CapUrnTest, EqualityComparesTextsAndOperationTags) {
  EXPECT_EQ(cap_urn("cap:in=media:;out=media:void"), cap_urn("cap:out=media:void"));
  EXPECT_EQ(cap_urn("cap:b;a;out=media:void"), cap_urn("CAP:A;B;OUT=media:void"));
  EXPECT_FALSE(cap_urn("cap:a;out=media:void") == cap_urn("cap:b;out=media:void"));
  // Both caps have media: on each side and no operation tags, so the effect alone must tell them
  // apart.
  EXPECT_FALSE(cap_urn("cap:?effect") == cap_urn("cap:effect=none"));
  // The left cap has the effect declared by default, which differs from patch although the media
  // are the same.
  EXPECT_FALSE(cap_urn("cap:out=media:void") == cap_urn("cap:out=media:void;effect=patch"));
  // Copies compare equal and print alike.
  const CapUrn original = cap_urn("cap:download-model;out=media:json");
  const CapUrn copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.to_string(), original.to_string());
}

// Each row fixes the kind and the full display text. Effect errors quote the stored value:
// effect?=none is reported as '?=none', and a quoted "NONE" keeps its upper case and so is not
// recognised, unlike the unquoted NONE accepted above.
TEST(CapUrnTest, ParseErrorsKindsAndDisplayTexts) {
  using K = CapUrnError::Kind;
  struct Case {
    std::string_view input;
    K kind;
    std::string_view display;
  };
  // Positions count from 0 after the prefix. In "cap:a b" the key a is at 0 and the space at 1. In
  // cap:a="x the tag part has offsets 0 to 3, so the unterminated quote is reported at 4, the end
  // of the text.
  const Case table[] = {
      {"", K::Empty, "Cap identifier cannot be empty"},
      {"cap", K::MissingCapPrefix, "Cap identifier must start with 'cap:'"},
      {":x", K::MissingCapPrefix, "Cap identifier must start with 'cap:'"},
      {"media:void", K::MissingCapPrefix, "Cap identifier must start with 'cap:'"},
      {" cap:effect=none", K::InvalidCharacter, "Invalid character in tag:  cap:effect=none"},
      {"cap:effect=none ", K::InvalidCharacter, "Invalid character in tag: cap:effect=none "},
      {"cap:a b", K::InvalidCharacter,
       "Invalid character in tag: invalid character ' ' in key at position 1"},
      {"cap:a=", K::EmptyTagComponent, "Tag key or value cannot be empty: empty value for key 'a'"},
      {"cap:a=1;a=2", K::DuplicateKey, "Duplicate tag key: a"},
      {"cap:123=v", K::NumericKey, "Tag key cannot be purely numeric: 123"},
      {"cap:a=\"x", K::UnterminatedQuote, "Unterminated quote at position 4"},
      {"cap:a=\"\\n\"", K::InvalidEscapeSequence,
       "Invalid escape sequence at position 4 (only \" and \\ allowed)"},
      // Keys differing only in the case of a non-ASCII letter collide once lowercased fully.
      {"cap:\xC3\x89;\xC3\xA9;out=media:void", K::DuplicateKey, "Duplicate tag key: \xC3\xA9"},
      {"cap:!effect", K::InvalidEffect,
       "Invalid 'effect' spec: Unsupported effect '!'. Supported values are declared, none, "
       "patch, or explicit unconstrained ?effect/effect=*"},
      {"cap:effect=\"NONE\"", K::InvalidEffect,
       "Invalid 'effect' spec: Unsupported effect 'NONE'. Supported values are declared, none, "
       "patch, or explicit unconstrained ?effect/effect=*"},
      {"cap:effect?=none", K::InvalidEffect,
       "Invalid 'effect' spec: Unsupported effect '?=none'. Supported values are declared, none, "
       "patch, or explicit unconstrained ?effect/effect=*"},
      {"cap:effect=identity", K::InvalidEffect,
       "Invalid 'effect' spec: Unsupported effect 'identity'. Supported values are declared, "
       "none, patch, or explicit unconstrained ?effect/effect=*"},
      {"cap:?in;out=media:void", K::InvalidInSpec,
       "Invalid 'in' spec: Invalid media URN for in spec '?': failed to parse media URN: Tagged "
       "URN must have a prefix followed by ':'"},
      {"cap:!in;out=media:void", K::InvalidInSpec,
       "Invalid 'in' spec: Invalid media URN for in spec '!': failed to parse media URN: Tagged "
       "URN must have a prefix followed by ':'"},
      {"cap:in=cap:x;out=media:void", K::InvalidInSpec,
       "Invalid 'in' spec: Invalid media URN for in spec 'cap:x': invalid media URN prefix: "
       "expected 'media', got 'cap'"},
      {"cap:out=\"media:void;text\"", K::InvalidOutSpec,
       "Invalid 'out' spec: Invalid media URN for out spec 'media:void;text': media:void is "
       "atomic and cannot be refined; got extra tag(s): text. Move why/how this void is used "
       "into cap-tags or args, not the media URN."},
      // The input is checked before the output.
      {"cap:in=x:y;out=z:w", K::InvalidInSpec,
       "Invalid 'in' spec: Invalid media URN for in spec 'x:y': invalid media URN prefix: "
       "expected 'media', got 'x'"},
      // The effect is read before the media.
      {"cap:in=x:y;effect=bad", K::InvalidEffect,
       "Invalid 'effect' spec: Unsupported effect 'bad'. Supported values are declared, none, "
       "patch, or explicit unconstrained ?effect/effect=*"},
      // A quoted media value holding a comma parses, but its canonical text prints the comma
      // bare and does not parse back.
      {"cap:in=\"media:a=\\\"x,y\\\"\";out=media:void", K::InvalidInSpec,
       "Invalid 'in' spec: Invalid media URN 'media:a=x,y': failed to parse media URN: Invalid "
       "character in tag: invalid character ',' in unquoted value at position 3"},
      {"cap:out=\"media:a=\\\"x,y\\\"\"", K::InvalidOutSpec,
       "Invalid 'out' spec: Invalid media URN 'media:a=x,y': failed to parse media URN: Invalid "
       "character in tag: invalid character ',' in unquoted value at position 3"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.input);
    const auto r = CapUrn::from_string(c.input);
    // The error is read below, which needs a failed result, so this has to be an ASSERT that
    // leaves the test. The streamed r-> is evaluated only when the parse wrongly succeeded, when a
    // value is there to print.
    ASSERT_FALSE(r.ok()) << r->to_string();
    // The kind name is added because a failed comparison of a scoped enum does not print its
    // enumerator.
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().kind_name();
    EXPECT_EQ(r.error().to_string(), c.display);
  }
}

// Two rules are covered: a cap that declares nothing is refused, and effect=none needs the
// declared input to conform to the declared output. With in=media:text and
// out=media:enc=utf-8;text the input has no enc, so it fails; swapped round, the extra enc on the
// input does no harm. A missing key is open in a declaration, so in=media: does not prove !secret,
// though it does meet ?secret.
TEST(CapUrnTest, AdmissibilityRules) {
  // Shared by five spellings of the same cap. Writing out a default, as in=media: or
  // effect=declared do, adds nothing and does not avoid the refusal.
  constexpr std::string_view kBareTop =
      "Illegal cap declaration: illegal bare top cap; use cap:effect=none for identity, or "
      "declare a non-vacuous input/output/effect/tag";
  struct Case {
    std::string_view input;
    std::string_view result;  // canonical text, or the error's display text
  };
  const Case table[] = {
      {"cap:", kBareTop},
      {"cap:;", kBareTop},
      {"cap:in=media:;out=media:", kBareTop},
      {"cap:in", kBareTop},
      {"cap:effect=declared", kBareTop},
      // Any tag anywhere lifts the cap off the top, a ?k tag included.
      {"cap:in=media:?x", "cap:in=media:?x"},
      {"cap:out=media:?x", "cap:out=media:?x"},
      {"cap:?op", "cap:?op"},
      {"cap:effect=patch", "cap:effect=patch"},
      {"cap:?effect", "cap:?effect"},
      // Identity: the input must conform to the output (extra input tags are fine).
      {"cap:effect=none;in=\"media:text;enc=utf-8\";out=media:text",
       "cap:effect=none;in=\"media:enc=utf-8;text\";out=media:text"},
      {"cap:effect=none;in=media:text;out=\"media:text;enc=utf-8\"",
       "Illegal cap declaration: effect=none requires declared input 'media:text' to conform to "
       "declared output 'media:enc=utf-8;text'"},
      {"cap:effect=none;out=media:!secret",
       "Illegal cap declaration: effect=none requires declared input 'media:' to conform to "
       "declared output 'media:!secret'"},
      {"cap:effect=none;out=media:?secret", "cap:effect=none;out=media:?secret"},
      // A patch always reaches its output from its input.
      {"cap:effect=patch;in=\"media:text;enc=ascii\";out=\"media:text;enc=utf-8\"",
       "cap:effect=patch;in=\"media:enc=ascii;text\";out=\"media:enc=utf-8;text\""},
      {"cap:effect=patch;in=media:a;out=media:void", "cap:effect=patch;in=media:a;out=media:void"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_or_error(c.input), c.result);
  }
}

// The conversion merges some kinds. A missing, an empty and a mismatched prefix all become
// MissingCapPrefix, and the two mismatched prefixes are dropped from the text. Outer whitespace
// joins InvalidCharacter. Other details, such as a key or the position 7, are carried over into
// the message.
TEST(CapUrnTest, TaggedUrnErrorConversion) {
  using T = TaggedUrnError;
  using K = CapUrnError::Kind;
  struct Case {
    TaggedUrnError from;
    K kind;
    std::string_view display;
  };
  const Case table[] = {
      {T::empty(), K::Empty, "Cap identifier cannot be empty"},
      {T::missing_prefix(), K::MissingCapPrefix, "Cap identifier must start with 'cap:'"},
      {T::empty_prefix(), K::MissingCapPrefix, "Cap identifier must start with 'cap:'"},
      {T::prefix_mismatch("cap", "media"), K::MissingCapPrefix,
       "Cap identifier must start with 'cap:'"},
      {T::invalid_tag_format("t"), K::InvalidTagFormat,
       "Invalid tag format (must be key=value): t"},
      {T::empty_tag_component("empty key"), K::EmptyTagComponent,
       "Tag key or value cannot be empty: empty key"},
      {T::invalid_character("d"), K::InvalidCharacter, "Invalid character in tag: d"},
      {T::whitespace_in_input(" x:y"), K::InvalidCharacter, "Invalid character in tag:  x:y"},
      {T::duplicate_key("k"), K::DuplicateKey, "Duplicate tag key: k"},
      {T::numeric_key("42"), K::NumericKey, "Tag key cannot be purely numeric: 42"},
      {T::unterminated_quote(7), K::UnterminatedQuote, "Unterminated quote at position 7"},
      {T::invalid_escape_sequence(3), K::InvalidEscapeSequence,
       "Invalid escape sequence at position 3 (only \" and \\ allowed)"},
  };
  for (const Case& c : table) {
    // The trace uses the source kind, since rows that convert to the same kind and text could not
    // be told apart otherwise.
    SCOPED_TRACE(c.from.kind_name());
    const CapUrnError e = CapUrnError::from_tagged(c.from);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.to_string(), c.display);
  }
}

// These errors are built directly through their factories. Parsing gives a missing in or out the
// value media:, so no row in the tables above yields the missing-spec errors.
TEST(CapUrnTest, ErrorKindsOutsideParsingKeepTheirTexts) {
  using K = CapUrnError::Kind;
  // The number itself is pinned, so a kind inserted before this one must not shift it.
  EXPECT_EQ(static_cast<int>(K::IllegalDeclaration), 16);
  EXPECT_EQ(CapUrnError::missing_in_spec().to_string(),
            "Cap URN is missing required 'in' tag - caps must declare their input type (use "
            "media:void for no input)");
  EXPECT_EQ(CapUrnError::missing_out_spec().to_string(),
            "Cap URN is missing required 'out' tag - caps must declare their output type");
  EXPECT_EQ(CapUrnError::empty_value("k").to_string(),
            "Empty value for key 'k' (use '*' for wildcard)");
  EXPECT_EQ(CapUrnError::invalid_effect_application("x").to_string(),
            "Invalid effect application: x");
  EXPECT_EQ(CapUrnError::missing_in_spec().kind_name(), "MissingInSpec");
}

// The runtime input is first matched against the declared input, then the effect decides the
// output. For the patch from media:draft to media:final, the delta removes draft and adds final,
// so media:draft;lang=en becomes media:final;lang=en. The result is checked as a media URN again:
// patching media:a;b from a to void would leave void beside b, which is refused.
TEST(CapUrnTest, RuntimeOutputInference) {
  struct Case {
    std::string_view cap;
    std::string_view input;
    std::string_view result;  // output media text, or the error's display text
  };
  // Compare the !secret rows with the declaration check: a declared media: leaves secret open, but
  // a runtime input is a complete description, so media:text counts as having no secret.
  const Case table[] = {
      // none: the runtime input itself.
      {"cap:effect=none;in=media:text", "media:text;enc=utf-8", "media:enc=utf-8;text"},
      {"cap:effect=none", "media:void", "media:void"},
      // declared: the declared output.
      {"cap:in=media:text;out=\"media:json;record\"", "media:text;lang=en", "media:json;record"},
      // patch: the input's other tags stay, the changed tag takes the output's value.
      {"cap:effect=patch;in=\"media:text;enc=ascii\";out=\"media:text;enc=utf-8\"",
       "media:text;enc=ascii;lang=en", "media:enc=utf-8;lang=en;text"},
      {"cap:effect=patch;in=media:draft;out=media:final", "media:draft;lang=en",
       "media:final;lang=en"},
      // unconstrained: nothing to infer.
      {"cap:?effect;in=media:text", "media:text",
       "Invalid effect application: Cannot infer runtime output for an unconstrained effect "
       "request"},
      // The runtime input must satisfy the declared input.
      {"cap:in=media:text;out=media:json", "media:json",
       "Invalid effect application: Runtime input 'media:json' does not conform to declared "
       "input 'media:text'"},
      // Closed world: a key the runtime input lacks is absent.
      {"cap:in=media:!secret;out=media:json", "media:text", "media:json"},
      {"cap:in=media:!secret;out=media:json", "media:secret",
       "Invalid effect application: Runtime input 'media:secret' does not conform to declared "
       "input 'media:!secret'"},
      {"cap:in=media:?lang;out=media:json", "media:text", "media:json"},
      // The patched media must still be a media URN.
      {"cap:effect=patch;in=media:a;out=media:void", "media:a;b",
       "Invalid effect application: Failed to apply media delta to runtime input 'media:a;b': "
       "media:void is atomic and cannot be refined; got extra tag(s): b. Move why/how this void "
       "is used into cap-tags or args, not the media URN."},
  };
  for (const Case& c : table) {
    // Both texts go into the trace because the same cap appears in several rows with different
    // inputs.
    SCOPED_TRACE(std::string(c.cap) + " <- " + std::string(c.input));
    // The cap and the media are temporaries that end with this statement, so the result must not
    // refer to them when it is read below.
    const auto r = cap_urn(c.cap).apply_to_runtime_input_media(media_urn(c.input));
    EXPECT_EQ(r.ok() ? r->to_string() : r.error().to_string(), c.result);
    if (!r.ok()) {
      // A bad input, an unconstrained effect and a failed patch share this kind, so only the
      // display text tells them apart.
      EXPECT_EQ(r.error().kind(), CapUrnError::Kind::InvalidEffectApplication);
    }
  }
}

// Streaming prints the normalised text and not the text that was parsed: the prefix and both keys
// come out in lower case.
TEST(CapUrnTest, StreamsAsCanonicalText) {
  std::ostringstream out;
  out << cap_urn("CAP:OUT=media:void;Z");
  EXPECT_EQ(out.str(), "cap:out=media:void;z");
}

}  // namespace
}  // namespace urn

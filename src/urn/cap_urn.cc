/*
 * Parses cap text into a checked value, prints it in canonical form, applies its effect to a
 * concrete input and hands matching to formal::exec. from_string() resolves in, out and effect,
 * strips those three tags, tests the rest and lets assemble() check admissibility before the
 * constructor runs. The object then holds each media twice: as text, which printing, equality and
 * apply_to_runtime_input_media() use, and as a parsed URN, which matching reaches through
 * wf_cap(). The effect is likewise kept as text and as a code derived from it.
 */
#include "urn/cap_urn.h"

#include <utility>

#include "common/fatal.h"
#include "formal/generated/cap_matching.h"
#include "urn/cap_urn_messages.h"
#include "urn/tagged_urn_builder.h"

namespace urn {

namespace {

constexpr std::string_view kAnyMedia = "media:";

// The canonical media text of a direction's text, or the parse failure's display text.
common::Result<std::string, std::string> canonical_media(const std::string& text) {
  // The default skips the parser. Any other text is replaced by its printed form, so two spellings
  // that print alike end up as equal texts in the cap.
  if (text == kAnyMedia) return text;
  auto media = MediaUrn::from_string(text);
  if (!media) return common::err(media.error().to_string());
  return media->to_string();
}

std::uint8_t effect_code_of(std::string_view effect) {
  if (effect == "?") return 0;
  if (effect == "declared") return 1;
  if (effect == "none") return 2;
  return 3;  // "patch": the only other text normalize_effect_value() lets through
}

}  // namespace

common::Result<CapUrn, CapUrnError> CapUrn::from_string(std::string_view text) {
  auto parsed = TaggedUrn::from_string(text);
  if (!parsed) return common::err(CapUrnError::from_tagged(std::move(parsed).error()));
  const TaggedUrn& urn = parsed.value();
  // Tested before a tag is looked at, so a URN with another prefix gives MissingCapPrefix even if
  // its effect is unsupported too.
  if (urn.prefix() != "cap") return common::err(CapUrnError::missing_cap_prefix());

  const std::string in_text = process_direction_tag(urn.tags(), "in");
  const std::string out_text = process_direction_tag(urn.tags(), "out");
  auto effect = normalize_effect_value(urn.tags());
  // An unsupported effect is reported ahead of a malformed in or out, because the media texts are
  // parsed only below.
  if (!effect) return common::err(std::move(effect).error());

  auto in_urn = canonical_media(in_text);
  if (!in_urn) {
    return common::err(
        CapUrnError::invalid_in_spec(cap_messages::in_spec_unparsable(in_text, in_urn.error())));
  }
  auto out_urn = canonical_media(out_text);
  if (!out_urn) {
    return common::err(CapUrnError::invalid_out_spec(
        cap_messages::out_spec_unparsable(out_text, out_urn.error())));
  }

  // A copy, since urn refers to a const value. The three structural keys must go:
  // build_tagged_urn() adds them itself, and validate_admissible() tests whether the remaining map
  // is empty.
  TagMap tags = urn.tags();
  tags.erase("in");
  tags.erase("out");
  tags.erase("effect");
  if (auto failed = validate_non_structural_tags(tags)) return common::err(std::move(*failed));

  return assemble(std::move(in_urn).value(), std::move(out_urn).value(), std::move(effect).value(),
                  std::move(tags));
}

// Only an absent key and a stored "*" become "media:". Other stored text, "?" included, is passed
// on for canonical_media() to parse or refuse.
std::string CapUrn::process_direction_tag(const TagMap& tags, std::string_view key) {
  const auto it = tags.find(key);
  if (it == tags.end() || it->second == "*") return std::string(kAnyMedia);
  return it->second;
}

// No effect tag is not the same as an unconstrained one: absence gives "declared", while a stored
// "*" or "?" gives "?". The comparison is exact, so a stored "None" is refused.
common::Result<std::string, CapUrnError> CapUrn::normalize_effect_value(const TagMap& tags) {
  const auto it = tags.find("effect");
  if (it == tags.end()) return std::string("declared");
  const std::string& stored = it->second;
  // The bare key (any value) and ?effect both mean unconstrained.
  if (stored == "?" || stored == "*") return std::string("?");
  if (stored == "none" || stored == "patch" || stored == "declared") return stored;
  return common::err(CapUrnError::invalid_effect(cap_messages::unsupported_effect(stored)));
}

// A dry run whose builder is thrown away. build_tagged_urn() later feeds the same tags to a
// builder and stops the program if one is refused, so a refusal has to surface here as an ordinary
// error.
std::optional<CapUrnError> CapUrn::validate_non_structural_tags(const TagMap& tags) {
  // The builder lowercases keys with the full Unicode mapping while the parser lowercases
  // A-Z only, so two keys that differ in the case of another letter collide here.
  auto builder = TaggedUrnBuilder::create("cap");
  for (const auto& [key, stored] : tags) {
    // tag() is called on an rvalue, so the builder is given up here and refilled from the result
    // below; after a failure it is not used again.
    auto next = std::move(builder).tag(key, stored);
    if (!next) return CapUrnError::from_tagged(std::move(next).error());
    builder = std::move(next).value();
  }
  return std::nullopt;
}

common::Result<CapUrn, CapUrnError> CapUrn::assemble(std::string in_urn, std::string out_urn,
                                                     std::string effect, TagMap tags) {
  // The canonical texts of a media URN need not parse back (a quoted value of characters
  // that neither stand bare nor force quoting prints bare), so they are read again here.
  auto in_media = MediaUrn::from_string(in_urn);
  if (!in_media) {
    return common::err(CapUrnError::invalid_in_spec(
        cap_messages::media_unparsable(in_urn, in_media.error().to_string())));
  }
  auto out_media = MediaUrn::from_string(out_urn);
  if (!out_media) {
    return common::err(CapUrnError::invalid_out_spec(
        cap_messages::media_unparsable(out_urn, out_media.error().to_string())));
  }
  if (auto failed = validate_admissible(*in_media, *out_media, tags, effect)) {
    return common::err(std::move(*failed));
  }
  // tags is passed without a move because the object keeps the map itself as well.
  TaggedUrn tags_urn = TaggedUrn::create("cap", tags);
  // Computed ahead of the constructor call, which moves effect away; the order in which a call's
  // arguments are evaluated is not fixed.
  const std::uint8_t code = effect_code_of(effect);
  return CapUrn(std::move(in_urn), std::move(out_urn), std::move(effect),
                std::move(in_media).value(), std::move(out_media).value(), std::move(tags_urn),
                code, std::move(tags));
}

// Returns the reason for refusing the cap, or nullopt. "declared" and "?" have no branch of their
// own: the first must only pass the test for the bare cap, and the second passes outright.
std::optional<CapUrnError> CapUrn::validate_admissible(const MediaUrn& in, const MediaUrn& out,
                                                       const TagMap& tags,
                                                       std::string_view effect) {
  // All four conditions must hold. With both media and the tags empty, the effect "none" still
  // gets past this test and goes on to the conformance check.
  if (in.tagged().tags().empty() && out.tagged().tags().empty() && tags.empty() &&
      effect == "declared") {
    return CapUrnError::illegal_declaration(cap_messages::bare_top());
  }
  const std::string in_text = in.to_string();
  const std::string out_text = out.to_string();
  if (effect == "none") {
    // With "none" the input comes out unchanged, so the declared input itself must conform to the
    // declared output. The outer result tells whether the comparison could be made and the inner
    // bool gives its answer, hence two tests.
    const auto conforms = in.tagged().conforms_to(out.tagged());
    if (!conforms) {
      return CapUrnError::illegal_declaration(
          cap_messages::none_unverifiable(in_text, out_text, conforms.error().to_string()));
    }
    if (!*conforms) {
      return CapUrnError::illegal_declaration(cap_messages::none_not_conforming(in_text, out_text));
    }
  } else if (effect == "patch") {
    // The witness is the declared input with the change from declared input to declared output
    // applied. If even that does not conform to the output, the patch cannot keep its promise for
    // the very input it declares.
    const auto delta = out.tagged().delta_from(in.tagged());
    if (!delta) {
      return CapUrnError::illegal_declaration(
          cap_messages::patch_delta_uncomputable(in_text, out_text, delta.error().to_string()));
    }
    const auto witness = in.apply_delta(*delta);
    if (!witness) {
      return CapUrnError::illegal_declaration(
          cap_messages::patch_delta_unappliable(in_text, witness.error().to_string()));
    }
    const std::string witness_text = witness->to_string();
    const auto conforms = witness->tagged().conforms_to(out.tagged());
    if (!conforms) {
      return CapUrnError::illegal_declaration(
          cap_messages::patch_unverifiable(witness_text, out_text, conforms.error().to_string()));
    }
    if (!*conforms) {
      return CapUrnError::illegal_declaration(
          cap_messages::patch_not_conforming(witness_text, out_text));
    }
  }
  return std::nullopt;
}

// Works from the text, not from effect_code_: a cast of the code would turn "?" (0) into Declared
// (0).
CapEffect CapUrn::effect() const {
  if (effect_ == "declared") return CapEffect::Declared;
  if (effect_ == "none") return CapEffect::None;
  if (effect_ == "patch") return CapEffect::Patch;
  if (effect_ == "?") return CapEffect::Unconstrained;
  common::fatal("CapUrn invariant: invalid stored effect '" + effect_ + "'");
}

// Skips the values that process_direction_tag() and normalize_effect_value() supply for absent
// tags, so an explicit effect=declared is not printed. A refused tag is fatal here because
// construction has already checked the parts.
TaggedUrn CapUrn::build_tagged_urn() const {
  auto builder = TaggedUrnBuilder::create("cap");
  const auto add = [&builder](std::string_view key, std::string_view value,
                              std::string_view invariant) {
    auto next = std::move(builder).tag(key, value);
    if (!next) common::fatal(std::string(invariant) + ": " + next.error().to_string());
    builder = std::move(next).value();
  };
  if (in_urn_ != kAnyMedia) add("in", in_urn_, "in_urn guaranteed non-empty");
  if (out_urn_ != kAnyMedia) add("out", out_urn_, "out_urn guaranteed non-empty");
  if (effect_ != "declared") add("effect", effect_, "effect guaranteed valid");
  for (const auto& [key, stored] : tags_) add(key, stored, "tag values validated at construction");
  return std::move(builder).build_allow_empty();
}

std::string CapUrn::to_string() const { return build_tagged_urn().to_string(); }

common::Result<MediaUrn, CapUrnError> CapUrn::apply_to_runtime_input_media(
    const MediaUrn& input) const {
  // Read back from the stored texts, as a value made elsewhere would have to be.
  auto in = MediaUrn::from_string(in_urn_);
  // This failure and the one for out below keep their own kinds, InvalidInSpec and InvalidOutSpec;
  // the later ones are InvalidEffectApplication.
  if (!in) {
    return common::err(
        CapUrnError::invalid_in_spec(cap_messages::stored_in_unparsable(in.error().to_string())));
  }
  auto out = MediaUrn::from_string(out_urn_);
  if (!out) {
    return common::err(CapUrnError::invalid_out_spec(
        cap_messages::stored_out_unparsable(out.error().to_string())));
  }
  const std::string input_text = input.to_string();
  const std::string in_text = in->to_string();
  const std::string out_text = out->to_string();

  // Comes before the switch, so a cap with effect "?" and an unfit input reports the input, not
  // the effect.
  const auto admitted = input.tagged().satisfies(in->tagged());
  if (!admitted) {
    return common::err(
        CapUrnError::invalid_effect_application(cap_messages::runtime_input_uncomparable(
            input_text, in_text, admitted.error().to_string())));
  }
  if (!*admitted) {
    return common::err(CapUrnError::invalid_effect_application(
        cap_messages::runtime_input_not_conforming(input_text, in_text)));
  }

  // Empty until the switch fills it. A branch that does not set it returns, so it holds a value
  // afterwards.
  std::optional<MediaUrn> candidate;
  switch (effect()) {
    case CapEffect::Declared:
      candidate = *out;
      break;
    case CapEffect::None:
      candidate = input;
      break;
    case CapEffect::Patch: {
      // The change is derived from the two declared media but applied to the actual input. Success
      // in validate_admissible() covers the declared input only, so both steps can still fail
      // here.
      const auto delta = out->tagged().delta_from(in->tagged());
      if (!delta) {
        return common::err(CapUrnError::invalid_effect_application(
            cap_messages::delta_underivable(in_text, out_text, delta.error().to_string())));
      }
      auto patched = input.apply_delta(*delta);
      if (!patched) {
        return common::err(CapUrnError::invalid_effect_application(
            cap_messages::delta_unappliable(input_text, patched.error().to_string())));
      }
      candidate = std::move(patched).value();
      break;
    }
    case CapEffect::Unconstrained:
      return common::err(
          CapUrnError::invalid_effect_application(cap_messages::unconstrained_effect()));
  }

  // Runs for "declared" too, where the candidate is a copy of out and is compared with its own
  // source.
  const auto produced = candidate->tagged().satisfies(out->tagged());
  if (!produced) {
    return common::err(
        CapUrnError::invalid_effect_application(cap_messages::runtime_output_unverifiable(
            candidate->to_string(), out_text, produced.error().to_string())));
  }
  if (!*produced) {
    return common::err(CapUrnError::invalid_effect_application(
        cap_messages::runtime_output_not_conforming(candidate->to_string(), out_text)));
  }
  return std::move(*candidate);
}

bool CapUrn::accepts(const CapUrn& other) const {
  return formal::exec::accepts(wf_cap(), other.wf_cap());
}

// Argument order carries the roles: this registered cap goes first, the request second. Swapping
// them asks a different question.
bool CapUrn::is_dispatchable(const CapUrn& request) const {
  return formal::exec::dispatch(wf_cap(), request.wf_cap());
}

bool CapUrn::is_equivalent(const CapUrn& other) const {
  return formal::exec::equivalent(wf_cap(), other.wf_cap());
}

std::uint64_t CapUrn::specificity() const {
  const formal::runtime::Nat score = formal::exec::specificity(wf_cap());
  // Must precede small(), so that a score that is not small ends the program and is never
  // returned.
  if (!score.is_small()) common::fatal("a cap's specificity fits in u64");
  return score.small();
}

// Built anew on each call. The values are positional, and input and output have the same type, so
// the compiler would not notice if they were swapped.
WfCap CapUrn::wf_cap() const {
  return WfCap{in_media_.tagged().exec(), out_media_.tagged().exec(), tags_urn_.exec(),
               effect_code_};
}

std::ostream& operator<<(std::ostream& out, const CapUrn& cap) { return out << cap.to_string(); }

}  // namespace urn

// CapUrn: the name of one capability (a cap): the media it takes in, the media it gives
// out, its effect, and the operation tags that name the operation, e.g.
//   cap:in="media:enc=utf-8;model-spec";download-model;out="media:download-result;enc=utf-8;record"
//
// A tagged URN with the prefix "cap": the tag `in` holds the input media URN, `out` the
// output media URN, `effect` one of declared, none, patch or "?" (unconstrained); every
// other tag is an operation tag. Made only by from_string(), which fills the defaults
// (input and output "media:", effect declared), normalises, checks every part and rejects
// inadmissible caps; a CapUrn is therefore always valid and admissible, and never changes.
//
// Copies share the URNs' prepared matching forms; any thread may read, copy and drop
// values concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "urn/cap_urn_error.h"
#include "urn/media_urn.h"
#include "urn/tag_map.h"
#include "urn/tagged_urn.h"
#include "urn/wf_cap.h"

namespace urn {

// The effect as CapUrn::effect() reports it. The numbering differs from the effect code
// that matching uses (CapUrn::effect_code(), where "?" is 0); both are fixed.
enum class CapEffect : std::uint8_t {
  Declared = 0,
  None = 1,
  Patch = 2,
  Unconstrained = 3,
};

class CapUrn {
 public:
  // Parses cap URN text, in this order: the tagged grammar (its errors converted by
  // CapUrnError::from_tagged), the prefix "cap", the input and output media (absent or
  // "*" means "media:"; anything else must be a media URN and is replaced by its
  // canonical text), the effect, the operation tags, then admissibility. The first failure
  // is returned; nothing else is.
  static common::Result<CapUrn, CapUrnError> from_string(std::string_view text);

  // "media:" or the canonical text of the input media URN.
  const std::string& in_urn() const { return in_urn_; }
  // "media:" or the canonical text of the output media URN.
  const std::string& out_urn() const { return out_urn_; }
  // Exactly one of "declared", "none", "patch", "?".
  const std::string& effect_text() const { return effect_; }
  // 0 for "?", 1 for "declared", 2 for "none", 3 for "patch".
  std::uint8_t effect_code() const { return effect_code_; }
  // The operation tags (every tag but in, out and effect), stored values, in key order.
  const TagMap& tags() const { return tags_; }

  // The parsed input and output media and the operation-tag URN (prefix "cap", keys
  // lowercased with the full Unicode mapping). Their prepared matching forms are the
  // forms that matching and ranking work on.
  const MediaUrn& in_media() const { return in_media_; }
  const MediaUrn& out_media() const { return out_media_; }
  const TaggedUrn& tags_urn() const { return tags_urn_; }

  CapEffect effect() const;

  // The tagged URN of the canonical text: in and out unless "media:", effect unless
  // "declared", then the operation tags.
  TaggedUrn build_tagged_urn() const;

  // The canonical text: defaults left out, tags in key byte order. Caps are registered,
  // sent and written under this text.
  std::string to_string() const;

  // The media this cap produces for a runtime input `input`: the input must satisfy the
  // declared input (closed world: a key missing from `input` is absent); then declared
  // gives the declared output, none gives `input`, patch gives `input` changed as the
  // declared input changes into the declared output; the result must satisfy the
  // declared output. An unconstrained effect cannot be applied. Failures are
  // InvalidEffectApplication.
  common::Result<MediaUrn, CapUrnError> apply_to_runtime_input_media(const MediaUrn& input) const;

  // Matching and ranking, decided by the compiled cap matching definitions on the
  // prepared forms (never on text). Below, x ⊑ y reads "x refines y" in the open world;
  // a media URN is top when each of its tags is ?k ("media:" is top). None fails.

  // This cap as a pattern: whether it accepts `other`. other's input ⊑ this input; this
  // output is top or this output ⊑ other's output; this effect is "?" or equals other's;
  // other's operation tags satisfy this cap's (closed world: a tag other lacks is absent,
  // a tag only other holds never matters).
  bool accepts(const CapUrn& other) const;

  // This registered cap: whether it can serve `request`. The request's input is top or
  // ⊑ this input; this output ⊑ the request's output; the request's effect is "?" or
  // equals this one; this cap's operation tags satisfy the request's (closed world).
  bool is_dispatchable(const CapUrn& request) const;

  // Whether the inputs and the outputs refine each other, the effects are equal ("?"
  // only to "?") and the operation tags refine each other (open world, so ?k on one
  // side and no k on the other are equivalent).
  bool is_equivalent(const CapUrn& other) const;

  // The weighted specificity score: 10000 x output score + 100 x input score +
  // operation-tag score, a URN's score being the sum of its tags' weights (?k 0, k?=v 1,
  // k 2, k!=v 3, k=v 4, !k 5). A plain weighted sum, not an ordering by parts; the effect
  // does not count. A score of 2^64 or more (some 3.6e14 output tags) stops the program
  // with "a cap's specificity fits in u64".
  std::uint64_t specificity() const;

  // The cap as the compiled definitions receive it: one more reference on each of the
  // input, output and operation-tag forms, and the effect code.
  WfCap wf_cap() const;

  // Equal input, output and effect texts and equal operation tags.
  friend bool operator==(const CapUrn& a, const CapUrn& b) {
    return a.in_urn_ == b.in_urn_ && a.out_urn_ == b.out_urn_ && a.effect_ == b.effect_ &&
           a.tags_ == b.tags_;
  }

 private:
  CapUrn(std::string in_urn, std::string out_urn, std::string effect, MediaUrn in_media,
         MediaUrn out_media, TaggedUrn tags_urn, std::uint8_t effect_code, TagMap tags)
      : in_urn_(std::move(in_urn)),
        out_urn_(std::move(out_urn)),
        effect_(std::move(effect)),
        in_media_(std::move(in_media)),
        out_media_(std::move(out_media)),
        tags_urn_(std::move(tags_urn)),
        effect_code_(effect_code),
        tags_(std::move(tags)) {}

  // The steps of from_string().
  static std::string process_direction_tag(const TagMap& tags, std::string_view key);
  static common::Result<std::string, CapUrnError> normalize_effect_value(const TagMap& tags);
  static std::optional<CapUrnError> validate_non_structural_tags(const TagMap& tags);
  static common::Result<CapUrn, CapUrnError> assemble(std::string in_urn, std::string out_urn,
                                                      std::string effect, TagMap tags);
  static std::optional<CapUrnError> validate_admissible(const MediaUrn& in, const MediaUrn& out,
                                                        const TagMap& tags,
                                                        std::string_view effect);

  std::string in_urn_;
  std::string out_urn_;
  std::string effect_;
  MediaUrn in_media_;
  MediaUrn out_media_;
  TaggedUrn tags_urn_;
  std::uint8_t effect_code_;
  TagMap tags_;
};

// Writes the canonical text.
std::ostream& operator<<(std::ostream& out, const CapUrn& cap);

}  // namespace urn

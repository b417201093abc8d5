// MediaUrn: a tagged URN with the prefix "media" that names a kind of data.
//
// "media:" (no tags) stands for any data; every media URN refines it. "media:void"
// (MEDIA_VOID) stands for no data and carries no other tag. An immutable value; any
// thread may use it.
#pragma once

#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "urn/media_urn_error.h"
#include "urn/tagged_urn.h"
#include "urn/tagged_urn_error.h"

namespace urn {

inline constexpr std::string_view MEDIA_VOID = "media:void";

class MediaUrn {
 public:
  // Checks a tagged URN: the prefix must be exactly "media" (InvalidPrefix), and a URN
  // holding the key void must hold nothing else (VoidNotAtomic, naming the other keys in
  // key order).
  static common::Result<MediaUrn, MediaUrnError> create(TaggedUrn urn);

  // TaggedUrn::from_string (a failure becomes Parse), then create().
  static common::Result<MediaUrn, MediaUrnError> from_string(std::string_view text);

  // MEDIA_VOID as a media URN.
  static MediaUrn media_void();

  const TaggedUrn& tagged() const { return urn_; }

  // Whether `key`, compared exactly as passed (not lowercased), is stored with the marker
  // value "*" (written k, k=* or with the quoted value *).
  bool has_marker_tag(std::string_view key) const;

  // TaggedUrn::get_tag: the key is lowercased.
  std::optional<std::string> get_tag(std::string_view key) const { return urn_.get_tag(key); }

  // TaggedUrn::with_tag on a copy. The result is not checked again, so a tag added to
  // media:void stands beside void.
  common::Result<MediaUrn, TaggedUrnError> with_tag(std::string_view key,
                                                    std::string_view value) const;

  // TaggedUrn::apply_delta (a prefix mismatch becomes Parse), then create().
  common::Result<MediaUrn, MediaUrnError> apply_delta(const TaggedUrnCoordinateDelta& delta) const;

  // The tagged URN's canonical text.
  std::string to_string() const { return urn_.to_string(); }

  // Open-world refinement (TaggedUrn::conforms_to): whether this URN (the instance)
  // refines `pattern`. Every media URN conforms to "media:". A failure becomes Match
  // (two media URNs never produce one).
  common::Result<bool, MediaUrnError> conforms_to(const MediaUrn& pattern) const;

  // TaggedUrn::is_equivalent: whether the two refine each other. A failure becomes Match.
  common::Result<bool, MediaUrnError> is_equivalent(const MediaUrn& other) const;

  friend bool operator==(const MediaUrn&, const MediaUrn&) = default;
  friend std::strong_ordering operator<=>(const MediaUrn& a, const MediaUrn& b) {
    return a.urn_ <=> b.urn_;
  }

 private:
  explicit MediaUrn(TaggedUrn urn) : urn_(std::move(urn)) {}

  TaggedUrn urn_;
};

std::ostream& operator<<(std::ostream& out, const MediaUrn& urn);

}  // namespace urn

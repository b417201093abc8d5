/*
 * Builds media URN errors through one factory per kind and renders them as text. The kind decides
 * which fields carry meaning, and both switch functions select by it. A new kind needs a factory
 * and a case in each switch.
 */
#include "urn/media_urn_error.h"

#include <utility>

namespace urn {

MediaUrnError MediaUrnError::invalid_prefix(std::string expected, std::string actual) {
  // The constructor requires an inner error, so kinds without one get an empty filler. The text
  // for this kind is made from the two prefixes and does not read it.
  MediaUrnError e(Kind::InvalidPrefix, TaggedUrnError::empty());
  e.expected_ = std::move(expected);
  e.actual_ = std::move(actual);
  return e;
}

MediaUrnError MediaUrnError::parse(TaggedUrnError inner) {
  return MediaUrnError(Kind::Parse, std::move(inner));
}

MediaUrnError MediaUrnError::match(TaggedUrnError inner) {
  return MediaUrnError(Kind::Match, std::move(inner));
}

MediaUrnError MediaUrnError::void_not_atomic(std::vector<std::string> extra_tags) {
  // Here too the inner error is a filler; the payload is the key list, kept in the order the
  // caller gave.
  MediaUrnError e(Kind::VoidNotAtomic, TaggedUrnError::empty());
  e.extra_tags_ = std::move(extra_tags);
  return e;
}

std::string MediaUrnError::to_string() const {
  switch (kind_) {
    case Kind::InvalidPrefix:
      return "invalid media URN prefix: expected '" + expected_ + "', got '" + actual_ + "'";
    case Kind::Parse:
      return "failed to parse media URN: " + inner_.to_string();
    case Kind::Match:
      return "media URN match error: " + inner_.to_string();
    case Kind::VoidNotAtomic: {
      std::string keys;
      for (std::size_t i = 0; i < extra_tags_.size(); ++i) {
        // The separator goes before each key but the first, so {a, b} gives "a, b" and a single
        // key has no comma.
        if (i > 0) keys += ", ";
        keys += extra_tags_[i];
      }
      return "media:void is atomic and cannot be refined; got extra tag(s): " + keys +
             ". Move why/how this void is used into cap-tags or args, not the media URN.";
    }
  }
  // Reached just for a kind value outside the enumerators. Leaving out a default label lets the
  // compiler warn when a new kind has no case.
  return {};
}

// The views refer to string literals, so they stay valid after the error object is gone.
std::string_view MediaUrnError::kind_name() const {
  switch (kind_) {
    case Kind::InvalidPrefix:
      return "InvalidPrefix";
    case Kind::Parse:
      return "Parse";
    case Kind::Match:
      return "Match";
    case Kind::VoidNotAtomic:
      return "VoidNotAtomic";
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const MediaUrnError& error) {
  return out << error.to_string();
}

}  // namespace urn

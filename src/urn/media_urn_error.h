// MediaUrnError: why a media URN could not be made or compared.
//
// A plain value with a fixed display text per kind; Parse and Match embed the display
// text of the tagged URN error they carry.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "urn/tagged_urn_error.h"

namespace urn {

class MediaUrnError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPrefix,  // expected ("media"), actual
    Parse,          // a TaggedUrnError
    Match,          // a TaggedUrnError
    VoidNotAtomic,  // extra_tags
  };

  static MediaUrnError invalid_prefix(std::string expected, std::string actual);
  static MediaUrnError parse(TaggedUrnError inner);
  static MediaUrnError match(TaggedUrnError inner);
  static MediaUrnError void_not_atomic(std::vector<std::string> extra_tags);

  Kind kind() const { return kind_; }
  const std::string& expected() const { return expected_; }
  const std::string& actual() const { return actual_; }
  // The tagged URN error of Parse and Match.
  const TaggedUrnError& inner() const { return inner_; }
  // The keys beside void, in key order.
  const std::vector<std::string>& extra_tags() const { return extra_tags_; }

  std::string to_string() const;
  std::string_view kind_name() const;

  friend bool operator==(const MediaUrnError&, const MediaUrnError&) = default;

 private:
  MediaUrnError(Kind kind, TaggedUrnError inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  TaggedUrnError inner_;
  std::string expected_;
  std::string actual_;
  std::vector<std::string> extra_tags_;
};

std::ostream& operator<<(std::ostream& out, const MediaUrnError& error);

}  // namespace urn

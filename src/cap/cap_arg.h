// CapArg: one argument of a cap definition, with the places its value may come from.
//
// A plain value that owns its texts and lists. The media URN texts (of the argument and of
// its stdin sources) are held as written and parsed where they are used.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cap/arg_source.h"
#include "urn/media_urn.h"

namespace cap {

struct CapArg {
  std::string media_urn;
  std::string name;
  // A declaration that stands instead of a stdin source (an argument may not have both).
  std::optional<std::string> accepts;
  bool required = false;
  bool is_sequence = false;
  // The value may be consumed without a length promise (only the main input may say so).
  bool streaming = false;
  std::vector<ArgSource> sources;
  std::optional<std::string> arg_description;
  // The value the command line uses when it gives none.
  std::optional<nlohmann::json> default_value;
  std::optional<nlohmann::json> metadata;

  // An argument with those fields; accepts, arg_description, default_value and metadata
  // absent, is_sequence and streaming false.
  static CapArg create(std::string media_urn, std::string name, bool required,
                       std::vector<ArgSource> sources);

  // Whether one of the stdin sources names a media URN equivalent to `media`. Position and
  // flag sources never count; a stdin text that does not parse is passed over.
  bool is_main_input(const urn::MediaUrn& media) const;

  friend bool operator==(const CapArg&, const CapArg&) = default;
};

}  // namespace cap

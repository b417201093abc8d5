// Cap: the public definition of one capability: the cap URN that identifies it, its title and
// command-line aliases, descriptions, the arguments it takes and the outputs it produces.
//
// A plain value: it owns its texts and lists, and copying copies them (the cap URN shares its
// prepared matching forms). Nothing here validates a definition: the JSON reader (cap_reader.h)
// and the definition rules (cap_validation.h) do. Any thread may read a Cap.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cap/cap_arg.h"
#include "cap/cap_output.h"
#include "cap/registered_by.h"
#include "urn/cap_urn.h"

namespace cap {

struct Cap {
  urn::CapUrn urn;
  // 0 means none was given.
  std::uint32_t version = 0;
  std::string title{};
  // Command-line names, in order; the first names the cap in its usage line.
  std::vector<std::string> aliases{};
  bool abstract = false;
  std::optional<std::string> cap_description{};
  std::optional<std::string> documentation{};
  std::map<std::string, std::string> metadata{};
  std::vector<CapArg> args{};
  std::vector<CapOutput> outputs{};
  std::optional<nlohmann::json> metadata_json{};
  std::optional<RegisteredBy> registered_by{};
  std::vector<std::string> supported_model_types{};
  std::optional<std::string> default_model_spec{};

  // A cap with those fields (cap_description present); every other field empty, absent,
  // false or 0. Callers append to args and outputs afterwards.
  static Cap with_description(urn::CapUrn urn, std::string title, std::vector<std::string> aliases,
                              std::string cap_description);

  // The canonical text of the cap URN (also the text the JSON form writes under "urn").
  std::string urn_string() const { return urn.to_string(); }

  // Whether any argument has a stdin source.
  bool accepts_stdin() const;

  // The first output whose media URN is equivalent to the out media of the cap URN, or null
  // when there is none (texts that do not parse never match). The pointer lives as long as
  // the cap's outputs are not changed.
  const CapOutput* main_output() const;

  // The JSON object of the definition (cap_writer.cc); to_json_text() is its compact text (the
  // wire), to_pretty_json_text() its text with two-space indentation (the command line).
  // Never fails: ill-formed UTF-8 in a text is written as U+FFFD.
  nlohmann::ordered_json serialize() const;
  std::string to_json_text() const;
  std::string to_pretty_json_text() const;

  friend bool operator==(const Cap&, const Cap&) = default;
};

}  // namespace cap

// CapOutput: one output of a cap definition.
//
// A plain value that owns its texts. The media URN text is held as written and parsed where
// it is used.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace cap {

// What an output passes through; its one value says the output carries the cap's input.
enum class OutputCarries : std::uint8_t { Input };

struct CapOutput {
  std::string media_urn;
  std::string name;
  std::string output_description;
  // The cap may finish without producing this output.
  bool optional = false;
  std::optional<OutputCarries> carries;
  bool is_sequence = false;
  bool streaming = false;
  std::optional<nlohmann::json> metadata;

  // An output with those fields; optional, is_sequence and streaming false, carries and
  // metadata absent.
  static CapOutput create(std::string media_urn, std::string name, std::string output_description);

  friend bool operator==(const CapOutput&, const CapOutput&) = default;
};

}  // namespace cap

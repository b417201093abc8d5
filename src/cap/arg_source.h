// ArgSource: one place an argument's value may come from.
//
// Exactly one of: Stdin (the cap's main input stream, with the media URN it arrives as),
// Position (the positional command-line word with this index, from 0) or CliFlag (the word
// after this flag, written with its dashes, e.g. "--vo-token"). A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cap {

class ArgSource {
 public:
  enum class Kind : std::uint8_t { Stdin, Position, CliFlag };

  static ArgSource from_stdin(std::string media_urn) {
    return ArgSource(Kind::Stdin, std::move(media_urn), 0);
  }
  static ArgSource from_position(std::uint64_t position) {
    return ArgSource(Kind::Position, {}, position);
  }
  static ArgSource from_cli_flag(std::string flag) {
    return ArgSource(Kind::CliFlag, std::move(flag), 0);
  }

  Kind kind() const { return kind_; }
  // "stdin", "position" or "cli_flag": the kind's key in JSON and in rule messages.
  std::string_view kind_name() const;

  // The payload of each kind, or null when the source is of another kind. The pointers live
  // as long as the source.
  const std::string* stdin_urn() const { return kind_ == Kind::Stdin ? &text_ : nullptr; }
  const std::uint64_t* position() const { return kind_ == Kind::Position ? &position_ : nullptr; }
  const std::string* cli_flag() const { return kind_ == Kind::CliFlag ? &text_ : nullptr; }

  friend bool operator==(const ArgSource&, const ArgSource&) = default;

 private:
  ArgSource(Kind kind, std::string text, std::uint64_t position)
      : kind_(kind), text_(std::move(text)), position_(position) {}

  Kind kind_;
  std::string text_;  // the media URN of Stdin, the flag of CliFlag
  std::uint64_t position_;
};

}  // namespace cap

/*
 * Gathers the argument values of one command and encodes them as the bytes its op receives. The
 * general builder walks the cap's arguments in declared order and tries the sources of each in
 * their own declared order, collecting what it finds and encoding the collection once at the end.
 * Standard input can be consumed only once, so it sits behind a cache that lives as long as the
 * call. The streaming builder skips the argument definitions and wraps the whole input as a single
 * element. A failure returns at once, so a partial payload never leaves here.
 */
#include "trevik/cartridge_runtime/cli_payload.h"

#include <optional>

#include "cap/cap_argument_value.h"
#include "trevik/cartridge_runtime/argument_payload.h"
#include "trevik/cartridge_runtime/cli_words.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Standard input as the argument sources of one build see it: read on first use, then shared.
class StdinCache {
 public:
  explicit StdinCache(const CliStdin& in) : in_(in) {}

  // The bytes of standard input; none when it is a terminal or empty.
  common::Result<std::optional<Bytes>, RuntimeError> get() {
    if (!read_) {
      // Set before the attempt, so a terminal or an empty input is remembered as "none" and not
      // tried again. After a failed read a further call would also answer "none", so callers must
      // stop at the first error.
      read_ = true;
      if (!in_.is_terminal()) {
        auto all = read_stdin_to_end(in_);
        if (!all.ok()) return common::err(std::move(all).error());
        if (!all->empty()) bytes_ = std::move(*all);
      }
    }
    // Returned as a copy: the cached bytes have to stay for the next argument that reads standard
    // input.
    return bytes_;
  }

 private:
  const CliStdin& in_;
  bool read_ = false;
  std::optional<Bytes> bytes_;
};

}  // namespace

Bytes default_value_bytes(const nlohmann::json& value) {
  if (value.is_null()) return {};
  // Strings are taken out before the JSON dump, which would add quotes: the default "abc" gives 3
  // bytes here, where its dump would give 5.
  if (value.is_string()) return to_bytes(value.get_ref<const std::string&>());
  // Never throws: a text that is not UTF-8 is written with U+FFFD.
  return to_bytes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

common::Result<Bytes, RuntimeError> build_payload_from_cli(const cap::Cap& cap,
                                                           const std::vector<std::string>& words,
                                                           const CliStdin& in) {
  StdinCache stdin_cache(in);
  if (cap.args.empty()) {
    auto bytes = stdin_cache.get();
    if (!bytes.ok()) return common::err(std::move(bytes).error());
    return std::move(*bytes).value_or(Bytes{});
  }

  const CliWords reading = read_cli_words(cap, words);
  const std::vector<std::string>& positional = reading.positional;
  std::vector<cap::CapArgumentValue> values;
  for (const cap::CapArg& arg : cap.args) {
    std::optional<cap::CapArgumentValue> found;
    for (const cap::ArgSource& source : arg.sources) {
      if (source.stdin_urn() != nullptr) {
        auto bytes = stdin_cache.get();
        // Unreadable input ends the build even if a later source or a default could have supplied
        // the value.
        if (!bytes.ok()) return common::err(std::move(bytes).error());
        // Later stdin sources of the argument would see the same bytes, so the first one
        // tried is the argument's first stdin source and names the value's media URN.
        if (bytes->has_value()) found = cap::CapArgumentValue{*source.stdin_urn(), **bytes};
      } else if (const std::uint64_t* position = source.position()) {
        // Positions count positional words, not all words: with a declared flag --x, the words "a
        // --x 1 b" leave {a, b}, so position 1 gives b and position 2 gives nothing and the next
        // source is tried.
        if (*position < positional.size()) {
          found = cap::CapArgumentValue{arg.media_urn, to_bytes(positional[*position])};
        }
      } else if (const std::string* flag = source.cli_flag()) {
        // "--x=" yields an empty text, which still counts as found and keeps the default from
        // being used.
        if (auto value = cli_flag_value(reading.flag_words, *flag)) {
          found = cap::CapArgumentValue{arg.media_urn, to_bytes(*value)};
        }
      }
      if (found) break;
    }
    if (!found && arg.default_value.has_value()) {
      found = cap::CapArgumentValue{arg.media_urn, default_value_bytes(*arg.default_value)};
    }
    if (!found) {
      // Tested after the default, so a required argument that has one does not fail here.
      if (arg.required) {
        return common::err(RuntimeError::missing_argument("Required argument '" + arg.media_urn +
                                                          "' not provided"));
      }
      continue;
    }
    values.push_back(std::move(*found));
  }

  if (values.empty()) return Bytes{};
  auto payload = encode_argument_payload(values);
  if (!payload.ok()) {
    return common::err(
        RuntimeError::serialize("Failed to encode CBOR payload: " + payload.error()));
  }
  return std::move(payload).value();
}

common::Result<Bytes, RuntimeError> build_payload_from_streaming_stdin(const cap::Cap& cap,
                                                                       const CliStdin& in) {
  auto bytes = read_stdin_to_end(in);
  if (!bytes.ok()) return common::err(std::move(bytes).error());
  auto cap_urn = urn::CapUrn::from_string(cap.urn_string());
  if (!cap_urn.ok()) {
    return common::err(RuntimeError::cli("Invalid cap URN: " + cap_urn.error().to_string()));
  }
  std::vector<cap::CapArgumentValue> values;
  // Empty input still makes one element, with zero bytes as its value.
  values.push_back(cap::CapArgumentValue{cap_urn->in_urn(), std::move(*bytes)});
  auto payload = encode_argument_payload(values);
  if (!payload.ok()) {
    return common::err(RuntimeError::serialize("Failed to serialize CBOR: " + payload.error()));
  }
  return std::move(payload).value();
}

}  // namespace trevik::cartridge_runtime

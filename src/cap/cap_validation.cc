/*
 * Checks a cap definition in a series of passes and returns the error of the first check that
 * fails, so later passes may rely on what earlier ones have settled. The argument check walks the
 * sources once and sorts them into stdin, position and flag lists, which the rules spanning the
 * whole cap then read. The output check parses the cap's out and in URNs, settles names and media,
 * and then finds the one main output that the last rule depends on. Both make their errors through
 * Breach, which holds the cap's URN text.
 */
#include "cap/cap_validation.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cap/urn_matching.h"
#include "common/fatal.h"
#include "urn/media_urn.h"

namespace cap {
namespace {

using Outcome = common::Result<void, ValidationError>;

// The constant is parsed anew on each call. A failure means a broken constant and not a bad cap,
// so it goes to fatal and never becomes a validation error.
urn::MediaUrn media_void() {
  auto parsed = parse_media_urn(urn::MEDIA_VOID);
  if (!parsed) common::fatal("MEDIA_VOID is a valid MediaUrn");
  return std::move(parsed).value();
}

// Plain range tests keep the answer independent of the C locale, and the bytes of non-ASCII
// characters fall outside the ranges whether char is signed or not.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_reserved_flag(std::string_view flag) {
  return std::find(std::begin(kReservedCliFlags), std::end(kReservedCliFlags), flag) !=
         std::end(kReservedCliFlags);
}

bool has_stdin_source(const CapArg& arg) {
  return std::any_of(arg.sources.begin(), arg.sources.end(), [](const ArgSource& source) {
    return source.kind() == ArgSource::Kind::Stdin;
  });
}

// Builds the error of one broken rule of the cap named `cap_urn`.
class Breach {
 public:
  explicit Breach(std::string cap_urn) : cap_urn_(std::move(cap_urn)) {}
  Outcome operator()(std::string issue) const {
    return common::err(ValidationError::invalid_cap_schema(cap_urn_, std::move(issue)));
  }

 private:
  std::string cap_urn_;
};

// What the source pass of the argument rules collects, each entry with the media_urn of the
// argument that declared it.
struct StdinEntry {
  // Parsed only when RULE15 compares it with the cap's input.
  const std::string* media;  // the source's media URN text
  const CapArg* arg;
};
struct PositionEntry {
  std::uint64_t position;
  // Points into the cap's own arguments, so an entry is good only while the cap is unchanged.
  const std::string* arg_media;
};
struct FlagEntry {
  const std::string* flag;
  const std::string* arg_media;
};

}  // namespace

bool is_valid_definition_name(std::string_view name) {
  if (name.empty()) return false;
  // The first character is tested apart because digits and "-" are allowed only after it: "a-1"
  // passes, "1a" and "-a" do not.
  if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '_') return false;
  }
  // The comparison is exact, so "True" is still a valid name.
  return name != "true" && name != "false" && name != "null";
}

Outcome validate_cap_args(const Cap& cap) {
  const Breach breach(cap.urn_string());
  const std::vector<CapArg>& args = cap.args;

  // Each argument is compared with the ones before it. Only equal texts clash; two spellings of
  // one URN pass here.
  for (std::size_t i = 0; i < args.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (args[j].media_urn == args[i].media_urn) {
        return breach("RULE1: Duplicate media_urn '" + args[i].media_urn + "'");
      }
    }
  }

  // An argument without sources would add nothing to the lists below and slip past the rules that
  // read them.
  for (const CapArg& arg : args) {
    if (arg.sources.empty())
      return breach("RULE2: Argument '" + arg.media_urn + "' has empty sources");
  }

  std::vector<StdinEntry> stdin_list;
  std::vector<PositionEntry> position_list;
  std::vector<FlagEntry> flag_list;
  for (const CapArg& arg : args) {
    // One slot for each source kind, indexed by the enum's value and cleared for each argument.
    // The index is not range-checked, so a new kind needs a larger array.
    std::array<bool, 3> seen{};
    for (const ArgSource& source : arg.sources) {
      bool& kind_seen = seen[static_cast<std::size_t>(source.kind())];
      if (kind_seen) {
        return breach("RULE4: Argument '" + arg.media_urn + "' has duplicate source type '" +
                      std::string(source.kind_name()) + "'");
      }
      kind_seen = true;
      switch (source.kind()) {
        case ArgSource::Kind::Stdin:
          stdin_list.push_back({source.stdin_urn(), &arg});
          break;
        case ArgSource::Kind::Position:
          position_list.push_back({*source.position(), &arg.media_urn});
          break;
        case ArgSource::Kind::CliFlag:
          flag_list.push_back({source.cli_flag(), &arg.media_urn});
          // Tested inside the pass, so a reserved flag is reported ahead of RULE7 for the same
          // argument and ahead of RULE3 for the cap.
          if (is_reserved_flag(*source.cli_flag())) {
            return breach("RULE10: Argument '" + arg.media_urn + "' uses reserved cli_flag '" +
                          *source.cli_flag() + "'");
          }
          break;
      }
    }
    // Asked once all sources of the argument have been seen, so the two kinds may stand in either
    // order.
    if (seen[static_cast<std::size_t>(ArgSource::Kind::Position)] &&
        seen[static_cast<std::size_t>(ArgSource::Kind::CliFlag)]) {
      return breach("RULE7: Argument '" + arg.media_urn +
                    "' has both position and cli_flag sources");
    }
  }

  // An argument holds at most one stdin source by now, so two entries are two arguments.
  if (stdin_list.size() >= 2) {
    // Names the first two in declaration order, even when more arguments declare stdin.
    return breach("RULE3: Arguments '" + stdin_list[0].arg->media_urn + "' and '" +
                  stdin_list[1].arg->media_urn +
                  "' both declare a stdin source; a cap has one main input");
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const CapArg& arg = args[i];
    // The form check would refuse an empty name too; the separate test lets the message identify
    // the argument by its media URN.
    if (arg.name.empty()) return breach("RULE17: Argument '" + arg.media_urn + "' has no name");
    if (!is_valid_definition_name(arg.name)) {
      return breach("RULE17: Argument name '" + arg.name + "' is not a valid name");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (args[j].name == arg.name) {
        return breach("RULE17: Arguments '" + args[j].media_urn + "' and '" + arg.media_urn +
                      "' share the name '" + arg.name + "'");
      }
    }
  }

  for (const CapArg& arg : args) {
    // Only the presence of accepts counts here; its value is not looked at.
    if (arg.accepts && has_stdin_source(arg)) {
      return breach("RULE18: Argument '" + arg.media_urn +
                    "' declares both a stdin source and accepts");
    }
  }

  const std::string& in_text = cap.urn.in_urn();
  auto in_media = parse_media_urn(in_text);
  if (!in_media) return breach("RULE15: Failed to parse in= spec: " + in_media.error().to_string());
  if (media_equivalent(*in_media, media_void())) {
    // RULE3 has already limited the list to one entry, so the count in this message is 1.
    if (!stdin_list.empty()) {
      return breach("RULE15: in= is 'media:void' but " + std::to_string(stdin_list.size()) +
                    " arg(s) declare a stdin source");
    }
  } else {
    // A stdin text that does not parse counts as no match, so it shows up as an input that nothing
    // feeds and not as a parse error.
    const bool fed = std::any_of(stdin_list.begin(), stdin_list.end(), [&](const StdinEntry& e) {
      auto media = try_parse_media_urn(*e.media);
      return media && media_equivalent(*media, *in_media);
    });
    if (!fed) {
      return breach("RULE15: in= is '" + in_text +
                    "' but no arg declares a stdin source equivalent to it");
    }
  }

  for (const CapArg& arg : args) {
    // Comes after the RULE15 block because it needs in= parsed.
    if (arg.streaming && !arg.is_main_input(*in_media)) {
      return breach("RULE14: Argument '" + arg.media_urn +
                    "' declares streaming=true but is not the main input (no stdin source "
                    "equivalent to in='" +
                    in_text + "') — only the main input may be consumed without a length promise");
    }
  }

  // Duplicates go before gaps so that they get their own message: positions 0, 0, 1 would
  // otherwise be reported by RULE6 as "expected 1 but found 0".
  for (std::size_t i = 0; i < position_list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (position_list[j].position == position_list[i].position) {
        return breach("RULE5: Duplicate position " + std::to_string(position_list[i].position) +
                      " in argument '" + *position_list[i].arg_media + "'");
      }
    }
  }

  std::vector<PositionEntry> sorted = position_list;
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const PositionEntry& a, const PositionEntry& b) { return a.position < b.position; });
  // Once sorted, distinct positions must equal their indexes. Positions 0 and 2 fail at index 1
  // with "expected 1 but found 2", and a lone 1 fails at index 0. A cap without positions passes.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].position != i) {
      return breach("RULE6: Position gap - expected " + std::to_string(i) + " but found " +
                    std::to_string(sorted[i].position));
    }
  }

  // Flags clash only when their texts are equal, so "-o" and "-O" may both be used.
  for (std::size_t i = 0; i < flag_list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (*flag_list[j].flag == *flag_list[i].flag) {
        return breach("RULE9: Duplicate cli_flag '" + *flag_list[i].flag + "' in argument '" +
                      *flag_list[i].arg_media + "'");
      }
    }
  }
  return {};
}

Outcome validate_cap_outputs(const Cap& cap) {
  const Breach breach(cap.urn_string());
  const std::vector<CapOutput>& outputs = cap.outputs;

  // Parsed before the outputs are looked at, because whether an empty list is allowed depends on
  // out= being void.
  const std::string& out_text = cap.urn.out_urn();
  auto out_media = parse_media_urn(out_text);
  if (!out_media) {
    return breach("RULE21: Failed to parse out= spec: " + out_media.error().to_string());
  }
  // Needed only for the carries rule at the end, yet a bad in= is refused here even when the cap
  // has no outputs.
  auto in_media = parse_media_urn(cap.urn.in_urn());
  if (!in_media) return breach("RULE22: Failed to parse in= spec: " + in_media.error().to_string());

  const urn::MediaUrn void_media = media_void();
  const bool out_void = media_equivalent(*out_media, void_media);
  const bool in_void = media_equivalent(*in_media, void_media);
  // Shared by the empty list, with a count of 0, and by the search for the main output below.
  auto not_exactly_one = [&](std::size_t count) {
    return breach("RULE21: out= is '" + out_text + "' but " + std::to_string(count) +
                  " outputs are equivalent to it; exactly one must be");
  };
  if (outputs.empty()) {
    if (out_void) return {};
    return not_exactly_one(0);
  }

  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const CapOutput& output = outputs[i];
    if (output.name.empty()) return breach("RULE19: Output '" + output.media_urn + "' has no name");
    if (!is_valid_definition_name(output.name)) {
      return breach("RULE19: Output name '" + output.name + "' is not a valid name");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (outputs[j].name == output.name) {
        return breach("RULE19: Outputs '" + outputs[j].media_urn + "' and '" + output.media_urn +
                      "' share the name '" + output.name + "'");
      }
    }
  }

  // Kept in step with outputs, so that an index found here also names the output it came from.
  std::vector<urn::MediaUrn> media;
  media.reserve(outputs.size());
  for (const CapOutput& output : outputs) {
    auto parsed = parse_media_urn(output.media_urn);
    if (!parsed) {
      return breach("RULE20: Output media_urn '" + output.media_urn +
                    "' is not a media URN: " + parsed.error().to_string());
    }
    for (const urn::MediaUrn& earlier : media) {
      if (media_equivalent(*parsed, earlier)) {
        return breach("RULE20: Duplicate output media_urn '" + output.media_urn + "'");
      }
    }
    media.push_back(std::move(parsed).value());
  }

  // At least one output exists by now, which a void out= does not allow. Faults in names or media
  // have been reported first.
  if (out_void) {
    return breach("RULE21: out= is 'media:void' but " + std::to_string(outputs.size()) +
                  " output(s) are declared");
  }

  std::optional<std::size_t> main;
  std::size_t equivalent = 0;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (media_equivalent(media[i], *out_media)) {
      ++equivalent;
      if (!main) main = i;
    }
  }
  // Past this line main holds a value, which each *main below relies on: it is set at the first
  // match, and exactly one match was counted.
  if (equivalent != 1) return not_exactly_one(equivalent);

  // Without an input no output may carry it, and the main output only gets a message of its own.
  // With an input the main output alone is barred, so other outputs may declare carries.
  if (in_void) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      if (!outputs[i].carries) continue;
      if (i == *main) {
        return breach("RULE22: The main output '" + outputs[i].media_urn + "' declares carries");
      }
      return breach("RULE22: Output '" + outputs[i].media_urn +
                    "' carries the input but the cap takes none");
    }
  } else if (outputs[*main].carries) {
    return breach("RULE22: The main output '" + outputs[*main].media_urn + "' declares carries");
  }
  return {};
}

}  // namespace cap

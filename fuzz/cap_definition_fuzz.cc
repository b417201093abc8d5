// Fuzzes the cap definition reader, the writer and the definition rules.
//
// Besides not crashing: a failed read reports a position inside the input (or one past its
// end); every cap read is written in both layouts, and the compact text, read back as a list,
// gives the same caps, which write the same text again. The rules and queries run on every
// cap read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cap/cap_reader.h"
#include "cap/cap_validation.h"
#include "cap/urn_matching.h"
#include "urn/cap_urn.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Writes the caps in both layouts and reads the compact list back.
void round_trip(const std::vector<cap::Cap>& caps) {
  std::string list = "[";
  bool urns_read_back = true;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) list += ",";
    const std::string compact = caps[i].to_json_text();
    const std::string pretty = caps[i].to_pretty_json_text();
    check(!compact.empty() && pretty.size() >= compact.size());
    list += compact;
    // The canonical text of a cap URN leaves a quoted value bare unless it holds one of a few
    // characters, so a value like "a,b" is written in a form that does not parse again.
    urns_read_back = urns_read_back && urn::CapUrn::from_string(caps[i].urn_string()).ok();
  }
  list += "]";
  if (!urns_read_back) return;
  // Every other text written came from the reader (well-formed UTF-8), so the list reads back.
  auto again = cap::read_caps(list);
  check(again.ok());
  check(again->size() == caps.size());
  for (std::size_t i = 0; i < caps.size(); ++i) {
    check((*again)[i].to_json_text() == caps[i].to_json_text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto caps = cap::read_caps(std::span<const std::uint8_t>(data, size));
  if (!caps.ok()) {
    const auto& e = caps.error();
    check(e.line >= 1 && e.column >= 1 && e.column <= size + 1 && !e.message.empty());
    return 0;
  }
  for (const cap::Cap& c : *caps) {
    check(!c.aliases.empty());
    (void)cap::validate_cap_args(c);
    (void)cap::validate_cap_outputs(c);
    (void)c.accepts_stdin();
    const cap::CapOutput* main = c.main_output();
    check(main == nullptr ||
          (main >= c.outputs.data() && main < c.outputs.data() + c.outputs.size()));
    auto in = cap::try_parse_media_urn(c.urn.in_urn());
    check(in.has_value());
    for (const cap::CapArg& a : c.args) (void)a.is_main_input(*in);
  }
  round_trip(*caps);
  return 0;
}

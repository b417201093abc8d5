// Fuzzes the strict JSON reader, its free-value reader and the record layer.
//
// Besides not crashing, the reader must agree with an independent JSON parser: whatever it
// accepts that parser accepts with an equal value, and whatever that parser accepts it
// accepts too unless the input trips one of the reader's own limits (nesting depth) or one of
// that parser's known leniencies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "common/json/reader.h"
#include "common/json/record.h"
#include "common/json/value.h"
#include "common/json/variant.h"

namespace {

namespace json = common::json;

struct Span {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

bool read_json(json::Reader& r, Span& v) {
  return json::Record(r, "Span").required("start", v.start).required("end", v.end).read();
}

enum class Phase { kIdle, kBusy };

bool read_json(json::Reader& r, Phase& p) {
  static constexpr json::Variant<Phase> kPhases[] = {{"Idle", Phase::kIdle},
                                                     {"Busy", Phase::kBusy}};
  return json::read_enum(r, p, kPhases);
}

struct Lease {
  std::string holder;
  std::int64_t expires = 0;
  bool renewable = false;
  std::vector<Span> spans;
  std::optional<std::string> note;
  std::optional<Phase> phase;
  std::map<std::string, nlohmann::json> extra;
};

bool read_json(json::Reader& r, Lease& v) {
  return json::Record(r, "Lease")
      .required("holder", v.holder)
      .required("expires", v.expires)
      .defaulted("renewable", v.renewable)
      .defaulted("spans", v.spans)
      .optional("note", v.note)
      .optional("phase", v.phase)
      .defaulted("extra", v.extra)
      .read();
}

bool read_event(json::Reader& r, std::uint64_t& out) {
  std::string tag;
  if (!json::peek_tag(r, "type", "internally tagged enum Event", tag)) return false;
  if (tag == "moved") {
    std::uint64_t y = 0;
    return json::Record(r, "Moved").tagged("type").required("x", out).required("y", y).read();
  }
  std::string s;
  return json::read_untagged(
      r, "Other",
      {[&](json::Reader& r) { return json::Record(r, "A").required("a", s).deny_unknown().read(); },
       [&](json::Reader& r) { return r.skip_value(); }});
}

void check_error(const json::Error& e, std::size_t size) {
  // Positions stay inside the input (or one past its end).
  if (e.line < 1 || e.column < 1 || e.column > size + 1 || e.message.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (!skipped) check_error(skipper.error(), size);

  auto value = json::read_document<nlohmann::json>(text);
  if (value.ok() != skipped) std::abort();
  if (!skipped && value.error() != skipper.error()) std::abort();

  nlohmann::json theirs = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  // That parser takes a leading byte-order mark as white space and a NUL byte as the end of
  // its input; the reader refuses both.
  const bool lenient_input =
      text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos;
  if (value.ok()) {
    if (theirs.is_discarded() || theirs != *value) std::abort();
  } else if (!theirs.is_discarded() && !lenient_input &&
             value.error().message != json::text::kRecursionLimitExceeded) {
    std::abort();
  }

  auto lease = json::read_document<Lease>(text);
  if (!lease.ok()) check_error(lease.error(), size);
  auto event = json::read_document<std::uint64_t>(text, read_event);
  if (!event.ok()) check_error(event.error(), size);
  return 0;
}

/*
 * Classifies a GGUF file from the text of its path alone. Both public functions cut the path to
 * its last component and strip the ".gguf" suffix. The projector check then compares whole pieces
 * as spelled, while the quantisation lookup normalises the name first and walks an ordered table,
 * returning the tag of the first entry that fits.
 */
#include "cartridge/model/gguf_file_names.h"

#include <algorithm>

#include "urn/unicode.h"

namespace cartridge {
namespace {

constexpr std::string_view kGgufSuffix = ".gguf";

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A needle is spelled as the normalised name is, in lower case with "-" for "_", or it could never
// match. The tag is what callers get; it differs from the needle only for "fp16".
struct Needle {
  std::string_view needle;
  std::string_view tag;
};

// Order matters: a needle that another contains comes after it.
constexpr Needle kNeedles[] = {
    {"ud-iq2-xxs", "ud-iq2-xxs"},
    {"ud-iq2-m", "ud-iq2-m"},
    {"ud-iq1-m", "ud-iq1-m"},
    {"ud-iq1-s", "ud-iq1-s"},
    {"q5-k-m", "q5-k-m"},
    {"q5-k-s", "q5-k-s"},
    {"q4-k-m", "q4-k-m"},
    {"q4-k-s", "q4-k-s"},
    {"q3-k-m", "q3-k-m"},
    {"q3-k-l", "q3-k-l"},
    {"q3-k-s", "q3-k-s"},
    {"q2-k-l", "q2-k-l"},
    {"q6-k-l", "q6-k-l"},
    {"iq4-nl", "iq4-nl"},
    {"iq4-xs", "iq4-xs"},
    {"iq3-xs", "iq3-xs"},
    {"iq2-xs", "iq2-xs"},
    {"iq2-m", "iq2-m"},
    {"q8-0", "q8-0"},
    {"q6-k", "q6-k"},
    {"q4-0", "q4-0"},
    {"q4-1", "q4-1"},
    {"q2-k", "q2-k"},
    {"bf16", "bf16"},
    {"f16", "f16"},
    {"fp16", "f16"},
    {"fp32", "fp32"},
};

bool is_boundary(char ch) { return ch == '-' || ch == '.'; }

// Whether `needle` occurs in `text` with a boundary (or an end) on both sides.
// Every occurrence is tested, overlapping ones included.
bool occurs_between_boundaries(std::string_view text, std::string_view needle) {
  // The search resumes one byte after a rejected hit. In "xq8-0-q8-0" the hit at 1 fails because
  // "x" precedes it, and the one at 6 counts.
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    const bool before = at == 0 || is_boundary(text[at - 1]);
    const bool after = end == text.size() || is_boundary(text[end]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

bool is_mmproj_filename(std::string_view path) {
  std::string_view name = base_name(path);
  if (name.ends_with(kGgufSuffix)) name.remove_suffix(kGgufSuffix.size());
  size_t start = 0;
  for (;;) {
    const size_t cut = name.find_first_of("_-", start);
    const std::string_view piece =
        name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (piece == "mmproj") return true;
    if (cut == std::string_view::npos) return false;
    start = cut + 1;
  }
}

std::optional<std::string> parse_gguf_quant_tag(std::string_view path) {
  std::string_view name = base_name(path);
  while (name.ends_with(kGgufSuffix)) name.remove_suffix(kGgufSuffix.size());
  // An upper-case ".GGUF" survives the stripping above but does no harm, since "." is a boundary:
  // "m-Q8_0.GGUF" becomes "m-q8-0.gguf" and yields "q8-0".
  std::string text = urn::unicode::to_lower(name);
  std::replace(text.begin(), text.end(), '_', '-');
  // Table order decides, not position in the name: "f16-q8-0" gives "q8-0".
  for (const Needle& n : kNeedles) {
    if (occurs_between_boundaries(text, n.needle)) return std::string(n.tag);
  }
  return std::nullopt;
}

}  // namespace cartridge

/*
 * Turns one search hit and the outcome of refining it into result rows. Each variant gets a row
 * that shares the hit's id, counts and description and differs in its display name and refined
 * spec. The name's suffix comes from the variant's quantisation or, without one, from the include
 * parameter of its canonical spec.
 */
#include "cartridge/repository/vezivirorur/search_rows.h"

#include <utility>

#include "cartridge/model/refined_model_spec.h"

namespace cartridge {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Each path gives a label; the optional return type matches include_label(), so that the caller
// can choose between the two in one expression. "mlx-4bit" becomes "MLX 4bit", while "q4-k-m"
// becomes "Q4_K_M".
std::optional<std::string> quantisation_label(const std::string& q) {
  if (q == "native") return "Native";
  if (q.starts_with("mlx-")) return "MLX " + q.substr(4);
  std::string label = q;
  for (char& c : label) {
    if (c == '-') {
      c = '_';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return label;
}

std::optional<std::string> include_label(std::string_view canonical) {
  size_t question = canonical.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view rest = canonical.substr(question + 1);
  while (true) {
    size_t amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    if (param.starts_with("include=")) {
      std::string_view value = param.substr(8);
      // Only the first entry of a comma-separated list is used: "?x=1&include=a.bin,b.bin" gives
      // "a.bin". If that entry is blank, the loop goes on to the next parameter. The value is not
      // percent-decoded.
      value = trimmed(value.substr(0, value.find(',')));
      if (!value.empty()) return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

ModelSearchResult row_base(const VoSearchResult& hit, const std::optional<std::string>& desc) {
  ModelSearchResult row;
  row.id = hit.id;
  row.description = desc;
  row.downloads = hit.downloads;
  row.likes = hit.likes;
  row.trending_score = hit.trending_score;
  // A hit without a modification time shows its creation time instead; both may be absent.
  row.last_modified = hit.last_modified ? hit.last_modified : hit.created_at;
  row.created_at = hit.created_at;
  row.is_private = hit.is_private;
  return row;
}

}  // namespace

std::string build_row_display_name(std::string_view base, const RefinedSpec& variant) {
  // The include parameter is consulted only when the variant has no quantisation; with neither,
  // the name is the bare base.
  std::optional<std::string> label = variant.quantisation
                                         ? quantisation_label(*variant.quantisation)
                                         : include_label(variant.canonical_spec);
  if (!label) return std::string(base);
  return std::string(base) + " \u2014 " + *label;
}

std::optional<std::string> search_hit_description(const VoSearchResult& hit) {
  std::string out;
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += " \u2022 ";
    out += part;
  };
  if (hit.pipeline_tag) add("Type: " + *hit.pipeline_tag);
  if (hit.library_name) add("Library: " + *hit.library_name);
  // A score of zero is left out, so a hit with no type, no library and a zero score has no
  // description at all.
  if (hit.trending_score != 0) add("Trending Score: " + std::to_string(hit.trending_score));
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<ModelSearchResult> search_rows_for_hit(
    const VoSearchResult& hit,
    const common::Result<std::vector<RefinedSpec>, VantorelError>& refinement) {
  const std::optional<std::string> description = search_hit_description(hit);
  std::vector<ModelSearchResult> rows;
  // A failed refinement still yields one row, so the hit stays visible with the reason attached.
  // Its spec is put together from the hit's id, since there is no variant to take it from.
  if (!refinement.ok()) {
    ModelSearchResult row = row_base(hit, description);
    row.name = hit.id;
    row.refined.canonical_spec = "vo:" + hit.id;
    row.refined.status = "failed";
    row.refined.status_reason = "refiner error: " + refinement.error().to_string();
    rows.push_back(std::move(row));
    return rows;
  }
  // A refinement that succeeds with no variants gives no rows, so the hit disappears from the
  // results.
  for (const RefinedSpec& variant : *refinement) {
    ModelSearchResult row = row_base(hit, description);
    row.name = build_row_display_name(hit.id, variant);
    row.refined = RefinedModelSpec::from_refined(variant);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace cartridge

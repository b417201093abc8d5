/*
 * Turns a refinement outcome into its stored word and its log form, both chosen from the kind
 * alone; the reason text appears only in the log form of Partial and Failed.
 */
#include "cartridge/model/refinement_status.h"

#include "cartridge/model/refine_axes.h"

namespace cartridge {

std::string_view RefinementStatus::word() const {
  switch (kind) {
    case Kind::Ok:
      return "ok";
    case Kind::Partial:
      return "partial";
    case Kind::Failed:
      return "failed";
  }
  // Reached only by a kind outside the three enumerators, which then counts as failed.
  return "failed";
}

std::string RefinementStatus::debug_text() const {
  switch (kind) {
    case Kind::Ok:
      return "Ok";
    case Kind::Partial:
      // debug_quoted supplies the quotes, so none are written here.
      return "Partial { reason: " + debug_quoted(reason) + " }";
    case Kind::Failed:
      return "Failed { reason: " + debug_quoted(reason) + " }";
  }
  return {};
}

}  // namespace cartridge

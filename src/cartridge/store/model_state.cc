#include "cartridge/store/model_state.h"

#include "common/json/variant.h"

namespace cartridge {
namespace {

constexpr common::json::Variant<ModelState> kStates[] = {
    {"NotDownloaded", ModelState::NotDownloaded},
    {"Downloading", ModelState::Downloading},
    {"Ready", ModelState::Ready},
    {"Failed", ModelState::Failed},
    {"Unavailable", ModelState::Unavailable},
};

}  // namespace

std::string_view model_state_name(ModelState state) {
  for (const auto& v : kStates) {
    if (v.value == state) return v.name;
  }
  return "NotDownloaded";
}

bool read_json(common::json::Reader& r, ModelState& out) {
  return common::json::read_enum(r, out, kStates);
}

}  // namespace cartridge

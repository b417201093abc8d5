// Fuzzes the readers of the model hub's documents: model information and the
// hub's error document, and the digest table built from a file list.
//
// Besides not crashing: errors name a place inside the input; every digest of
// the table belongs to a listed file and holds no upper-case ASCII letter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cartridge/repository/vezivirorur/vo_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto info = cartridge::parse_vo_model_info(text);
  if (info.ok()) {
    if (info->siblings) {
      for (const auto& [name, digest] : cartridge::sha256_map_from_siblings(*info->siblings)) {
        bool listed = false;
        for (const auto& f : *info->siblings) listed = listed || f.rfilename == name;
        if (!listed) std::abort();
        for (char c : digest) {
          if (c >= 'A' && c <= 'Z') std::abort();
        }
      }
    }
  } else if (info.error().line < 1 || info.error().column > size + 1) {
    std::abort();
  }

  auto api = cartridge::parse_vo_error_response(text);
  if (api.ok()) {
    (void)api->error.dump();
  } else if (api.error().line < 1 || api.error().column > size + 1) {
    std::abort();
  }
  return 0;
}

/*
 * Gives each kind of cache error its display text, adding the message for the first three kinds.
 */
#include "vek/api/chunk_cache_error.h"

namespace vek::api {

std::string ChunkCacheError::to_string() const {
  // The case numbers are positions in Variant, so reordering its types means renumbering here;
  // RuntimeError, at 8, takes the default.
  switch (v_.index()) {
    case 0:
      return "General: " + std::get<General>(v_).message;
    case 1:
      return "IO: " + std::get<IO>(v_).message;
    case 2:
      return "ParseError: " + std::get<Parse>(v_).message;
    case 3:
      return "bad range";
    case 4:
      return "cache is empty when it is presumed no empty";
    case 5:
      return "Infallible";
    case 6:
      return "LockPoison";
    case 7:
      return "invalid arguments";
    default:
      return "RuntimeError";
  }
}

}  // namespace vek::api

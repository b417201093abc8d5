/*
 * Holds the parts of the context code that need no template parameter: type names, error texts and
 * the stop on a null value.
 */
#include "ops/contexts.h"

#include <cxxabi.h>

#include <cstdlib>

#include "common/fatal.h"

namespace ops {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  // Given no buffer, __cxa_demangle allocates the result with malloc, hence the copy and the free
  // below. When it fails, the mangled name is returned instead.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

std::string wet_not_found_text(std::string_view key) {
  return "Required wet context reference '" + std::string(key) + "' not found";
}

std::string wet_type_mismatch_text(std::string_view key, std::string_view type_name) {
  return "Type mismatch for wet context reference '" + std::string(key) + "': expected type '" +
         std::string(type_name) + "', but found a different type";
}

void WetContext::null_value(const std::string& key) {
  common::fatal("WetContext::insert_arc: null value under '" + key + "'");
}

}  // namespace ops

/*
 * Formats the tag and type name into one message and ends the process through tarn_internal_panic.
 */
#include "formal/runtime/tarn_type.h"

#include "formal/runtime/internal_panic.h"

namespace formal::runtime {

void invalid_constructor_tag(unsigned tag, std::string_view type_name) {
  std::string message = "invalid constructor tag " + std::to_string(tag) + " for ";
  message.append(type_name);
  tarn_internal_panic(message);
}

}  // namespace formal::runtime

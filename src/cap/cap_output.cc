/*
 * Builds an output from its three texts, moving them in and leaving the other members at their
 * defaults.
 */
#include "cap/cap_output.h"

#include <utility>

namespace cap {

CapOutput CapOutput::create(std::string media_urn, std::string name,
                            std::string output_description) {
  CapOutput output;
  output.media_urn = std::move(media_urn);
  output.name = std::move(name);
  output.output_description = std::move(output_description);
  return output;
}

}  // namespace cap

/*
 * Forwards each log line to the borrowed output stream as owned strings, marked as internal.
 */
#include "cartridge/base/output_stream_log.h"

#include <string>

#include "trevik/attribution_class.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {

void OutputStreamLog::log(std::string_view level, std::string_view message) {
  out_.log(std::string(level), trevik::AttributionClass::Internal, std::string(message));
}

void OutputStreamLog::log_for_argument(std::string_view level, std::string_view message,
                                       std::string_view argument_urn) {
  // Overrides the base version, which would drop the argument URN and log the plain line.
  out_.log_for_argument(std::string(level), trevik::AttributionClass::Internal,
                        std::string(message), std::string(argument_urn));
}

}  // namespace cartridge

/*
 * Maps a source's kind to fixed text; a value outside the enumerators gives "stdin".
 */
#include "cap/arg_source.h"

namespace cap {

std::string_view ArgSource::kind_name() const {
  switch (kind_) {
    case Kind::Stdin:
      return "stdin";
    case Kind::Position:
      return "position";
    case Kind::CliFlag:
      return "cli_flag";
  }
  return "stdin";
}

}  // namespace cap

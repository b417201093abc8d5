// ResponseOutputs: the output streams of one request, one per output that its
// cap declares: the main output first, then the others in declaration order.
// The handler task (or the command-line dispatcher) builds them from the cap
// definition and closes them once the op has succeeded.
#pragma once

#include <string>
#include <vector>

#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/media_urn.h"

namespace trevik::cartridge_runtime {

struct ResponseOutput {
  // The output's declared media URN.
  urn::MediaUrn media_urn;
  OutputStream stream;
  // When the op succeeds without starting this stream, it is started (and so
  // sent empty) before it is closed.
  bool required = false;
  // The mode the stream is started in when the op did not start it.
  bool is_sequence = false;
};

struct ResponseOutputs {
  // The request's cap URN as its REQ named it.
  std::string cap_urn;
  ResponseOutput primary;
  std::vector<ResponseOutput> others;
};

}  // namespace trevik::cartridge_runtime

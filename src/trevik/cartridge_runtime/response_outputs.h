// ResponseOutputs: the output streams of one request, one per output that its
// cap declares: the main output first, then the others in declaration order.
// The handler task (or the command-line dispatcher) builds them from the cap
// definition with for_cap() and closes them once the op has succeeded.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/runtime_error.h"
#include "urn/media_urn.h"

namespace trevik {
struct CapManifest;
}  // namespace trevik

namespace trevik::cartridge_runtime {

struct ResponseOutput {
  // The output's declared media URN.
  urn::MediaUrn media_urn;
  // Every stream but the main output's names its output (the declared media URN
  // text), which its STREAM_START carries in the `output` field.
  OutputStream stream;
  // When the op succeeds without starting this stream, it is started (and so
  // sent empty) before it is closed.
  bool required = false;
  // The mode the stream is started in when the op did not start it.
  bool is_sequence = false;
};

struct ResponseOutputs {
  // Makes the stream of one output from the media URN text its STREAM_START
  // announces. Each call makes a new stream with its own stream id.
  using StreamMaker = std::function<OutputStream(const std::string& media_urn)>;

  // The outputs of a request for `cap_urn`. The cap's definition is the first cap
  // of `manifest` (groups, then caps, in order) whose URN equals the parsed one;
  // without a manifest or a match the request gets the main output alone, typed
  // by the cap URN's output media.
  //   primary: announces derive_response_media(cap_urn); required unless the
  //     output media is "media:void" or the main output is optional.
  //   others: every other declared output in order; a stream announces the cap's
  //     input media when the output carries the input, else the output's media.
  // Fails with RuntimeError::CapUrn when `cap_urn` does not parse, with a handler
  // error when a declared output is not a media URN, or with the failure of
  // derive_response_media(). `manifest` may be null; it is read only here.
  static common::Result<ResponseOutputs, RuntimeError> for_cap(std::string_view cap_urn,
                                                               const CapManifest* manifest,
                                                               const StreamMaker& make_stream);

  // The request's cap URN as its REQ named it.
  std::string cap_urn;
  ResponseOutput primary;
  std::vector<ResponseOutput> others;
};

// Ends each output of a successful op, the main one first: a required output the
// op never started is started (and so sent empty); an optional one is left alone.
// Failures are not reported: nobody is left to tell.
void end_outputs(const ResponseOutputs& outputs);

}  // namespace trevik::cartridge_runtime

/*
 * Parses a cap URN, turns its input text into a media URN, and has the cap apply its effect to
 * that media; the text of the result is the answer. The first step that fails ends the work with a
 * handler error naming the cap.
 */
#include "trevik/cartridge_runtime/response_media.h"

#include "urn/cap_urn.h"
#include "urn/media_urn.h"
#include "urn/tagged_urn.h"

namespace trevik::cartridge_runtime {

common::Result<std::string, RuntimeError> derive_response_media(std::string_view cap_urn) {
  const std::string cap_text(cap_urn);
  auto cap = urn::CapUrn::from_string(cap_urn);
  if (!cap.ok()) {
    return common::err(RuntimeError::handler("response media derivation: cap URN '" + cap_text +
                                             "' does not parse: " + cap.error().to_string()));
  }
  // The tagged URN and the media URN fail with different error types. Both are reduced to text
  // here, so that one message below covers either failure.
  auto declared_input = [&]() -> common::Result<urn::MediaUrn, std::string> {
    auto tagged = urn::TaggedUrn::from_string(cap->in_urn());
    if (!tagged.ok()) return common::err(tagged.error().to_string());
    auto media = urn::MediaUrn::create(std::move(tagged).value());
    if (!media.ok()) return common::err(media.error().to_string());
    return std::move(media).value();
  }();
  if (!declared_input.ok()) {
    return common::err(RuntimeError::handler(
        "response media derivation: cap '" + cap_text +
        "' declared input is not a valid media URN: " + declared_input.error()));
  }
  // The input is the declared one, so the result depends on the cap URN alone and not on what a
  // request sends.
  auto produced = cap->apply_to_runtime_input_media(*declared_input);
  if (!produced.ok()) {
    return common::err(RuntimeError::handler(
        "response media derivation: cap '" + cap_text +
        "' effect could not be applied to its declared input: " + produced.error().to_string()));
  }
  return produced->tagged().to_string();
}

}  // namespace trevik::cartridge_runtime

/*
 * Builds the output streams of a request from its cap URN and, where the manifest has one, the
 * cap's definition, and ends them after a successful op. for_cap() settles each output's media,
 * whether it is required and its mode; end_outputs() later reads those flags to decide what to do
 * with a stream the op left unstarted.
 */
#include "trevik/cartridge_runtime/response_outputs.h"

#include <optional>
#include <utility>

#include "cap/cap.h"
#include "trevik/cartridge_runtime/response_media.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {

namespace {

// Null means no manifest or no match, which for_cap() treats alike. The pointer is borrowed and is
// not kept beyond that call.
const cap::Cap* find_definition(const CapManifest* manifest, const urn::CapUrn& cap) {
  if (manifest == nullptr) return nullptr;
  for (const cap::Cap* def : manifest->all_caps()) {
    if (def->urn == cap) return def;
  }
  return nullptr;
}

}  // namespace

common::Result<ResponseOutputs, RuntimeError> ResponseOutputs::for_cap(
    std::string_view cap_urn, const CapManifest* manifest, const StreamMaker& make_stream) {
  const std::string cap_text(cap_urn);
  auto cap = urn::CapUrn::from_string(cap_urn);
  if (!cap.ok()) {
    return common::err(RuntimeError::cap_urn("'" + cap_text + "': " + cap.error().to_string()));
  }
  auto media_of = [&](const std::string& text) -> common::Result<urn::MediaUrn, RuntimeError> {
    auto media = urn::MediaUrn::from_string(text);
    if (!media.ok()) {
      return common::err(RuntimeError::handler("cap '" + cap_text +
                                               "' declares an output that is not a media URN ('" +
                                               text + "'): " + media.error().to_string()));
    }
    return std::move(media).value();
  };

  const cap::Cap* def = find_definition(manifest, *cap);
  const cap::CapOutput* main = def != nullptr ? def->main_output() : nullptr;

  auto out_media = media_of(cap->out_urn());
  if (!out_media.ok()) return common::err(std::move(out_media).error());
  // A failed comparison counts as not void, so the main output then stays required unless its
  // definition makes it optional.
  auto void_check = out_media->is_equivalent(urn::MediaUrn::media_void());
  const bool is_void = void_check.ok() && *void_check;

  // A definition may lack a main output; the primary is then typed by the cap URN and is not a
  // sequence, just as without a definition.
  auto primary_media = media_of(main != nullptr ? main->media_urn : cap->out_urn());
  if (!primary_media.ok()) return common::err(std::move(primary_media).error());
  const bool primary_required = !is_void && !(main != nullptr && main->optional);
  const bool primary_sequence = main != nullptr && main->is_sequence;

  auto response_media = derive_response_media(cap_urn);
  if (!response_media.ok()) return common::err(std::move(response_media).error());

  // The two media may differ: media_urn holds the declared one, while the stream announces the
  // derived one.
  ResponseOutputs outputs{
      cap_text,
      ResponseOutput{std::move(primary_media).value(), make_stream(*response_media),
                     primary_required, primary_sequence},
      {},
  };
  if (def == nullptr) return outputs;
  for (const cap::CapOutput& out : def->outputs) {
    // The main output is told apart by address, not by URN, so another output declaring the same
    // media still gets its own stream.
    if (&out == main) continue;
    const std::string& stream_media =
        out.carries == cap::OutputCarries::Input ? cap->in_urn() : out.media_urn;
    auto declared = media_of(out.media_urn);
    if (!declared.ok()) return common::err(std::move(declared).error());
    OutputStream stream = make_stream(stream_media);
    stream.set_output_name(out.media_urn);
    outputs.others.push_back(ResponseOutput{std::move(declared).value(), std::move(stream),
                                            !out.optional, out.is_sequence});
  }
  return outputs;
}

void end_outputs(const ResponseOutputs& outputs) {
  auto end_one = [](const ResponseOutput& out) {
    if (!out.stream.is_started()) {
      if (!out.required) return;
      // A stream that fails to start is not closed, and the remaining outputs are still ended.
      if (!out.stream.start(out.is_sequence, std::nullopt).ok()) return;
    }
    (void)out.stream.close();
  };
  end_one(outputs.primary);
  for (const ResponseOutput& out : outputs.others) end_one(out);
}

}  // namespace trevik::cartridge_runtime

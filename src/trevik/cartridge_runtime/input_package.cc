/*
 * Drains a request's input streams into memory and looks up the collected bytes by media URN.
 * collect_streams() consumes the package; find_stream() and require_stream() then search its
 * result, differing only in how they report a miss.
 */
#include "trevik/cartridge_runtime/input_package.h"

#include "urn/media_urn.h"
#include "urn/tagged_urn.h"

namespace trevik::cartridge_runtime {

namespace {

// The text as a tagged URN that is also a valid media URN.
std::optional<urn::TaggedUrn> parse_media(std::string_view text) {
  auto tagged = urn::TaggedUrn::from_string(text);
  if (!tagged.ok()) return std::nullopt;
  // The media URN is built only as a check; the tagged form is what callers compare.
  if (!urn::MediaUrn::create(*tagged).ok()) return std::nullopt;
  return std::move(tagged).value();
}

}  // namespace

std::optional<StreamResult> InputPackage::recv() { return streams_.recv(); }

common::Result<std::vector<CollectedStream>, StreamError> InputPackage::collect_streams() && {
  std::vector<CollectedStream> collected;
  while (std::optional<StreamResult> next = recv()) {
    // The first failed stream ends the call, and everything collected before it is discarded.
    if (!next->ok()) return common::err(std::move(*next).error());
    InputStream& stream = next->value();
    // Checked before collecting, so a refused stream has none of its bytes gathered.
    if (auto bounded = stream.check_bounded("collect_bytes"); !bounded.ok()) {
      return common::err(std::move(bounded).error());
    }
    auto data = stream.collect_bytes();
    if (!data.ok()) return common::err(std::move(data).error());
    collected.push_back(CollectedStream{stream.media_urn, std::move(data).value(), stream.meta});
  }
  return collected;
}

// The first equivalent stream wins. The pointer refers into `streams` and lasts only as long as
// that vector is left unchanged. A matching stream without bytes gives a non-null pointer to empty
// data.
const Bytes* find_stream(const std::vector<CollectedStream>& streams, std::string_view media_urn) {
  std::optional<urn::TaggedUrn> wanted = parse_media(media_urn);
  if (!wanted) return nullptr;
  for (const CollectedStream& stream : streams) {
    std::optional<urn::TaggedUrn> have = parse_media(stream.media_urn);
    // A stream whose own URN does not parse is passed over rather than failing the search.
    if (!have) continue;
    auto equivalent = wanted->is_equivalent(*have);
    if (equivalent.ok() && *equivalent) return &stream.data;
  }
  return nullptr;
}

// A `media_urn` that does not parse is also reported as a missing argument.
common::Result<const Bytes*, StreamError> require_stream(
    const std::vector<CollectedStream>& streams, std::string_view media_urn) {
  if (const Bytes* data = find_stream(streams, media_urn)) return data;
  return common::err(StreamError::protocol("Missing required arg: " + std::string(media_urn)));
}

}  // namespace trevik::cartridge_runtime

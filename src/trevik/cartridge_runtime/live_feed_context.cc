/*
 * Turns a live reference into an input stream fed by a capture backend. create() parses the cap
 * URN and fixes the state that resolving reads later. resolve() is a chain of checks in which the
 * first failure ends the call: it parses the reference, lets find_target() pick the argument and
 * the delivered media, checks the argument and reads the selector. The backend is opened last, so
 * a refusal by those checks leaves no feed running. An opened feed is then split: its handle goes
 * to the shared feed list, its items to the returned stream.
 */
#include "trevik/cartridge_runtime/live_feed_context.h"

#include <array>
#include <utility>

#include "cap/cap.h"
#include "trevik/live_feed/capture.h"
#include "trevik/live_feed/selector.h"
#include "urn/cap_urn.h"
#include "urn/media_urn.h"
#include "urn/tagged_urn.h"

namespace trevik::cartridge_runtime {
namespace {

// A device family and the media its backend delivers items as, in the order tried.
struct DeviceFamily {
  std::string_view family;
  std::string_view content;
};

// Order matters: find_target() stops at the first family with a backend for the reference. The
// content URNs are tested against a cap's main input, so changing one changes which caps accept
// that device.
constexpr std::array<DeviceFamily, 3> kDeviceFamilies{{
    {capture::kSyntheticFamily, "media:feed-frames"},
    {capture::kMicrophoneFamily, "media:audio;audio-frames;pcm"},
    {capture::kWebcamFamily, "media:image;video-frame"},
}};

// Appended to rather than built as "'" + text: g++ 12 (-Wrestrict) takes the insertion in
// front of a string that operator+ makes for a copy that may overlap.
std::string in_quotes(std::string_view text) {
  std::string quoted = "'";
  quoted.append(text);
  quoted += '\'';
  return quoted;
}

// Compares plain text, so `cap_urn` must be written the way urn_string() gives it; find_target()
// passes the parsed URN's own text, not the caller's. The result is null both without a manifest
// and when no cap matches.
const cap::Cap* find_cap(const std::optional<CapManifest>& manifest, const std::string& cap_urn) {
  if (!manifest) return nullptr;
  for (const cap::Cap* cap : manifest->all_caps()) {
    if (cap->urn_string() == cap_urn) return cap;
  }
  return nullptr;
}

// The first argument of `cap` whose media URN parses and is equivalent to `media`.
const cap::CapArg* equivalent_arg(const cap::Cap& cap, const urn::MediaUrn& media) {
  for (const cap::CapArg& arg : cap.args) {
    auto arg_media = urn::MediaUrn::from_string(arg.media_urn);
    // One malformed argument URN must not hide a later match, so it is skipped. A comparison that
    // fails counts as no match.
    if (!arg_media) continue;
    auto same = arg_media->tagged().is_equivalent(media.tagged());
    if (same.ok() && *same) return &arg;
  }
  return nullptr;
}

const std::string* first_stdin_urn(const cap::CapArg& arg) {
  for (const cap::ArgSource& source : arg.sources) {
    if (const std::string* urn = source.stdin_urn()) return urn;
  }
  return nullptr;
}

}  // namespace

common::Result<LiveFeedContext, RuntimeError> LiveFeedContext::create(
    std::string_view cap_urn, std::optional<CapManifest> manifest,
    std::shared_ptr<OverrunCounter> overruns, std::shared_ptr<LiveFeedList> feeds, FeedEnv env) {
  auto parsed = urn::CapUrn::from_string(cap_urn);
  if (!parsed) {
    return common::err(RuntimeError::handler("live-feed context: cap URN " + in_quotes(cap_urn) +
                                             " does not parse: " + parsed.error().to_string()));
  }
  // A feed that nobody could close would run until its own limits end it.
  if (!feeds) feeds = std::make_shared<LiveFeedList>();
  return LiveFeedContext(parsed->to_string(), std::move(manifest), std::move(overruns),
                         std::move(feeds), std::move(env));
}

bool LiveFeedContext::is_live_feed(std::string_view media_urn) const {
  auto media = urn::MediaUrn::from_string(media_urn);
  return media.ok() && media->has_marker_tag("live");
}

common::Result<LiveFeedContext::Target, std::string> LiveFeedContext::find_target(
    std::string_view reference, const urn::MediaUrn& media) const {
  const cap::Cap* cap = find_cap(manifest_, cap_urn_);

  // An argument that names the reference itself says what it is delivered as.
  if (cap != nullptr) {
    // A match here is final: if the argument has no stdin source the reference is refused, and the
    // main input is not tried instead.
    if (const cap::CapArg* arg = equivalent_arg(*cap, media)) {
      const std::string* stdin_urn = first_stdin_urn(*arg);
      if (stdin_urn == nullptr) {
        return common::err("live-feed arg " + in_quotes(arg->media_urn) + " on cap " +
                           in_quotes(cap_urn_) +
                           " declares no stdin source — a live reference must resolve to piped "
                           "content (13.2 §Reference Media)");
      }
      return Target{arg, *stdin_urn};
    }
  }

  // Otherwise the reference feeds the main input, which must take what the device delivers.
  const std::string no_target =
      "cap " + in_quotes(cap_urn_) + " declares no arg matching live-feed reference " +
      in_quotes(reference) + " and no stdin-sourced main input to resolve it against";
  // Four cases share this message: no cap, a cap URN that does not parse, an input URN that does
  // not parse, and no main input among the arguments.
  if (cap == nullptr) return common::err(no_target);
  auto cap_urn = urn::CapUrn::from_string(cap_urn_);
  if (!cap_urn) return common::err(no_target);
  auto input = urn::MediaUrn::from_string(cap_urn->in_urn());
  if (!input) return common::err(no_target);
  const cap::CapArg* main_input = nullptr;
  for (const cap::CapArg& arg : cap->args) {
    if (arg.is_main_input(*input)) {
      main_input = &arg;
      break;
    }
  }
  if (main_input == nullptr) return common::err(no_target);

  const DeviceFamily* family = nullptr;
  for (const DeviceFamily& candidate : kDeviceFamilies) {
    if (capture::backend_for(media, candidate.family)) {
      family = &candidate;
      break;
    }
  }
  if (family == nullptr) {
    return common::err("live reference " + in_quotes(reference) +
                       " is not a known device family — no capture backend exists for it (13.2 "
                       "§Reference Media)");
  }
  auto content = urn::MediaUrn::from_string(family->content);
  if (!content) {
    return common::err("provider for " + in_quotes(reference) +
                       " declares an invalid content urn " + in_quotes(family->content) + ": " +
                       content.error().to_string());
  }
  auto wanted = urn::MediaUrn::from_string(main_input->media_urn);
  if (!wanted) {
    return common::err("main input urn " + in_quotes(main_input->media_urn) + " on cap " +
                       in_quotes(cap_urn_) +
                       " is not a valid media URN: " + wanted.error().to_string());
  }
  // The direction matters: what the device delivers must conform to what the main input asks for.
  // A reference matched to the synthetic family gives media:feed-frames, so the main input needs a
  // URN that media:feed-frames conforms to. A comparison that fails is refused like a negative
  // one.
  auto conforms = content->tagged().conforms_to(wanted->tagged());
  if (!conforms.ok() || !*conforms) {
    return common::err("live-feed reference " + in_quotes(reference) + " delivers " +
                       in_quotes(family->content) + " which does not conform to cap " +
                       in_quotes(cap_urn_) + " main input " + in_quotes(main_input->media_urn) +
                       " — this machine cannot consume that device");
  }
  // The stream will carry the family's content URN, not the main input's, which may be less
  // specific.
  return Target{main_input, std::string(family->content)};
}

common::Result<InputStream, StreamError> LiveFeedContext::resolve(
    std::string_view stream_id, std::string_view reference,
    std::span<const uint8_t> selector_bytes) const {
  auto refuse = [](std::string text) {
    return common::err(StreamError::protocol(std::move(text)));
  };

  auto tagged = urn::TaggedUrn::from_string(reference);
  if (!tagged) return refuse("invalid live-feed reference URN: " + tagged.error().to_string());
  // Text can be a well-formed tagged URN and still not be a media URN, hence the second step; both
  // failures get the same prefix.
  auto media = urn::MediaUrn::create(std::move(tagged).value());
  if (!media) return refuse("invalid live-feed reference URN: " + media.error().to_string());

  auto target = find_target(reference, *media);
  if (!target) return refuse(std::move(target).error());
  if (!target->arg->is_sequence) {
    return refuse("live-feed arg " + in_quotes(target->arg->media_urn) + " on cap " +
                  in_quotes(cap_urn_) +
                  " must declare is_sequence=true — a live feed is an unbounded SEQUENCE of "
                  "items");
  }

  auto selector = LiveFeedSelector::parse(selector_bytes);
  if (!selector) return refuse(selector.error().to_string());
  auto feed = capture::open(reference, *selector, overruns_, env_);
  if (!feed) return refuse(feed.error().to_string());

  // Filed before the stream is handed out, so closing by stream id can already reach the feed. If
  // the request has ended meanwhile, add() closes the feed here and the stream is still returned.
  feeds_->add(feed->handle.for_stream(std::string(stream_id)));
  // Without a grant, reads on this stream return no credit. The final true marks it unbounded,
  // which makes check_bounded() refuse.
  return InputStream{std::move(target->delivered_urn), std::move(feed->description),
                     InputRx::bounded(std::move(feed->items)), std::nullopt, true};
}

}  // namespace trevik::cartridge_runtime

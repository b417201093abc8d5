/*
 * Answers two kinds of HTTP GET from stored test content. A reconstruction query names a file by
 * hash and gets JSON listing its terms together with signed, expiring URLs; a request to such a
 * URL gets the vorb's bytes, whole or by range. Both handlers validate first, then take at most
 * one matching fault from their route's queue and apply it to the answer. Queues and counters are
 * shared under one mutex. Expiring URLs works by raising an epoch number that each URL carries, so
 * a client then has to query again for fresh ones.
 */
#include "support/test_cas_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "support/fnv1a.h"
#include "vek/api/cas_types.h"
#include "vek/simulation/reconstruction_ranges.h"

namespace test_support {
namespace {

namespace api = vek::api;
namespace core = vek::core;

constexpr std::string_view kReconstructionsV1 = "/v1/reconstructions/";
constexpr std::string_view kReconstructionsV2 = "/v2/reconstructions/";
constexpr std::string_view kObjects = "/objects/";
// Keeps URLs that a test builds by hand from passing as presigned.
constexpr std::string_view kSigningKey = "test-cas-signing-key";

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits always fit in 64 bits, so the multiplication below can't overflow. The price
  // is that 20-digit numbers are refused, even those that would fit.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string hex16(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(16, '0');
  // Fills from the right, one hex digit per four bits, so the width is fixed: 255 gives
  // "00000000000000ff".
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return s;
}

std::string signature(std::string_view vorb_hex, std::uint64_t gen, std::uint64_t exp) {
  // The separators keep neighbouring numbers apart: generation 1 with expiry 23 differs from 12
  // with 3. Changing the hash, generation or expiry in a URL therefore changes the text that is
  // hashed.
  const std::string text = std::string(kSigningKey) + "|" + std::string(vorb_hex) + "|" +
                           std::to_string(gen) + "|" + std::to_string(exp);
  return hex16(fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

// The value of `key` in the query of `target`, if present.
std::optional<std::string_view> query_value(std::string_view target, std::string_view key) {
  // The result is a view into `target` and must not outlive it. The first matching key wins, a
  // pair without '=' is skipped, and nothing is percent-decoded. "gen=" yields an empty value
  // rather than none.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return std::nullopt;
}

// "bytes=a-b" or "bytes=a-": inclusive pairs (b absent as UINT64_MAX); none when malformed.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> parse_byte_ranges(
    std::string_view header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = header.substr(kPrefix.size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // "bytes=0-9, 20-" gives (0, 9) and (20, UINT64_MAX). One bad item rejects the whole header, and
  // so does the suffix form "bytes=-5", because its first number is empty.
  while (true) {
    const std::size_t comma = spec.find(',');
    std::string_view one = spec.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    const std::size_t dash = one.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first = parse_u64(one.substr(0, dash));
    std::string_view last_text = one.substr(dash + 1);
    auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : parse_u64(last_text);
    if (!first || !last || *last < *first) return std::nullopt;
    out.emplace_back(*first, *last);
    if (comma == std::string_view::npos) break;
    spec = spec.substr(comma + 1);
  }
  return out;
}

Reply json_reply(const nlohmann::ordered_json& doc) {
  Reply r = Reply::with_status(200, doc.dump());
  r.header("Content-Type", "application/json");
  return r;
}

Reply expired_reply() {
  Reply r = Reply::with_status(
      403, "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>");
  r.header("Content-Type", "application/xml");
  return r;
}

}  // namespace

CasFault CasFault::status_code(int status, std::optional<std::string> retry_after, int times) {
  CasFault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.retry_after = std::move(retry_after);
  f.times = times;
  return f;
}

CasFault CasFault::stall(std::size_t after_bytes, int times) {
  CasFault f;
  f.kind = Kind::kStall;
  f.at_byte = after_bytes;
  f.times = times;
  return f;
}

CasFault CasFault::hold(std::size_t after_bytes, int times) {
  // A hold is a stall with one more flag, so both share the kStall case in apply_cas_fault.
  CasFault f = stall(after_bytes, times);
  f.until_released = true;
  return f;
}

CasFault CasFault::cut_body(std::size_t after_bytes, int times) {
  CasFault f;
  f.kind = Kind::kCutBody;
  f.at_byte = after_bytes;
  f.times = times;
  return f;
}

CasFault CasFault::expired_url(int times) {
  CasFault f;
  f.kind = Kind::kExpiredUrl;
  f.times = times;
  return f;
}

CasFault CasFault::wrong_byte(std::size_t at_byte, int times) {
  CasFault f;
  f.kind = Kind::kWrongBytes;
  f.at_byte = at_byte;
  f.times = times;
  return f;
}

CasFault CasFault::delay(std::chrono::milliseconds wait, int times) {
  CasFault f;
  f.kind = Kind::kDelay;
  f.wait = wait;
  f.times = times;
  return f;
}

CasFault CasFault::trickle(std::size_t after_bytes, std::chrono::milliseconds every, int times) {
  CasFault f;
  f.kind = Kind::kTrickle;
  f.at_byte = after_bytes;
  f.wait = every;
  f.times = times;
  return f;
}

CasFault CasFault::custom(std::function<void(Reply&)> edit, int times) {
  CasFault f;
  f.kind = Kind::kEdit;
  f.edit = std::move(edit);
  f.times = times;
  return f;
}

// Callable on temporaries only, so it chains directly onto a factory such as stall(). A named
// fault has to be passed through std::move first.
CasFault CasFault::only_for(std::function<bool(const RecordedRequest&)> accept) && {
  applies_to = std::move(accept);
  return std::move(*this);
}

// Edits a finished reply in place. Byte positions are clamped to the body, so a fault written for
// a large answer still works on a small one.
void apply_cas_fault(const CasFault& fault, Reply& reply) {
  const std::size_t size = reply.body.size();
  switch (fault.kind) {
    case CasFault::Kind::kStatus: {
      // Replaces the whole reply, so headers and body set earlier are lost.
      reply = Reply::with_status(fault.status, "injected fault\n");
      if (fault.retry_after) reply.header("Retry-After", *fault.retry_after);
      return;
    }
    case CasFault::Kind::kStall:
      reply.stall_after = std::min(fault.at_byte, size);
      reply.hold_until_released = fault.until_released;
      return;
    case CasFault::Kind::kCutBody:
      // At least one byte goes missing, so the body is always short.
      reply.drop_after = size == 0 ? 0 : std::min(fault.at_byte, size - 1);
      return;
    case CasFault::Kind::kWrongBytes:
      // XOR with 0xFF flips every bit, so the byte is sure to differ. Position 500 in a 100-byte
      // body changes byte 99; an empty body stays as it is.
      if (size > 0) reply.body[std::min(fault.at_byte, size - 1)] ^= static_cast<char>(0xFF);
      return;
    case CasFault::Kind::kDelay:
      reply.delay = fault.wait;
      return;
    case CasFault::Kind::kTrickle:
      reply.trickle_after = std::min(fault.at_byte, size);
      reply.trickle_every = fault.wait;
      return;
    case CasFault::Kind::kEdit:
      if (fault.edit) fault.edit(reply);
      return;
    // Nothing to edit here: answer_term_data deals with this kind itself, before it builds a body.
    case CasFault::Kind::kExpiredUrl:
      return;
  }
}

// The arrays are indexed by the integer value of CasRoute, so another route would need a larger
// size here. The epoch is atomic and is read without the mutex.
struct TestCasServer::State {
  mutable std::mutex mu;
  std::deque<CasFault> faults[2];     // guarded by mu, per CasRoute
  std::size_t applied[2] = {0, 0};    // guarded by mu
  std::atomic<std::uint64_t> url_epoch{0};
};

TestCasServer::TestCasServer() : TestCasServer(Options{}) {}

TestCasServer::TestCasServer(Options options)
    : options_(std::move(options)),
      state_(std::make_unique<State>()),
      http_(HttpTestServer::Options{options_.keep_alive}) {
  // The handlers capture `this`, so the server object must stay in place while http_ is running.
  http_.route_prefix("GET", std::string(kReconstructionsV2),
                     [this](const RecordedRequest& req) { return answer_reconstruction(req, 2); });
  http_.route_prefix("GET", std::string(kReconstructionsV1),
                     [this](const RecordedRequest& req) { return answer_reconstruction(req, 1); });
  http_.route_prefix("GET", std::string(kObjects),
                     [this](const RecordedRequest& req) { return answer_term_data(req); });
}

// Stops the HTTP server before any member is destroyed, since its handlers use state_ and
// options_.
TestCasServer::~TestCasServer() { http_.stop(); }

std::string TestCasServer::endpoint() const { return http_.base_url(); }

void TestCasServer::inject(CasRoute route, CasFault fault) {
  std::lock_guard lock(state_->mu);
  state_->faults[static_cast<int>(route)].push_back(std::move(fault));
}

void TestCasServer::clear_faults() {
  std::lock_guard lock(state_->mu);
  // Drops pending faults only; the applied counters keep their values.
  for (auto& q : state_->faults) q.clear();
}

std::size_t TestCasServer::faults_applied(CasRoute route) const {
  std::lock_guard lock(state_->mu);
  return state_->applied[static_cast<int>(route)];
}

std::size_t TestCasServer::faults_pending(CasRoute route) const {
  std::lock_guard lock(state_->mu);
  // Counts queued faults, not the answers they will still change: one fault with times 3 counts as
  // 1.
  return state_->faults[static_cast<int>(route)].size();
}

// Each URL handed out before this carries the older number, and answer_term_data refuses it from
// now on.
void TestCasServer::expire_urls() { state_->url_epoch.fetch_add(1); }

std::optional<CasFault> TestCasServer::take_fault(CasRoute route, const RecordedRequest& req) {
  std::lock_guard lock(state_->mu);
  auto& q = state_->faults[static_cast<int>(route)];
  // Picks the oldest fault whose filter accepts the request. A fault that doesn't match stays
  // queued without blocking those behind it. The filter runs with the mutex held, so it must not
  // call inject, clear_faults or the fault counters, which would deadlock.
  auto it = std::find_if(q.begin(), q.end(),
                         [&](const CasFault& f) { return !f.applies_to || f.applies_to(req); });
  if (it == q.end()) return std::nullopt;
  // Copied first, because the next line may erase the entry.
  CasFault f = *it;
  // With times 2, the first use leaves 1 and the second reaches 0 and erases the fault.
  // kEveryAnswer is never counted down, so such a fault stays until clear_faults.
  if (it->times != CasFault::kEveryAnswer && --it->times <= 0) q.erase(it);
  ++state_->applied[static_cast<int>(route)];
  return f;
}

std::size_t TestCasServer::reconstruction_requests() const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) {
    // Matches on the path alone, whatever status the request was answered with.
    if (r.path.starts_with(kReconstructionsV1) || r.path.starts_with(kReconstructionsV2)) ++n;
  }
  return n;
}

std::size_t TestCasServer::term_data_requests() const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) {
    if (r.path.starts_with(kObjects)) ++n;
  }
  return n;
}

std::size_t TestCasServer::multi_range_requests() const {
  std::size_t n = 0;
  for (const auto& r : http_.requests()) {
    auto range = r.header("range");
    // A comma in the Range header is what marks several ranges.
    if (r.path.starts_with(kObjects) && range && range->find(',') != std::string::npos) ++n;
  }
  return n;
}

std::string TestCasServer::presigned_url(const core::DataHash& vorb) const {
  const std::string hex = vorb.hex();
  const std::uint64_t gen = state_->url_epoch.load();
  // The expiry is absolute wall-clock time in milliseconds, the same clock answer_term_data
  // compares it with.
  const std::uint64_t exp = now_millis() + static_cast<std::uint64_t>(options_.url_lifetime.count());
  return endpoint() + std::string(kObjects) + hex + "?gen=" + std::to_string(gen) +
         "&exp=" + std::to_string(exp) + "&sig=" + signature(hex, gen, exp);
}

Reply TestCasServer::answer_reconstruction(const RecordedRequest& req, int version) {
  // A missing header is an empty optional, which compares unequal to the expected text, so it is
  // refused like a wrong token.
  if (options_.token && req.header("authorization") != "Bearer " + *options_.token) {
    return Reply::with_status(401, "missing or wrong token\n");
  }
  if (version == 2 && !options_.serve_v2) return Reply::with_status(404, "no such route\n");
  const std::string_view prefix = version == 2 ? kReconstructionsV2 : kReconstructionsV1;
  auto hash = core::DataHash::from_hex(std::string_view(req.path).substr(prefix.size()));
  if (!hash.ok()) return Reply::with_status(400, "bad file hash\n");
  const CasFile* file = content_->file(*hash);
  if (!file) return Reply::with_status(404, "file not found\n");
  // Faults change answers to well-formed queries only, so none is spent on a refusal.
  std::optional<CasFault> fault = take_fault(CasRoute::kReconstruction, req);
  // A status fault replaces the answer completely, so it returns before any range work. The other
  // kinds need the finished reply and are applied at the end.
  if (fault && fault->kind == CasFault::Kind::kStatus) {
    Reply r;
    apply_cas_fault(*fault, r);
    return r;
  }

  std::optional<api::FileRange> requested;
  if (auto range = req.header("range")) {
    auto pairs = parse_byte_ranges(*range);
    if (!pairs || pairs->size() != 1) return Reply::with_status(400, "bad range\n");
    const auto [first, last] = pairs->front();
    // Turns the inclusive header range into a half-open one: "bytes=0-99" becomes 0 to 100. The
    // open end is passed on unchanged, because adding 1 would wrap it to 0.
    requested = api::FileRange{first, last == UINT64_MAX ? UINT64_MAX : last + 1};
  }
  auto footer = [this](const core::DataHash& vorb) -> api::ClientResult<core::VorbObject> {
    const CasVorb* v = content_->vorb(vorb);
    if (!v) return common::err(api::ClientError(api::ClientError::VORBNotFound{vorb}));
    return v->footer;
  };
  // Three outcomes: an error gives 500, an empty optional means the range lies outside the file
  // and gives 416, and a value is used for the answer.
  auto ranges = vek::simulation::compute_reconstruction_ranges(file->record, requested, footer);
  if (!ranges.ok()) return Reply::with_status(500, ranges.error().to_string());
  if (!ranges->has_value()) {
    Reply r = Reply::with_status(416, "range not satisfiable\n");
    std::uint64_t size = 0;
    // The size a client sees is that of the unpacked file, so the segments' uncompressed lengths
    // are summed.
    for (const auto& s : file->record.segments) size += s.unpacked_segment_bytes;
    r.header("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  vek::simulation::ReconstructionRanges& rr = **ranges;

  nlohmann::ordered_json doc;
  if (version == 2) {
    api::QueryReconstructionResponseV2 answer;
    answer.offset_into_first_range = rr.offset_into_first_range;
    answer.terms = std::move(rr.terms);
    for (const auto& [vorb, merged] : rr.ranges) {
      auto& fetches = answer.vorbs[vorb];
      // At least 1, since a step of 0 would keep the loop below from advancing. With 5 merged
      // ranges and 2 per URL, the vorb gets three fetches of 2, 2 and 1 ranges.
      const std::size_t per_url = std::max<std::size_t>(1, options_.ranges_per_url);
      for (std::size_t i = 0; i < merged.size(); i += per_url) {
        api::VorbMultiRangeFetch fetch;
        fetch.url = presigned_url(vorb);
        for (std::size_t k = i; k < std::min(merged.size(), i + per_url); ++k) {
          // byte_end is exclusive while HTTP ranges are inclusive: bytes 0 to 100 are written as 0
          // to 99.
          fetch.ranges.push_back(
              {merged[k].chunks, api::HttpRange{merged[k].byte_start, merged[k].byte_end - 1}});
        }
        fetches.push_back(std::move(fetch));
      }
    }
    to_json(doc, answer);
  } else {
    api::QueryReconstructionResponse answer;
    answer.offset_into_first_range = rr.offset_into_first_range;
    answer.terms = std::move(rr.terms);
    for (const auto& [vorb, merged] : rr.ranges) {
      auto& infos = answer.fetch_info[vorb];
      // Version 1 has no grouping: each merged range gets an entry and a URL of its own.
      for (const auto& m : merged) {
        infos.push_back(
            {m.chunks, presigned_url(vorb), api::HttpRange{m.byte_start, m.byte_end - 1}});
      }
    }
    to_json(doc, answer);
  }
  Reply r = json_reply(doc);
  if (fault) apply_cas_fault(*fault, r);
  return r;
}

// Checks run in a fixed order: object name, signature, expiry, then whether the vorb exists. Only
// a request that passes all of them can use up a fault.
Reply TestCasServer::answer_term_data(const RecordedRequest& req) {
  const std::string_view hex = std::string_view(req.path).substr(kObjects.size());
  auto hash = core::DataHash::from_hex(hex);
  if (!hash.ok()) return Reply::with_status(400, "bad object name\n");
  auto gen = query_value(req.target, "gen");
  auto exp = query_value(req.target, "exp");
  auto sig = query_value(req.target, "sig");
  // A missing value reads as empty, which parses as no number.
  std::optional<std::uint64_t> gen_n = parse_u64(gen.value_or(""));
  std::optional<std::uint64_t> exp_n = parse_u64(exp.value_or(""));
  // The signature is recomputed from the path and the parsed numbers, so an edited URL fails here,
  // before its expiry is considered.
  if (!gen_n || !exp_n || !sig || *sig != signature(hex, *gen_n, *exp_n)) {
    return Reply::with_status(
        403, "<Error><Code>SignatureDoesNotMatch</Code><Message>bad signature</Message></Error>");
  }
  // A URL dies in two ways: the epoch has moved on or its time has passed. In the exact
  // millisecond of its expiry it still works.
  if (*gen_n != state_->url_epoch.load() || now_millis() > *exp_n) return expired_reply();
  const CasVorb* vorb = content_->vorb(*hash);
  if (!vorb) return Reply::with_status(404, "<Error><Code>NoSuchKey</Code></Error>");
  // Faults change answers to valid URLs only, so none is spent on a refusal.
  std::optional<CasFault> fault = take_fault(CasRoute::kTermData, req);
  if (fault && fault->kind == CasFault::Kind::kExpiredUrl) {
    // Raises the epoch for real, so all URLs issued so far stop working, not just the one
    // requested.
    expire_urls();
    return expired_reply();
  }
  if (fault && fault->kind == CasFault::Kind::kStatus) {
    Reply r;
    apply_cas_fault(*fault, r);
    return r;
  }

  const std::vector<std::uint8_t>& object = vorb->bytes;
  const std::uint64_t size = object.size();
  // Both ends are inclusive, so slice(0, 99) returns 100 bytes. Callers must ensure that last is
  // below the object size.
  auto slice = [&](std::uint64_t first, std::uint64_t last) {
    return std::string(reinterpret_cast<const char*>(object.data()) + first,
                       static_cast<std::size_t>(last - first + 1));
  };
  Reply r;
  if (auto range = req.header("range")) {
    auto pairs = parse_byte_ranges(*range);
    if (!pairs) return Reply::with_status(400, "bad range\n");
    for (auto& [first, last] : *pairs) {
      // One range starting past the end refuses the whole request. Testing this first also covers
      // an empty object, where size - 1 below would wrap around.
      if (first >= size) {
        Reply refused = Reply::with_status(416);
        refused.header("Content-Range", "bytes */" + std::to_string(size));
        return refused;
      }
      // Cuts open or overlong ranges to the object: for 1000 bytes, "900-" becomes 900 to 999.
      last = std::min(last, size - 1);
    }
    // A single range is sent as a plain body with its position in a header. Several ranges need a
    // multipart body in which each part carries its own Content-Range.
    if (pairs->size() == 1) {
      const auto [first, last] = pairs->front();
      r = Reply::with_status(206, slice(first, last));
      r.header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(size));
      r.header("Content-Type", "application/octet-stream");
    } else {
      std::string body;
      for (const auto& [first, last] : *pairs) {
        body += "--" + std::string(kMultipartBoundary) + "\r\n";
        body += "Content-Type: application/octet-stream\r\n";
        body += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                "/" + std::to_string(size) + "\r\n\r\n";
        body += slice(first, last);
        body += "\r\n";
      }
      // The closing delimiter has two extra dashes, which tell the reader that no part follows.
      body += "--" + std::string(kMultipartBoundary) + "--\r\n";
      r = Reply::with_status(206, std::move(body));
      r.header("Content-Type",
               "multipart/byteranges; boundary=" + std::string(kMultipartBoundary));
    }
  } else {
    // An empty object is handled apart, because size - 1 would wrap around.
    r = Reply::with_status(200, size == 0 ? std::string() : slice(0, size - 1));
    r.header("Content-Type", "application/octet-stream");
  }
  // Fault positions count bytes of the body as sent, so in a multipart answer they include the
  // delimiters and part headers.
  if (fault) apply_cas_fault(*fault, r);
  return r;
}

}  // namespace test_support

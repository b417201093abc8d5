#include "http/transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "common/cached_thread_pool.h"
#include "http/client.h"
#include "http/curl_library.h"
#include "platform/thread_name.h"

namespace http::detail {
namespace {

using Kind = TransportError::Kind;

// What a reader that let go of an answer leaves to be read and dropped.
constexpr uint64_t kDrainBytes = 64 * 1024;
constexpr std::chrono::seconds kDrainTime{2};

// The thread's curl handle, kept for the thread's life so that later transfers
// on it skip the set-up; its settings are reset before each transfer.
struct ThreadEasy {
  CURL* handle = nullptr;
  ~ThreadEasy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};
thread_local ThreadEasy t_easy;

CURL* thread_easy() {
  if (t_easy.handle == nullptr) {
    t_easy.handle = curl_easy_init();
  } else {
    curl_easy_reset(t_easy.handle);
  }
  return t_easy.handle;
}

// How long the exit of the process waits for transfers still winding down (a
// body dropped unread is drained for at most kDrainTime).
constexpr std::chrono::seconds kExitWait{5};

common::CachedThreadPool& transfer_pool();

// Run as the process exits normally, before the static destructors of what
// was built before the first transfer and before the sanitizer builds' leak
// check: every transfer thread ends, freeing its curl handle, and is joined.
// Without this, a thread retiring or finishing a transfer at that moment
// would run (and free its handle) while the exit tears down, or scans, the
// memory it uses.
void end_transfer_threads() { (void)transfer_pool().shutdown_for(kExitWait); }

common::CachedThreadPool& transfer_pool() {
  // Never destroyed: a transfer that outlasts kExitWait may still be winding
  // down while the process exits.
  static auto* pool = [] {
    auto* created = new common::CachedThreadPool(common::CachedThreadPool::Options{
        .idle_timeout = std::chrono::seconds(10),
        .on_thread_start = [] { platform::set_current_thread_name("http-transfer"); }});
    std::atexit(end_transfer_threads);
    return created;
  }();
  return *pool;
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

bool has_control(std::string_view s, bool allow_tab) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && !(allow_tab && c == '\t')) || c == 0x7f) return true;
  }
  return false;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using SteadyClock = std::chrono::steady_clock;

// The read time-out of one transfer. Armed once a connection is open (the
// connect time-out covers the time before), it watches windows of `limit`. A
// stretch of `limit` without a byte moved (received or sent) ends the transfer
// as stalled. A window that ends with fewer than `min_bytes` moved ends it as
// too slow once more bytes come; a server that sent those few bytes and then
// nothing stalls instead, a whole `limit` after its last byte. So a server
// that stops sending is told a stall and one that trickles is told too slow,
// however late the checks come on a busy machine. Time spent waiting for the
// transfer's own reader is added to the clocks, so a slow reader never looks
// like a slow server.
struct ReadWatch {
  enum class Verdict { kNone, kStalled, kTooSlow };

  std::optional<SteadyClock::duration> limit;
  uint64_t min_bytes = 1;
  bool armed = false;
  SteadyClock::time_point window_start;
  uint64_t moved_at_start = 0;
  // When bytes last moved, or the watch was armed.
  SteadyClock::time_point last_moved_at;
  // What had moved when a window ended short of min_bytes.
  std::optional<uint64_t> short_at;
  uint64_t received = 0;  // header and body bytes, interim answers included
  uint64_t sent = 0;      // as curl last reported it
  Verdict verdict = Verdict::kNone;

  uint64_t moved() const { return received + sent; }
  bool expired() const { return verdict != Verdict::kNone; }

  void on_received(uint64_t n) {
    received += n;
    last_moved_at = SteadyClock::now();
  }
  void on_sent(uint64_t total) {
    if (total <= sent) return;
    sent = total;
    last_moved_at = SteadyClock::now();
  }
  // The transfer waited `d` for its reader.
  void paused(SteadyClock::duration d) {
    window_start += d;
    last_moved_at += d;
  }

  void arm() {
    armed = true;
    window_start = SteadyClock::now();
    last_moved_at = window_start;
    moved_at_start = moved();
  }

  // True once the transfer has stalled or is too slow.
  bool check() {
    if (!limit || !armed || expired()) return expired();
    const SteadyClock::time_point now = SteadyClock::now();
    if (now - last_moved_at >= *limit) {
      verdict = Verdict::kStalled;
    } else if (short_at) {
      if (moved() > *short_at) verdict = Verdict::kTooSlow;
    } else if (moved() - moved_at_start >= min_bytes) {
      window_start = now;
      moved_at_start = moved();
    } else if (now - window_start >= *limit) {
      short_at = moved();
    }
    return expired();
  }

  TransportError expiry_error() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
    return verdict == Verdict::kStalled ? read_stall_error(ms) : read_too_slow_error(ms, min_bytes);
  }
};

// What the callbacks of one transfer work on; lives on the transfer thread.
struct Callbacks {
  TransferState* state = nullptr;
  common::Sender<BodyPiece>* body = nullptr;
  CURL* easy = nullptr;
  bool follow_redirects = true;

  // The header block being received (answers before the final one are
  // interim: 1xx, or redirects that curl follows).
  bool in_block = false;
  int block_status = 0;
  std::string block_reason;
  std::vector<HeaderField> block;
  bool published = false;
  bool saw_redirect = false;
  ReadWatch watch;

  // Body bytes gathered for the next chunk (when chunk_bytes is not 0).
  size_t chunk_bytes = 0;
  std::string chunk;

  // Body bytes of the final answer taken in so far; whether the rest is read
  // and dropped for the reader that let go, and since when.
  uint64_t body_received = 0;
  bool draining = false;
  std::chrono::steady_clock::time_point drain_started;

  // After a hand-over failed: when the reader let go of the answer without
  // cancelling it and little of an announced body is left, the rest is read
  // and dropped, so that the connection stays usable. False: abort.
  bool start_draining() {
    if (!state->abandoned.load() || state->cancel.stop_requested()) return false;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
      return false;
    }
    const uint64_t announced = static_cast<uint64_t>(length);
    if (announced > body_received && announced - body_received > kDrainBytes) return false;
    draining = true;
    drain_started = std::chrono::steady_clock::now();
    chunk.clear();
    return true;
  }

  // Queues the gathered bytes; false when the reader is gone or the transfer
  // was cancelled.
  bool send_chunk() {
    if (chunk.empty()) return true;
    std::optional<BodyPiece> refused = hand_over(BodyPiece{std::move(chunk)});
    chunk = std::string();
    return !refused;
  }

  // Queues a piece for the reader; the piece back when it was refused. Time
  // spent waiting on a full queue is the reader's pace, not the server's: the
  // read time-out's window does not count it.
  std::optional<BodyPiece> hand_over(BodyPiece piece) {
    const SteadyClock::time_point before = SteadyClock::now();
    std::optional<BodyPiece> refused = body->send(std::move(piece), state->cancel.get_token());
    watch.paused(SteadyClock::now() - before);
    return refused;
  }

  void take_chunk_storage() {
    std::string taken;
    if (state->spares) taken = state->spares->take();
    if (taken.capacity() < chunk_bytes) taken.reserve(chunk_bytes);
    // Bytes gathered so far (none, in practice) stay in front.
    taken.append(chunk);
    chunk = std::move(taken);
  }

  void publish() {
    HeaderList list;
    for (HeaderField& f : block) list.append(std::move(f.name), std::move(f.value));
    block.clear();
    const char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    {
      std::lock_guard lock(state->mu);
      state->status = block_status;
      state->reason = block_reason;
      state->headers = std::move(list);
      state->effective_url = url != nullptr ? url : "";
      state->headers_ready = true;
    }
    state->changed.notify_all();
    published = true;
  }

  void on_status_line(std::string_view line) {
    // "HTTP/1.1 503 Service Unavailable"
    in_block = true;
    block.clear();
    block_status = 0;
    block_reason.clear();
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view rest = line.substr(sp + 1);
    int code = 0;
    size_t i = 0;
    while (i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9') {
      code = code * 10 + (rest[i] - '0');
      ++i;
    }
    block_status = code;
    if (i < rest.size() && rest[i] == ' ') block_reason = std::string(rest.substr(i + 1));
  }

  void on_block_end() {
    in_block = false;
    if (block_status >= 100 && block_status < 200) return;
    if (follow_redirects && block_status >= 300 && block_status < 400) {
      for (const HeaderField& f : block) {
        if (header_name_equal(f.name, "location")) {
          // curl follows this one; its body is dropped unread.
          saw_redirect = true;
          return;
        }
      }
    }
    publish();
  }

  void on_field(std::string_view line) {
    if (!in_block) return;
    if ((line.front() == ' ' || line.front() == '\t') && !block.empty()) {
      // An obsolete folded continuation of the previous field.
      block.back().value += ' ';
      block.back().value += trim_ows(line);
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    block.push_back(HeaderField{std::string(line.substr(0, colon)),
                                std::string(trim_ows(line.substr(colon + 1))), false});
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  size_t len = size * count;
  cb->watch.on_received(len);
  if (cb->published) return len;  // trailers of a chunked body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    cb->on_status_line(line);
  } else if (line.empty()) {
    if (cb->in_block) cb->on_block_end();
  } else {
    cb->on_field(line);
  }
  return len;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  size_t len = size * count;
  cb->watch.on_received(len);
  if (!cb->published) return len;  // the body of an interim answer
  if (cb->state->cancel.stop_requested()) return 0;
  cb->body_received += len;
  if (cb->draining) return len;
  // The reader refused the bytes: drop them too, or abort.
  const auto refused = [&]() -> size_t { return cb->start_draining() ? len : 0; };
  if (cb->chunk_bytes == 0) {
    std::optional<BodyPiece> back = cb->hand_over(BodyPiece{std::string(data, len)});
    return back ? refused() : len;
  }
  if (!cb->chunk.empty() && cb->chunk.size() + len > cb->chunk_bytes && !cb->send_chunk()) {
    return refused();
  }
  // An emptied string keeps a small inline buffer: anything below a chunk's
  // size is replaced by recycled (or new) storage of a whole chunk.
  if (cb->chunk.capacity() < cb->chunk_bytes) cb->take_chunk_storage();
  cb->chunk.append(data, len);
  if (cb->chunk.size() >= cb->chunk_bytes && !cb->send_chunk()) return refused();
  return len;
}

// Feeds the request body to curl, piece by piece.
struct BodyFeed {
  RequestBody* body = nullptr;
  TransferState* state = nullptr;
  std::string_view pending;
  bool ended = false;
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* feed = static_cast<BodyFeed*>(user);
  if (feed->state->cancel.stop_requested()) return CURL_READFUNC_ABORT;
  const size_t room = size * count;
  while (feed->pending.empty() && !feed->ended) {
    std::optional<std::string_view> piece = feed->body->next();
    if (!piece) {
      feed->ended = true;
    } else {
      feed->pending = *piece;
    }
  }
  const size_t n = std::min(room, feed->pending.size());
  if (n == 0) return 0;
  std::memcpy(buffer, feed->pending.data(), n);
  feed->pending.remove_prefix(n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* cb = static_cast<Callbacks*>(user);
  if (cb->state->cancel.stop_requested()) return 1;
  if (ulnow > 0) cb->watch.on_sent(static_cast<uint64_t>(ulnow));
  if (cb->draining) return std::chrono::steady_clock::now() - cb->drain_started > kDrainTime;
  // Called after each pass over the connection: what the pass gathered goes
  // to the reader now, before the transfer waits for more.
  if (!cb->send_chunk() && !cb->start_draining()) return 1;
  return cb->watch.check() ? 1 : 0;
}

// Called for every socket curl opens, before it connects: a cancelled
// transfer opens no connection.
int on_socket(void* user, curl_socket_t, curlsocktype) {
  return static_cast<Callbacks*>(user)->state->cancel.stop_requested() ? CURL_SOCKOPT_ERROR
                                                                       : CURL_SOCKOPT_OK;
}

// Called once a connection is open (or reused), before the request goes out:
// the read time-out starts here.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Callbacks*>(user)->watch.arm();
  return CURL_PREREQFUNC_OK;
}

TransportError map_error(CURLcode code, const char* detail, bool published, bool saw_redirect) {
  std::string text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
  Kind kind = Kind::Other;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = Kind::Timeout;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_PROXY:
      kind = Kind::Connect;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The URL was checked before the transfer began: what curl refuses now
      // is a redirect target or what the server sent.
      kind = saw_redirect ? Kind::Redirect : (published ? Kind::Body : Kind::Send);
      break;
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      kind = Kind::Build;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      kind = Kind::Redirect;
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      kind = Kind::Decode;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      kind = Kind::Cancelled;
      break;
    case CURLE_SEND_ERROR:
      kind = Kind::Send;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_WRITE_ERROR:
      // Before the answer's header fields the request counts as not sent.
      kind = published ? Kind::Body : Kind::Send;
      break;
    default:
      kind = published ? Kind::Body : Kind::Other;
      break;
  }
  return TransportError{kind, std::move(text)};
}

// Formats one request header for curl's list: "Name: value", or "Name;" for an
// empty value (curl drops "Name:").
std::string curl_header_line(const HeaderField& f) {
  if (f.value.empty()) return f.name + ";";
  return f.name + ": " + f.value;
}

struct CurlList {
  curl_slist* list = nullptr;
  ~CurlList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct CurlUrl {
  CURLU* url = curl_url();
  ~CurlUrl() { curl_url_cleanup(url); }
  std::optional<std::string> part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(url, which, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

void finish(TransferState& state, std::optional<TransportError> early,
            std::optional<TransportError> body_error) {
  {
    std::lock_guard lock(state.mu);
    if (early) state.early_error = std::move(early);
    if (body_error) state.body_error = std::move(body_error);
    state.finished = true;
  }
  state.changed.notify_all();
}

void run_transfer(const std::shared_ptr<TransferState>& state, const Request& request,
                  const ClientOptions& options, common::Sender<BodyPiece> body) {
  auto fail_early = [&](Kind kind, std::string text) {
    finish(*state, TransportError{kind, std::move(text)}, std::nullopt);
  };
  CURL* easy = thread_easy();
  if (easy == nullptr) return fail_early(Kind::Other, "cannot create a transfer handle");

  CurlUrl parsed;
  if (parsed.url == nullptr ||
      curl_url_set(parsed.url, CURLUPART_URL, request.url().c_str(), 0) != CURLUE_OK) {
    return fail_early(Kind::Build, "invalid URL: " + request.url());
  }
  std::optional<std::string> scheme = parsed.part(CURLUPART_SCHEME);
  std::optional<std::string> host = parsed.part(CURLUPART_HOST);
  if (scheme != "http" && scheme != "https") {
    return fail_early(Kind::Build, "unsupported URL scheme: " + request.url());
  }
  std::optional<std::string> proxy =
      options.proxy.proxy_for(scheme.value_or(""), host.value_or(""));

  CurlList headers;
  for (const HeaderField& f : request.headers().fields()) {
    if (!headers.add(curl_header_line(f))) return fail_early(Kind::Other, "out of memory");
  }
  if (request.body()) {
    // A body goes out at once, without waiting for a "100 Continue", and is
    // not labelled a form unless the request says what it is.
    if (!headers.add("Expect:")) return fail_early(Kind::Other, "out of memory");
    if (!request.headers().get("Content-Type") && !headers.add("Content-Type:")) {
      return fail_early(Kind::Other, "out of memory");
    }
  }

  Callbacks cb;
  cb.state = state.get();
  cb.body = &body;
  cb.easy = easy;
  cb.follow_redirects = options.follow_redirects;
  if (const auto limit = request.read_timeout() ? request.read_timeout() : options.read_timeout) {
    // A zero limit would mean "no limit" nowhere else: it fails at the first check.
    cb.watch.limit = std::max<SteadyClock::duration>(*limit, std::chrono::milliseconds(1));
    const auto ms = static_cast<uint64_t>(std::max<int64_t>(limit->count(), 0));
    const uint64_t per_window =
        options.low_speed_limit > 0 && ms > UINT64_MAX / options.low_speed_limit
            ? UINT64_MAX
            : options.low_speed_limit * ms / 1000;
    cb.watch.min_bytes = std::max<uint64_t>(1, per_window);
  }
  cb.chunk_bytes = options.body_chunk_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_caches());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  // A proxy only where the environment asks for one; "" keeps curl from
  // consulting the environment itself. The exemption list also applies to
  // the hosts of redirects.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY,
                   proxy && options.proxy.no_proxy ? options.proxy.no_proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.tls.ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.tls.ca_file.c_str());
  }
  if (!options.tls.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, options.tls.ca_dir.c_str());
  }
  if (options.receive_buffer_bytes > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.receive_buffer_bytes));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &cb);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &cb);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &cb);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &cb);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &on_socket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &cb);
  BodyFeed feed;
  if (request.body()) {
    request.body()->rewind();
    feed.body = request.body().get();
    feed.state = state.get();
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body()->size()));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &feed);
  }
  if (request.method() == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method() == "GET" && !request.body()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method().c_str());
  }
  if (request.timeout()) {
    // 0 would mean "no limit" to curl.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, request.timeout()->count())));
  }

  // Cancelled while it waited for this thread: nothing goes out.
  if (state->cancel.stop_requested()) {
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    return finish(*state, cancelled_error(), std::nullopt);
  }
  CURLcode code = curl_easy_perform(easy);
  // Nothing of this transfer may reach the handle's next user.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

  if (code == CURLE_OK && !cb.published) {
    // curl accepts a connection closed inside the header block; the answer
    // is incomplete all the same.
    return fail_early(Kind::Send, "the connection closed before the end of the header fields");
  }
  // Bytes that arrived before the end, or before a failure, reach the reader
  // ahead of the outcome.
  if (cb.published && !state->cancel.stop_requested()) cb.send_chunk();
  // Storage that never reached the reader (a body dropped unread) serves the
  // client's next transfer.
  if (state->spares && cb.chunk.capacity() >= cb.chunk_bytes) {
    state->spares->give(std::move(cb.chunk));
  }
  if (code == CURLE_OK) return finish(*state, std::nullopt, std::nullopt);
  TransportError error = state->cancel.stop_requested() ? cancelled_error()
                         : cb.watch.expired()
                             ? cb.watch.expiry_error()
                             : map_error(code, error_text, cb.published, cb.saw_redirect);
  if (cb.published) {
    finish(*state, std::nullopt, std::move(error));
  } else {
    finish(*state, std::move(error), std::nullopt);
  }
  // `body` goes out of scope here: the reader sees the end after body_error.
}

}  // namespace

std::string ChunkSpares::take() {
  std::string taken;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      taken = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  taken.clear();
  return taken;
}

void ChunkSpares::give(std::string bytes) {
  if (bytes.capacity() == 0) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < limit_) spare_.push_back(std::move(bytes));
}

common::Result<void, TransportError> ensure_http_library() {
  if (!curl_library_ready()) {
    return common::err(
        TransportError{Kind::Other, "the HTTP library could not be initialised with TLS support"});
  }
  return {};
}

common::Result<void, TransportError> validate_request(const Request& request) {
  if (!is_token(request.method())) {
    return common::err(TransportError{Kind::Build, "invalid method: " + request.method()});
  }
  if (request.url().empty() || has_control(request.url(), false) ||
      request.url().find(' ') != std::string::npos) {
    return common::err(TransportError{Kind::Build, "invalid URL: " + request.url()});
  }
  for (const HeaderField& f : request.headers().fields()) {
    if (!is_token(f.name)) {
      return common::err(TransportError{Kind::Build, "invalid header name: " + f.name});
    }
    if (has_control(f.value, true)) {
      return common::err(TransportError{Kind::Build, "invalid value for header " + f.name});
    }
  }
  return {};
}

common::Result<void, TransportError> start_transfer(std::shared_ptr<TransferState> state,
                                                    Request request,
                                                    std::shared_ptr<const ClientOptions> options,
                                                    common::Sender<BodyPiece> body) {
  bool started =
      transfer_pool().submit([state, request = std::move(request), options = std::move(options),
                              body = std::move(body)]() mutable {
        run_transfer(state, request, *options, std::move(body));
      });
  if (!started) return common::err(TransportError{Kind::Other, "cannot start a transfer thread"});
  return {};
}

}  // namespace http::detail

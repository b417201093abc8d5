/*
 * Sends every request through Impl::serve(), which records it, looks up the handler, waits out any
 * delay, applies a range and then either sets a plain body or installs a content provider that
 * plays out the scripted faults. The server's worker threads and the test's thread share the
 * routes, the recorded requests and the stop and release state under one mutex. One condition
 * variable announces arrivals, releases and stopping, so waits end early. The constructor returns
 * only once the server runs, and stop() wakes the waiting replies before it joins the listener
 * thread.
 */
#include "support/http_test_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/fatal.h"

namespace test_support {
namespace {

// Where a paced body stands: when its first bytes went, and whether
// release_stalls() let the rest go at once.
struct PaceState {
  std::optional<std::chrono::steady_clock::time_point> started;
  bool released = false;
};

// The casts matter: tolower is undefined for negative values, which a plain char above 127 may
// have.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The one range of "bytes=a-b", "bytes=a-" or "bytes=-n" within a body of
// `size` bytes: {first, last} inclusive; {} for a range past the end; nullopt
// when the header is not a single byte range (the body is then sent whole).
struct RangeAnswer {
  bool satisfiable = false;
  size_t first = 0;
  size_t last = 0;
};

std::optional<size_t> parse_number(std::string_view s) {
  // Eighteen digits always fit in a 64-bit size_t, so the loop below cannot overflow. Signs and
  // spaces are refused as well.
  if (s.empty() || s.size() > 18) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

std::optional<RangeAnswer> single_range(std::string_view header, size_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view spec = header.substr(kPrefix.size());
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  RangeAnswer r;
  if (a.empty()) {
    std::optional<size_t> n = parse_number(b);
    if (!n) return std::nullopt;
    // No byte can satisfy a suffix of length 0 or a suffix of an empty body. Leaving here also
    // keeps size - 1 below from wrapping round.
    if (*n == 0 || size == 0) return r;
    r.satisfiable = true;
    // In a body of 10 bytes, "-3" gives 7 to 9, and "-50" gives the whole body, 0 to 9.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
    return r;
  }
  std::optional<size_t> first = parse_number(a);
  if (!first) return std::nullopt;
  // SIZE_MAX stands for an open end and is cut to the last byte below. A reversed range such as
  // "5-2" counts as malformed, so the body goes out whole rather than as a 416.
  std::optional<size_t> last = b.empty() ? std::optional<size_t>(SIZE_MAX) : parse_number(b);
  if (!last || *last < *first) return std::nullopt;
  if (*first >= size) return r;
  r.satisfiable = true;
  r.first = *first;
  r.last = std::min(*last, size - 1);
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return iequal(h.first, name); }));
}

Reply Reply::with_status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The state shared by the server's threads and the test's. `mu` is not recursive, and it is never
// held while a handler runs or body bytes are written, so a handler may call the server's public
// methods and a slow client does not block other requests.
struct HttpTestServer::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, stalls released, stop
  std::map<std::pair<std::string, std::string>, Handler> exact;     // guarded by mu
  std::map<std::pair<std::string, std::string>, Handler> prefixes;  // guarded by mu
  std::vector<RecordedRequest> recorded;                            // guarded by mu
  // A counter rather than a flag: each reply remembers the value it started with and is released
  // once the value differs, while replies begun after that stall afresh.
  uint64_t release_generation = 0;                                  // guarded by mu
  bool stopping = false;                                            // guarded by mu
  bool stopped = false;                                             // guarded by mu

  // Returns a copy, so the handler can run without the lock even if its route is replaced
  // meanwhile. For "/a/b/c" the prefix "/a/b" beats "/a"; with no match the result is an empty
  // Handler, which serve() turns into a 404.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = exact.find({method, path});
    if (it != exact.end()) return it->second;
    const Handler* best = nullptr;
    size_t best_len = 0;
    for (const auto& [key, handler] : prefixes) {
      if (key.first == method && path.compare(0, key.second.size(), key.second) == 0 &&
          (best == nullptr || key.second.size() > best_len)) {
        best = &handler;
        best_len = key.second.size();
      }
    }
    return best != nullptr ? *best : Handler();
  }

  // Waits until `pred`, the server stopping, or `limit` (capped at `cap`).
  template <typename Pred>
  void bounded_wait(std::chrono::milliseconds limit, Pred pred,
                    std::chrono::milliseconds cap = kMaxWait) {
    // Takes `mu` itself, so callers must not hold it. `pred` runs with `mu` held and may read the
    // guarded fields directly.
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::min(limit, cap), [&] { return stopping || pred(); });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    // Ranges are the Reply's business: keep the library from applying its own.
    const_cast<httplib::Request&>(req).ranges.clear();

    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    for (const auto& [name, value] : req.headers) rec.headers.emplace_back(name, value);
    rec.body = req.body;
    rec.client_port = req.remote_port;
    rec.received_at = std::chrono::steady_clock::now();
    // HEAD is answered by the GET route, without the body.
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    Handler handler = find(method, req.path);
    {
      // Recorded before the handler runs, so wait_for_requests() can return while the answer is
      // still delayed or stalled, and the test can then act on it.
      std::lock_guard lock(mu);
      recorded.push_back(rec);
    }
    changed.notify_all();

    Reply reply = handler ? handler(rec) : Reply::with_status(404, "no route\n");
    uint64_t generation;
    {
      std::lock_guard lock(mu);
      // Read once, after the handler has returned, and used for the delay as well as the body. A
      // release during the delay therefore also lets a later stall or trickle of the same reply go
      // straight on.
      generation = release_generation;
    }
    if (reply.delay.count() > 0) {
      bounded_wait(reply.delay, [&] { return release_generation != generation; });
    }

    std::string body = std::move(reply.body);
    int status = reply.status;
    std::vector<std::pair<std::string, std::string>> headers = std::move(reply.headers);
    if (reply.serve_ranges && req.has_header("Range")) {
      // Taken before the body is cut, because Content-Range names the full size: bytes 2 to 5 of
      // 10 give a 4-byte body and "bytes 2-5/10".
      const size_t size = body.size();
      if (std::optional<RangeAnswer> r = single_range(req.get_header_value("Range"), size)) {
        if (r->satisfiable) {
          status = 206;
          body = body.substr(r->first, r->last - r->first + 1);
          headers.emplace_back("Content-Range", "bytes " + std::to_string(r->first) + "-" +
                                                    std::to_string(r->last) + "/" +
                                                    std::to_string(size));
        } else {
          status = 416;
          body.clear();
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        }
      }
    }

    res.status = status;
    std::string content_type = "application/octet-stream";
    for (auto& [name, value] : headers) {
      // Kept out of the other fields because the body calls below take the type as an argument. If
      // a reply names several, the last one counts.
      if (iequal(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // Only a reply without body faults takes the plain path. Setting `sent` alone is enough to
    // need the provider, since the bytes are counted there.
    if (!reply.stall_after && !reply.drop_after && !reply.trickle_after &&
        !reply.bytes_per_second && !reply.sent) {
      res.set_content(body, content_type);
      return;
    }

    // The library calls the provider after serve() has returned, so the body and the progress
    // state must live on in shared pointers rather than in locals.
    auto shared_body = std::make_shared<std::string>(std::move(body));
    std::optional<size_t> stall = reply.stall_after, drop = reply.drop_after;
    const std::chrono::milliseconds stall_cap = reply.hold_until_released ? kMaxHold : kMaxWait;
    std::optional<size_t> trickle = reply.trickle_after;
    const std::chrono::milliseconds every = reply.trickle_every;
    const std::optional<size_t> pace = reply.bytes_per_second;
    std::shared_ptr<std::atomic<size_t>> sent = reply.sent;
    auto stalled = std::make_shared<bool>(false);
    auto trickle_deadline =
        std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    auto pacing = std::make_shared<PaceState>();
    // Called repeatedly, with `offset` at the number of body bytes sent so far, until the body is
    // complete. Returning false ends the connection; returning true without writing just brings
    // another call.
    res.set_content_provider(
        shared_body->size(), content_type,
        [this, shared_body, stall, stall_cap, drop, trickle, every, trickle_deadline, stalled,
         generation, pace, sent, pacing](size_t offset, size_t length, httplib::DataSink& sink) {
          const auto write = [&](size_t from, size_t n) {
            const bool written = sink.write(shared_body->data() + from, n);
            if (written && sent) sent->fetch_add(n);
            return written;
          };
          // Tested before everything else, so a drop at 0 sends no body byte at all.
          if (drop && offset >= *drop) return false;
          if (trickle && offset >= *trickle) {
            const auto now = std::chrono::steady_clock::now();
            // The time limit runs from the first trickled byte, not from the start of the reply.
            if (!*trickle_deadline) *trickle_deadline = now + kMaxWait;
            if (now >= **trickle_deadline) return false;
            bool released = false;
            bounded_wait(every, [&] {
              released = release_generation != generation;
              return released;
            });
            {
              std::lock_guard lock(mu);
              if (stopping) return false;
            }
            // Still trickling: one byte for this call. Once released, control falls through and
            // the rest goes out in full.
            if (!released) return offset < shared_body->size() && write(offset, 1);
          }
          // The flag makes the stall happen once. The offset has not moved when the wait ends, so
          // without the flag the next calls would stall again.
          if (stall && offset >= *stall && !*stalled) {
            *stalled = true;
            // The limit is passed as the cap too, because the default cap would cut a hold of
            // kMaxHold down to kMaxWait.
            bounded_wait(
                stall_cap, [&] { return release_generation != generation; }, stall_cap);
            std::lock_guard lock(mu);
            if (stopping) return false;
          }
          size_t end = offset + length;
          if (pace && !pacing->released) {
            // Bytes due by now, one step ahead; kMaxPacing of pacing sends the rest.
            const auto now = std::chrono::steady_clock::now();
            if (!pacing->started) pacing->started = now;
            const auto paced = std::chrono::duration_cast<std::chrono::microseconds>(
                now - *pacing->started + kPaceStep);
            if (now - *pacing->started >= kMaxPacing) {
              pacing->released = true;
            } else {
              // At 1,000,000 bytes a second the first call has 5 ms to its credit, so 5,000 bytes
              // are due; 5 ms later it is 10,000. At 100 bytes a second the first step rounds down
              // to 0 and the branch below waits.
              const size_t due =
                  static_cast<size_t>(static_cast<double>(*pace) * paced.count() / 1e6);
              if (offset >= due) {
                bounded_wait(kPaceStep, [&] {
                  pacing->released = release_generation != generation;
                  return pacing->released;
                });
                std::lock_guard lock(mu);
                return !stopping;
              }
              end = std::min(end, due);
            }
          }
          // Each write stops exactly at the next fault, so that the following call starts on it.
          // With a body of 100, a stall at 40 and a drop at 70, the calls write 0 to 40, hold and
          // write 40 to 70, then end the connection. A stall or trickle point already passed no
          // longer limits anything.
          if (stall && !*stalled && *stall > offset) end = std::min(end, *stall);
          if (trickle && *trickle > offset) end = std::min(end, *trickle);
          if (drop) end = std::min(end, *drop);
          end = std::min(end, shared_body->size());
          if (end > offset) write(offset, end - offset);
          return true;
        });
  }
};

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // A kept connection carries any number of requests (the library's default
  // would close it after five).
  impl.server.set_keep_alive_max_count(options.keep_alive ? 1'000'000 : 1);
  // Stalled answers hold their thread until released: room for many at once.
  impl.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl.server.set_keep_alive_timeout(kKeepAliveTimeout.count());
  impl.server.set_read_timeout(2, 0);
  // The reference stays valid because Impl lives on the heap and stop() joins the listener before
  // it is destroyed.
  auto serve = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.serve(req, res);
  };
  // The library sees one catch-all pattern per method and serve() does the real routing, which is
  // why routes can be added while the server runs. HEAD requests reach the Get handler too.
  impl.server.Get(".*", serve);
  impl.server.Post(".*", serve);
  impl.server.Put(".*", serve);
  impl.server.Delete(".*", serve);
  impl.server.Options(".*", serve);
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) common::fatal("HttpTestServer: cannot bind 127.0.0.1");
  // The socket listens already: connections made before the thread runs wait
  // in the backlog.
  impl.listener = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() only reaches a server that runs: wait (bounded) until it does.
  for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) {
    // 5000 sleeps of 1 ms give the thread at least five seconds before the start counts as failed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl.server.is_running()) common::fatal("HttpTestServer: the server did not start");
}

HttpTestServer::~HttpTestServer() { stop(); }

uint16_t HttpTestServer::port() const { return static_cast<uint16_t>(impl_->port); }

std::string HttpTestServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void HttpTestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::route_prefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->prefixes[{std::move(method), std::move(prefix)}] = std::move(handler);
}

void HttpTestServer::script(std::string method, std::string path, std::vector<Reply> replies) {
  // Keeps the list non-empty, which the size() - 1 below relies on.
  if (replies.empty()) replies.push_back(Reply::with_status(404));
  struct Script {
    std::mutex mu;
    std::vector<Reply> replies;
    size_t next = 0;
  };
  auto s = std::make_shared<Script>();
  s->replies = std::move(replies);
  route(std::move(method), std::move(path), [s](const RecordedRequest&) {
    // The script has its own mutex because handlers run on several threads at once. With three
    // replies, requests one to four get replies 0, 1, 2 and 2.
    std::lock_guard lock(s->mu);
    const Reply& r = s->replies[std::min(s->next, s->replies.size() - 1)];
    ++s->next;
    return r;
  });
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

size_t HttpTestServer::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                    [&](const RecordedRequest& r) { return r.path == path; }));
}

size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  std::set<int> ports;
  for (const RecordedRequest& r : impl_->recorded) ports.insert(r.client_port);
  return ports.size();
}

size_t HttpTestServer::connections_opened_early() const {
  std::lock_guard lock(impl_->mu);
  std::set<int> ports;
  size_t early = 0;
  const RecordedRequest* previous = nullptr;
  for (const RecordedRequest& r : impl_->recorded) {
    // Only the first request from a port counts as a new connection, and it is measured against
    // the request recorded just before it, whichever connection that used. New ports at 0 s, 0.3 s
    // and 1.5 s give one early connection: the first has no predecessor and the third comes 1.2 s
    // after the second.
    const bool fresh = ports.insert(r.client_port).second;
    if (fresh && previous != nullptr &&
        r.received_at - previous->received_at <= kKeepAliveTimeout) {
      ++early;
    }
    previous = &r;
  }
  return early;
}

bool HttpTestServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Only the number of requests ends this wait early; stop() does not, and false means the timeout
  // passed first.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

void HttpTestServer::release_stalls() {
  {
    std::lock_guard lock(impl_->mu);
    // Changed under the lock, so a reply that has just checked the value and is about to sleep
    // cannot miss the notification.
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

void HttpTestServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Must be set and announced before the server is stopped and the listener joined; otherwise a
    // held reply could keep the join waiting until its own limit ran out.
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace test_support

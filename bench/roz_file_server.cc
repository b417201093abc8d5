/*
 * Serves model listings and file bytes over HTTP/1.1 on a loopback port, counting requests by
 * kind. The constructor fills the model table and starts an acceptor thread, which gives each
 * connection its own handler thread. A handler parses one request head at a time, picks a route
 * from the path and answers with text or with file bytes; a large file is first redirected to a
 * second route on the same server. mu_ guards the hold time, the open descriptors and the handler
 * list, and the destructor relies on it to wake and join every thread.
 */
#include "roz_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "loopback_listener.h"

namespace bench {
namespace {

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a client that hung up
// into an error return instead of a SIGPIPE that would end the process. `more` tells the kernel
// that further data follows at once, so it may share a packet.
bool send_all(int fd, std::string_view bytes, bool more) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendfile_all(int sock, int file, uint64_t offset, uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    // Each call asks for at most 1 GiB, so a 2.5 GiB body takes at least three; sendfile moves
    // `off` on by what it sent.
    const size_t step = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
    const ssize_t n = ::sendfile(sock, file, &off, step);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Zero means the file ended before `length` bytes, being shorter than its ServedFile says. The
    // promised Content-Length can't be met, so the caller drops the connection.
    if (n == 0) return false;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes the whole string or nothing: "12" gives 12, while "", "-1", "12x" and a number over 64
// bits give none.
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// "bytes=a-" or "bytes=a-b" against a body of `size` bytes; none when the
// header is absent or not of that form, so the whole body goes out.
enum class RangeAnswer { kWhole, kPart, kUnsatisfiable };
RangeAnswer parse_range(const std::optional<std::string>& header, uint64_t size, ByteRange& out) {
  if (!header || header->rfind("bytes=", 0) != 0) return RangeAnswer::kWhole;
  std::string_view spec = std::string_view(*header).substr(6);
  const size_t dash = spec.find('-');
  // A list of several ranges is answered with the whole body, not with a multipart reply.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
    return RangeAnswer::kWhole;
  }
  const auto first = parse_u64(spec.substr(0, dash));
  // A suffix range such as "bytes=-5" has nothing before the dash, so it ends here as a whole-body
  // answer.
  if (!first) return RangeAnswer::kWhole;
  std::string_view rest = spec.substr(dash + 1);
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!rest.empty()) {
    const auto given = parse_u64(rest);
    if (!given || *given < *first) return RangeAnswer::kWhole;
    // An end past the body is clamped: for 10 bytes, "bytes=4-99" becomes 4 to 9, and "bytes=4-"
    // gives the same.
    last = std::min(last, *given);
  }
  // Also catches every start on an empty body, where `last` is a placeholder 0. It must precede
  // the use of `last`, since with 10 bytes "bytes=10-" would otherwise give first 10 and last 9.
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  out = ByteRange{*first, last};
  return RangeAnswer::kPart;
}

// Builds the JSON by hand, with ids, names and hashes put in as they are, so they must need no
// JSON escaping. A file has an "lfs" object only when it is marked large, the same flag that makes
// the resolve route redirect.
std::string info_document(const ServedModel& m) {
  std::string doc = "{\"modelId\":\"" + m.id + "\",\"sha\":\"" + m.sha + "\",\"siblings\":[";
  for (size_t i = 0; i < m.files.size(); ++i) {
    const ServedFile& f = m.files[i];
    if (i > 0) doc += ',';
    doc += "{\"rfilename\":\"" + f.name + "\",\"size\":" + std::to_string(f.size);
    if (f.large) {
      doc += ",\"lfs\":{\"sha256\":\"" + f.sha256 + "\",\"size\":" + std::to_string(f.size) + "}";
    }
    doc += '}';
  }
  doc += "]}";
  return doc;
}

}  // namespace

RozFileServer::RozFileServer(std::vector<ServedModel> models) {
  // The table is complete before the acceptor starts, so handlers look models up without taking
  // mu_ and may keep pointers into it.
  for (ServedModel& m : models) models_[m.id] = std::move(m);
  uint16_t bound = 0;
  const int fd = listen_on_loopback(0, 64, 0, &bound);
  // On failure no thread is started, and the destructor's joinable check covers that case.
  if (fd < 0) return;
  listen_fd_ = fd;
  port_ = bound;
  acceptor_ = std::thread([this] { accept_loop(); });
}

RozFileServer::~RozFileServer() {
  {
    // Setting the flag under mu_ keeps a handler in wait_out_hold from testing it, missing the
    // notify and then sleeping out its full hold.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  // Shutting the socket down wakes the blocked accept4. It is closed only after the join, so the
  // acceptor never calls accept4 on a descriptor number that has been reused.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    // With the acceptor joined no connection can be added, and this wakes handlers blocked in recv
    // or send. The handlers are joined outside the lock, because each needs mu_ to remove its
    // descriptor before it ends.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    handlers.swap(handlers_);
  }
  for (std::thread& t : handlers) t.join();
}

std::string RozFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The counters are copied one after another, so a request served meanwhile may show in some and
// not in others.
RequestCounts RozFileServer::counts() const {
  RequestCounts c;
  c.info = counters_.info;
  c.resolve = counters_.resolve;
  c.cdn = counters_.cdn;
  c.other = counters_.other;
  c.connections = counters_.connections;
  c.ranges = counters_.ranges;
  return c;
}

void RozFileServer::reset_counts() {
  counters_.info = 0;
  counters_.resolve = 0;
  counters_.cdn = 0;
  counters_.other = 0;
  counters_.connections = 0;
  counters_.ranges = 0;
}

void RozFileServer::hold_ranges(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// Returns true once the hold has run in full and false if the server began stopping first. The
// deadline is fixed on entry, so a later hold_ranges call doesn't change a wait under way.
bool RozFileServer::wait_out_hold() {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + hold_;
  return !stopped_cv_.wait_until(lock, until, [&] { return stopping_.load(); });
}

void RozFileServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    // Without Nagle's delay a small reply goes out at once, even while earlier data is
    // unacknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++counters_.connections;
    std::lock_guard lock(mu_);
    // Checked again under mu_, as the destructor may have begun while accept4 was returning; such
    // a connection is closed unanswered.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Recorded before its thread starts, so the handler finds its descriptor in the list when it
    // removes it. A finished thread's object stays in handlers_ until the destructor joins it.
    open_fds_.push_back(fd);
    handlers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void RozFileServer::serve_connection(int fd) {
  std::string in;
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    size_t end = in.find("\r\n\r\n");
    while (end == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Ends on a closed connection, an error or over 1 MiB buffered without a complete head.
      if (n <= 0 || in.size() > (1u << 20)) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      end = in.find("\r\n\r\n");
    }
    if (!open) break;
    const std::string head = in.substr(0, end);
    // Bytes after the blank line stay in `in` as the start of the next request, so pipelined
    // requests are answered in order.
    in.erase(0, end + 4);

    // "GET /path HTTP/1.1" then "Name: value" lines.
    const size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    std::map<std::string, std::string> headers;
    // `pos` stands on the "\r\n" before each line, hence the +2. The head was cut before its final
    // blank line, so the last header finds no further "\r\n" and `next` ends the loop.
    for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
      const size_t start = pos + 2;
      const size_t next = head.find("\r\n", start);
      const std::string line = head.substr(start, next == std::string::npos ? next : next - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        // Names are stored in lower case so lookups ignore case; a repeated header keeps its last
        // value.
        headers[lower(line.substr(0, colon))] = line.substr(v);
      }
      pos = next;
    }
    const auto header = [&](const std::string& name) -> std::optional<std::string> {
      auto it = headers.find(name);
      if (it == headers.end()) return std::nullopt;
      return it->second;
    };
    // The current request is still answered; the replies below read `open` to announce the close.
    if (lower(header("connection").value_or("")) == "close") open = false;
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.find(' ', sp1 + 1);
    const std::string method = request_line.substr(0, sp1);
    std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const size_t q = target.find('?'); q != std::string::npos) target.erase(q);

    const auto reply_text = [&](int status, const char* reason, const std::string& extra,
                                const std::string& body) {
      std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                        (open ? "" : "Connection: close\r\n") + "\r\n";
      // HEAD gets the same head as GET, with the Content-Length of the body it leaves out.
      if (method != "HEAD") out += body;
      return send_all(fd, out, false);
    };
    const auto reply_file = [&](const ServedFile& f) {
      const int file = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file < 0) return reply_text(500, "Internal Server Error", "", "");
      ByteRange range;
      const RangeAnswer kind = parse_range(header("range"), f.size, range);
      // Any request with a Range header is counted and held, even one answered with the whole body
      // or 416. Nothing has been sent yet, so if the server stops during the hold the client sees
      // the connection close without a reply.
      if (header("range")) {
        ++counters_.ranges;
        if (!wait_out_hold()) {
          ::close(file);
          return false;
        }
      }
      bool ok = true;
      if (kind == RangeAnswer::kUnsatisfiable) {
        ok = reply_text(416, "Range Not Satisfiable",
                        "Content-Range: bytes */" + std::to_string(f.size) + "\r\n", "");
      } else {
        const bool part = kind == RangeAnswer::kPart;
        const uint64_t first = part ? range.first : 0;
        // Both ends are inclusive: 4 to 9 is 6 bytes.
        const uint64_t length = part ? range.last - range.first + 1 : f.size;
        std::string out = std::string("HTTP/1.1 ") + (part ? "206 Partial Content" : "200 OK") +
                          "\r\nContent-Type: application/octet-stream\r\n"
                          "Accept-Ranges: bytes\r\nETag: \"" +
                          f.sha256 + "\"\r\n";
        if (part) {
          out += "Content-Range: bytes " + std::to_string(range.first) + "-" +
                 std::to_string(range.last) + "/" + std::to_string(f.size) + "\r\n";
        }
        out += "Content-Length: " + std::to_string(length) + "\r\n";
        if (!open) out += "Connection: close\r\n";
        out += "\r\n";
        // The head is marked as having more to come only when file bytes follow; otherwise the
        // kernel could hold it back waiting for them.
        ok = send_all(fd, out, method != "HEAD" && length > 0);
        if (ok && method != "HEAD") ok = sendfile_all(fd, file, first, length);
      }
      ::close(file);
      return ok;
    };

    // Splits "<owner>/<name>/<rest>" into the model and the rest.
    const auto split_model = [&](std::string_view path,
                                 std::string_view& rest) -> const ServedModel* {
      // For "bench/Template/resolve/main/config.json" the model is "bench/Template" and `rest`
      // becomes "resolve/main/config.json". `rest` is left alone when no model is found.
      const size_t a = path.find('/');
      if (a == std::string_view::npos) return nullptr;
      const size_t b = path.find('/', a + 1);
      if (b == std::string_view::npos) return nullptr;
      auto it = models_.find(std::string(path.substr(0, b)));
      if (it == models_.end()) return nullptr;
      rest = path.substr(b + 1);
      return &it->second;
    };
    const auto find_file = [](const ServedModel& m, std::string_view name) -> const ServedFile* {
      for (const ServedFile& f : m.files) {
        if (f.name == name) return &f;
      }
      return nullptr;
    };

    bool ok = true;
    std::string_view path = target;
    std::string_view rest;
    if (method != "GET" && method != "HEAD") {
      ++counters_.other;
      ok = reply_text(405, "Method Not Allowed", "", "");
    } else if (path.rfind("/api/models/", 0) == 0) {
      ++counters_.info;
      // Everything after the 12-character prefix must be a model id, so a longer path gets 404 but
      // still counts as info.
      auto it = models_.find(std::string(path.substr(12)));
      ok = it == models_.end() ? reply_text(404, "Not Found", "", "")
                               : reply_text(200, "OK", "Content-Type: application/json\r\n",
                                            info_document(it->second));
    } else if (path.rfind("/cdn/", 0) == 0) {
      ++counters_.cdn;
      const ServedModel* m = split_model(path.substr(5), rest);
      const ServedFile* f = m ? find_file(*m, rest) : nullptr;
      ok = f ? reply_file(*f) : reply_text(404, "Not Found", "", "");
    } else if (const ServedModel* m = split_model(path.substr(1), rest);
               m && rest.rfind("resolve/", 0) == 0) {
      ++counters_.resolve;
      // Leaves "main/config.json" in that example. The part up to the next slash, the revision, is
      // not checked, and what follows is the file name, which may itself hold slashes.
      rest.remove_prefix(8);
      const size_t slash = rest.find('/');
      const ServedFile* f =
          slash == std::string_view::npos ? nullptr : find_file(*m, rest.substr(slash + 1));
      if (f == nullptr) {
        ok = reply_text(404, "Not Found", "", "");
      } else if (f->large) {
        // The redirect leads back to this server, so a client that follows it adds one resolve and
        // one cdn request for the file.
        const std::string location = base_url() + "/cdn/" + m->id + "/" + f->name;
        ok = reply_text(302, "Found",
                        "Location: " + location + "\r\nX-Linked-Size: " + std::to_string(f->size) +
                            "\r\nX-Linked-ETag: \"" + f->sha256 +
                            "\"\r\nContent-Type: text/plain; charset=utf-8\r\n",
                        "Found. Redirecting to " + location);
      } else {
        ok = reply_file(*f);
      }
    } else {
      // Requests naming an unknown model outside the two prefixes above land here too, so they
      // count as other and not as resolve.
      ++counters_.other;
      ok = reply_text(404, "Not Found", "", "");
    }
    // A reply cut short leaves the stream at an unknown point, so the connection can't carry
    // another one.
    if (!ok) break;
  }
  // The descriptor leaves the list before it is closed, under one lock, so the destructor can't
  // shut down a number the system has since given to something else.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace bench

/*
 * Reads a status file whole into a string, then picks three fields out of it by name and combines
 * them into the two byte counts. Reading and parsing are separate, so the parser works on any
 * text. An I/O failure, a malformed field or an overflow yields nothing instead of a partial
 * figure.
 */
#include "platform/memory_footprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace platform {
namespace {

constexpr uint64_t kBytesPerKib = 1024;

// One field of the status text, in bytes. Outer nothing: the field is absent;
// inner nothing: it is present but not a count of kB.
std::optional<std::optional<uint64_t>> field_bytes(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The size test keeps the index of the colon in range, and the colon test rejects a longer
    // name that merely starts with this one.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    std::string_view rest = line.substr(name.size() + 1);
    size_t digits = rest.find_first_not_of(" \t");
    // The typed empty value fills the outer optional, marking the field as present but malformed;
    // nullopt here would read as absent.
    if (digits == std::string_view::npos) return std::optional<uint64_t>();
    rest.remove_prefix(digits);
    uint64_t kib = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    // A number too large for 64 bits sets ec, so it is refused, not wrapped.
    if (ec != std::errc() || ptr == rest.data()) return std::optional<uint64_t>();
    std::string_view unit(ptr, static_cast<size_t>(rest.data() + rest.size() - ptr));
    if (unit != " kB") return std::optional<uint64_t>();
    if (kib > UINT64_MAX / kBytesPerKib) return std::optional<uint64_t>();
    return std::optional<uint64_t>(kib * kBytesPerKib);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryFootprint> parse_memory_footprint(std::string_view status_text) {
  auto rss = field_bytes(status_text, "VmRSS");
  auto anon = field_bytes(status_text, "RssAnon");
  auto swap = field_bytes(status_text, "VmSwap");
  if (!rss || !*rss) return std::nullopt;
  // An absent field is tolerated, a malformed one is not.
  if ((anon && !*anon) || (swap && !*swap)) return std::nullopt;
  uint64_t dirty = anon ? **anon : **rss;
  uint64_t swapped = swap ? **swap : 0;
  if (swapped > UINT64_MAX - dirty) return std::nullopt;
  // With RssAnon 100 kB, VmSwap 20 kB and VmRSS 300 kB this gives 122880 physical and 307200
  // resident bytes.
  return MemoryFootprint{dirty + swapped, **rss};
}

std::optional<MemoryFootprint> read_memory_footprint(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data arrived, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_memory_footprint(text);
}

std::optional<MemoryFootprint> process_memory_footprint() {
  return read_memory_footprint("/proc/self/status");
}

}  // namespace platform

/*
 * Reports a Tarn panic line by line and then aborts, exits or returns to the caller, depending on
 * the switches and the environment. tarn_panic sends the message and the backtrace through
 * eprintln, which picks the installed writer when execution goes on and descriptor 2 when the
 * process is about to end.
 */
#include "formal/runtime/panic.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "formal/runtime/tarn_string.h"
#include "platform/backtrace.h"

namespace formal::runtime {
namespace {

// The text and a line feed in one writev, continued after short writes and
// signals; errors are ignored.
void write_line_to_fd2(std::string_view text) {
  std::string_view parts[2] = {text, "\n"};
  int first = 0;
  while (first < 2) {
    iovec iov[2];
    int n = 0;
    for (int i = first; i < 2; ++i) {
      iov[n++] = iovec{const_cast<char*>(parts[i].data()), parts[i].size()};
    }
    ssize_t w = ::writev(2, iov, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    size_t left = static_cast<size_t>(w);
    // Skips the parts written in full; the line after the loop trims the one cut short. With "abc"
    // and w = 3 the text is done and only the line feed is sent next. An empty text is passed over
    // even with left = 0.
    while (first < 2 && left >= parts[first].size()) {
      left -= parts[first].size();
      ++first;
    }
    if (first < 2) parts[first].remove_prefix(left);
  }
}

std::atomic<PanicLineWriter> g_line_writer{write_line_to_fd2};

bool abort_on_panic() { return ::getenv("TARN_ABORT_ON_PANIC") != nullptr; }

bool backtrace_wanted() {
  const char* v = ::getenv("TARN_BACKTRACE");
  return v == nullptr || ::strcmp(v, "0") != 0;
}

}  // namespace

void install_panic_line_writer(PanicLineWriter writer) {
  g_line_writer.store(writer != nullptr ? writer : write_line_to_fd2, std::memory_order_release);
}

void eprintln(std::string_view text) {
  if (!EXIT_ON_PANIC && !abort_on_panic()) {
    g_line_writer.load(std::memory_order_acquire)(text);
  } else {
    write_line_to_fd2(text);
  }
}

std::vector<std::string_view> backtrace_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a carriage return followed by a line feed is dropped, so "a\r\nb\r" gives "a" and
    // "b\r".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

void tarn_panic(std::string_view message) {
  if (PANIC_MESSAGES) {
    eprintln(message);
    if (backtrace_wanted()) {
      eprintln("backtrace:");
      std::string trace = platform::current_backtrace();
      for (std::string_view line : backtrace_lines(trace)) eprintln(line);
    }
  }
  if (abort_on_panic()) ::abort();
  if (EXIT_ON_PANIC) ::_Exit(1);
}

Obj tarn_panic_fn(Obj default_value, Obj message) {
  tarn_panic(string_view_of(message));
  // Released only after the report, because the view handed to tarn_panic points into this string
  // object.
  tarn_dec_ref(message);
  return default_value;
}

}  // namespace formal::runtime

/*
 * Evaluates path templates in a fixed order: placeholders first, then a leading "~", then joining
 * to the working directory. The order matters because each step looks at the text left by the one
 * before, and a home directory put in place of "~" normally makes the path absolute already. The
 * object stores both the template and its result.
 */
#include "vek/runtime/config/templated_path.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>
#include <functional>

#include "vek/runtime/logging.h"

namespace vek::config {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string pid_text() { return std::to_string(::getpid()); }

std::string timestamp_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // If the local time cannot be determined, the placeholder is replaced by nothing.
  if (::localtime_r(&now, &local) == nullptr) return {};
  char buffer[64];
  size_t size = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S%z", &local);
  return std::string(buffer, size);
}

struct Substitute {
  std::string_view name;
  std::string (*text)();
};

// Computed when used, so every evaluation sees the current time.
constexpr std::array<Substitute, 2> kDefaultSubstitutes = {{
    {"pid", &pid_text},
    {"timestamp", &timestamp_text},
}};

std::string substitute(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        // With no match, only the "{" is copied and the scan moves on by one character. In
        // "{a{pid}" the first name is "a{pid", which is unknown, but the inner "{pid}" is still
        // found later.
        std::string_view name = text.substr(i + 1, close - i - 1);
        bool matched = false;
        for (const Substitute& s : kDefaultSubstitutes) {
          if (equals_ignoring_ascii_case(name, s.name)) {
            out += s.text();
            // Continues after the "}", so inserted text is not itself searched for placeholders.
            i = close + 1;
            matched = true;
            break;
          }
        }
        if (matched) continue;
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

}  // namespace

TemplatedPathBuf::TemplatedPathBuf(std::string_view template_text, const runtime::Env& env)
    : template_(template_text), evaluated_(evaluate(template_text, env)) {}

std::filesystem::path TemplatedPathBuf::evaluate(std::string_view template_text,
                                                 const runtime::Env& env) {
  std::string text = substitute(template_text);
  // A form such as "~name/x" is not expanded and counts as a relative path.
  if (text == "~" || text.starts_with("~/")) {
    if (std::optional<std::filesystem::path> home = env.home_dir()) {
      // Dropping only the "~" keeps the slash: "~/logs" with home "/home/u" gives "/home/u/logs".
      text = home->string() + text.substr(1);
    }
  }
  std::filesystem::path path(text);
  // Empty text stays empty here; joining it would yield the working directory instead.
  if (text.empty() || path.is_absolute()) return path;
  std::optional<std::filesystem::path> cwd = env.current_dir();
  // Without a known working directory the path stays relative.
  if (!cwd) return path;
  return *cwd / path;
}

std::string TemplatedPathBuf::debug() const {
  return "TemplatedPathBuf { template: " + runtime::logging::quoted(template_) +
         ", evaluated: " + runtime::logging::quoted(evaluated_.string()) + " }";
}

}  // namespace vek::config

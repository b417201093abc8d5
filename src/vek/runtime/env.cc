/*
 * Supplies environment lookups from two sources, the real process and an in-memory map. Both
 * implement the raw lookup, and var() adds the UTF-8 check on top, so the check is the same for
 * either source.
 */
#include "vek/runtime/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "urn/unicode.h"

namespace vek::runtime {

std::optional<std::string> Env::var(std::string_view name) const {
  std::optional<std::string> value = raw_var(name);
  if (value && !urn::unicode::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> raw_var(std::string_view name) const override {
    // getenv needs a NUL-terminated name, which a string_view does not guarantee. The value is
    // copied out because a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::filesystem::path> home_dir() const override {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      return std::filesystem::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggested size, and 16384 bytes are used instead.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A user without a database entry gives a return value of 0 with found left null, so both have
    // to be checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
  }

  std::optional<std::filesystem::path> current_dir() const override {
    std::error_code ec;
    // The error_code form reports a failure, such as a deleted working directory, without
    // throwing.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
  }
};

}  // namespace

const Env& Env::process() {
  static const ProcessEnv env;
  return env;
}

MapEnv& MapEnv::set(std::string name, std::string value) {
  // A name that is already set gets the new value.
  vars_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

MapEnv& MapEnv::unset(std::string_view name) {
  // Finding first lets the lookup use the string_view directly; an unknown name changes nothing.
  if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
  return *this;
}

MapEnv& MapEnv::set_home(std::optional<std::filesystem::path> home) {
  home_ = std::move(home);
  return *this;
}

MapEnv& MapEnv::set_current_dir(std::optional<std::filesystem::path> dir) {
  cwd_ = std::move(dir);
  return *this;
}

std::optional<std::string> MapEnv::raw_var(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vek::runtime

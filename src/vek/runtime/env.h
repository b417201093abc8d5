// The process environment as the Vek runtime reads it: variables, the user's
// home directory and the current working directory.
//
// Every reader takes an Env, so a test hands in a MapEnv and never depends on
// the real environment. Env::process() is the real one. Implementations are
// safe to read from several threads at once; MapEnv's setters are not.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vek::runtime {

class Env {
 public:
  virtual ~Env() = default;

  // The bytes of variable `name`, or nothing when it is unset. An empty value is set.
  virtual std::optional<std::string> raw_var(std::string_view name) const = 0;
  // The user's home directory, or nothing when it cannot be determined.
  virtual std::optional<std::filesystem::path> home_dir() const = 0;
  // The current working directory, or nothing when it cannot be read.
  virtual std::optional<std::filesystem::path> current_dir() const = 0;

  // The value of `name` when it is set and valid UTF-8; a value that is not valid
  // UTF-8 counts as unset.
  std::optional<std::string> var(std::string_view name) const;

  // The process's own environment: getenv; HOME when set and not empty, else the
  // password database; getcwd.
  static const Env& process();
};

// An environment held in memory, for tests and for programs that build one.
class MapEnv final : public Env {
 public:
  MapEnv() = default;

  MapEnv& set(std::string name, std::string value);
  MapEnv& unset(std::string_view name);
  MapEnv& set_home(std::optional<std::filesystem::path> home);
  MapEnv& set_current_dir(std::optional<std::filesystem::path> dir);

  std::optional<std::string> raw_var(std::string_view name) const override;
  std::optional<std::filesystem::path> home_dir() const override { return home_; }
  std::optional<std::filesystem::path> current_dir() const override { return cwd_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
  std::optional<std::filesystem::path> home_;
  std::optional<std::filesystem::path> cwd_;
};

}  // namespace vek::runtime

/*
 * Reads configuration flags from the environment and works out download buffer sizes from the
 * machine's memory. Free functions do the computing; ConfigSources wraps them, caching the
 * high-performance flag, the memory figure and the derived sizes behind separate once-flags, while
 * the other two switches are read again at each call.
 */
#include "vek/runtime/config/config_sources.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/system_memory.h"
#include "vek/runtime/config/parsable_value.h"

namespace vek::config {
namespace {

bool holds_true_word(const runtime::Env& env, std::string_view name) {
  std::optional<std::string> text = env.var(name);
  // An unset variable and a text that does not parse as true both give false.
  return text && parse_bool_value(*text) == true;
}

constexpr uint64_t kStep = 8'000'000;

// Rounding follows clamping, yet cannot fall below `low`, because the bounds passed by triple()
// are all multiples of kStep. A new bound must keep to that.
uint64_t clamp_and_round(uint64_t value, uint64_t low, uint64_t high) {
  return std::clamp(value, low, high) / kStep * kStep;
}

BufferTriple triple(uint64_t size, uint64_t perfile, uint64_t limit) {
  return BufferTriple{ByteSize(clamp_and_round(size, 64'000'000, 16'000'000'000)),
                      ByteSize(clamp_and_round(perfile, 16'000'000, 2'000'000'000)),
                      ByteSize(clamp_and_round(limit, 264'000'000, 64'000'000'000))};
}

}  // namespace

bool get_high_performance_flag(const runtime::Env& env) {
  // A variable that is set decides alone: with a false word here, "VO_VEK_HP" is not looked at.
  if (std::optional<std::string> text = env.var("VO_VEK_HIGH_PERFORMANCE")) {
    return parse_bool_value(*text) == true;
  }
  if (std::optional<std::string> text = env.var("VO_VEK_HP")) {
    return parse_bool_value(*text) == true;
  }
  return false;
}

bool memory_derived_defaults_enabled(const runtime::Env& env) {
  return !holds_true_word(env, "VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS");
}

bool telemetry_opted_out(const runtime::Env& env) {
  static constexpr std::array<std::string_view, 5> kOptOuts = {
      "VO_ROZ_DISABLE_TELEMETRY", "DISABLE_TELEMETRY", "DO_NOT_TRACK", "VO_ROZ_OFFLINE",
      "VO_MODELS_OFFLINE"};
  return std::any_of(kOptOuts.begin(), kOptOuts.end(),
                     [&](std::string_view name) { return holds_true_word(env, name); });
}

UsableMemory probe_usable_memory(const std::function<uint64_t()>& total_memory) {
  uint64_t total = total_memory();
  UsableMemory memory;
  // Zero stays absent, so derive_defaults() takes the fixed sizes instead of clamping zero up to
  // the minimums.
  if (total != 0) memory.total = total;
  return memory;
}

DerivedDefaults derive_defaults(const UsableMemory& memory) {
  if (!memory.total && !memory.limit) {
    return DerivedDefaults{kFixedBuffers, kFixedHighPerformanceBuffers};
  }
  // An absent figure counts as the largest value, so the other one wins. With 32,000,000,000
  // bytes, the normal sizes are 2,000,000,000, then 500,000,000 rounded down to 496,000,000, and
  // 8,000,000,000.
  uint64_t m = std::min(memory.total.value_or(UINT64_MAX), memory.limit.value_or(UINT64_MAX));
  return DerivedDefaults{triple(m / 16, m / 64, m / 4), triple(m / 8, m / 32, m / 2)};
}

ConfigSources::ConfigSources(const runtime::Env& env, std::function<uint64_t()> total_memory)
    : env_(env), total_memory_(std::move(total_memory)) {}

bool ConfigSources::high_performance() {
  std::call_once(high_performance_once_,
                 [this] { high_performance_ = get_high_performance_flag(env_); });
  return high_performance_;
}

const UsableMemory& ConfigSources::usable_memory() {
  std::call_once(memory_once_, [this] { memory_ = probe_usable_memory(total_memory_); });
  return memory_;
}

const DerivedDefaults& ConfigSources::derived_defaults() {
  // This runs usable_memory() inside its own once-call. The flags are distinct and the memory step
  // never asks for derived sizes, so the nesting cannot deadlock.
  std::call_once(derived_once_, [this] { derived_ = derive_defaults(usable_memory()); });
  return derived_;
}

bool ConfigSources::memory_derived_defaults_enabled() const {
  return config::memory_derived_defaults_enabled(env_);
}

bool ConfigSources::telemetry_opted_out() const { return config::telemetry_opted_out(env_); }

ConfigSources& ConfigSources::process() {
  static ConfigSources sources(runtime::Env::process(), &platform::total_physical_memory);
  return sources;
}

}  // namespace vek::config

// Where a Vek configuration comes from: the environment, the machine's memory,
// and the values derived from them once per process.
//
//   high_performance()   from "VO_VEK_HIGH_PERFORMANCE", else "VO_VEK_HP": true
//                        exactly for a true word; computed on first use only.
//   usable_memory()      the machine's total physical memory (absent when the
//                        probe says 0); computed on first use only.
//   derived_defaults()   download buffer sizes from usable_memory(); computed on
//                        first use only, and only asked for when
//                        memory_derived_defaults_enabled() answers true.
//   memory_derived_defaults_enabled(), telemetry_opted_out(): read anew on every call.
//
// ConfigSources::process() is the process's own, over the real environment and
// the platform's memory figure. Tests build their own over a MapEnv and a probe.
// Thread-safe: concurrent first uses compute each value once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/env.h"

namespace vek::config {

struct UsableMemory {
  std::optional<uint64_t> total;  // the machine's physical memory
  std::optional<uint64_t> limit;  // a further limit; no probe here supplies one
  bool operator==(const UsableMemory&) const = default;
};

struct BufferTriple {
  ByteSize buffer_size;   // download_buffer_size
  ByteSize perfile_size;  // download_buffer_perfile_size
  ByteSize limit;         // download_buffer_limit
  bool operator==(const BufferTriple&) const = default;
};

struct DerivedDefaults {
  BufferTriple normal;
  BufferTriple high_performance;
  bool operator==(const DerivedDefaults&) const = default;
};

// The fixed buffer sizes used when memory-derived defaults are off.
inline constexpr BufferTriple kFixedBuffers{ByteSize(2'000'000'000), ByteSize(512'000'000),
                                            ByteSize(8'000'000'000)};
inline constexpr BufferTriple kFixedHighPerformanceBuffers{
    ByteSize(16'000'000'000), ByteSize(2'000'000'000), ByteSize(64'000'000'000)};

// True for a true word of "VO_VEK_HIGH_PERFORMANCE" when it is set, else of "VO_VEK_HP".
bool get_high_performance_flag(const runtime::Env& env);

// False exactly when "VO_VEK_DISABLE_MEMORY_DERIVED_DOWNLOAD_BUFFERS" holds a true word.
bool memory_derived_defaults_enabled(const runtime::Env& env);

// True when "VO_ROZ_DISABLE_TELEMETRY", "DISABLE_TELEMETRY", "DO_NOT_TRACK",
// "VO_ROZ_OFFLINE" or "VO_MODELS_OFFLINE" holds a true word.
bool telemetry_opted_out(const runtime::Env& env);

// The machine's memory as `total_memory` reports it (0: unknown).
UsableMemory probe_usable_memory(const std::function<uint64_t()>& total_memory);

// Buffer sizes from memory M (the smaller figure present): normal M/16, M/64,
// M/4 and high-performance M/8, M/32, M/2, clamped to [64 MB, 16 GB],
// [16 MB, 2 GB], [264 MB, 64 GB] and rounded down to a multiple of 8 MB. With
// no figure: 2 GB, 512 MB, 8 GB and 16 GB, 2 GB, 64 GB.
DerivedDefaults derive_defaults(const UsableMemory& memory);

class ConfigSources {
 public:
  // `env` must outlive this object. `total_memory` gives the machine's memory in
  // bytes, 0 when unknown.
  ConfigSources(const runtime::Env& env, std::function<uint64_t()> total_memory);
  ConfigSources(const ConfigSources&) = delete;
  ConfigSources& operator=(const ConfigSources&) = delete;

  const runtime::Env& env() const { return env_; }

  bool high_performance();
  const UsableMemory& usable_memory();
  const DerivedDefaults& derived_defaults();

  bool memory_derived_defaults_enabled() const;
  bool telemetry_opted_out() const;

  static ConfigSources& process();

 private:
  const runtime::Env& env_;
  std::function<uint64_t()> total_memory_;
  std::once_flag high_performance_once_;
  bool high_performance_ = false;
  std::once_flag memory_once_;
  UsableMemory memory_;
  std::once_flag derived_once_;
  DerivedDefaults derived_;
};

}  // namespace vek::config

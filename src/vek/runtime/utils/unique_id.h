// UniqueId: process-unique numbers for the objects the download sessions track.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vek::utils {

class UniqueId {
 public:
  constexpr explicit UniqueId(uint64_t value) : value_(value) {}

  // The next id of the process: 1, 2, 3, … in the order of the calls. Thread-safe.
  static UniqueId next();

  constexpr uint64_t value() const { return value_; }
  // The number in decimal.
  std::string to_string() const { return std::to_string(value_); }

  constexpr auto operator<=>(const UniqueId&) const = default;

 private:
  uint64_t value_;
};

// A source of ids; UniqueId::next() draws from the process's own, which starts at 1.
class UniqueIdCounter {
 public:
  UniqueId next() { return UniqueId(next_.fetch_add(1, std::memory_order_seq_cst)); }

 private:
  std::atomic<uint64_t> next_{1};
};

}  // namespace vek::utils

template <>
struct std::hash<vek::utils::UniqueId> {
  size_t operator()(const vek::utils::UniqueId& id) const noexcept {
    return std::hash<uint64_t>()(id.value());
  }
};

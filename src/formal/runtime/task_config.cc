/*
 * Reads the task manager's thread count and stack size from environment variables. Both go through
 * unicode_env, which treats a value that is not valid UTF-8 as unset, and then through atoi, which
 * yields a number for any text. Nothing is cached, so each call sees the current environment.
 */
#include "formal/runtime/task_config.h"

#include <stdlib.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "formal/runtime/utf8.h"

namespace formal::runtime {
namespace {

constexpr std::uint64_t kDefaultStackSize = 0x40000000;  // 1 GiB
constexpr std::uint64_t kStackGuardExtra = 0x20000;      // 128 KiB

// The code points with the Unicode White_Space property.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> unicode_env(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::int64_t atoi(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    Utf8Step step = validate_one(text, p);
    if (!step.valid) break;
    Utf8Char c = utf8_get_core(text, p);
    if (!c.found || !is_unicode_space(c.value)) break;
    p = step.next;
  }
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    std::int64_t digit = text[p] - '0';
    // Tests before multiplying, so the signed arithmetic cannot overflow. After 922337203685477580
    // a digit 7 still fits exactly, while an 8 saturates; once saturated, the value stays there.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return negative ? -value : value;
}

std::uint32_t configured_thread_count() {
  if (std::optional<std::string_view> v = unicode_env("TARN_NUM_THREADS")) {
    // Only the low 32 bits survive, so "-1" gives 4294967295 and "0" gives 0.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(atoi(*v)));
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw != 0 ? hw : 1;
}

std::uint64_t thread_stack_size() {
  std::optional<std::string_view> v = unicode_env("TARN_STACK_SIZE_KB");
  if (!v) return kDefaultStackSize;
  std::int64_t kb = atoi(*v);
  // Clearing the low 12 bits rounds down to whole 4096-byte pages: 5 KB is 5120 bytes, becomes
  // 4096, and returns 135168 with the extra. 3 KB rounds to 0 and gets the default.
  std::uint64_t bytes = (static_cast<std::uint64_t>(kb < 0 ? 0 : kb) * 1024) & ~std::uint64_t{4095};
  if (bytes == 0) return kDefaultStackSize;
  return bytes + kStackGuardExtra;
}

}  // namespace formal::runtime

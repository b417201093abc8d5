// ByteArray.toUInt64LE! of each unit and the panic message of a failed check.

#include "formal/generated/core_byte_array.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formal/env_scope.h"
#include "formal/generated/decisions_fixture.h"
#include "formal/generated/units_fixture.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/panic.h"

namespace formal::generated {
namespace {

using runtime::byte_array_of;
using runtime::testing::ScopedEnv;
using testing::CoreTest;
using testing::take_text;

// Checks little-endian reading of eight-byte arrays and the panic path taken for other sizes,
// running the same cases through both units' templates. The first test compares decoded values;
// the second captures panic lines through a global pointer and expects a result of 0; the last
// builds a message from its parts. The line writer has to be removed before the captured vector
// goes out of scope.
class CoreByteArrayTest : public CoreTest {};

TEST_F(CoreByteArrayTest, EightBytesAreALittleEndianWord) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
  };
  // Byte i supplies bits 8i to 8i+7, so bytes 01 to 08 in order give 0x0807060504030201. The
  // explicit length 8 keeps the zero bytes, at which a plain C string would end.
  const Case cases[] = {
      {std::string("\x01\0\0\0\0\0\0\0", 8), 1},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0x0807060504030201u},
      {std::string(8, '\xFF'), ~std::uint64_t{0}},
      {std::string(8, '\0'), 0},
  };
  for (const Case& c : cases) {
    Obj a = byte_array_of(c.bytes);
    EXPECT_EQ(CoreByteArray<KestraneUnit>::to_u64_le(a), c.value);
    EXPECT_EQ(CoreByteArray<TaggedUrnUnit>::to_u64_le(a), c.value);
    dec(a);
  }
}

// The line writer captures nothing, so it finds the running test's vector through this pointer.
std::vector<std::string>* g_lines = nullptr;

// Any other size reports the Tarn panic with the unit's message and yields 0.
TEST_F(CoreByteArrayTest, AnotherSizeReportsThePanicAndYieldsZero) {
  ScopedEnv no_abort("TARN_ABORT_ON_PANIC", std::nullopt);
  ScopedEnv no_trace("TARN_BACKTRACE", "0");
  std::vector<std::string> lines;
  g_lines = &lines;
  runtime::install_panic_line_writer([](std::string_view text) { g_lines->emplace_back(text); });
  for (std::size_t size : {0, 7, 9}) {
    Obj a = byte_array_of(std::string(size, '\x01'));
    EXPECT_EQ(CoreByteArray<KestraneUnit>::to_u64_le(a), 0u);
    EXPECT_EQ(CoreByteArray<TaggedUrnUnit>::to_u64_le(a), 0u);
    dec(a);
  }
  runtime::install_panic_line_writer(nullptr);
  g_lines = nullptr;
  const std::string message =
      "PANIC at ByteArray.toUInt64LE! Init.Data.ByteArray.Extra:21:2: assertion violation: "
      "bs.size == 8\n  ";
  // Three sizes times two units give six identical lines.
  EXPECT_EQ(lines, std::vector<std::string>(6, message));
  EXPECT_EQ(testing::text_of(CoreByteArray<KestraneUnit>::to_u64_le_closed_3.get()), message);
  EXPECT_NE(CoreByteArray<KestraneUnit>::to_u64_le_closed_3.get(),
            CoreByteArray<TaggedUrnUnit>::to_u64_le_closed_3.get());
}

TEST_F(CoreByteArrayTest, PanicMessagesNameDeclarationModuleAndPosition) {
  Obj module = runtime::tarn_mk_string("Some.Module");
  Obj decl = runtime::tarn_mk_string("Some.decl");
  Obj message = runtime::tarn_mk_string("it broke");
  EXPECT_EQ(take_text(CorePanicMessage<TaggedUrnUnit>::mk_panic_message_with_decl(
                module, decl, box(3), runtime::into_tarn(testing::pow2(64)), message)),
            "PANIC at Some.decl Some.Module:3:18446744073709551616: it broke");
  // The call only borrows these three, so their references are still the test's to release.
  dec(module);
  dec(decl);
  dec(message);
}

}  // namespace
}  // namespace formal::generated

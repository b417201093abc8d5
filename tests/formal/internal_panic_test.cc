/*
 * Runs the internal panic functions in child processes and checks both the text on standard error
 * and how the process ends. Depending on an environment variable, that is either exit status 1 or
 * SIGABRT. The fixed messages are tried with each setting of the variable, and free messages with
 * it unset.
 */
#include "formal/runtime/internal_panic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <string>

namespace formal::runtime {
namespace {

// The abort switch: any value of TARN_ABORT_ON_PANIC, even "" or "0", aborts.
struct SwitchCase {
  const char* name;
  const char* value;  // nullptr: unset
};

// Test names and failure messages show the case's name.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class InternalPanicDeathTest : public ::testing::TestWithParam<SwitchCase> {};

// The last argument of setenv replaces a value inherited from the environment. Called inside the
// death test statement, this changes only the child.
void set_switch(const char* value) {
  if (value == nullptr) {
    unsetenv("TARN_ABORT_ON_PANIC");
  } else {
    setenv("TARN_ABORT_ON_PANIC", value, 1);
  }
}

TEST_P(InternalPanicDeathTest, FixedMessagesEndTheProcessAsTheSwitchSays) {
  // In this style the child starts the test binary afresh instead of carrying on from a fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* value = GetParam().value;
  struct Helper {
    void (*fn)();
    const char* text;
  };
  const Helper helpers[] = {
      {tarn_internal_panic_out_of_memory, "out of memory"},
      {tarn_internal_panic_overflow, "integer overflow in runtime computation"},
      {tarn_internal_panic_unreachable, "unreachable code has been reached"},
  };
  for (const Helper& h : helpers) {
    // Anchored at both ends, so an exit may print this one line and nothing else. The abort case
    // below accepts other output around the message.
    std::string exact = std::string("^INTERNAL PANIC: ") + h.text + "\n$";
    if (value == nullptr) {
      EXPECT_EXIT(
          {
            set_switch(value);
            h.fn();
          },
          ::testing::ExitedWithCode(1), exact);
    } else {
      EXPECT_EXIT(
          {
            set_switch(value);
            h.fn();
          },
          ::testing::KilledBySignal(SIGABRT), std::string("INTERNAL PANIC: ") + h.text + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Switch, InternalPanicDeathTest,
                         ::testing::Values(SwitchCase{"unset", nullptr}, SwitchCase{"empty", ""},
                                           SwitchCase{"zero", "0"}, SwitchCase{"one", "1"}),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) {
                           // Becomes part of the test name, so it must be unique and made of
                           // letters, digits or underscores. That is why the empty value is called
                           // "empty".
                           return info.param.name;
                         });

TEST(InternalPanicMessageDeathTest, MessageIsWrittenWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string long_message(100000, 'm');
  // The end marker proves that the tail arrived: a message cut short by a fixed buffer or a
  // partial write would lack it.
  long_message += "END";
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_internal_panic(long_message);
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: m+END\n$");
  EXPECT_EXIT(
      {
        unsetenv("TARN_ABORT_ON_PANIC");
        tarn_internal_panic("");
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: \n$");
}

}  // namespace
}  // namespace formal::runtime

// The runtime side of unit initialisation: the check of an initialiser's
// result, the cell of an initialised declaration and the random source.

#include "formal/runtime/unit_init.h"

#include <gtest/gtest.h>

#include <string>

#include "formal/generated/compiled_unit.h"
#include "formal/generated/units_fixture.h"
#include "formal/runtime/byte_array.h"
#include "formal/runtime/tarn_string.h"
#include "runtime_fixture.h"

namespace formal::runtime {
namespace {

using generated::CompiledUnit;
using generated::CoreIoError;
using generated::KestraneUnit;
using generated::testing::take_text;
using generated::testing::TempFile;

class UnitInitTest : public generated::testing::CoreTest {
 protected:
  // Errors are built and rendered through the runtime's export slots.
  void SetUp() override {
    CompiledUnit<KestraneUnit>::register_exports();
    CoreTest::SetUp();
  }

  static Obj io_ok(Obj value) {
    Obj r = tarn_alloc_ctor(0, 1, 0);
    ctor_set(r, 0, value);
    return r;
  }

  // What an IO result holds: the bytes of a byte array, or the error's text
  // prefixed with "error: ". The result is released.
  static std::string outcome_of(Obj result) {
    Obj value = ctor_get(result, 0);
    std::string out =
        tag_of(result) == 0
            ? std::string(byte_array_view(value))
            : "error: " +
                  take_text(CoreIoError<KestraneUnit>::to_string((tarn_inc_ref(value), value)));
    tarn_dec_ref(result);
    return out;
  }
};

TEST_F(UnitInitTest, RandomBytesComeFromTheSourceOrFailWithItsError) {
  TempFile eight("\x01\x02\x03\x04\x05\x06\x07\x08 and more");
  TempFile three("abc");
  TempFile empty("");
  struct Case {
    std::string path;
    std::string outcome;
  };
  const Case cases[] = {
      {eight.path(), "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {eight.missing(),
       "error: no such file or directory (error code: 2)\n  file: " + eight.missing()},
      // End of input before eight bytes is a failed read, not a short seed.
      {three.path(), "error: hardware fault (error code: 5)"},
      {empty.path(), "error: hardware fault (error code: 5)"},
      {"/", "error: inappropriate type (error code: 21, illegal operation on a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome_of(read_random_bytes(c.path, 8)), c.outcome);
  }
  EXPECT_EQ(random_source_path(), "/dev/urandom");
  EXPECT_EQ(outcome_of(read_random_bytes("/dev/urandom", 8)).size(), 8u);
}

TEST_F(UnitInitTest, CheckInitializerTakesTheValueOrStatesThePanic) {
  Obj value = runtime::testing::make_leaf();
  auto ok = check_initializer("X.y", io_ok(value));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, value);
  EXPECT_EQ(ref_count(value), 1);
  tarn_dec_ref(value);

  Obj error = CoreIoError<KestraneUnit>::mk_no_file_or_directory(
      tarn_mk_string("/dev/urandom"), 2, tarn_mk_string("no such file or directory"));
  Obj failed = tarn_alloc_ctor(1, 1, 0);
  ctor_set(failed, 0, error);
  auto panic = check_initializer("IO.stdGenRef", failed);
  ASSERT_FALSE(panic.ok());
  EXPECT_EQ(panic.error(),
            "initialization of Tarn declaration 'IO.stdGenRef' failed: uncaught exception: no such "
            "file or directory (error code: 2)\n  file: /dev/urandom");
}

TEST_F(UnitInitTest, AnInitCellKeepsItsValuePersistent) {
  static InitCell cell("Some.decl");
  EXPECT_EQ(cell.get(), kEmptyObj);
  Obj value = runtime::testing::make_ctor(0, {tarn_mk_string("kept")});
  cell.set_obj(value);
  EXPECT_EQ(cell.get(), value);
  EXPECT_EQ(ref_count(value), 0);
  EXPECT_EQ(ref_count(ctor_get(value, 0)), 0);
  // The value stays for the process: hand its blocks back to the leak check.
  tarn_free_object(ctor_get(value, 0));
  tarn_free_object(value);
}

TEST(UnitInitDeathTest, ASecondValueForACellIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static InitCell cell("IO.stdGenRef");
        cell.set_obj(box(1));
        cell.set_obj(box(2));
      },
      ::testing::ExitedWithCode(1), "^INTERNAL PANIC: initializer of 'IO.stdGenRef' ran twice\n$");
}

}  // namespace
}  // namespace formal::runtime

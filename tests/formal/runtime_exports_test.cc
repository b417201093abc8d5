/*
 * Checks the table of Tarn definitions that the runtime calls by slot, and the registration that
 * fills those slots. The table test ties each name to its parameter list. The registration test
 * puts two constructors into one slot in turn and calls through it after each. The death tests
 * expect exit code 1 and an exact message for an unknown name, a function of the wrong form, or a
 * reader that finds its slot empty.
 */
#include "formal/runtime/runtime_exports.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "formal/runtime/io_error.h"
#include "formal/runtime/io_streams.h"
#include "formal/runtime/tarn_string.h"
#include "runtime_fixture.h"

namespace formal::runtime {
namespace {

using exports::kExportTable;
using exports::ParamKind;
using exports::Slot;

TEST(RuntimeExportsTableTest, NamesAreDistinctAndFormsFollowTheNames) {
  std::set<std::string_view> names;
  for (const exports::ExportEntry& e : kExportTable) {
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(names.insert(e.name).second);
    // The eof constructor is left out because it takes a single object, like the entries that are
    // not constructors.
    bool is_ctor = e.name.starts_with("tarn_mk_io_error_") && e.name != "tarn_mk_io_error_eof";
    bool takes_file = e.name.ends_with("_file") || e.name.ends_with("_interrupted") ||
                      e.name.ends_with("_no_file_or_directory");
    // For example, tarn_mk_io_error_other_error gets 2 parameters (u32, object), and
    // tarn_mk_io_error_permission_denied_file gets 3 (object, u32, object).
    int expected = !is_ctor ? 1 : takes_file ? 3 : 2;
    // This must stop the test on a mismatch, because the checks below index params by the expected
    // count.
    ASSERT_EQ(e.num_params, expected);
    if (expected > 1) {
      EXPECT_EQ(e.params[expected - 2], ParamKind::kU32);
      EXPECT_EQ(e.params[expected - 1], ParamKind::kObject);
    }
    EXPECT_EQ(e.params[0], expected == 2 ? ParamKind::kU32 : ParamKind::kObject);
  }
  EXPECT_EQ(kExportTable[static_cast<int>(Slot::kStreamOfHandle)].name, "tarn_stream_of_handle");
  EXPECT_EQ(kExportTable[static_cast<int>(Slot::kPermissionDeniedFile)].name,
            "tarn_mk_io_error_permission_denied_file");
  EXPECT_EQ(kExportTable[static_cast<int>(Slot::kUnsupportedOperation)].name,
            "tarn_mk_io_error_unsupported_operation");
}

// Two "units" whose constructors tag their results differently.
Obj unit_a_other_error(std::uint32_t e, Obj details) {
  // The constructor owns details, so it must release the string; otherwise the fixture would count
  // it as leaked. The boxed result needs no release.
  tarn_dec_ref(details);
  return box(1000 + e);
}
Obj unit_b_other_error(std::uint32_t e, Obj details) {
  tarn_dec_ref(details);
  return box(2000 + e);
}

class RuntimeExportsTest : public testing::RuntimeTest {};

TEST_F(RuntimeExportsTest, TheUnitRegisteredLastServesTheSlot) {
  exports::register_export("tarn_mk_io_error_other_error", &unit_a_other_error);
  EXPECT_EQ(exports::call_u32_obj(Slot::kOtherError, 5, tarn_mk_string("x")), box(1005));
  // The named wrapper reads the same slot as call_u32_obj, so it also reaches unit A: 1000 + 6.
  EXPECT_EQ(io::mk::other_error(6, tarn_mk_string("x")), box(1006));

  exports::register_export("tarn_mk_io_error_other_error", &unit_b_other_error);
  EXPECT_EQ(exports::call_u32_obj(Slot::kOtherError, 5, tarn_mk_string("x")), box(2005));
  EXPECT_EQ(exports::slot_address(Slot::kOtherError),
            reinterpret_cast<void (*)()>(&unit_b_other_error));
}

// These two serve through their signatures: echo has the one-object form, echo_u32 the form of a
// two-parameter constructor.
Obj echo(Obj o) { return o; }
Obj echo_u32(std::uint32_t, Obj o) { return o; }

TEST(RuntimeExportsDeathTest, UnknownNamesAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One name is a known export plus a letter, the other the beginning of tarn_io_error_to_string,
  // so neither kind of partial match may pass.
  EXPECT_EXIT(exports::register_export("tarn_mk_io_error_eofs", &echo),
              ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: `tarn_mk_io_error_eofs` is not an export the ferrow runtime "
              "calls\n$");
  EXPECT_EXIT(exports::register_export("tarn_io_error", &echo), ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: `tarn_io_error` is not an export the ferrow runtime calls\n$");
}

TEST(RuntimeExportsDeathTest, AFunctionOfAnotherCallingFormIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exports::register_export("tarn_io_error_to_string", &echo_u32),
              ::testing::ExitedWithCode(1),
              "^INTERNAL PANIC: `tarn_io_error_to_string` is registered with parameters other "
              "than those the ferrow runtime passes\n$");
}

// Each reader of an empty slot stops with the slot's export name.
TEST(RuntimeExportsDeathTest, EmptySlotsStopTheirReaders) {
  // The threadsafe style runs this test alone in a fresh process, so registrations made by other
  // tests are not present in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto missing = [](const char* name) {
    return std::string("^INTERNAL PANIC: the Tarn definition exported as `") + name +
           "` is not part of the compiled program\n$";
  };
  EXPECT_EXIT(io_error_to_string(box(17)), ::testing::ExitedWithCode(1),
              missing("tarn_io_error_to_string"));
  EXPECT_EXIT(get_stream(2), ::testing::ExitedWithCode(1), missing("tarn_stream_of_handle"));
  EXPECT_EXIT(io_eprintln("lost"), ::testing::ExitedWithCode(1), missing("tarn_io_eprintln"));
  EXPECT_EXIT(decode_io_error(EACCES, std::nullopt), ::testing::ExitedWithCode(1),
              missing("tarn_mk_io_error_permission_denied"));
  // The same errno selects a different constructor, and so a different slot, once a file name is
  // supplied.
  EXPECT_EXIT(
      {
        Obj name = tarn_mk_string("f");
        decode_io_error(EACCES, name);
      },
      ::testing::ExitedWithCode(1), missing("tarn_mk_io_error_permission_denied_file"));
  EXPECT_EXIT(io::mk::time_expired(ETIME, box(0)), ::testing::ExitedWithCode(1),
              missing("tarn_mk_io_error_time_expired"));
}

}  // namespace
}  // namespace formal::runtime

// IO.Error of each unit: the constructor functions' layout and the text of
// every constructor, with and without file names and details.

#include "formal/generated/core_io_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formal/generated/units_fixture.h"

namespace formal::generated {
namespace {

using runtime::tarn_mk_string;
using testing::CoreTest;
using testing::take_text;

// Renders IO errors to text in both units and inspects the cells their constructors build. A table
// pairs a function that makes each error with the expected text, and one templated check runs it
// per unit. Rendering consumes one reference to the error, which the sharing test uses to render
// the same cell twice. The remaining tests read tags, object fields and the 32-bit error number
// directly, then compare the units' end-of-file constants.
class CoreIoErrorTest : public CoreTest {};

struct TextCase {
  const char* what;
  // Building is put off until the case runs, because each error is an owned object that one
  // rendering uses up.
  std::function<Obj()> make;  // builds the error with the unit's own constructors
  std::string text;
};

// The expected texts do not depend on the unit; only the constructors called do, so both units are
// held to one table.
template <typename Unit>
std::vector<TextCase> text_cases() {
  using E = CoreIoError<Unit>;
  // The cases capture this helper by value, since they are called after this function has
  // returned.
  auto s = [](const char* t) { return tarn_mk_string(t); };
  // Texts come in several shapes. Many put a fixed label first, then the number and the details
  // with their first letter lowered, as "File exists" becomes "file exists". Other error,
  // unsatisfied constraints and permission denied use the lowered details as the headline, so
  // empty details leave a leading space. Hardware fault and no file or directory drop the details.
  // A file name adds a second line, and a user error is passed through unchanged.
  return {
      {"already exists", [=] { return E::mk_already_exists(17, s("File exists")); },
       "already exists (error code: 17, file exists)"},
      {"already exists, file",
       [=] { return E::mk_already_exists_file(s("a.txt"), 17, s("file exists")); },
       "already exists (error code: 17, file exists)\n  file: a.txt"},
      {"other error", [=] { return E::mk_other_error(5, s("Something odd")); },
       "something odd (error code: 5)"},
      {"other error, empty details", [=] { return E::mk_other_error(7, s("")); },
       " (error code: 7)"},
      {"resource busy", [=] { return E::mk_resource_busy(16, s("resource busy or locked")); },
       "resource busy (error code: 16, resource busy or locked)"},
      {"resource vanished", [=] { return E::mk_resource_vanished(32, s("broken pipe")); },
       "resource vanished (error code: 32, broken pipe)"},
      {"unsupported operation",
       [=] { return E::mk_unsupported_operation(95, s("operation not supported")); },
       "unsupported operation (error code: 95, operation not supported)"},
      {"hardware fault", [=] { return E::mk_hardware_fault(5, s("i/o error")); },
       "hardware fault (error code: 5)"},
      {"unsatisfied constraints",
       [=] { return E::mk_unsatisfied_constraints(39, s("directory not empty")); },
       "directory not empty (error code: 39)"},
      {"illegal operation", [=] { return E::mk_illegal_operation(9, s("Bad descriptor")); },
       "illegal operation (error code: 9, bad descriptor)"},
      {"protocol error", [=] { return E::mk_protocol_error(71, s("protocol error")); },
       "protocol error (error code: 71, protocol error)"},
      {"time expired", [=] { return E::mk_time_expired(110, s("connection timed out")); },
       "time expired (error code: 110, connection timed out)"},
      {"interrupted", [=] { return E::mk_interrupted(s("f"), 4, s("interrupted system call")); },
       "interrupted system call (error code: 4, interrupted system call)\n  file: f"},
      {"no file or directory",
       [=] { return E::mk_no_file_or_directory(s("/dev/urandom"), 2, s("dropped")); },
       "no such file or directory (error code: 2)\n  file: /dev/urandom"},
      {"invalid argument", [=] { return E::mk_invalid_argument(22, s("invalid argument")); },
       "invalid argument (error code: 22, invalid argument)"},
      {"invalid argument, file",
       [=] { return E::mk_invalid_argument_file(s("g"), 22, s("invalid argument")); },
       "invalid argument (error code: 22, invalid argument)\n  file: g"},
      {"permission denied", [=] { return E::mk_permission_denied(13, s("permission denied")); },
       "permission denied (error code: 13)"},
      {"permission denied, file",
       [=] { return E::mk_permission_denied_file(s("h"), 13, s("Permission denied")); },
       "permission denied (error code: 13)\n  file: h"},
      {"resource exhausted", [=] { return E::mk_resource_exhausted(12, s("not enough memory")); },
       "resource exhausted (error code: 12, not enough memory)"},
      {"resource exhausted, file",
       [=] { return E::mk_resource_exhausted_file(s("i"), 24, s("too many open files")); },
       "resource exhausted (error code: 24, too many open files)\n  file: i"},
      {"inappropriate type", [=] { return E::mk_inappropriate_type(21, s("is a directory")); },
       "inappropriate type (error code: 21, is a directory)"},
      {"inappropriate type, file",
       [=] { return E::mk_inappropriate_type_file(s("j"), 20, s("not a directory")); },
       "inappropriate type (error code: 20, not a directory)\n  file: j"},
      {"no such thing", [=] { return E::mk_no_such_thing(2, s("no such thing here")); },
       "no such thing (error code: 2, no such thing here)"},
      {"no such thing, file", [=] { return E::mk_no_such_thing_file(s("k"), 2, s("gone")); },
       "no such thing (error code: 2, gone)\n  file: k"},
      {"end of file", [] { return E::mk_eof_error(box(0)); }, "end of file"},
      {"user error", [=] { return E::user_error(s("Keep Me As Is")); }, "Keep Me As Is"},
      // Only an ASCII capital is lowered; a non-ASCII first letter stays.
      {"non-ASCII first letter", [=] { return E::mk_resource_busy(16, s("\xC3\x89t\xC3\xA9")); },
       "resource busy (error code: 16, \xC3\x89t\xC3\xA9)"},
      {"largest error number", [=] { return E::mk_other_error(4294967295u, s("x")); },
       "x (error code: 4294967295)"},
  };
}

template <typename Unit>
void check_texts() {
  for (const TextCase& c : text_cases<Unit>()) {
    // Names the case in a failure message, as the expectation below is one line shared by the
    // whole table.
    SCOPED_TRACE(c.what);
    // The error passes straight from make() to to_string, which consumes it, so no error is left
    // here to release.
    EXPECT_EQ(take_text(CoreIoError<Unit>::to_string(c.make())), c.text);
  }
}

TEST_F(CoreIoErrorTest, EveryConstructorHasItsText) {
  {
    SCOPED_TRACE("kestrane unit");
    check_texts<KestraneUnit>();
  }
  {
    SCOPED_TRACE("tagged URN unit");
    check_texts<TaggedUrnUnit>();
  }
}

// A shared error keeps its fields; the text is built from copies.
TEST_F(CoreIoErrorTest, ASharedErrorIsLeftAsItWas) {
  using E = CoreIoError<KestraneUnit>;
  Obj e = E::mk_permission_denied_file(tarn_mk_string("h"), 13, tarn_mk_string("Permission x"));
  // With two references and no release at the end, each rendering consumes one. The first meets a
  // shared cell and must leave it intact; the second holds the last reference, and its equal text
  // shows that the fields survived.
  inc(e);
  EXPECT_EQ(take_text(E::to_string(e)), "permission x (error code: 13)\n  file: h");
  EXPECT_EQ(take_text(E::to_string(e)), "permission x (error code: 13)\n  file: h");
}

// Reads the error number, which is stored apart from the object fields. memcpy makes no assumption
// about the alignment or type of those raw bytes. The error is only borrowed.
std::uint32_t scalar_u32(Obj e) {
  std::uint32_t v;
  std::memcpy(&v, runtime::ctor_scalars(e), 4);
  return v;
}

TEST_F(CoreIoErrorTest, ConstructorsBuildTheUnitsLayout) {
  using E = CoreIoError<TaggedUrnUnit>;
  // Optional file name absent: the boxed 0, then the details, then the number.
  Obj plain = E::mk_no_such_thing(2, tarn_mk_string("d"));
  EXPECT_EQ(runtime::tag_of(plain), kIoNoSuchThing);
  // Stops the test before fields are read by index if the count is wrong.
  ASSERT_EQ(runtime::num_objs_of(plain), 2);
  EXPECT_EQ(get(plain, 0), box(0));
  EXPECT_EQ(testing::text_of(get(plain, 1)), "d");
  EXPECT_EQ(scalar_u32(plain), 2u);
  dec(plain);

  // Optional file name present: constructor 1 holding it.
  Obj file = E::mk_already_exists_file(tarn_mk_string("n"), 17, tarn_mk_string("d"));
  EXPECT_EQ(runtime::tag_of(file), kIoAlreadyExists);
  // An absent name would be a boxed scalar rather than a cell, so this has to hold before its tag
  // and field are read.
  ASSERT_TRUE(is_object(get(file, 0)));
  EXPECT_EQ(runtime::tag_of(get(file, 0)), 1);
  EXPECT_EQ(testing::text_of(get(get(file, 0), 0)), "n");
  EXPECT_EQ(scalar_u32(file), 17u);
  dec(file);

  // A file name that is not optional is stored as it is.
  Obj required = E::mk_interrupted(tarn_mk_string("m"), 4, tarn_mk_string("d"));
  EXPECT_EQ(runtime::tag_of(required), kIoInterrupted);
  EXPECT_EQ(testing::text_of(get(required, 0)), "m");
  dec(required);

  // No file name at all: one field.
  Obj other = E::mk_time_expired(62, tarn_mk_string("d"));
  // The error number is not counted among the object fields.
  EXPECT_EQ(runtime::num_objs_of(other), 1);
  EXPECT_EQ(scalar_u32(other), 62u);
  dec(other);

  Obj user = E::user_error(tarn_mk_string("u"));
  EXPECT_EQ(runtime::tag_of(user), kIoUserError);
  EXPECT_EQ(runtime::num_objs_of(user), 1);
  dec(user);
  // End of file carries no fields, so it is a boxed tag instead of a cell and needs no release.
  EXPECT_EQ(E::mk_eof_error(box(0)), box(kIoEof));
}

// Each unit builds its own constants; the end-of-file text is the unit's
// shared constant, so rendering it allocates nothing.
TEST_F(CoreIoErrorTest, EachUnitHoldsItsOwnConstants) {
  Obj k = CoreIoError<KestraneUnit>::to_string(box(kIoEof));
  Obj t = CoreIoError<TaggedUrnUnit>::to_string(box(kIoEof));
  EXPECT_EQ(live(), 0);
  EXPECT_NE(k, t);
  // The shared constant is not reference counted, shown by a count of 0, so neither k nor t is
  // released.
  EXPECT_EQ(runtime::ref_count(k), 0);
  EXPECT_EQ(k, CoreIoError<KestraneUnit>::to_string_closed[15].get());
  EXPECT_EQ(t, CoreIoError<TaggedUrnUnit>::to_string_closed[15].get());
  // Distinct objects with equal text: each unit has its own copy.
  EXPECT_EQ(testing::text_of(k), testing::text_of(t));
}

}  // namespace
}  // namespace formal::generated

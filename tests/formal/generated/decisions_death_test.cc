// A Tarn value of a constructor its type does not have is a fatal internal
// panic naming the constructor index and the Tarn type.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "formal/generated/decisions_fixture.h"
#include "formal/runtime/facade.h"

namespace formal::generated {
namespace {

using runtime::box;
using runtime::Obj;
using runtime::facade::take;
using runtime::testing::make_ctor;

// GoogleTest runs suites whose names end in DeathTest before the others, so keep that ending: the
// child processes then start before other tests can leave threads running.
class DecisionsDeathTest : public testing::DecisionsTest {};

// The expected message is matched as a regular expression, where a bare dot stands for any
// character. "Credit.Gate" becomes "Credit\.Gate". Escaping dots is enough while the messages hold
// only letters, digits, spaces and dots.
std::string dots_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(DecisionsDeathTest, UnknownConstructorTagsAreFatal) {
  // The threadsafe style starts the test binary anew for each child instead of carrying on from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void()> convert;
    std::string message;
  };
  // The shape of the value counts as well as its number: a cell with tag 0 is accepted for
  // Acquire, while box(0) is rejected for it.
  const std::vector<Case> cases = {
      {[] {
         take<credit::Gate>(make_ctor(3, {box(0), box(0)}));
       },
       "invalid constructor tag 3 for Kestrane.Trevik.Credit.Gate"},
      {[] { take<credit::Window>(box(4)); },
       "invalid constructor tag 4 for Kestrane.Trevik.Credit.Window"},
      {[] { take<credit::Acquire>(make_ctor(3, {box(0)})); },
       "invalid constructor tag 3 for Kestrane.Trevik.Credit.Acquire"},
      {[] { take<credit::Acquire>(box(0)); },
       "invalid constructor tag 0 for Kestrane.Trevik.Credit.Acquire"},
      {[] {
         // The outer tag 0 is valid, so the panic must come from the nested field and name Gate,
         // not Acquire.
         take<credit::Acquire>(make_ctor(0, {make_ctor(5, {box(0), box(0)})}));
       },
       "invalid constructor tag 5 for Kestrane.Trevik.Credit.Gate"},
      {[] { take<credit::Arrival>(make_ctor(1, {})); },
       "invalid constructor tag 1 for Kestrane.Trevik.Credit.Arrival"},
      {[] {
         take<credit::Granted>(make_ctor(1, {box(0), box(0)}));
       },
       "invalid constructor tag 1 for Kestrane.Trevik.Credit.Granted"},
      {[] {
         take<pools::Pool>(make_ctor(2, {box(0), box(0), box(0)}));
       },
       "invalid constructor tag 2 for Kestrane.Trevik.Pools.Pool"},
      {[] {
         take<pools::Waiter>(make_ctor(1, {box(0), box(0)}));
       },
       "invalid constructor tag 1 for Kestrane.Trevik.Pools.Waiter"},
      {[] {
         take<pools::State>(make_ctor(9, {box(0), box(0), box(0)}));
       },
       "invalid constructor tag 9 for Kestrane.Trevik.Pools.State"},
      {[] { take<pools::Arrival>(make_ctor(3, {box(0)})); },
       "invalid constructor tag 3 for Kestrane.Trevik.Pools.Arrival"},
      {[] { take<pools::Arrival>(box(1)); },
       "invalid constructor tag 1 for Kestrane.Trevik.Pools.Arrival"},
      {[] { take<request::Write>(box(2)); },
       "invalid constructor tag 2 for Kestrane.Trevik.Request.Write"},
      {[] { take<request::Write>(make_ctor(1, {})); },
       "invalid constructor tag 1 for Kestrane.Trevik.Request.Write"},
  };
  for (const Case& c : cases) {
    // The statement runs in the child, so clearing the variable leaves the parent's environment
    // alone. Death by a signal would not satisfy ExitedWithCode(1), and the closing newline in the
    // pattern rules out further text after the type name.
    EXPECT_EXIT(
        {
          unsetenv("TARN_ABORT_ON_PANIC");
          c.convert();
        },
        ::testing::ExitedWithCode(1), "INTERNAL PANIC: " + dots_escaped(c.message) + "\n")
        << c.message;
  }
}

}  // namespace
}  // namespace formal::generated

// The wet context's typed lookups and their error texts.
#include "ops/contexts.h"

#include <gtest/gtest.h>

#include <string>

namespace ops {
namespace {

// Stands in for the runtime's request, which names itself in mismatch errors.
struct FakeRequest {
  // wet_type_name uses this declared name when a type has one, so the error text does not depend
  // on the compiler's spelling.
  static constexpr std::string_view kWetTypeName = "kestrane::trevik::cartridge_runtime::Request";
  int id = 0;
};

// Declares no kWetTypeName, which makes lookups fall back to the demangled type name.
struct Unnamed {};

TEST(WetContextTest, ReturnsTheSharedValueAndTheLastInsertWins) {
  WetContext wet;
  auto first = std::make_shared<FakeRequest>(FakeRequest{1});
  auto second = std::make_shared<FakeRequest>(FakeRequest{2});
  wet.insert_arc("request", first);
  wet.insert_arc("request", second);
  // Only the test's own pointer is left, so the context dropped its reference when the second
  // insert took the key.
  EXPECT_EQ(first.use_count(), 1) << "the replaced value is released";

  auto got = wet.get_required<FakeRequest>("request");
  ASSERT_TRUE(got.ok()) << got.error();
  // The same address shows that a lookup shares the stored object and does not copy it.
  EXPECT_EQ(got->get(), second.get());
  EXPECT_EQ(second.use_count(), 3) << "caller, context and result share the value";
}

TEST(WetContextTest, LookupFailuresAreContextErrorsWithTheirTexts) {
  WetContext wet;
  wet.insert_arc("request", std::make_shared<std::string>("not a request"));
  // Has the requested type but sits under another key; lookups go by key first and do not search
  // for a matching type.
  wet.insert_arc("other", std::make_shared<FakeRequest>());
  struct Case {
    common::Result<std::shared_ptr<FakeRequest>, OpError> got;
    const char* payload;
  };
  // Covers an empty context, a key that differs only in case, and a key whose value has the wrong
  // type. The first two give the same "not found" text, so "Request" and "request" are separate
  // keys.
  const Case cases[] = {
      {WetContext().get_required<FakeRequest>("request"),
       "Required wet context reference 'request' not found"},
      {wet.get_required<FakeRequest>("Request"),
       "Required wet context reference 'Request' not found"},
      {wet.get_required<FakeRequest>("request"),
       "Type mismatch for wet context reference 'request': expected type "
       "'kestrane::trevik::cartridge_runtime::Request', but found a different type"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.ok());
    const auto* ctx = c.got.error().get<OpError::Context>();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->text, c.payload);
    // The stored text has no prefix; to_string() adds "Context error: " in front of it.
    EXPECT_EQ(c.got.error().to_string(), std::string("Context error: ") + c.payload);
  }
}

TEST(WetContextTest, TypesWithoutADeclaredNameAreNamedByTheCompiler) {
  WetContext wet;
  wet.insert_arc("x", std::make_shared<FakeRequest>());
  auto got = wet.get_required<Unnamed>("x");
  ASSERT_FALSE(got.ok());
  // The expected text contains the demangler's spelling of an unnamed namespace, so it also
  // depends on the toolchain.
  EXPECT_EQ(got.error().get<OpError::Context>()->text,
            "Type mismatch for wet context reference 'x': expected type "
            "'ops::(anonymous namespace)::Unnamed', but found a different type");
  EXPECT_EQ(wet_type_name<std::string>(), demangled_type_name(typeid(std::string)));
}

TEST(WetContextTest, ValuesOutliveTheContext) {
  std::shared_ptr<FakeRequest> kept;
  {
    WetContext wet;
    wet.insert_arc("request", std::make_shared<FakeRequest>(FakeRequest{9}));
    kept = wet.get_required<FakeRequest>("request").value();
  }
  EXPECT_EQ(kept->id, 9);
  // Destroying the context released its reference, and kept is now the sole owner.
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(WetContextDeathTest, InsertingNothingStops) {
  // In this style the child process runs the test binary again from the start instead of carrying
  // on from a plain fork, so the lines before EXPECT_EXIT are executed there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WetContext wet;
  // A null pointer is refused at insertion: the process prints the key and exits with code 1, so a
  // later lookup cannot return an empty value.
  EXPECT_EXIT(wet.insert_arc("request", std::shared_ptr<FakeRequest>()),
              ::testing::ExitedWithCode(1), "null value under 'request'");
}

TEST(DryContextTest, StartsEmpty) {
  const DryContext dry;
  EXPECT_TRUE(dry.values.empty());
  EXPECT_FALSE(dry.label.has_value());
  EXPECT_FALSE(dry.flag);
}

}  // namespace
}  // namespace ops

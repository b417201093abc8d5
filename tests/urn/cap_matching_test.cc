// Cap matching through the compiled cap matching definitions: which caps a pattern
// accepts, which registered caps serve a request, and cap equivalence. Every test also
// shows that the prepared forms get back exactly the references they had.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "formal/runtime_fixture.h"
#include "support/small_stack.h"
#include "urn/cap_urn.h"
#include "support/urn_parse.h"

namespace urn {
namespace {

using test_support::cap_urn;
using test_support::media_urn;

class CapMatchingTest : public formal::runtime::testing::RuntimeTest {
 protected:
  // The units' constants are built on first use and kept for the process; build them
  // before any test takes its baseline.
  static void SetUpTestSuite() {
    const CapUrn a = cap_urn("cap:in=media:text;out=\"media:json;x\";op");
    (void)a.accepts(a);
    (void)a.is_dispatchable(a);
    (void)a.specificity();
  }
};

struct Case {
  std::string_view first;
  std::string_view second;
  bool expected;
};

TEST_F(CapMatchingTest, PatternAccepts) {
  const Case table[] = {
      // The identity pattern accepts every cap whose effect is none, itself included.
      {"cap:effect=none", "cap:effect=none", true},
      {"cap:effect=none", "cap:effect=none;in=media:text", true},
      {"cap:effect=none", "cap:effect=none;in=\"media:a;b\";out=media:a;op", true},
      {"cap:effect=none", "cap:out=media:void", false},
      {"cap:effect=none", "cap:effect=patch", false},
      // An unconstrained effect accepts the identity; an input marker does not, since
      // "media:" does not refine it.
      {"cap:?effect", "cap:effect=none", true},
      {"cap:in=media:text", "cap:effect=none", false},
      // Input: the other's input must refine the pattern's.
      {"cap:in=media:text", "cap:in=\"media:text;utf8\"", true},
      {"cap:in=\"media:text;utf8\"", "cap:in=media:text", false},
      // Output: a pattern output of "media:" (or ?k only) takes any output; a specific
      // one takes only outputs it refines.
      {"cap:in=media:text", "cap:in=media:text;out=media:json", true},
      {"cap:in=media:text;out=media:?x", "cap:in=media:text;out=media:void", true},
      {"cap:out=\"media:json;record\"", "cap:out=media:json", true},
      {"cap:out=media:json", "cap:out=\"media:json;record\"", false},
      // Operation tags in the closed world: a tag the other lacks is absent.
      {"cap:effect=none;download", "cap:effect=none;download;extra", true},
      {"cap:effect=none;download", "cap:effect=none", false},
      {"cap:effect=none;?download", "cap:effect=none", true},
      {"cap:effect=none;!download", "cap:effect=none", true},
      {"cap:effect=none;!download", "cap:effect=none;download", false},
      {"cap:effect=none;mode?=fast", "cap:effect=none", true},
      {"cap:effect=none;mode!=fast", "cap:effect=none", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.first) + " accepts " + std::string(c.second));
    EXPECT_EQ(cap_urn(c.first).accepts(cap_urn(c.second)), c.expected);
  }
}

TEST_F(CapMatchingTest, RegisteredCapServesRequest) {
  constexpr std::string_view kConvert = "cap:in=media:text;out=media:json;convert";
  const Case table[] = {
      // Operation tags: a registered tag the request does not mention is fine; a request
      // marker the registered cap lacks is not; ?k is; !k asks for the tag's absence.
      {"cap:in=media:text;out=media:json;convert;fast", kConvert, true},
      {kConvert, "cap:in=media:text;out=media:json;convert;gpu", false},
      {kConvert, "cap:in=media:text;out=media:json;convert;?gpu", true},
      {kConvert, "cap:in=media:text;out=media:json;convert;!gpu", true},
      {"cap:in=media:text;out=media:json;convert;gpu",
       "cap:in=media:text;out=media:json;convert;!gpu", false},
      // Effect: "?" takes any; "declared" is not served by an identity.
      {"cap:out=media:void", "cap:?effect", true},
      {"cap:effect=none", "cap:?effect", true},
      {"cap:effect=none;in=media:text", "cap:in=media:text", false},
      {"cap:effect=none;in=media:text", "cap:effect=none", true},
      // Input: a request input of "media:" goes anywhere; a specific one only to
      // registered inputs that it refines (more general ones).
      {"cap:in=media:text;out=media:json", "cap:out=media:json", true},
      {"cap:in=media:text;out=media:json", "cap:in=\"media:text;utf8\";out=media:json", true},
      {"cap:in=\"media:text;utf8;lang=en\";out=media:json",
       "cap:in=\"media:text;utf8\";out=media:json", false},
      // Output: the registered output must refine the request's.
      {"cap:in=media:text;out=\"media:json;record\"", "cap:in=media:text;out=media:json", true},
      {"cap:in=media:text;out=media:record", "cap:in=media:text;out=\"media:json;record\"", false},
      {"cap:in=media:text", "cap:in=media:text;out=media:json", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.first) + " serves " + std::string(c.second));
    EXPECT_EQ(cap_urn(c.first).is_dispatchable(cap_urn(c.second)), c.expected);
  }
}

TEST_F(CapMatchingTest, Equivalence) {
  const Case table[] = {
      {"cap:out=media:void", "cap:in=media:;out=media:void", true},
      {"cap:?effect", "cap:effect=none", false},
      {"cap:?effect;in=media:text", "cap:effect=none;in=media:text", false},
      {"cap:effect=none;?k", "cap:effect=none", true},
      {"cap:effect=none;k", "cap:effect=none", false},
      {"cap:in=media:text;out=media:json", "cap:in=media:json;out=media:text", false},
      {"cap:in=\"media:text;?x\";out=media:json", "cap:in=media:text;out=media:json", true},
      {"cap:in=media:text;out=media:json;b;a", "cap:a;in=media:text;out=media:json;b", true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.first) + " vs " + std::string(c.second));
    EXPECT_EQ(cap_urn(c.first).is_equivalent(cap_urn(c.second)), c.expected);
    EXPECT_EQ(cap_urn(c.second).is_equivalent(cap_urn(c.first)), c.expected);
  }
}

TEST_F(CapMatchingTest, MatchingLeavesTheSharedFormsAsTheyWere) {
  const CapUrn a = cap_urn("cap:in=\"media:enc=utf-8;model-spec\";model-path;out=media:record");
  const CapUrn copy = a;  // shares the forms
  const WfCap held = a.wf_cap();
  EXPECT_EQ(held.in_form.get(), copy.in_media().tagged().exec().get());
  const std::int32_t in_count = formal::runtime::ref_count(held.in_form.get());
  const std::int32_t tags_count = formal::runtime::ref_count(held.tags_form.get());
  EXPECT_TRUE(a.accepts(copy));
  EXPECT_TRUE(a.is_dispatchable(copy));
  EXPECT_TRUE(a.is_equivalent(copy));
  EXPECT_EQ(a.specificity(), copy.specificity());
  EXPECT_EQ(formal::runtime::ref_count(held.in_form.get()), in_count);
  EXPECT_EQ(formal::runtime::ref_count(held.tags_form.get()), tags_count);
}

// A request may carry any number of tags. Parsing, every matching question and the score
// walk them in loops, so 100,000 operation tags and 100,000 input media tags go through on
// a small stack.
TEST_F(CapMatchingTest, HundredThousandTagsMatchAndScoreWithoutRecursion) {
  constexpr int kTags = 100000;
  support::run_on_small_stack(512 * 1024, [] {
    std::string ops;
    std::string media = "media:";
    for (int i = 0; i < kTags; ++i) {
      ops += "op" + std::to_string(i) + "=v;";
      media += "m" + std::to_string(i) + ";";
    }
    const CapUrn registered = cap_urn("cap:" + ops + "in=\"" + media + "\";out=media:json;extra");
    const CapUrn request = cap_urn("cap:" + ops + "in=\"" + media + "\";out=media:json");
    ASSERT_EQ(registered.tags().size(), static_cast<std::size_t>(kTags) + 1);
    EXPECT_TRUE(registered.is_dispatchable(request));
    EXPECT_FALSE(request.is_dispatchable(registered));  // the request lacks "extra"
    EXPECT_TRUE(request.accepts(registered));
    EXPECT_FALSE(registered.accepts(request));
    EXPECT_TRUE(registered.is_equivalent(registered));
    EXPECT_FALSE(registered.is_equivalent(request));
    // Output marker 2; input markers 100 x 2 each; operation tags 4 each and one marker.
    EXPECT_EQ(registered.specificity(), 10000u * 2 + 100u * 2 * kTags + 4u * kTags + 2);
    EXPECT_EQ(cap_urn(registered.to_string()), registered);
  });
}

}  // namespace
}  // namespace urn

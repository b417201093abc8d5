// Refinement of tagged URNs through their prepared matching forms: the per-key truth
// tables of the open and the closed world, whole-URN cases, equivalence and
// comparability, prefix mismatches, algebraic properties on random URNs checked against
// a model of what each tag allows, sharing one URN between threads, and a URN with
// 100,000 tags.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "formal/runtime_fixture.h"
#include "support/small_stack.h"
#include "support/urn_parse.h"
#include "urn/media_urn.h"
#include "urn/tagged_urn.h"

namespace urn {
namespace {

using formal::runtime::ref_count;

using test_support::tagged_urn;

bool yes(const common::Result<bool, TaggedUrnError>& r) {
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() && *r;
}

class TagMatchingTest : public formal::runtime::testing::RuntimeTest {
 protected:
  // The matching unit's constants are built on first use and kept for the process; build
  // them before any test takes its baseline.
  static void SetUpTestSuite() { (void)tagged_urn("x:a;b").satisfies(tagged_urn("x:a;c")); }
};

// Rows: the instance's tag on key k ("" when it has none); columns: the pattern's.
constexpr std::string_view kPatterns[] = {"", "?k", "k?=v", "k", "k!=v", "k=v", "!k"};

struct Row {
  std::string_view instance;
  std::string_view open;  // one 'y' or 'n' per pattern column
};

constexpr Row kOpenWorld[] = {
    {"", "yynnnnn"},    {"?k", "yynnnnn"},   {"k?=v", "yyynnnn"}, {"k?=w", "yynnnnn"},
    {"k", "yynynnn"},   {"k!=v", "yyyyynn"}, {"k!=w", "yynynnn"}, {"k=v", "yynynyn"},
    {"k=w", "yyyyynn"}, {"!k", "yyynnny"},
};

TEST_F(TagMatchingTest, OpenWorldTruthTable) {
  for (const Row& row : kOpenWorld) {
    for (std::size_t col = 0; col < std::size(kPatterns); ++col) {
      const TaggedUrn instance = tagged_urn("x:" + std::string(row.instance));
      const TaggedUrn pattern = tagged_urn("x:" + std::string(kPatterns[col]));
      SCOPED_TRACE(instance.to_string() + " against " + pattern.to_string());
      const bool expected = row.open[col] == 'y';
      EXPECT_EQ(yes(instance.conforms_to(pattern)), expected);
      EXPECT_EQ(yes(pattern.accepts(instance)), expected);
    }
  }
}

TEST_F(TagMatchingTest, ClosedWorldReadsAMissingKeyAsAbsent) {
  // A missing key answers like !k; every written key answers as in the open world.
  for (const Row& row : kOpenWorld) {
    const std::string_view expected = row.instance.empty() ? "yyynnny" : row.open;
    for (std::size_t col = 0; col < std::size(kPatterns); ++col) {
      const TaggedUrn instance = tagged_urn("x:" + std::string(row.instance));
      const TaggedUrn pattern = tagged_urn("x:" + std::string(kPatterns[col]));
      SCOPED_TRACE(instance.to_string() + " against " + pattern.to_string());
      EXPECT_EQ(yes(instance.satisfies(pattern)), expected[col] == 'y');
    }
  }
}

TEST_F(TagMatchingTest, WholeUrns) {
  struct Case {
    std::string_view instance;
    std::string_view pattern;
    bool conforms;
    bool satisfies;
  };
  const Case table[] = {
      {"media:a=1;b", "media:a=1", true, true},  // extra instance keys never matter
      {"media:a=1;b", "media:a=1;c", false, false},
      {"media:", "media:?x", true, true},
      {"media:", "media:!x;x2?=v", false, true},
      {"media:enc=utf-8;model-spec", "media:", true, true},
      {"media:", "media:", true, true},
      // Values are compared exactly: unquoted values are lowercased, quoted ones are not.
      {"media:k=a", "media:k=\"A\"", false, false},
      {"media:k=\"A\"", "media:k=\"A\"", true, true},
      // Several keys: the walk must pair keys up across gaps on both sides.
      {"x:a=1;c;e=5;g", "x:b?=2;c;f!=3", false, false},
      {"x:a=1;c;e=5;f=4;g", "x:b?=2;c;f!=3", false, true},
      {"x:a=1;!b;c;e=5;f=4;g", "x:b?=2;c;f!=3", true, true},
      {"x:aa;ab", "x:a", false, false},  // a key's prefix is another key
      {"x:a;ab", "x:a;?aa;ab", true, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.instance) + " against " + std::string(c.pattern));
    EXPECT_EQ(yes(tagged_urn(c.instance).conforms_to(tagged_urn(c.pattern))), c.conforms);
    EXPECT_EQ(yes(tagged_urn(c.instance).satisfies(tagged_urn(c.pattern))), c.satisfies);
  }
}

TEST_F(TagMatchingTest, EquivalenceAndComparability) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equivalent;
    bool comparable;
  };
  const Case table[] = {
      {"x:k=1", "x:k=2", false, false},  {"x:k", "x:k=1", false, true},
      {"x:k=1", "x:k", false, true},     {"media:", "media:?x", true, true},
      {"x:a=1;?k", "x:a=1", true, true},  // ?k is the same as no k
      {"x:a;b", "x:b;a", true, true},    {"x:a", "x:b", false, false},
      {"x:!k", "x:k?=v", false, true},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(yes(tagged_urn(c.a).is_equivalent(tagged_urn(c.b))), c.equivalent);
    EXPECT_EQ(yes(tagged_urn(c.a).is_comparable(tagged_urn(c.b))), c.comparable);
  }
}

TEST_F(TagMatchingTest, DifferentPrefixesFailWithEachOperationsOrientation) {
  const TaggedUrn media = tagged_urn("media:a");
  const TaggedUrn cap = tagged_urn("cap:a");
  // Instance media, pattern cap: the pattern's prefix is expected.
  EXPECT_EQ(media.conforms_to(cap).error(), TaggedUrnError::prefix_mismatch("cap", "media"));
  EXPECT_EQ(media.satisfies(cap).error(), TaggedUrnError::prefix_mismatch("cap", "media"));
  EXPECT_EQ(cap.accepts(media).error(), TaggedUrnError::prefix_mismatch("cap", "media"));
  // The receiver's prefix is expected.
  EXPECT_EQ(media.is_equivalent(cap).error(), TaggedUrnError::prefix_mismatch("media", "cap"));
  EXPECT_EQ(media.is_comparable(cap).error(), TaggedUrnError::prefix_mismatch("media", "cap"));
  EXPECT_EQ(media.conforms_to(cap).error().to_string(),
            "Cannot compare URNs with different prefixes: 'cap' vs 'media'");
}

TEST_F(TagMatchingTest, MediaUrnsConformAndCompare) {
  const auto media = [](std::string_view text) { return MediaUrn::from_string(text).value(); };
  EXPECT_TRUE(*media("media:enc=utf-8;model-spec").conforms_to(media("media:")));
  EXPECT_TRUE(*media("media:").conforms_to(media("media:?a;?b")));
  EXPECT_FALSE(*media("media:").conforms_to(media("media:?a;b")));
  EXPECT_FALSE(*media("media:text").conforms_to(media("media:json")));
  EXPECT_TRUE(*media("media:").is_equivalent(media("media:?x")));
  EXPECT_FALSE(*media("media:text").is_equivalent(media("media:")));
}

// ---- Random URNs against a model of what each tag allows ----

// What one key may be in a situation: absent, "v", "w" or any other value.
enum Situation : unsigned { kAbsent = 1, kV = 2, kW = 4, kOther = 8 };

// A tag on one key of a random URN: its written form and the situations it allows.
struct Tag {
  std::string written;  // empty: the key is not written
  unsigned allows = kAbsent | kV | kW | kOther;
};

constexpr std::array<char, 4> kKeys = {'a', 'b', 'c', 'd'};

struct Random {
  std::array<Tag, kKeys.size()> tags;
  std::string text;
};

Tag random_tag(char key, std::mt19937& rng) {
  const std::string k(1, key);
  const bool v = rng() % 2 == 0;
  const std::string value = v ? "v" : "w";
  const unsigned equal = v ? kV : kW;
  const unsigned values = kV | kW | kOther;
  switch (rng() % 8) {
    case 0:
    case 1:
      return {};
    case 2:
      return {"?" + k, kAbsent | values};
    case 3:
      return {k + "?=" + value, kAbsent | (values & ~equal)};
    case 4:
      return {k, values};
    case 5:
      return {k + "!=" + value, values & ~equal};
    case 6:
      return {k + "=" + value, equal};
    default:
      return {"!" + k, kAbsent};
  }
}

Random random_urn(std::mt19937& rng) {
  Random r;
  r.text = "x:";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    r.tags[i] = random_tag(kKeys[i], rng);
    if (!r.tags[i].written.empty()) r.text += r.tags[i].written + ";";
  }
  return r;
}

// Refinement by definition: on every key, each situation the instance allows is allowed
// by the pattern; the closed world reads a key the instance does not write as absent.
bool model_refines(const Random& instance, const Random& pattern, bool closed) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    unsigned mine = instance.tags[i].allows;
    if (closed && instance.tags[i].written.empty()) mine = kAbsent;
    if ((mine & ~pattern.tags[i].allows) != 0) return false;
  }
  return true;
}

TEST_F(TagMatchingTest, RandomUrnsFollowTheModelAndRefinementIsAPreorder) {
  std::mt19937 rng(20240611);
  std::vector<Random> models;
  std::vector<TaggedUrn> urns;
  for (int i = 0; i < 48; ++i) {
    models.push_back(random_urn(rng));
    urns.push_back(tagged_urn(models.back().text));
  }
  const std::size_t n = urns.size();
  std::vector<std::vector<bool>> open(n, std::vector<bool>(n));
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) {
      SCOPED_TRACE(models[a].text + " against " + models[b].text);
      open[a][b] = yes(urns[a].conforms_to(urns[b]));
      ASSERT_EQ(open[a][b], model_refines(models[a], models[b], false));
      const bool closed = yes(urns[a].satisfies(urns[b]));
      ASSERT_EQ(closed, model_refines(models[a], models[b], true));
      // Whatever the open world admits, the closed world admits too.
      if (open[a][b]) {
        ASSERT_TRUE(closed);
      }
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    ASSERT_TRUE(open[a][a]) << models[a].text;
    ASSERT_TRUE(yes(urns[a].satisfies(urns[a]))) << models[a].text;
    for (std::size_t b = 0; b < n; ++b) {
      ASSERT_EQ(yes(urns[a].is_equivalent(urns[b])), open[a][b] && open[b][a]);
      ASSERT_EQ(yes(urns[a].is_comparable(urns[b])), open[a][b] || open[b][a]);
      for (std::size_t c = 0; c < n; ++c) {
        if (open[a][b] && open[b][c]) {
          ASSERT_TRUE(open[a][c]) << models[a].text << " <= " << models[b].text
                                  << " <= " << models[c].text;
        }
      }
    }
  }
}

// ---- Sharing and size ----

TEST_F(TagMatchingTest, EightThreadsCopyCompareAndDropOneUrn) {
  const TaggedUrn shared = tagged_urn("media:enc=utf-8;model-spec;?lang;!secret");
  const TaggedUrn pattern = tagged_urn("media:model-spec;enc?=ascii");
  const formal::runtime::Obj form = shared.exec().get();
  ASSERT_EQ(ref_count(form), -1);  // multi-threaded, one owner

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const TaggedUrn copy = shared;
        std::vector<TaggedUrn> more(3, copy);
        if (!yes(copy.conforms_to(pattern)) || !yes(more[1].is_equivalent(shared)) ||
            !yes(pattern.accepts(more[2])) || !yes(copy.satisfies(pattern))) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ref_count(form), -1);

  // The last copy may go on another thread; the form goes with it.
  TaggedUrn last = tagged_urn("media:a=1;b;c");
  const std::int64_t with_last = live();
  std::thread([moved = std::move(last)]() mutable { TaggedUrn dropped = std::move(moved); }).join();
  EXPECT_LT(live(), with_last);
}

TEST_F(TagMatchingTest, HundredThousandTagsParseAndMatchWithoutRecursion) {
  constexpr int kTags = 100000;
  support::run_on_small_stack(512 * 1024, [] {
    std::string all = "media:";
    std::string evens = "media:";
    for (int i = 0; i < kTags; ++i) {
      const std::string tag = "k" + std::to_string(i) + "=v" + std::to_string(i % 7) + ";";
      all += tag;
      if (i % 2 == 0) evens += tag;
    }
    const TaggedUrn instance = tagged_urn(all);
    const TaggedUrn pattern = tagged_urn(evens);
    ASSERT_EQ(instance.tags().size(), static_cast<std::size_t>(kTags));
    EXPECT_TRUE(yes(instance.conforms_to(instance)));
    EXPECT_TRUE(yes(instance.conforms_to(pattern)));
    EXPECT_FALSE(yes(pattern.conforms_to(instance)));
    EXPECT_TRUE(yes(instance.satisfies(pattern)));
    EXPECT_FALSE(yes(pattern.satisfies(instance)));
    EXPECT_TRUE(yes(instance.is_equivalent(TaggedUrn(instance))));
    EXPECT_TRUE(yes(pattern.is_comparable(instance)));
    // One differing value at the end decides.
    const TaggedUrn changed = instance.with_tag("k99999", "other").value();
    EXPECT_FALSE(yes(changed.conforms_to(instance)));
  });
}

}  // namespace
}  // namespace urn

/*
 * Checks media URNs: parsing and canonical text, the rule that void stands alone, tag lookup, and
 * changes through with_tag and apply_delta. A media URN wraps a tagged URN and adds the checks on
 * the prefix and on void. Errors of the tagged layer come back wrapped, with a lead text that
 * tells parse failures from match failures.
 */
#include "urn/media_urn.h"
#include "support/urn_parse.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace urn {
namespace {

using test_support::cap_urn;
using test_support::media_urn;

// The void rule looks at the key and not its value: !void and void=no also refuse company, while
// ?void alone is accepted. The message lists the other keys sorted and without their values, so
// "media:z;void=no;a=1" reports a, z.
TEST(MediaUrnTest, FromStringToCanonicalTextOrError) {
  struct Case {
    std::string_view input;
    std::string_view expected;  // canonical text or error display
  };
  const Case table[] = {
      {"media:", "media:"},
      {"media:;", "media:"},
      {"media:void", "media:void"},
      {"MEDIA:Text", "media:text"},
      {"media:model-spec;enc=utf-8", "media:enc=utf-8;model-spec"},
      {"media:?void", "media:?void"},
      {"media:void;text",
       "media:void is atomic and cannot be refined; got extra tag(s): text. Move why/how this "
       "void is used into cap-tags or args, not the media URN."},
      {"media:!void;x",
       "media:void is atomic and cannot be refined; got extra tag(s): x. Move why/how this void "
       "is used into cap-tags or args, not the media URN."},
      {"media:z;void=no;a=1",
       "media:void is atomic and cannot be refined; got extra tag(s): a, z. Move why/how this "
       "void is used into cap-tags or args, not the media URN."},
      {"cap:x", "invalid media URN prefix: expected 'media', got 'cap'"},
      {"médias:x", "invalid media URN prefix: expected 'media', got 'médias'"},
      {"media", "failed to parse media URN: Tagged URN must have a prefix followed by ':'"},
      {"media:a b",
       "failed to parse media URN: Invalid character in tag: invalid character ' ' in key at "
       "position 1"},
      {" media:",
       "failed to parse media URN: Tagged URN has leading or trailing whitespace: ' "
       "media:'"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.input);
    const auto r = MediaUrn::from_string(c.input);
    EXPECT_EQ(r.ok() ? r->to_string() : r.error().to_string(), c.expected);
  }
}

// Each kind carries its own payload: both prefixes, the list of extra keys, or the wrapped tagged
// error.
TEST(MediaUrnTest, ErrorKindsAndPayloads) {
  const auto prefix = MediaUrn::from_string("cap:x");
  ASSERT_FALSE(prefix.ok());
  EXPECT_EQ(prefix.error().kind(), MediaUrnError::Kind::InvalidPrefix);
  EXPECT_EQ(prefix.error().expected(), "media");
  EXPECT_EQ(prefix.error().actual(), "cap");

  const auto atomic = MediaUrn::from_string("media:void;text");
  ASSERT_FALSE(atomic.ok());
  EXPECT_EQ(atomic.error().kind(), MediaUrnError::Kind::VoidNotAtomic);
  EXPECT_EQ(atomic.error().extra_tags(), std::vector<std::string>{"text"});

  const auto syntax = MediaUrn::from_string("media:a=");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().kind(), MediaUrnError::Kind::Parse);
  EXPECT_EQ(syntax.error().inner(), TaggedUrnError::empty_tag_component("empty value for key 'a'"));

  // Built directly to fix the wording. A match error has its own lead text, though the mismatch it
  // wraps could equally arrive as a parse error.
  EXPECT_EQ(MediaUrnError::match(TaggedUrnError::prefix_mismatch("media", "cap")).to_string(),
            "media URN match error: Cannot compare URNs with different prefixes: 'media' vs "
            "'cap'");
}

TEST(MediaUrnTest, CreateChecksATaggedUrn) {
  // The URN is given in upper case to show that prefix and key are lowercased on this route too,
  // before the comparison with media.
  const auto ok = MediaUrn::create(TaggedUrn::create("MEDIA", {{"Text", "*"}}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->to_string(), "media:text");
  EXPECT_EQ(ok->tagged().prefix(), "media");
  // Without tags, the prefix is the only thing that can be refused.
  const auto bad = MediaUrn::create(TaggedUrn::create("cap", {}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid media URN prefix: expected 'media', got 'cap'");
}

TEST(MediaUrnTest, VoidConstant) {
  EXPECT_EQ(MEDIA_VOID, "media:void");
  EXPECT_EQ(MediaUrn::media_void().to_string(), MEDIA_VOID);
  EXPECT_EQ(MediaUrn::media_void(), media_urn("media:void"));
}

TEST(MediaUrnTest, MarkerTagsComparedExactly) {
  // A marker is a tag whose stored value is "*". Both q="*" and r=* qualify, since quoting leaves
  // no trace in the value, but enc has another value, ?s stores "?" and !t stores "!".
  const MediaUrn m = media_urn("media:enc=utf-8;model-spec;q=\"*\";r=*;?s;!t");
  EXPECT_TRUE(m.has_marker_tag("model-spec"));
  EXPECT_TRUE(m.has_marker_tag("q"));
  EXPECT_TRUE(m.has_marker_tag("r"));
  EXPECT_FALSE(m.has_marker_tag("enc"));
  // The name is compared as given. Keys are stored in lower case, so an upper-case name finds
  // nothing here, although get_tag would accept it.
  EXPECT_FALSE(m.has_marker_tag("MODEL-SPEC"));
  EXPECT_FALSE(m.has_marker_tag("s"));
  EXPECT_FALSE(m.has_marker_tag("t"));
  EXPECT_FALSE(m.has_marker_tag("absent"));
}

TEST(MediaUrnTest, GetTagLowercasesTheKey) {
  const MediaUrn m = media_urn("media:enc=utf-8;model-spec");
  EXPECT_EQ(m.get_tag("ENC"), "utf-8");
  EXPECT_EQ(m.get_tag("model-spec"), "*");
  // A missing key gives nullopt, which stays distinct from the "*" of a bare key.
  EXPECT_EQ(m.get_tag("lang"), std::nullopt);
}

// with_tag skips the void rule and can return media:void;x, a text from_string refuses. Callers
// that need the rule must go through a checked route such as apply_delta.
TEST(MediaUrnTest, WithTagIsNotCheckedAgainButApplyDeltaIs) {
  const MediaUrn v = media_urn("media:void");
  const auto with = v.with_tag("X", "*");
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->to_string(), "media:void;x");
  // with_tag returns a new URN and leaves the one it is called on unchanged.
  EXPECT_EQ(v.to_string(), "media:void");
  const auto empty = v.with_tag("x", "");
  ASSERT_FALSE(empty.ok());
  // The error is a plain TaggedUrnError here, not wrapped in a MediaUrnError.
  EXPECT_EQ(empty.error().kind(), TaggedUrnError::Kind::EmptyTagComponent);

  // The receiver is the target and the argument the start, so this delta adds x. Applied to
  // media:void it gives void beside x, which apply_delta refuses.
  const auto delta = with->tagged().delta_from(v.tagged());
  ASSERT_TRUE(delta.ok());
  const auto applied = v.apply_delta(*delta);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().kind(), MediaUrnError::Kind::VoidNotAtomic);
  EXPECT_EQ(applied.error().extra_tags(), std::vector<std::string>{"x"});

  // The delta from list to record removes list and adds record. The shared enc=utf-8 is not part
  // of the change and stays.
  const auto good = media_urn("media:enc=utf-8;list")
                        .apply_delta(*media_urn("media:enc=utf-8;record")
                                          .tagged()
                                          .delta_from(media_urn("media:enc=utf-8;list").tagged()));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->to_string(), "media:enc=utf-8;record");

  // A delta for another prefix is a parse failure of the media URN, not a match failure.
  const auto foreign = v.apply_delta(TaggedUrnCoordinateDelta{"cap", {}, {}});
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().kind(), MediaUrnError::Kind::Parse);
  EXPECT_EQ(foreign.error().to_string(),
            "failed to parse media URN: Cannot compare URNs with different prefixes: 'cap' vs "
            "'media'");
}

}  // namespace
}  // namespace urn

/*
 * Checks how a cap URN and a manifest become the outputs of a response: one primary output plus a
 * list of the others, each holding a stream. The fixture passes for_cap a factory that notes each
 * requested media text and makes real OutputStreams on a recording sender, so a test can compare
 * the order of making, what each stream announces and what is sent. The declared media and the
 * announced media are checked apart, because a cap's effect or a carried input can make them
 * differ. The last test calls derive_response_media directly, the step that works out the
 * announced media from the URN alone.
 */
#include "trevik/cartridge_runtime/response_outputs.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cap/standard/caps.h"
#include "cartridge_runtime/test_caps.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/response_media.h"
#include "trevik/manifest.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::cap_with_outputs;
using testing::manifest_with;
using testing::output;
using testing::RecordingFrameSender;

// Takes its argument by value so that it can wrap a fresh output(...) in a declaration list. With
// Input set, the output's stream announces the cap's input media in place of the declared one.
cap::CapOutput carrying(cap::CapOutput o) {
  o.carries = cap::OutputCarries::Input;
  return o;
}

// Records the media text of every stream it makes, and numbers the stream ids.
class ResponseOutputsTest : public ::testing::Test {
 protected:
  // The factory captures this and for_cap calls it once for each stream, so made_ shows both how
  // many streams were made and in which order.
  common::Result<ResponseOutputs, RuntimeError> build(std::string_view cap_urn,
                                                      const CapManifest* manifest) {
    // Clearing also restarts the numbering, since stream ids come from made_.size(); a test may
    // therefore build more than once.
    made_.clear();
    return ResponseOutputs::for_cap(cap_urn, manifest, [this](const std::string& media) {
      // Pushed before the size is read, so the first stream is "s1" and the second "s2".
      made_.push_back(media);
      return OutputStream(sender_, "s" + std::to_string(made_.size()), media, MessageId::uint(1),
                          std::nullopt, 1024);
    });
  }

  // Shared by all streams of a test, so the frames of different streams land in one list in the
  // order they were sent.
  std::shared_ptr<RecordingFrameSender> sender_ = std::make_shared<RecordingFrameSender>();
  std::vector<std::string> made_;
};

// The output media has two tags on purpose: one case below declares it as record;json and still
// expects it to be taken as the main output.
constexpr std::string_view kTextToRecord =
    "cap:in=media:text;out=\"media:json;record\";op=summarise";

TEST_F(ResponseOutputsTest, CapWithoutDefinitionHasTheMainOutputAloneTypedByItsUrn) {
  CapManifest manifest = manifest_with({});
  // A manifest that lacks the cap and no manifest at all must give the same result: the type comes
  // from the URN's out, and the output counts as required and not as a sequence.
  for (const CapManifest* m : std::vector<const CapManifest*>{&manifest, nullptr}) {
    auto outputs = build(kTextToRecord, m);
    ASSERT_TRUE(outputs.ok()) << outputs.error();
    EXPECT_EQ(outputs->cap_urn, kTextToRecord);
    EXPECT_EQ(outputs->primary.media_urn.to_string(), "media:json;record");
    EXPECT_EQ(outputs->primary.stream.media_urn(), "media:json;record");
    EXPECT_FALSE(outputs->primary.stream.output_name().has_value());
    EXPECT_TRUE(outputs->primary.required);
    EXPECT_FALSE(outputs->primary.is_sequence);
    EXPECT_TRUE(outputs->others.empty());
    EXPECT_FALSE(outputs->primary.stream.is_started());
  }
  EXPECT_TRUE(sender_->frames().empty()) << "building the outputs sends nothing";
}

TEST_F(ResponseOutputsTest, MainOutputAnnouncesTheDerivedMediaAndKeepsItsDeclaredOne) {
  // A patch cap: the stream announces what the cap makes of its declared input,
  // while media_urn keeps the declared main output.
  const std::string_view urn =
      "cap:effect=patch;in=\"media:text;enc=ascii\";out=\"media:text;enc=utf-8\";op=recode";
  // Tags print in sorted order, so the URN's text;enc=utf-8 is expected back as enc=utf-8;text.
  // The patch turns enc=ascii of the input into enc=utf-8.
  CapManifest manifest = manifest_with({cap_with_outputs(urn, {output("media:enc=utf-8;text")})});
  auto outputs = build(urn, &manifest);
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  EXPECT_EQ(outputs->primary.media_urn.to_string(), "media:enc=utf-8;text");
  EXPECT_EQ(outputs->primary.stream.media_urn(), "media:enc=utf-8;text");

  // This cap has no out and is not in the manifest, so its declared main output is plain "media:".
  // With effect=none the input passes through unchanged, so the stream announces the input's
  // enc=utf-8;text.
  const std::string_view identity = "cap:effect=none;in=\"media:text;enc=utf-8\";op=copy";
  outputs = build(identity, &manifest);
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  EXPECT_EQ(outputs->primary.media_urn.to_string(), "media:");
  EXPECT_EQ(outputs->primary.stream.media_urn(), "media:enc=utf-8;text");
}

TEST_F(ResponseOutputsTest, RequiredAndSequenceFlagsOfTheMainOutput) {
  struct Case {
    const char* name;
    std::string_view urn;
    std::vector<cap::CapOutput> outputs;
    bool required;
    bool is_sequence;
  };
  // The second argument of output marks it optional and the third a sequence: (false, true) must
  // give required and is_sequence both true. A void output is not required whether it is declared
  // or not, unlike an undeclared output of another type.
  const Case cases[] = {
      {"declared main output", kTextToRecord, {output("media:json;record")}, true, false},
      {"optional main output", kTextToRecord, {output("media:json;record", true)}, false, false},
      {"sequence main output",
       kTextToRecord,
       {output("media:record;json", false, true)},
       true,
       true},
      {"void output, declared",
       "cap:in=media:text;out=media:void;op=drop",
       {output("media:void")},
       false,
       false},
      {"void output, not declared", "cap:in=media:text;out=media:void;op=drop", {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapManifest manifest = manifest_with({cap_with_outputs(c.urn, c.outputs)});
    auto outputs = build(c.urn, &manifest);
    ASSERT_TRUE(outputs.ok()) << outputs.error();
    EXPECT_EQ(outputs->primary.required, c.required);
    EXPECT_EQ(outputs->primary.is_sequence, c.is_sequence);
    // The declared main output is used up as the primary one and must not be listed a second time
    // here.
    EXPECT_TRUE(outputs->others.empty());
  }
}

TEST_F(ResponseOutputsTest, OtherOutputsInDeclarationOrderNameTheirOutput) {
  const std::string_view urn = "cap:in=media:text;out=\"media:json;record\";op=annotate";
  // The main output is declared second, which shows that it is found by its media and not by its
  // position.
  CapManifest manifest = manifest_with({cap_with_outputs(urn, {
                                                                  output("media:log", true, true),
                                                                  output("media:json;record"),
                                                                  carrying(output("media:echo")),
                                                              })});
  auto outputs = build(urn, &manifest);
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  // The third text is the cap's input, media:text, because the echo output carries the input.
  EXPECT_EQ(made_, (std::vector<std::string>{"media:json;record", "media:log", "media:text"}))
      << "the main output's stream is made first, then the others in order";

  // An ASSERT, because the indexing below needs both entries.
  ASSERT_EQ(outputs->others.size(), 2u);
  const ResponseOutput& log = outputs->others[0];
  EXPECT_EQ(log.media_urn.to_string(), "media:log");
  EXPECT_EQ(log.stream.media_urn(), "media:log");
  EXPECT_EQ(log.stream.output_name(), "media:log");
  EXPECT_FALSE(log.required);
  EXPECT_TRUE(log.is_sequence);

  // Carrying the input: the stream announces the cap's input media, but its
  // output name is still the declared media.
  const ResponseOutput& echo = outputs->others[1];
  EXPECT_EQ(echo.media_urn.to_string(), "media:echo");
  EXPECT_EQ(echo.stream.media_urn(), "media:text");
  EXPECT_EQ(echo.stream.output_name(), "media:echo");
  EXPECT_TRUE(echo.required);
  EXPECT_FALSE(echo.is_sequence);

  EXPECT_FALSE(outputs->primary.stream.output_name().has_value());

  // The output name reaches the host in STREAM_START's output field.
  ASSERT_TRUE(echo.stream.start(false, std::nullopt).ok());
  ASSERT_TRUE(outputs->primary.stream.start(false, std::nullopt).ok());
  std::vector<Frame> starts = sender_->of_type(FrameType::StreamStart);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].output, "media:echo");
  EXPECT_EQ(starts[0].media_urn, "media:text");
  EXPECT_FALSE(starts[1].output.has_value());
}

TEST_F(ResponseOutputsTest, WithoutAMainOutputEveryDeclaredOutputIsAnOther) {
  // Neither declared output matches the URN's out, so the primary output is typed from the URN and
  // both declared ones keep their order in others.
  CapManifest manifest = manifest_with(
      {cap_with_outputs(kTextToRecord, {output("media:log"), output("media:trace", true)})});
  auto outputs = build(kTextToRecord, &manifest);
  ASSERT_TRUE(outputs.ok()) << outputs.error();
  EXPECT_EQ(outputs->primary.media_urn.to_string(), "media:json;record");
  EXPECT_FALSE(outputs->primary.is_sequence);
  ASSERT_EQ(outputs->others.size(), 2u);
  EXPECT_EQ(outputs->others[0].stream.output_name(), "media:log");
  EXPECT_EQ(outputs->others[1].stream.output_name(), "media:trace");
}

TEST_F(ResponseOutputsTest, RefusalsAndTheirTexts) {
  const std::string_view bad_output = "cap:in=media:text;out=media:record;op=broken";
  // The main output is well formed and only the second declaration is bad, so one unreadable extra
  // output is enough to refuse the whole build.
  CapManifest manifest =
      manifest_with({cap_with_outputs(bad_output, {output("media:record"), output("nonsense:x")})});
  struct Case {
    std::string_view urn;
    const char* prefix;  // of the display text
    bool is_cap_urn_error;
  };
  // Text that does not parse as a cap gives the CapUrn error; the later failures come back as
  // handler errors. In the last case ?effect leaves the effect open, so no output media can be
  // inferred.
  const Case cases[] = {
      {"not a cap", "Cap URN parse error: 'not a cap': ", true},
      {bad_output,
       "Handler error: cap 'cap:in=media:text;out=media:record;op=broken' declares an output "
       "that is not a media URN ('nonsense:x'): ",
       false},
      {"cap:?effect;in=media:text;op=guess",
       "Handler error: response media derivation: cap 'cap:?effect;in=media:text;op=guess' effect "
       "could not be applied to its declared input: Invalid effect application: Cannot infer "
       "runtime output for an unconstrained effect request",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.urn));
    auto outputs = build(c.urn, &manifest);
    ASSERT_FALSE(outputs.ok());
    // rfind with position 0 can match only at the start, so this is a starts-with check; the
    // parser's own reason may follow the prefix.
    EXPECT_EQ(outputs.error().to_string().rfind(c.prefix, 0), 0u) << outputs.error();
    EXPECT_EQ(outputs.error().is<RuntimeError::CapUrn>(), c.is_cap_urn_error);
  }
}

TEST(DeriveResponseMediaTest, WhatTheCapMakesOfItsDeclaredInput) {
  struct Case {
    std::string_view cap;
    std::string_view want;  // media text, or the error's display text
  };
  // No manifest is involved here. Without an in, effect=none yields plain "media:", while a bare
  // "cap:" is refused as not parsing.
  const Case cases[] = {
      {"cap:in=media:text;out=\"media:json;record\";op=x", "media:json;record"},
      {"cap:effect=none;in=\"media:text;enc=utf-8\";op=x", "media:enc=utf-8;text"},
      {"cap:effect=none", "media:"},
      {"cap:effect=patch;in=media:draft;out=media:final;op=x", "media:final"},
      {"cap:?effect;in=media:text",
       "Handler error: response media derivation: cap 'cap:?effect;in=media:text' effect could "
       "not be applied to its declared input: Invalid effect application: Cannot infer runtime "
       "output for an unconstrained effect request"},
      {"cap:", "Handler error: response media derivation: cap URN 'cap:' does not parse: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cap));
    auto media = derive_response_media(c.cap);
    // Folding media and error into one text lets a single column cover both; a row that wants
    // media shows the error text if derivation fails.
    std::string got = media.ok() ? *media : media.error().to_string();
    // A wanted text ending in ": " stops where the parser's reason begins, so it is compared as a
    // prefix; the others must match in full.
    if (c.want.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime

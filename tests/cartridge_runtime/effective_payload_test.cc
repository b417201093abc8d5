// The effective payload: file-path arguments read into the payload, typed with their stdin
// media, and the check that some argument carries the cap's input.
#include "trevik/cartridge_runtime/effective_payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::bytes_of;
using testing::element;
using testing::kFileList;
using testing::kSummarizeCap;
using testing::kTextFile;
using testing::make_arg;
using testing::make_cap;
using testing::payload_of;

// cap() declares this argument with a flag source but no stdin source, so its file is not read and
// the path itself reaches the op.
constexpr const char* kPathOnly = "media:file-path;image";

// GoogleTest builds a new fixture object for each test, so each one gets its own temporary
// directory, removed when the fixture is destroyed.
class EffectivePayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.txt", "b.txt", "c.txt", "empty.md"}) {
      // Each file's contents name the file, so an expected payload shows which files were read and
      // in what order. empty.md lies outside the pattern `*.txt`, which therefore matches exactly
      // three files.
      dir_.write(name, std::string(name) == "empty.md" ? "" : std::string("bytes of ") + name);
    }
  }

  // The three arguments cover the ways a path is handled: one file read and retyped as
  // media:textable, a path passed through, and a sequence whose files are gathered and retyped as
  // media:list;pdf. Only the cap URN varies, and with it the input media that the payload is
  // checked against.
  cap::Cap cap(const char* urn = kSummarizeCap) const {
    return make_cap(
        urn, {make_arg(kTextFile, true,
                       {ArgSource::from_stdin("media:textable"), ArgSource::from_position(0)}),
              make_arg(kPathOnly, false, {ArgSource::from_cli_flag("--image")}),
              make_arg(kFileList, false,
                       {ArgSource::from_stdin("media:list;pdf"), ArgSource::from_cli_flag("--all")},
                       /*is_sequence=*/true)});
  }

  std::string p(const std::string& relative) const { return dir_.path(relative); }
  // File contents arrive as CBOR byte strings, so expected values are built as bytes even when
  // they hold text.
  CborValue text_bytes(const std::string& text) const { return CborValue::bytes(bytes_of(text)); }

  testing::TempDir dir_;
};

// Expected payloads are compared as encoded bytes, so element order, the rewritten media_urn and
// the CBOR type of the value all count.
TEST_F(EffectivePayloadTest, FilePathArgumentsBecomeTheirFiles) {
  struct Case {
    const char* what;
    Bytes payload;
    Bytes expected;
    bool cli_mode = true;
  };
  // This element matches no argument of the cap and must come through unchanged, in its place
  // after the file argument.
  const CborValue mode = element("media:mode", text_bytes("fast"));
  // The first case gives its path as a byte string and the others as text; both forms are
  // accepted. A pattern's matches come out as a, b, c, while an explicit list keeps the order
  // given: c.txt before a.txt stays that way. Each case includes a kTextFile element, which also
  // satisfies the input check once it is retyped as media:textable.
  const Case cases[] = {
      {"single file, typed with its stdin media",
       payload_of({element(kTextFile, text_bytes(p("a.txt"))), mode}),
       payload_of({element("media:textable", text_bytes("bytes of a.txt")), mode})},
      {"a pattern matching exactly one file is found again and read",
       payload_of({element(kTextFile, CborValue::text(p("[a].t?t")))}),
       payload_of({element("media:textable", text_bytes("bytes of a.txt"))})},
      {"an empty file is an empty byte string",
       payload_of({element(kTextFile, CborValue::text(p("empty.md")))}),
       payload_of({element("media:textable", CborValue::bytes({}))})},
      {"a sequence argument gets every file in one array",
       payload_of({element(kTextFile, CborValue::text(p("a.txt"))),
                   element(kFileList, CborValue::text(p("*.txt")))}),
       payload_of({element("media:textable", text_bytes("bytes of a.txt")),
                   element("media:list;pdf", CborValue::array({text_bytes("bytes of a.txt"),
                                                               text_bytes("bytes of b.txt"),
                                                               text_bytes("bytes of c.txt")}))})},
      {"outside the command line a sequence may list patterns",
       payload_of({element(kTextFile, CborValue::text(p("b.txt"))),
                   element(kFileList, CborValue::array({CborValue::text(p("c.txt")),
                                                        CborValue::text(p("a.txt"))}))}),
       payload_of({element("media:textable", text_bytes("bytes of b.txt")),
                   element("media:list;pdf", CborValue::array({text_bytes("bytes of c.txt"),
                                                               text_bytes("bytes of a.txt")}))}),
       false},
      {"without a stdin source the op gets the path",
       payload_of({element(kTextFile, CborValue::text(p("a.txt"))),
                   element(kPathOnly, CborValue::text(p("b.txt")))}),
       payload_of({element("media:textable", text_bytes("bytes of a.txt")),
                   element(kPathOnly, CborValue::text(p("b.txt")))})},
      {"an element matching no argument keeps its path",
       payload_of({element(kTextFile, CborValue::text(p("a.txt"))),
                   element("media:file-path;other", CborValue::text(p("nonexistent")))}),
       payload_of({element("media:textable", text_bytes("bytes of a.txt")),
                   element("media:file-path;other", CborValue::text(p("nonexistent")))})},
  };
  for (const Case& c : cases) {
    auto effective = extract_effective_payload(c.payload, kCborContentType, cap(), c.cli_mode);
    ASSERT_TRUE(effective.ok()) << c.what << ": " << effective.error();
    EXPECT_EQ(*effective, c.expected) << c.what;
  }
}

// The content type is compared exactly, so a different letter case, a trailing space or an empty
// string turns processing off. The payload is not valid CBOR, so the call would fail if it tried
// to decode it.
TEST_F(EffectivePayloadTest, OtherContentTypesPassUnchanged) {
  const Bytes garbage = {0xff, 0x00, 0x13};
  for (const char* type : {"application/json", "application/CBOR", "", "application/cbor "}) {
    auto effective = extract_effective_payload(garbage, type, cap(), true);
    ASSERT_TRUE(effective.ok()) << type;
    EXPECT_EQ(*effective, garbage) << type;
  }
}

TEST_F(EffectivePayloadTest, InputMediaCheck) {
  // The cap's input itself, a refinement of it, or a media comparable with an argument's
  // stdin media count as input.
  for (const char* media :
       {"media:textable", "media:textable;utf8", "media:list;pdf", "media:pdf", "media:"}) {
    // None of these media is a file path, so the value stays plain data and only the media
    // decides. Comparable works in both directions: media:pdf is more general than the declared
    // media:list;pdf, and media: is more general than all of them.
    auto ok = extract_effective_payload(payload_of({element(media, text_bytes("x"))}),
                                        kCborContentType, cap(), true);
    EXPECT_TRUE(ok.ok()) << media << ": " << ok.error();
  }

  // The message names the input media from the cap URN, not the media that the payload carried.
  const std::string no_input =
      "Deserialization error: No argument found matching expected input media type "
      "'media:textable' in CBOR arguments";
  // The third payload uses an argument the cap declares, yet it is refused: without a stdin
  // source, neither its own media nor a stdin media matches the input. The last has no media_urn,
  // so it can't match and gives this same error rather than one about its shape.
  for (const Bytes& payload :
       {payload_of({}), payload_of({element("media:image", text_bytes("x"))}),
        payload_of({element(kPathOnly, CborValue::text(p("a.txt")))}),
        payload_of({CborValue::map({{CborValue::text("value"), text_bytes("x")}})})}) {
    auto refused = extract_effective_payload(payload, kCborContentType, cap(), true);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<RuntimeError::Deserialize>());
    EXPECT_EQ(refused.error().to_string(), no_input);
  }

  // A cap whose input is media:void takes any argument array, even an empty one.
  const char* void_cap = R"(cap:in=media:void;op=list;out="media:textable")";
  // Both payloads were refused above under the textable cap; here they pass, and byte for byte.
  for (const Bytes& payload :
       {payload_of({}), payload_of({element("media:image", text_bytes("x"))})}) {
    auto passed = extract_effective_payload(payload, kCborContentType, cap(void_cap), true);
    ASSERT_TRUE(passed.ok()) << passed.error();
    EXPECT_EQ(*passed, payload);
  }
}

TEST_F(EffectivePayloadTest, LiveArgumentsWithStdinCountAsInput) {
  const char* frames_cap = R"(cap:in="media:frames";op=watch;out="media:textable")";
  // The cap and the stdin source stay fixed while the argument's media varies, so the outcome
  // depends on that media alone.
  auto cap_with = [&](const char* arg_media) {
    return make_cap(frames_cap,
                    {make_arg(arg_media, true, {ArgSource::from_stdin("media:frames")})});
  };
  // media:live;video is not comparable with media:frames; the element counts as input because its
  // argument is live and has a stdin source.
  auto live = extract_effective_payload(payload_of({element("media:live;video", text_bytes("x"))}),
                                        kCborContentType, cap_with("media:live;video"), true);
  EXPECT_TRUE(live.ok()) << live.error();

  // The stdin source is the same as before, but without the live marker it doesn't make this
  // element count as input.
  auto not_live =
      extract_effective_payload(payload_of({element("media:camera;video", text_bytes("x"))}),
                                kCborContentType, cap_with("media:camera;video"), true);
  ASSERT_FALSE(not_live.ok());
  EXPECT_EQ(not_live.error().to_string(),
            "Deserialization error: No argument found matching expected input media type "
            "'media:frames' in CBOR arguments");

  // "live" must be a bare marker; live=yes is not one.
  auto live_valued =
      extract_effective_payload(payload_of({element("media:live=yes;video", text_bytes("x"))}),
                                kCborContentType, cap_with("media:live=yes;video"), true);
  EXPECT_FALSE(live_valued.ok());
}

TEST_F(EffectivePayloadTest, Failures) {
  struct Case {
    const char* what;
    Bytes payload;
    std::string expected;
    // False where the message ends in a parser's own text, so that only the fixed beginning is
    // compared.
    bool exact = true;
  };
  // On Linux, /proc/self/mem opens, but reading it from offset 0 fails with an input/output error
  // because nothing is mapped there. That gives a read failure that doesn't hang on file
  // permissions. In the sequence case a.txt is readable, yet the one bad file fails the whole call
  // and no partial array is returned.
  const Case cases[] = {
      {"a single-file argument naming three files",
       payload_of({element(kTextFile, CborValue::text(p("*.txt")))}),
       "Handler error: File-path arg 'media:file-path;textable' declared is_sequence=false "
       "resolved to 3 files; expected exactly 1. CLI-mode dispatch should have iterated the "
       "handler across the expanded files before calling the runtime."},
      {"a file that cannot be read",
       payload_of({element(kTextFile, CborValue::text("/proc/self/mem"))}),
       "Handler error: Failed to read file '/proc/self/mem': Input/output error"},
      {"a sequence with a file that cannot be read",
       payload_of({element(kTextFile, CborValue::text(p("a.txt"))),
                   element(kFileList, CborValue::array({CborValue::text(p("a.txt")),
                                                        CborValue::text("/proc/self/mem")}))}),
       "Handler error: Failed to read file '/proc/self/mem': Input/output error"},
      {"a missing file", payload_of({element(kTextFile, CborValue::text(p("gone.txt")))}),
       "Handler error: File not found: '" + p("gone.txt") + "'"},
      {"an array in command-line mode",
       payload_of({element(kTextFile, CborValue::array({CborValue::text(p("a.txt"))}))}),
       "Handler error: File-path arg 'media:file-path;textable' received a CBOR Array value in "
       "CLI mode; CLI dispatch must expand globs before calling into the runtime"},
      {"an empty payload", {}, "Deserialization error: Failed to parse CBOR arguments: ", false},
      {"not an array", testing::encode(CborValue::map({})),
       "Deserialization error: CBOR arguments must be an array"},
      {"an argument media URN that does not parse",
       payload_of({element("media:a=\"", CborValue::text("x"))}),
       "Handler error: Invalid argument media URN 'media:a=\"': ", false},
  };
  for (const Case& c : cases) {
    // The sequence case lists patterns in an array, which only the host may send.
    bool cli_mode = std::string(c.what) != "a sequence with a file that cannot be read";
    // In command-line mode the array would be refused before its files were opened, and the case
    // would get the "received a CBOR Array value" error instead of the read failure.
    auto result = extract_effective_payload(c.payload, kCborContentType, cap(), cli_mode);
    ASSERT_FALSE(result.ok()) << c.what;
    if (c.exact) {
      EXPECT_EQ(result.error().to_string(), c.expected) << c.what;
    } else {
      EXPECT_TRUE(result.error().to_string().starts_with(c.expected))
          << c.what << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime

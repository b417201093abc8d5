// FilePathContext: the file-path questions about the arguments of one served cap.
#include "trevik/cartridge_runtime/file_path_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cap/standard/caps.h"
#include "cartridge_runtime/cli_test_util.h"

namespace trevik::cartridge_runtime {
namespace {

using cap::ArgSource;
using testing::kSummarizeCap;
using testing::make_arg;
using testing::make_cap;

// Puts the served cap in the second group, behind the identity cap and an unrelated one, so a
// lookup has to go past the first group to find it. The shadowed cap comes after it under the same
// URN.
CapManifest manifest() {
  // The first argument lists a position before its two stdin sources, so the expected
  // "media:textable" shows that other sources are skipped and the first stdin one wins. The third
  // argument's URN has an unclosed quote; a search that matches neither of the others must still
  // end with no answer.
  cap::Cap served =
      make_cap(kSummarizeCap,
               {make_arg("media:file-path;textable", true,
                         {ArgSource::from_position(0), ArgSource::from_stdin("media:textable"),
                          ArgSource::from_stdin("media:second")}),
                make_arg("media:file-path;list", false, {ArgSource::from_cli_flag("--all")}, true),
                make_arg("media:a=\"", false, {ArgSource::from_stdin("media:bad")})});
  // A later cap with the same URN is never consulted.
  cap::Cap shadowed =
      make_cap(kSummarizeCap,
               {make_arg("media:file-path;image", false, {ArgSource::from_stdin("media:image")})});
  // Its argument is declared as a sequence, so a search that strayed into this cap would answer
  // true for media:file-path;pdf.
  cap::Cap other = make_cap(
      R"(cap:in="media:textable";op=other;out="media:textable")",
      {make_arg("media:file-path;pdf", false, {ArgSource::from_stdin("media:pdf")}, true)});
  return CapManifest::create("n", "1", CartridgeChannel::Nightly, std::nullopt, "d",
                             {CapGroup{"first", {cap::identity_cap(), other}, {}},
                              CapGroup{"second", {served, shadowed}, {}}});
}

std::string served_urn() { return testing::cap_urn(kSummarizeCap).to_string(); }

// These answers need no manifest: they depend on the URN text alone. Text that is not a media URN
// gives false rather than an error.
TEST(FilePathContextTest, IsFilePathInTheClosedWorld) {
  auto ctx = FilePathContext::create(served_urn(), std::nullopt);
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->is_file_path("media:file-path"));
  EXPECT_TRUE(ctx->is_file_path("media:textable;file-path"));
  EXPECT_FALSE(ctx->is_file_path("media:textable"));
  EXPECT_FALSE(ctx->is_file_path("media:"));  // open world would leave file-path unconstrained
  EXPECT_FALSE(ctx->is_file_path("cap:file-path"));
  EXPECT_FALSE(ctx->is_file_path("not a urn"));
}

TEST(FilePathContextTest, ArgumentsOfTheServedCap) {
  auto ctx = FilePathContext::create(served_urn(), manifest());
  ASSERT_TRUE(ctx.ok());
  // Tag order does not matter: arguments are found by equivalence.
  EXPECT_EQ(ctx->resolve_stdin_urn("media:textable;file-path"), "media:textable");
  // The last argument of make_arg sets the sequence flag: it is left out for this argument and
  // true for the list one.
  EXPECT_FALSE(ctx->arg_is_sequence("media:textable;file-path"));
  EXPECT_TRUE(ctx->arg_is_sequence("media:file-path;list"));
  EXPECT_EQ(ctx->resolve_stdin_urn("media:file-path;list"), std::nullopt);  // no stdin source
  // Only the first cap with the served URN counts; other caps never do.
  EXPECT_EQ(ctx->resolve_stdin_urn("media:file-path;image"), std::nullopt);
  EXPECT_FALSE(ctx->arg_is_sequence("media:file-path;pdf"));
  // The bare URN lacks the textable and list tags of the declared arguments, and a partial match
  // is not enough.
  EXPECT_EQ(ctx->resolve_stdin_urn("media:file-path"), std::nullopt);  // not equivalent
  EXPECT_FALSE(ctx->arg_is_sequence("not a urn"));
  EXPECT_EQ(ctx->resolve_stdin_urn("not a urn"), std::nullopt);

  // find_arg takes a parsed URN, unlike the two text queries above, and reports a miss as a null
  // pointer.
  auto found = urn::MediaUrn::from_string("media:file-path;textable");
  ASSERT_TRUE(found.ok());
  const cap::CapArg* arg = ctx->find_arg(*found);
  ASSERT_NE(arg, nullptr);
  EXPECT_EQ(arg->media_urn, "media:file-path;textable");

  // A missing manifest does not make create() fail; the argument lookups just come back empty.
  auto without_manifest = FilePathContext::create(served_urn(), std::nullopt);
  ASSERT_TRUE(without_manifest.ok());
  EXPECT_EQ(without_manifest->find_arg(*found), nullptr);
  EXPECT_EQ(without_manifest->resolve_stdin_urn("media:file-path;textable"), std::nullopt);

  // A cap URN that the manifest does not list is treated the same way: creation succeeds and
  // nothing is found.
  auto unknown_cap = FilePathContext::create("cap:op=unknown", manifest());
  ASSERT_TRUE(unknown_cap.ok());
  EXPECT_EQ(unknown_cap->find_arg(*found), nullptr);
}

}  // namespace
}  // namespace trevik::cartridge_runtime

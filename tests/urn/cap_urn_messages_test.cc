// The detail messages of the error branches that no parsed cap reaches (comparisons of two
// media URNs cannot meet different prefixes; a declared patch always reaches its output),
// pinned here so that their texts stay exact.
#include "urn/cap_urn_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace urn::cap_messages {
namespace {

// Each builder gets distinct short arguments, so swapping two of them changes the text:
// patch_not_conforming("media:w", "media:b") must name the witness first and the declared output
// second. "E" stands in for the nested error text, which goes last.
TEST(CapUrnMessagesTest, UnreachableBranchesKeepTheirTexts) {
  struct Case {
    // Held as an owning string because the builders run while the table is initialised and the
    // texts are read later, in the loop.
    std::string actual;
    std::string_view expected;
  };
  const Case table[] = {
      {none_unverifiable("media:a", "media:b", "E"),
       "failed to verify effect=none admissibility for in='media:a' out='media:b': E"},
      {patch_delta_uncomputable("media:a", "media:b", "E"),
       "effect=patch requires a computable declared media delta from 'media:a' to 'media:b': E"},
      {patch_delta_unappliable("media:a", "E"),
       "effect=patch failed to apply declared media delta to input 'media:a': E"},
      {patch_unverifiable("media:w", "media:b", "E"),
       "failed to verify effect=patch admissibility for witness 'media:w' against declared "
       "output 'media:b': E"},
      {patch_not_conforming("media:w", "media:b"),
       "effect=patch witness 'media:w' does not conform to declared output 'media:b'"},
      {stored_in_unparsable("E"), "Stored in_urn failed to parse during inference: E"},
      {stored_out_unparsable("E"), "Stored out_urn failed to parse during inference: E"},
      {runtime_input_uncomparable("media:r", "media:a", "E"),
       "Failed to compare runtime input 'media:r' against declared input 'media:a': E"},
      {delta_underivable("media:a", "media:b", "E"),
       "Failed to derive media delta from 'media:a' to 'media:b': E"},
      {runtime_output_unverifiable("media:c", "media:b", "E"),
       "Failed to validate runtime output 'media:c' against declared output 'media:b': E"},
      {runtime_output_not_conforming("media:c", "media:b"),
       "Inferred runtime output 'media:c' does not conform to declared output 'media:b'"},
  };
  // No trace is needed here, since a failed comparison prints both texts and these identify the
  // row.
  for (const Case& c : table) EXPECT_EQ(c.actual, c.expected);
}

// Braces inside an argument are data. The first argument must appear as media:{} between the
// quotes and the second as {} after the colon, though both look like format placeholders.
TEST(CapUrnMessagesTest, PlaceholderTextInArgumentsIsNotExpanded) {
  EXPECT_EQ(media_unparsable("media:{}", "{}"), "Invalid media URN 'media:{}': {}");
}

}  // namespace
}  // namespace urn::cap_messages

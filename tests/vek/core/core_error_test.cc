/*
 * Checks what callers can observe of a CoreError: its variant index, display text, debug text and
 * whether it reports a source. One table drives the first test, and a single loop applies the same
 * checks to each row. Rows whose text depends on a computed hash are finished by separate
 * assertions after the loop. The second test checks that a wrapped error can be reached again with
 * its data and identity intact.
 */
#include "vek/core/core_error.h"

#include <gtest/gtest.h>

namespace vek::core {
namespace {

// The two strings differ on purpose: display text must be built from to_string() and debug text
// from debug(), so swapping them yields "RuntimeError(runtime is gone)" and fails.
class FakeRuntimeError final : public ForeignError {
 public:
  std::string to_string() const override { return "runtime is gone"; }
  std::string debug() const override { return "Gone"; }
};

const DataHash kHash({1, 2, 3, 0xabc});

struct TextCase {
  CoreError error;
  // Expected position of the variant inside CoreError. The rows run from 0 to 20, so inserting or
  // reordering an alternative shifts the later indexes and fails here.
  std::size_t index;
  // Null skips the text check. The two hash rows use it because their text contains hex that is
  // known only at run time.
  const char* display;
  const char* debug;
  bool has_source;
};

TEST(CoreErrorTest, EveryVariantHasItsTextInOrder) {
  auto foreign = std::make_shared<FakeRuntimeError>();
  const std::string hex = kHash.hex();
  const TextCase cases[] = {
      {IoError::unexpected_eof(), 0, "I/O error: failed to fill whole buffer",
       "Io(IoError { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })", true},
      {CoreError::InternalError{"x"}, 1, "Internal error: x", "InternalError(\"x\")", false},
      {CoreError::Other{"plain"}, 2, "plain", "Other(\"plain\")", false},
      {CoreError::TruncatedHashCollision{77}, 3, "Too many collisions for truncated hash: 77",
       "TruncatedHashCollision(77)", false},
      {CoreError::ShardVersion{"v"}, 4, "Shard version error: v", "ShardVersion(\"v\")", false},
      {CoreError::BadFilename{"f"}, 5, "Bad filename: f", "BadFilename(\"f\")", false},
      {CoreError::ShardNotFound{kHash}, 6, nullptr, nullptr, false},
      {CoreError::FileNotFound{kHash}, 7, nullptr, nullptr, false},
      {CoreError::QueryFailed{"q"}, 8, "Query failed: q", "QueryFailed(\"q\")", false},
      {CoreError::SmudgeQueryPolicy{"p"}, 9, "Smudge query policy error: p",
       "SmudgeQueryPolicy(\"p\")", false},
      {CoreError::invalid_shard("file info entry count overflow"), 10,
       "Invalid shard: file info entry count overflow",
       "InvalidShard(\"file info entry count overflow\")", false},
      {CoreError::InvalidRange{}, 11, "Invalid range", "InvalidRange", false},
      {CoreError::InvalidArguments{}, 12, "Invalid arguments", "InvalidArguments", false},
      {CoreError::malformed("m"), 13, "Malformed data: m", "MalformedData(\"m\")", false},
      {CoreError::HashMismatch{}, 14, "Hash mismatch", "HashMismatch", false},
      {Lz4Error{"ERROR_frameType_unknown"}, 15, "Compression error: ERROR_frameType_unknown",
       "CompressionError(\"ERROR_frameType_unknown\")", true},
      {DataHashError(DataHashError::InvalidHex{"zz"}), 16,
       "Hash parsing error: Invalid hex input for DataHash (got 'zz')",
       "HashParsing(InvalidHex { input: \"zz\" })", true},
      {CoreError::ChunkHeaderParse{}, 17, "Chunk header parse error", "ChunkHeaderParse", false},
      {CoreError::RuntimeError{foreign}, 18, "Runtime error: runtime is gone", "RuntimeError(Gone)",
       true},
      {CoreError::TaskRuntime{foreign}, 19, "Task lock error: runtime is gone", "TaskRuntime(Gone)",
       true},
      {CoreError::TaskJoin{foreign}, 20, "Task join error: runtime is gone", "TaskJoin(Gone)",
       true},
  };
  for (const auto& c : cases) {
    // All rows share the same assertion lines, so the index in the trace is what identifies a
    // failing row.
    SCOPED_TRACE(c.index);
    EXPECT_EQ(c.error.index(), c.index);
    if (c.display) {
      EXPECT_EQ(c.error.to_string(), c.display);
    }
    if (c.debug) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
  }
  EXPECT_EQ(CoreError(CoreError::ShardNotFound{kHash}).to_string(), "Shard not found: " + hex);
  EXPECT_EQ(CoreError(CoreError::FileNotFound{kHash}).to_string(), "File not found: " + hex);
  // A hash appears in debug text as bare hex, without the quotes that string payloads get.
  EXPECT_EQ(CoreError(CoreError::ShardNotFound{kHash}).debug(), "ShardNotFound(" + hex + ")");
}

TEST(CoreErrorTest, WrappedErrorsStayWhole) {
  CoreError io = IoError{IoErrorKind::kNotFound, "No such file or directory (os error 2)"};
  // Must be an ASSERT, because the next line dereferences the get_if result.
  ASSERT_TRUE(io.is<CoreError::Io>());
  EXPECT_EQ(io.get_if<CoreError::Io>()->error.kind, IoErrorKind::kNotFound);
  // The source text is the inner message alone, without the "I/O error: " prefix that CoreError
  // adds for display.
  EXPECT_EQ(*io.source(), "No such file or directory (os error 2)");

  auto foreign = std::make_shared<FakeRuntimeError>();
  CoreError rt = CoreError::RuntimeError{foreign};
  // Compares addresses, so source_error() has to return the very object that was wrapped; an equal
  // copy would fail.
  EXPECT_EQ(dynamic_cast<const FakeRuntimeError*>(rt.source_error()), foreign.get());
  EXPECT_EQ(CoreError(CoreError::InvalidRange{}).source_error(), nullptr);
}

}  // namespace
}  // namespace vek::core

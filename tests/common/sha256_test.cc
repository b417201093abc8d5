/*
 * Checks sha256_hex against known digests, and checks that a Sha256 object fed in pieces agrees
 * with it.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are part of the input.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Sha256Test, IncrementalMatchesOneCallAndRestarts) {
  std::string text(1000, 'x');
  Sha256 h;
  // Seven does not divide the 64-byte block, so pieces straddle block borders; the last one has 6
  // bytes.
  for (size_t i = 0; i < text.size(); i += 7) h.update(std::string_view(text).substr(i, 7));
  EXPECT_EQ(h.finish_hex(), sha256_hex(text));
  // Nothing of the first message may remain after finish_hex().
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace common

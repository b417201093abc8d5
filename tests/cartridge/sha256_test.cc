/*
 * Checks the digest code against published SHA-256 values, given the input whole and in parts.
 */
#include "cartridge/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace cartridge {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // The 56 bytes go in as eight parts of 7. Padding no longer fits the first 64-byte block, so a
  // second is needed; an empty update must change nothing.
  Sha256 pieces;
  for (size_t i = 0; i < text.size(); i += 7) pieces.update(std::string_view(text).substr(i, 7));
  pieces.update("");
  EXPECT_EQ(pieces.finish_hex(),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
}  // namespace cartridge

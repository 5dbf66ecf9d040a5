// MD5 against the RFC 1321 vectors and SHA-1 against the FIPS vectors, whatever the sizes of
// the pieces fed, and the text reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/MD5.h"
#include "cloud/SHA1.h"

namespace {

// Feeds the text in pieces of the given size, which must be above zero or the loop would not
// advance. An empty text never reaches update, so its digest comes from finalize alone.
std::string Md5Of(const std::string& text, size_t piece) {
  MD5 md5;
  for (size_t i = 0; i < text.size(); i += piece) {
    // The last piece may be shorter because substr stops at the end: 80 characters in pieces of 63
    // are fed as 63 and 17.
    const std::string part = text.substr(i, piece);
    md5.update(part.data(), static_cast<uint32_t>(part.size()));
  }
  return md5.finalize().hexdigest();
}

// Works like Md5Of, except that the digest is read with hex() after a separate finalize().
std::string Sha1Of(const std::string& text, size_t piece) {
  SHA1 sha;
  for (size_t i = 0; i < text.size(); i += piece) {
    const std::string part = text.substr(i, piece);
    sha.update(reinterpret_cast<const unsigned char*>(part.data()),
               static_cast<uint32_t>(part.size()));
  }
  sha.finalize();
  return sha.hex();
}

TEST(Md5Digest, Rfc1321TestSuiteInAnyPieces) {
  struct Case {
    std::string text, md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    // The sizes sit around the 64-byte block: 63 leaves a block one byte short for the next update
    // to fill, 64 ends exactly on it, 65 spills one byte over, and 1000 feeds each text in one
    // call.
    for (size_t piece : {1, 3, 63, 64, 65, 1000})
      EXPECT_EQ(c.md5, Md5Of(c.text, piece)) << c.text << " " << piece;
  }
}

// Before finalize the hex text is empty, and a second finalize must not pad and hash again, or the
// digest of "abc" would change.
TEST(Md5Digest, NoDigestBeforeFinalizeAndFinalizeTwiceKeepsIt) {
  MD5 md5;
  md5.update("abc", 3);
  EXPECT_EQ("", md5.hexdigest());
  md5.finalize();
  md5.finalize();
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5.hexdigest());
}

TEST(Md5Digest, A524800ByteChunkEqualsItsPieces) {
  std::string chunk(524800, '\0');
  // The factor 131 is odd, so the pattern runs through all 256 byte values before it repeats (7,
  // 138, 13, ...) and misplaced bytes show up in the digest.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  // There is no known digest here, only two ways of feeding compared. 4099 is 64 * 64 + 3, so each
  // piece starts three bytes further into a block; 128 full pieces leave a last one of 128 bytes.
  EXPECT_EQ(Md5Of(chunk, chunk.size()), Md5Of(chunk, 4099));
}

TEST(Sha1Digest, FipsVectorsInAnyPieces) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string text, sha;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1, 63, 64, 65, 4096}) {
      if (c.text.size() > 100000 && piece < 64) continue;  // the long vector in sizable pieces only
      EXPECT_EQ(c.sha, Sha1Of(c.text, piece)) << c.text.substr(0, 20) << " " << piece;
    }
  }
}

TEST(Sha1Digest, ReportKinds) {
  SHA1 sha;
  sha.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  sha.finalize();
  // The longest decimal report needs 20 * 3 digits, 19 spaces and the terminator, 80 characters in
  // all.
  char text[100];
  sha.report(text, SHA1::REPORT_DIGIT);
  EXPECT_EQ("169 153 62 54 71 6 129 106 186 62 37 113 120 80 194 108 156 208 216 157",
            std::string(text));
  // An unknown type is answered in the buffer itself, replacing the digits written before.
  sha.report(text, 2);
  EXPECT_EQ("Error: Unknown report type!", std::string(text));
  sha.report(nullptr, SHA1::REPORT_HEX);  // nothing happens
  sha.reset();
  sha.finalize();
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha.hex());
}

TEST(Sha1Digest, AFinishedDigestStartsOverWithNothingOfTheFormerBytes) {
  SHA1 sha;
  sha.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  sha.finalize();
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha.hex());
  // Unlike MD5 above, a second finalize does not keep the digest: the first has already started
  // the state over, so this one hashes no bytes.
  sha.finalize();
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", sha.hex());
  sha.update(reinterpret_cast<const unsigned char*>("abc"), 3);
  sha.update(nullptr, 5);  // nothing to feed
  sha.finalize();
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", sha.hex());
}

}  // namespace

// MD5 and SHA-1 digests against the published vectors, in pieces of any size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Digest.h"
#include "base/DiskUtilString.h"

namespace {

// Feeds the listed pieces in order, then whatever remains in one last call. The pieces must not
// add up to more than the message, or the unsigned remainder would wrap.
std::string Md5(const std::string& msg, const std::vector<size_t>& pieces = {}) {
  md5_state ctx;
  EXPECT_EQ(md5_init(&ctx), 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(msg.data());
  size_t off = 0;
  for (size_t n : pieces) {
    md5_process(&ctx, p + off, static_cast<unsigned>(n));
    off += n;
  }
  md5_process(&ctx, p + off, static_cast<unsigned>(msg.size() - off));
  unsigned char d[16];
  md5_finish(&ctx, d);
  return VurUrar::DiskUtil::bin2hex(reinterpret_cast<const char*>(d), 16);
}

// Works as Md5 does, but sha_update takes a signed length and sha_final takes the output buffer
// first.
std::string Sha1(const std::string& msg, const std::vector<size_t>& pieces = {}) {
  sha_state ctx;
  EXPECT_EQ(sha_init(&ctx), 0);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(msg.data());
  size_t off = 0;
  for (size_t n : pieces) {
    sha_update(&ctx, p + off, static_cast<int>(n));
    off += n;
  }
  sha_update(&ctx, p + off, static_cast<int>(msg.size() - off));
  unsigned char d[20];
  sha_final(d, &ctx);
  return VurUrar::DiskUtil::bin2hex(reinterpret_cast<const char*>(d), 20);
}

}  // namespace

TEST(Digest, Md5TestSuiteOfTheRfc) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
  };
  for (const auto& v : vectors) EXPECT_EQ(Md5(v.first), v.second) << v.first;
  // Eighty characters fill one 64-byte block and leave 16 over, so the digest spans more than one
  // block of input.
  std::string digits;
  for (int i = 0; i < 8; ++i) digits += "1234567890";
  EXPECT_EQ(Md5(digits), "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Digest, Sha1VectorsOfTheStandard) {
  EXPECT_EQ(Sha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // At 56 bytes, the 0x80 marker and the 8-byte length no longer fit in the same block, so padding
  // spills into a second one.
  EXPECT_EQ(Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // 1000000 is 15625 * 64, so the message ends exactly on a block boundary.
  EXPECT_EQ(Sha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, PiecesOfAnySizeGiveTheSameDigest) {
  std::string msg;
  // The byte pattern repeats only after 256 positions, so neighbouring 64-byte blocks differ and a
  // lost or misplaced block would alter the digest.
  for (int i = 0; i < 700; ++i) msg += static_cast<char>(i * 31 + 7);
  const std::string md5 = Md5(msg), sha = Sha1(msg);
  // The sizes fall below, on and above the 64-byte block and include empty pieces. Each list
  // totals less than 700, leaving a remainder for the helper's last call.
  const std::vector<std::vector<size_t>> splits = {
      {0, 63, 64, 65, 128}, {1, 1, 62}, {64}, {64, 64}, {56, 0, 8}, {127, 2, 300}, {65, 63}};
  for (const auto& s : splits) {
    EXPECT_EQ(Md5(msg, s), md5);
    EXPECT_EQ(Sha1(msg, s), sha);
  }
  // 64 bytes stay buffered until the finish.
  md5_state ctx;
  md5_init(&ctx);
  std::string block(64, 'x');
  md5_process(&ctx, reinterpret_cast<const unsigned char*>(block.data()), 64);
  // The count covers transformed bytes and leaves out those still buffered, hence 0 here.
  EXPECT_EQ(ctx.buffered, 64u);
  EXPECT_EQ(ctx.count_low, 0u);
  // A negative SHA-1 length feeds nothing.
  sha_state sc;
  sha_init(&sc);
  sha_update(&sc, reinterpret_cast<const unsigned char*>("abc"), -3);
  unsigned char d[20];
  // Ending with the digest of the empty message shows that neither the bit count nor the buffered
  // data changed.
  sha_final(d, &sc);
  EXPECT_EQ(VurUrar::DiskUtil::bin2hex(reinterpret_cast<const char*>(d), 20),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Digest, CountsCarryIntoTheHighWord) {
  // Counts just below 2^32 bytes (MD5) and 2^32 bits (SHA-1): feeding on carries into the
  // high word, as a message longer than 4 GiB (or 512 MiB of bits) needs.
  md5_state a;
  md5_init(&a);
  // 0xFFFFFFC0 is 64 below 2^32, so transforming one block brings the low word to 0 and carries 1.
  a.count_low = 0xFFFFFFC0u;
  std::string block(128, 'z');
  md5_process(&a, reinterpret_cast<const unsigned char*>(block.data()), 128);
  EXPECT_EQ(a.count_high, 1u);
  EXPECT_EQ(a.count_low, 0u);  // one block transformed, one still buffered

  sha_state s;
  sha_init(&s);
  // 64 bytes add 512 bits: 0xFFFFFF00 + 0x200 is 0x100000100, leaving 0x100 in the low word and 1
  // in the high word.
  s.bits_low = 0xFFFFFF00u;
  sha_update(&s, reinterpret_cast<const unsigned char*>(block.data()), 64);
  EXPECT_EQ(s.bits_high, 1u);
  EXPECT_EQ(s.bits_low, 0x100u);
}

// The block cipher checked against a decryptor written here from the format's rules.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TeaCipher.h"

using OmbrixNet::CCrypt;

namespace {

// stream decrypts with this same key, so a test that checks the format has to encrypt with it.
unsigned char kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// TEA inverse, 16 iterations, big-endian words.
void teaInverse(const uint8_t* c, const uint8_t* key, uint8_t* p) {
  auto word = [](const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  };
  uint32_t v0 = word(c), v1 = word(c + 4);
  uint32_t k[4] = {word(key), word(key + 4), word(key + 8), word(key + 12)};
  // The sum starts at 16 times delta, cut to 32 bits: 0x9E3779B90 becomes 0xE3779B90. It falls to
  // delta in the last round.
  uint32_t delta = 0x9E3779B9u, sum = 0xE3779B90u;
  for (int round = 16; round > 0; --round) {
    // v1 is undone before v0 because the next line needs the v1 just restored; swapping them would
    // not invert the cipher.
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    sum -= delta;
  }
  for (int i = 0; i < 4; ++i) {
    p[i] = uint8_t(v0 >> (24 - 8 * i));
    p[4 + i] = uint8_t(v1 >> (24 - 8 * i));
  }
}

// The whole plaintext stream: P(i) = X(i) ^ C(i-1), X(i) = TEA^-1(C(i) ^ X(i-1)).
std::vector<uint8_t> stream(const std::vector<uint8_t>& c) {
  // The input length must be a multiple of 8. Both chaining values start at zero, so the first
  // plaintext block is simply the TEA inverse of the first cipher block.
  std::vector<uint8_t> out(c.size());
  uint8_t prevX[8] = {0}, prevC[8] = {0}, t[8], x[8];
  for (size_t b = 0; b < c.size(); b += 8) {
    for (int j = 0; j < 8; ++j) t[j] = c[b + j] ^ prevX[j];
    teaInverse(t, kKey, x);
    for (int j = 0; j < 8; ++j) out[b + j] = x[j] ^ prevC[j];
    // The chain carries the TEA output before it is combined with the previous cipher block, not
    // the finished plaintext.
    memcpy(prevX, x, 8);
    memcpy(prevC, &c[b], 8);
  }
  return out;
}

// The buffer has exactly the size FindEncryptSize promises, and the check ties that promise to the
// length Encrypt reports.
std::vector<uint8_t> encrypt(CCrypt& c, const std::string& text) {
  std::vector<uint8_t> out(size_t(c.FindEncryptSize(int(text.size()))));
  int n = 0;
  c.Encrypt(reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), out.data(), n);
  EXPECT_EQ(int(out.size()), n);
  return out;
}

}  // namespace

TEST(Cipher, EncryptSizes) {
  CCrypt c(kKey, 1, 1);
  // The size is the text length plus 10, rounded up to a multiple of 8: 6 gives 16, while 7 gives
  // 17 and so 24.
  EXPECT_EQ(16, c.FindEncryptSize(0));
  EXPECT_EQ(16, c.FindEncryptSize(6));
  EXPECT_EQ(24, c.FindEncryptSize(7));
  EXPECT_EQ(32, c.FindEncryptSize(22));
  // Selector 2 in the first position turns encryption off: the size is 0 and the length variable
  // is left alone.
  c.SetArith(2, 1);
  EXPECT_EQ(0, c.FindEncryptSize(5));
  int n = -7;
  unsigned char out[32];
  c.Encrypt(reinterpret_cast<const unsigned char*>("abc"), 3, out, n);
  EXPECT_EQ(-7, n) << "a disabled selector writes nothing";
}

TEST(Cipher, CiphertextFollowsTheFormat) {
  // Both selectors are decoded by the same stream function, so they have to produce the same
  // format.
  for (unsigned char selector : {0, 1}) {
    CCrypt c(kKey, selector, selector);
    for (size_t n : {0, 1, 5, 6, 7, 13, 22, 100}) {
      std::string text;
      for (size_t i = 0; i < n; ++i) text += char('A' + i % 26);
      auto cipher = encrypt(c, text);
      // The filler brings n + 10 up to whole blocks. For n = 7, 17 % 8 = 1 gives 7 filler bytes
      // and 24 in all; for n = 6 the outer remainder turns 8 into 0.
      size_t f = (8 - (n + 10) % 8) % 8;
      ASSERT_EQ(n + 10 + f, cipher.size());
      auto p = stream(cipher);
      EXPECT_EQ(f, size_t(p[0] & 7)) << "header holds the filler length";
      // The text follows one header byte, f filler bytes and two more bytes, hence the offset 3 +
      // f. Seven zero bytes close the stream, which makes up n + 10 + f.
      EXPECT_EQ(text, std::string(p.begin() + long(3 + f), p.begin() + long(3 + f + n)));
      EXPECT_EQ(std::vector<uint8_t>(7, 0), std::vector<uint8_t>(p.end() - 7, p.end()));
    }
  }
}

TEST(Cipher, RoundTripAndFailures) {
  // The two selectors differ, and the round trip must still work.
  CCrypt c(kKey, 1, 0);
  std::string text = "the quick brown fox jumps over the lazy dog";
  auto a = encrypt(c, text), b = encrypt(c, text);
  EXPECT_NE(a, b) << "random prefix";
  for (auto* cipher : {&a, &b}) {
    std::vector<unsigned char> out(100);
    // On entry n is the room in the output buffer, on success the length of the text.
    int n = 100;
    ASSERT_EQ(1, c.Decrypt(cipher->data(), int(cipher->size()), out.data(), n));
    EXPECT_EQ(text, std::string(out.begin(), out.begin() + n));
  }
  auto empty = encrypt(c, "");
  ASSERT_EQ(16u, empty.size());
  unsigned char out[64];
  int n = 64;
  EXPECT_EQ(1, c.Decrypt(empty.data(), 16, out, n));
  EXPECT_EQ(0, n);

  n = 64;
  // 8 bytes are below the 16-byte minimum, and 17 are not whole blocks.
  EXPECT_EQ(0, c.Decrypt(a.data(), 8, out, n));
  EXPECT_EQ(0, c.Decrypt(a.data(), 17, out, n));
  // Five bytes cannot hold the text, so the call fails and n keeps its value instead of reporting
  // a length.
  n = 5;
  EXPECT_EQ(0, c.Decrypt(a.data(), int(a.size()), out, n));
  EXPECT_EQ(5, n) << "capacity kept";

  // Any changed byte of the last block breaks the trailer.
  for (size_t i = a.size() - 8; i < a.size(); ++i) {
    auto bad = a;
    // One flipped bit scrambles the whole decrypted block, and seven of its eight bytes are the
    // zero trailer that Decrypt tests.
    bad[i] ^= 0x01;
    std::vector<unsigned char> o(100);
    int m = 100;
    EXPECT_EQ(0, c.Decrypt(bad.data(), int(bad.size()), o.data(), m)) << i;
  }
  // A wrong key fails too.
  unsigned char other[16] = {1};
  CCrypt wrong(other, 1, 1);
  std::vector<unsigned char> o(100);
  int m = 100;
  EXPECT_EQ(0, wrong.Decrypt(a.data(), int(a.size()), o.data(), m));
}

TEST(Cipher, KeyLengthCopiesAndMd5) {
  CCrypt c(kKey, 1, 1);
  auto cipher = encrypt(c, "payload");
  unsigned char shortKey[15] = {9, 9, 9};
  // A key that is not 16 bytes long is ignored. The cipher text was made before this call, so
  // decrypting it below shows that the old key is still in place.
  c.SetKey(shortKey, 15);
  CCrypt copy(c);
  CCrypt assigned;
  assigned = c;
  // The copy and the assigned object were made after the rejected SetKey, so they must have taken
  // over the working key too.
  for (CCrypt* k : {&c, &copy, &assigned}) {
    unsigned char out[32];
    int n = 32;
    EXPECT_EQ(1, k->Decrypt(cipher.data(), int(cipher.size()), out, n));
    EXPECT_EQ("payload", std::string(reinterpret_cast<char*>(out), size_t(n)));
  }
  unsigned char d[16];
  CCrypt::Md5Hash(d, reinterpret_cast<const unsigned char*>("abc"), 3);
  // The well-known MD5 digest of "abc".
  const unsigned char expect[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                    0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(d, expect, 16));
}

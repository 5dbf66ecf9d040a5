#include "cloud/MD5.h"

#include <cstdio>
#include <cstring>

namespace {

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
  a = Rotl(a + Fn(b, c, d) + x + ac, s) + b;
}

void Encode(unsigned char* out, const uint32_t* in, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    out[i * 4] = static_cast<unsigned char>(in[i]);
    out[i * 4 + 1] = static_cast<unsigned char>(in[i] >> 8);
    out[i * 4 + 2] = static_cast<unsigned char>(in[i] >> 16);
    out[i * 4 + 3] = static_cast<unsigned char>(in[i] >> 24);
  }
}

const unsigned char kPadding[64] = {0x80};

}  // namespace

void MD5::init() {
  finalized = false;
  count[0] = count[1] = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
}

void MD5::update(const unsigned char* input, uint32_t length) {
  uint32_t index = (count[0] >> 3) & 0x3f;
  if ((count[0] += length << 3) < (length << 3)) count[1]++;
  count[1] += length >> 29;
  const uint32_t firstPart = 64 - index;
  uint32_t i = 0;
  if (length >= firstPart) {
    std::memcpy(&buffer[index], input, firstPart);
    transform(buffer);
    for (i = firstPart; i + 63 < length; i += 64) transform(&input[i]);
    index = 0;
  }
  std::memcpy(&buffer[index], &input[i], length - i);
}

MD5& MD5::finalize() {
  if (finalized) return *this;
  unsigned char bits[8];
  Encode(bits, count, 2);
  const uint32_t index = (count[0] >> 3) & 0x3f;
  const uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  update(kPadding, padLen);
  update(bits, 8);
  Encode(digest, state, 4);
  std::memset(buffer, 0, sizeof buffer);
  count[0] = count[1] = 0;
  finalized = true;
  return *this;
}

std::string MD5::hexdigest() const {
  if (!finalized) return std::string();
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + i * 2, 3, "%02x", digest[i]);
  return std::string(text, 32);
}

void MD5::transform(const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  for (int i = 0; i < 16; ++i) {
    x[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
  }
  static const int s1[4] = {7, 12, 17, 22}, s2[4] = {5, 9, 14, 20}, s3[4] = {4, 11, 16, 23},
                   s4[4] = {6, 10, 15, 21};
  static const uint32_t t[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391};
  uint32_t* r[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 64; ++i) {
    // The register rotation of the four rounds: a, d, c, b take the step in turn.
    uint32_t& A = *r[(64 - i) % 4];
    const uint32_t B = *r[(65 - i) % 4], C = *r[(66 - i) % 4], D = *r[(67 - i) % 4];
    if (i < 16) {
      Step<F>(A, B, C, D, x[i], s1[i % 4], t[i]);
    } else if (i < 32) {
      Step<G>(A, B, C, D, x[(1 + 5 * i) % 16], s2[i % 4], t[i]);
    } else if (i < 48) {
      Step<H>(A, B, C, D, x[(5 + 3 * i) % 16], s3[i % 4], t[i]);
    } else {
      Step<I>(A, B, C, D, x[(7 * i) % 16], s4[i % 4], t[i]);
    }
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

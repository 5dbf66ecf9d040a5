#include "cloud/SHA1.h"

#include <cstdio>
#include <cstring>

namespace {
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  state[0] = 0x67452301;
  state[1] = 0xEFCDAB89;
  state[2] = 0x98BADCFE;
  state[3] = 0x10325476;
  state[4] = 0xC3D2E1F0;
  count[0] = count[1] = 0;
  std::memset(buffer, 0, sizeof buffer);
  std::memset(digest, 0, sizeof digest);
}

void SHA1::transform(uint32_t s[5], const unsigned char block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (static_cast<uint32_t>(block[i * 4]) << 24) | (static_cast<uint32_t>(block[i * 4 + 1]) << 16) |
           (static_cast<uint32_t>(block[i * 4 + 2]) << 8) | static_cast<uint32_t>(block[i * 4 + 3]);
  }
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
  s[4] += e;
}

void SHA1::update(const unsigned char* data, uint32_t length) {
  uint32_t j = (count[0] >> 3) & 63;
  if ((count[0] += length << 3) < (length << 3)) count[1]++;
  count[1] += length >> 29;
  uint32_t i = 0;
  if (j + length > 63) {
    i = 64 - j;
    std::memcpy(&buffer[j], data, i);
    transform(state, buffer);
    for (; i + 63 < length; i += 64) transform(state, &data[i]);
    j = 0;
  }
  std::memcpy(&buffer[j], &data[i], length - i);
}

void SHA1::finalize() {
  unsigned char finalCount[8];
  for (int i = 0; i < 8; ++i) {
    finalCount[i] = static_cast<unsigned char>((count[i >= 4 ? 0 : 1] >> ((3 - (i & 3)) * 8)) & 255);
  }
  const unsigned char pad80 = 0x80, pad00 = 0x00;
  update(&pad80, 1);
  while ((count[0] & 504) != 448) update(&pad00, 1);
  update(finalCount, 8);
  for (int i = 0; i < 20; ++i) {
    digest[i] = static_cast<unsigned char>((state[i >> 2] >> ((3 - (i & 3)) * 8)) & 255);
  }
  // Nothing of the message stays in the object.
  std::memset(buffer, 0, sizeof buffer);
  std::memset(state, 0, sizeof state);
  count[0] = count[1] = 0;
  transform(state, buffer);
}

void SHA1::report(char* out, int kind) const {
  if (!out) return;
  if (kind == REPORT_HEX) {
    for (int i = 0; i < 20; ++i) std::snprintf(out + i * 2, 3, "%02x", digest[i]);
    return;
  }
  if (kind == REPORT_DIGIT) {
    int n = std::sprintf(out, "%u", digest[0]);
    for (int i = 1; i < 20; ++i) n += std::sprintf(out + n, " %u", digest[i]);
    return;
  }
  std::strcpy(out, "Error: Unknown report type!");
}

std::string SHA1::hex() const {
  char text[41];
  report(text, REPORT_HEX);
  return std::string(text, 40);
}

/*
 * Computes MD5 and SHA-1 digests incrementally, keeping what a message needs between calls in the
 * caller's context. An init call sets the chaining words, any number of feeding calls follow, and
 * a finish call pads the tail, adds the bit length and writes 16 or 20 bytes. Whole 64-byte blocks
 * go through the transform functions, and the remainder waits in the context's buffer. MD5 counts
 * bytes as they are transformed, while SHA-1 counts bits as they are fed, so the two finish
 * differently. After finishing, a context needs its init again before a new message.
 */
#include "base/Digest.h"

#include <cstring>

namespace {

// n must stay within 1 to 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The callers here rotate by 1 to 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// --- MD5 ---

inline uint32_t LoadLE(const unsigned char* p) {
  // Assembling the word from single bytes gives the same value on hosts of either byte order and
  // puts no alignment demand on p.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

const uint32_t kMd5T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                       5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                       4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                       6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void Md5Transform(md5_state* ctx, const unsigned char* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // Picks the message word for the step: i = 16 gives 81 % 16 = 1, and i = 17 gives 86 % 16 =
      // 6. Each group of 16 steps uses every word once, in its own order.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The old d becomes the new a, but d is overwritten next, so it is saved first. b is updated
    // last because c needs its old value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rol(a + f + kMd5T[i] + x[g], kMd5S[i]);
    a = t;
  }
  ctx->a += a;
  ctx->b += b;
  ctx->c += c;
  ctx->d += d;
}

void Md5Count(md5_state* ctx, uint32_t bytes) {
  uint32_t low = ctx->count_low + bytes;
  // An unsigned sum smaller than what it started from has wrapped: 0xFFFFFFF0 + 0x40 gives 0x30,
  // so one is carried into the high word.
  if (low < ctx->count_low) ++ctx->count_high;
  ctx->count_low = low;
}

// --- SHA-1 ---

inline uint32_t LoadBE(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void ShaTransform(sha_state* ctx, const unsigned char* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
  // Each word depends on words 3 to 16 places before it, so the table has to be filled in
  // ascending order.
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = ctx->h[0], b = ctx->h[1], c = ctx->h[2], d = ctx->h[3], e = ctx->h[4];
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
    uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  ctx->h[0] += a;
  ctx->h[1] += b;
  ctx->h[2] += c;
  ctx->h[3] += d;
  ctx->h[4] += e;
}

}  // namespace

extern "C" {

int md5_init(md5_state* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->a = 0x67452301;
  ctx->b = 0xefcdab89;
  ctx->c = 0x98badcfe;
  ctx->d = 0x10325476;
  return 0;
}

void md5_process(md5_state* ctx, const unsigned char* data, unsigned int length) {
  if (!data || length == 0) return;
  if (ctx->buffered) {
    // The buffer holds two blocks, so a waiting tail is topped up to as much as 128 bytes. With 60
    // waiting and 100 new bytes, 68 are taken, both blocks are transformed, and the other 32 go on
    // below.
    unsigned int n = 128 - ctx->buffered;
    if (n > length) n = length;
    std::memcpy(ctx->buffer + ctx->buffered, data, n);
    ctx->buffered += n;
    data += n;
    length -= n;
    // Exactly 64 bytes are left waiting rather than transformed, which is why md5_finish must cope
    // with a full block in the buffer.
    if (ctx->buffered > 64) {
      uint32_t whole = ctx->buffered / 64 * 64;
      for (uint32_t off = 0; off < whole; off += 64) Md5Transform(ctx, ctx->buffer + off);
      Md5Count(ctx, whole);
      ctx->buffered -= whole;
      std::memmove(ctx->buffer, ctx->buffer + whole, ctx->buffered);
    }
    if (length == 0) return;
  }
  // Here nothing is buffered (a partly filled buffer took all the input above).
  while (length > 64) {
    Md5Transform(ctx, data);
    Md5Count(ctx, 64);
    data += 64;
    length -= 64;
  }
  // Between 1 and 64 bytes are left here, because the loop stops at 64 and not below it.
  std::memcpy(ctx->buffer + ctx->buffered, data, length);
  ctx->buffered += length;
}

void md5_finish(md5_state* ctx, unsigned char* digest) {
  uint32_t n = ctx->buffered;
  // The waiting bytes have not been counted yet. Without this step the stored length would cover
  // only the blocks already transformed.
  Md5Count(ctx, n);
  // The 0x80 byte and the 8-byte length must fit behind the data: 55 + 1 + 8 = 64 fills one block
  // exactly, while 56 waiting bytes need a second one.
  uint32_t total = n >= 56 ? 128 : 64;
  ctx->buffer[n] = 0x80;
  std::memset(ctx->buffer + n + 1, 0, total - 8 - n - 1);
  uint32_t bitsLow = ctx->count_low << 3;
  // Bytes become bits by a shift of 3 over both words, and the top three bits of the low word move
  // into the high word.
  uint32_t bitsHigh = (ctx->count_high << 3) | (ctx->count_low >> 29);
  StoreLE(ctx->buffer + total - 8, bitsLow);
  StoreLE(ctx->buffer + total - 4, bitsHigh);
  Md5Transform(ctx, ctx->buffer);
  if (total == 128) Md5Transform(ctx, ctx->buffer + 64);
  ctx->buffered = 0;
  StoreLE(digest, ctx->a);
  StoreLE(digest + 4, ctx->b);
  StoreLE(digest + 8, ctx->c);
  StoreLE(digest + 12, ctx->d);
}

int sha_init(sha_state* ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xEFCDAB89;
  ctx->h[2] = 0x98BADCFE;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xC3D2E1F0;
  return 0;
}

void sha_update(sha_state* ctx, const unsigned char* data, int length) {
  if (!data || length <= 0) return;
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t addLow = len << 3;
  uint32_t low = ctx->bits_low + addLow;
  if (low < ctx->bits_low) ++ctx->bits_high;
  // The shift by 3 above loses the top bits of len, and they are added here: 0x20000000 bytes give
  // addLow 0 and one in the high word.
  ctx->bits_high += len >> 29;
  ctx->bits_low = low;
  if (ctx->buffered) {
    uint32_t n = 64 - ctx->buffered;
    if (n > len) n = len;
    std::memcpy(ctx->buffer + ctx->buffered, data, n);
    ctx->buffered += n;
    data += n;
    len -= n;
    // Still short of a block, so the input is used up and the bytes wait for the next call.
    if (ctx->buffered < 64) return;
    ShaTransform(ctx, ctx->buffer);
    ctx->buffered = 0;
  }
  while (len >= 64) {
    ShaTransform(ctx, data);
    data += 64;
    len -= 64;
  }
  std::memcpy(ctx->buffer, data, len);
  ctx->buffered = len;
}

void sha_final(unsigned char* digest, sha_state* ctx) {
  uint32_t n = ctx->buffered;
  ctx->buffer[n++] = 0x80;
  // n already includes the 0x80 byte. With 55 waiting bytes it is 56 and the length still fits;
  // with 56 it is 57, so this block is zero-filled and transformed, and the length goes into a
  // fresh one.
  if (n > 56) {
    std::memset(ctx->buffer + n, 0, 64 - n);
    ShaTransform(ctx, ctx->buffer);
    n = 0;
  }
  std::memset(ctx->buffer + n, 0, 56 - n);
  StoreBE(ctx->buffer + 56, ctx->bits_high);
  StoreBE(ctx->buffer + 60, ctx->bits_low);
  ShaTransform(ctx, ctx->buffer);
  ctx->buffered = 0;
  for (int i = 0; i < 5; ++i) StoreBE(digest + 4 * i, ctx->h[i]);
}

}  // extern "C"

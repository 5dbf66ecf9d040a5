// TEA block cipher with chaining; see TeaCipher.h.

#include "common/TeaCipher.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/evp.h>

namespace OmbrixNet {

namespace {

const uint32_t kDelta = 0x9E3779B9u;
const int kRounds = 16;

uint32_t be32(const unsigned char* p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would be
  // shifted into the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void putBe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

void teaEncipher(const unsigned char* in, const unsigned char* key, unsigned char* out) {
  uint32_t l = be32(in), r = be32(in + 4);
  uint32_t k0 = be32(key), k1 = be32(key + 4), k2 = be32(key + 8), k3 = be32(key + 12);
  uint32_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    // l changes first and the new l feeds r, so teaDecipher has to undo r before l.
    l += ((r << 4) + k0) ^ (r + sum) ^ ((r >> 5) + k1);
    r += ((l << 4) + k2) ^ (l + sum) ^ ((l >> 5) + k3);
  }
  putBe32(out, l);
  putBe32(out + 4, r);
}

void teaDecipher(const unsigned char* in, const unsigned char* key, unsigned char* out) {
  uint32_t l = be32(in), r = be32(in + 4);
  uint32_t k0 = be32(key), k1 = be32(key + 4), k2 = be32(key + 8), k3 = be32(key + 12);
  // Starts where the sum in teaEncipher ends: 16 times kDelta, reduced to 32 bits, is 0xE3779B90.
  uint32_t sum = kDelta * kRounds;
  for (int i = 0; i < kRounds; ++i) {
    r -= ((l << 4) + k2) ^ (l + sum) ^ ((l >> 5) + k3);
    l -= ((r << 4) + k0) ^ (r + sum) ^ ((r >> 5) + k1);
    sum -= kDelta;
  }
  putBe32(out, l);
  putBe32(out + 4, r);
}

// Both 0 and 1 switch a direction on; with another selector Encrypt and Decrypt return without
// doing any work.
bool enabled(unsigned char selector) { return selector == 0 || selector == 1; }

}  // namespace

CCrypt::CCrypt() : m_encrypt(1), m_decrypt(0), m_uin(0) { memset(m_key, 0, sizeof m_key); }

CCrypt::CCrypt(unsigned char* key, unsigned char encrypt, unsigned char decrypt)
    : m_encrypt(encrypt), m_decrypt(decrypt), m_uin(0) {
  memcpy(m_key, key, sizeof m_key);
  srand(static_cast<unsigned>(time(nullptr)));
}

CCrypt::CCrypt(const CCrypt& o) : m_encrypt(o.m_encrypt), m_decrypt(o.m_decrypt), m_uin(o.m_uin) {
  memcpy(m_key, o.m_key, sizeof m_key);
}

CCrypt& CCrypt::operator=(const CCrypt& o) {
  memcpy(m_key, o.m_key, sizeof m_key);
  m_encrypt = o.m_encrypt;
  m_decrypt = o.m_decrypt;
  m_uin = o.m_uin;
  return *this;
}

CCrypt::~CCrypt() = default;

void CCrypt::SetKey(unsigned char* key, int length) {
  // Any other length, or a null key, leaves the previous key in force.
  if (key && length == 16) memcpy(m_key, key, sizeof m_key);
}

void CCrypt::SetArith(unsigned char encrypt, unsigned char decrypt) {
  m_encrypt = encrypt;
  m_decrypt = decrypt;
}

void CCrypt::SetUin(unsigned long uin) { m_uin = static_cast<uint32_t>(uin); }

unsigned char CCrypt::RandomByte() {
  int v = rand();
  if (m_encrypt == 0) v %= 0xFFFE;
  return static_cast<unsigned char>(v & 0xFF);
}

int CCrypt::FindEncryptSize(int n) {
  if (!enabled(m_encrypt) || n < 0) return 0;
  // The 10 fixed bytes are one header byte, two random bytes and seven zeros. For n of 5 the sum
  // 15 is rounded up to 16; even n of 0 takes 16.
  int total = n + 10;
  return total % 8 ? total + (8 - total % 8) : total;
}

void CCrypt::Encrypt(const unsigned char* in, int n, unsigned char* out, int& outLength) {
  // out must hold FindEncryptSize(n) bytes, since outLength is not read as a capacity; a refused
  // call leaves outLength unchanged.
  if (!enabled(m_encrypt) || n < 0) return;
  const int f = (8 - (n + 10) % 8) % 8;
  const int total = n + 10 + f;
  // The plaintext stream: header, filler, two random bytes, the data, seven zero bytes.
  unsigned char* stream = new unsigned char[size_t(total)];
  int pos = 0;
  // The low three bits carry f, 0 to 7, for Decrypt; the upper five are random.
  stream[pos++] = static_cast<unsigned char>((RandomByte() & 0xF8) | f);
  for (int i = 0; i < f + 2; ++i) stream[pos++] = RandomByte();
  if (n) memcpy(stream + pos, in, size_t(n));
  pos += n;
  memset(stream + pos, 0, 7);

  unsigned char prevC[8] = {0}, prevX[8] = {0}, x[8], t[8];
  outLength = 0;
  for (int b = 0; b < total; b += 8) {
    // Each block is mixed with the previous ciphertext before the cipher and with the previous
    // cipher input after it. Decrypt undoes the two steps in the opposite order.
    for (int j = 0; j < 8; ++j) x[j] = stream[b + j] ^ prevC[j];
    teaEncipher(x, m_key, t);
    for (int j = 0; j < 8; ++j) out[b + j] = t[j] ^ prevX[j];
    memcpy(prevC, out + b, 8);
    memcpy(prevX, x, 8);
    outLength += 8;
  }
  delete[] stream;
}

char CCrypt::Decrypt(const unsigned char* in, int length, unsigned char* out, int& outLength) {
  if (!enabled(m_decrypt) || !in || length % 8 != 0 || length < 16) return 0;
  unsigned char x[8];
  teaDecipher(in, m_key, x);
  const int f = x[0] & 7;
  // Reverses the size sum: 16 bytes with f of 1 hold 5 bytes of data. With f of 7 the result would
  // be -1, which no enciphered text can have.
  const int plain = length - f - 10;
  if (plain < 0 || plain > outLength) return 0;
  // From here on outLength and out may be filled although the trailer check still fails, so
  // callers must look at the result before using either.
  outLength = plain;

  // Walks the deciphered stream one byte at a time; block i's byte j is X(i)[j] ^ C(i-1)[j].
  int block = 0, j = 0;
  const unsigned char zero[8] = {0};
  const unsigned char* prevC = zero;
  auto next = [&](unsigned char& byte) -> bool {
    if (j == 8) {
      if ((block + 1) * 8 >= length) return false;
      unsigned char t[8];
      // Needs x while it still holds the previous cipher input, which teaDecipher then overwrites.
      // prevC likewise takes the old block number, before block++.
      for (int k = 0; k < 8; ++k) t[k] = in[(block + 1) * 8 + k] ^ x[k];
      teaDecipher(t, m_key, x);
      prevC = in + block * 8;
      block++;
      j = 0;
    }
    byte = x[j] ^ prevC[j];
    j++;
    return true;
  };
  unsigned char byte;
  j = 1;  // past the header byte
  for (int i = 0; i < f + 2; ++i)
    if (!next(byte)) return 0;
  for (int i = 0; i < plain; ++i) {
    if (!next(byte)) return 0;
    // out must not overlap in, because prevC still reads ciphertext 8 bytes behind the current
    // position. In a shared buffer with f of 0, out[i] would change a byte needed five data bytes
    // later.
    out[i] = byte;
  }
  for (int i = 0; i < 7; ++i) {
    if (!next(byte)) return 0;
    if (byte != 0) return 0;
  }
  return 1;
}

void CCrypt::Md5Hash(unsigned char* digest, const unsigned char* data, int length) {
  unsigned int n = 0;
  // digest needs room for 16 bytes; a negative length is hashed as empty input.
  EVP_Digest(data, size_t(length > 0 ? length : 0), digest, &n, EVP_md5(), nullptr);
}

}  // namespace OmbrixNet

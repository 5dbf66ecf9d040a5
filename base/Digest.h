#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-1) over caller-allocated contexts, exported as plain
// functions with unmangled names.

#include <cstdint>

#include "base/base_export.h"

extern "C" {

struct md5_state {
  uint32_t a, b, c, d;  // chaining words
  uint32_t count_low;   // bytes transformed so far, low word
  uint32_t count_high;  // ... high word
  uint32_t buffered;    // bytes waiting in buffer (0..64 between calls)
  unsigned char buffer[128];
};

struct sha_state {
  uint32_t h[5];       // chaining words
  uint32_t bits_low;   // message bits fed so far, low word
  uint32_t bits_high;  // ... high word
  unsigned char buffer[64];
  uint32_t buffered;  // bytes in buffer (0..63 between calls)
};

TAVLEN_BASE_EXPORT int md5_init(md5_state* ctx);
TAVLEN_BASE_EXPORT void md5_process(md5_state* ctx, const unsigned char* data, unsigned int length);
TAVLEN_BASE_EXPORT void md5_finish(md5_state* ctx, unsigned char* digest);

TAVLEN_BASE_EXPORT int sha_init(sha_state* ctx);
// A negative length feeds nothing.
TAVLEN_BASE_EXPORT void sha_update(sha_state* ctx, const unsigned char* data, int length);
TAVLEN_BASE_EXPORT void sha_final(unsigned char* digest, sha_state* ctx);

}  // extern "C"

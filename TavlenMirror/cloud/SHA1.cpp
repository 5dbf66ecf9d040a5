#include "cloud/SHA1.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

namespace {
EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }
}  // namespace

SHA1::SHA1() : ctx_(EVP_MD_CTX_new()) { reset(); }

SHA1::~SHA1() { EVP_MD_CTX_free(context(ctx_)); }

void SHA1::reset() {
  EVP_DigestInit_ex(context(ctx_), EVP_sha1(), nullptr);
  std::memset(digest, 0, sizeof digest);
}

void SHA1::update(const unsigned char* data, uint32_t length) {
  if (!data || length == 0) return;
  EVP_DigestUpdate(context(ctx_), data, length);
}

void SHA1::finalize() {
  unsigned int length = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  if (EVP_DigestFinal_ex(context(ctx_), out, &length) == 1 && length == sizeof digest)
    std::memcpy(digest, out, sizeof digest);
  // Nothing of the message stays in the object.
  EVP_DigestInit_ex(context(ctx_), EVP_sha1(), nullptr);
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

#include "cloud/SHA1.h"

#include <cstdio>
#include <cstring>

SHA1::SHA1() { reset(); }

void SHA1::reset() {
  sha_init(&state_);
  std::memset(digest, 0, sizeof digest);
}

void SHA1::update(const unsigned char* data, uint32_t length) {
  // The base digest takes an int length: long pieces go in slices.
  const uint32_t kSlice = 1u << 30;
  while (length > 0) {
    const uint32_t n = length < kSlice ? length : kSlice;
    sha_update(&state_, data, static_cast<int>(n));
    data += n;
    length -= n;
  }
}

void SHA1::finalize() {
  sha_final(digest, &state_);
  // Nothing of the message stays in the object.
  std::memset(&state_, 0, sizeof state_);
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

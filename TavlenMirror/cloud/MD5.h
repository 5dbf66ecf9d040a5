#pragma once
// Incremental MD5 (RFC 1321) over bytes fed in pieces, for the download check of the MD5
// check types.
//
//   MD5 md5;
//   md5.update(data, size);
//   std::string hex = md5.finalize().hexdigest();   // 32 lower-case digits
#include <cstdint>
#include <string>

class MD5 {
 public:
  MD5() { init(); }
  void init();
  void update(const unsigned char* bytes, uint32_t length);
  void update(const char* bytes, uint32_t length) {
    update(reinterpret_cast<const unsigned char*>(bytes), length);
  }
  // Pads and stores the digest; does nothing when already finalized.
  MD5& finalize();
  // The digest as 32 lower-case hexadecimal digits; empty before finalize().
  std::string hexdigest() const;

 private:
  void transform(const unsigned char block[64]);

  bool finalized = false;
  unsigned char buffer[64] = {};
  uint32_t count[2] = {0, 0};  // bits fed, low word first
  uint32_t state[4] = {};
  unsigned char digest[16] = {};
};

#pragma once
// SHA-1 (FIPS 180-1) with a text report of the digest, for the download check of type 1 and
// the folder check digest.
//
//   SHA1 sha;
//   sha.update(data, size);
//   sha.finalize();
//   char hex[41];
//   sha.report(hex, SHA1::REPORT_HEX);   // 40 lower-case digits
#include <cstdint>
#include <string>

#include "base/Digest.h"

class SHA1 {
 public:
  enum ReportKind { REPORT_HEX = 0, REPORT_DIGIT = 1 };

  SHA1();
  void reset();
  void update(const unsigned char* data, uint32_t length);
  // Completes the digest and wipes the working state.
  void finalize();
  // Writes the digest as text into `out` (41 bytes for REPORT_HEX, 80 for REPORT_DIGIT); an
  // unknown kind writes "Error: Unknown report type!"; a null buffer writes nothing.
  void report(char* out, int kind) const;
  // The 20-byte digest (valid after finalize()).
  std::string digestBytes() const { return std::string(reinterpret_cast<const char*>(digest), 20); }
  std::string hex() const;

 private:
  sha_state state_;  // the base runtime's SHA-1
  unsigned char digest[20];
};

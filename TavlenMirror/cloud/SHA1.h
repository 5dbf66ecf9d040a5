#pragma once
// SHA-1 (FIPS 180-1) with a text report of the digest, for the download check of type 1 and
// the folder check digest.  The crypto library's SHA-1 does the work: on a processor with SHA
// instructions it hashes several times as fast as a portable one, and a download check reads
// the whole file.
//
//   SHA1 sha;
//   sha.update(data, size);
//   sha.finalize();
//   char hex[41];
//   sha.report(hex, SHA1::REPORT_HEX);   // 40 lower-case digits
#include <cstdint>
#include <string>

class SHA1 {
 public:
  enum ReportKind { REPORT_HEX = 0, REPORT_DIGIT = 1 };

  SHA1();
  ~SHA1();
  SHA1(const SHA1&) = delete;
  SHA1& operator=(const SHA1&) = delete;
  // Starts over with nothing fed.
  void reset();
  void update(const unsigned char* data, uint32_t length);
  // Completes the digest and wipes the working state (the object starts over).
  void finalize();
  // Writes the digest as text into `out` (41 bytes for REPORT_HEX, 80 for REPORT_DIGIT); an
  // unknown kind writes "Error: Unknown report type!"; a null buffer writes nothing.
  void report(char* out, int kind) const;
  // The 20-byte digest (valid after finalize()).
  std::string digestBytes() const { return std::string(reinterpret_cast<const char*>(digest), 20); }
  std::string hex() const;

 private:
  void* ctx_;  // the crypto library's digest context
  unsigned char digest[20];
};

#pragma once
// Small text helpers of the SDKs: hexadecimal forms of binary keys and digests, the kind of a
// file by its name, and UTF-8 comparison without regard to case.
//
//   OrbiToolkit::bin2hex(std::string("\x01\xab", 2)) == "01ab"
//   OrbiToolkit::hex2bin("01AB") == std::string("\x01\xab", 2)
#include <string>

// Kinds of file that file_type tells apart (by the name's extension).
enum OrbiFileType {
  kOrbiFileOther = 0,
  kOrbiFileDocument = 1,
  kOrbiFilePicture = 2,
  kOrbiFileAudio = 3,
  kOrbiFileVideo = 4,
};

class OrbiToolkit {
 public:
  // Two lower-case hexadecimal digits per byte.
  static std::string bin2hex(const std::string& bytes);
  // The bytes of a hexadecimal text (either case).  A text of odd length or with a character
  // that is not a hexadecimal digit gives the empty string.
  static std::string hex2bin(const std::string& hex);
  // The kind of file a path names, by the extension of its last component (either case).
  static int file_type(const std::string& utf8Path);
  // True when the two UTF-8 texts are equal without regard to case (the one folding of
  // names that compare without case, platform/win/codepage.h).
  static bool utf8_case_insensitive_cmp(const std::string& a, const std::string& b);
};

// Byte strings written as hexadecimal text, for wire-format tables.
#pragma once

#include <string>

namespace wiretest {

// "0a 12 FF" or "0a12ff" to the bytes; anything that is not a hex digit separates or is skipped.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9')
      v = ch - '0';
    else if (ch >= 'A' && ch <= 'F')
      v = ch - 'A' + 10;
    else if (ch >= 'a' && ch <= 'f')
      v = ch - 'a' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The bytes as upper-case pairs separated by one blank: "AA 01 00".
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace wiretest

/*
 * Appends tagged fields to a std::string and turns raw bytes into base64 text. Int, String and
 * Bytes each begin with Head, so the tag packing sits in one place. EncodeStringAttribute
 * serializes the value into a string of its own first, because a byte field states its length
 * ahead of its content.
 */
#include "platform/lyrn/LyrnSerxWriter.h"

#include <cstdint>

namespace lyrnserx {

namespace {

enum : uint8_t { kInt8 = 0, kInt32 = 2, kString1 = 6, kString4 = 7, kMap = 8, kBytes = 13 };

void Head(std::string& out, uint8_t tag, uint8_t type) {
  // A high nibble of 15 announces the long form, so tag 15 itself needs the extra byte: tag 1 with
  // kMap gives 0x18, tag 15 gives 0xF8 0x0F.
  if (tag < 15) {
    out.push_back(static_cast<char>((tag << 4) | type));
  } else {
    out.push_back(static_cast<char>(0xF0 | type));
    out.push_back(static_cast<char>(tag));
  }
}

void Int(std::string& out, uint8_t tag, int32_t value) {
  if (value >= -128 && value <= 127) {
    Head(out, tag, kInt8);
    out.push_back(static_cast<char>(value));
    return;
  }
  Head(out, tag, kInt32);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void String(std::string& out, uint8_t tag, const std::string& text) {
  if (text.size() <= 255) {
    Head(out, tag, kString1);
    out.push_back(static_cast<char>(text.size()));
  } else {
    Head(out, tag, kString4);
    uint32_t n = static_cast<uint32_t>(text.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  out += text;
}

void Bytes(std::string& out, uint8_t tag, const std::string& bytes) {
  Head(out, tag, kBytes);
  // The second head names the element type; the length follows as an Int, two bytes long up to 127
  // and five above that.
  Head(out, 0, kInt8);
  Int(out, 0, static_cast<int32_t>(bytes.size()));
  out += bytes;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left over, say 0x01, makes v 0x010000 and yields "AQ=="; two left over yield three
  // characters and one '='.
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string EncodeStringAttribute(const std::string& name, const std::string& text) {
  std::string value;
  String(value, 0, text);
  std::string out;
  Head(out, 0, kMap);
  Int(out, 0, 1);
  String(out, 0, name);
  Head(out, 1, kMap);
  Int(out, 0, 1);
  String(out, 0, "string");
  Bytes(out, 1, value);
  return out;
}

}  // namespace lyrnserx

/*
 * Converts between bytes and hexadecimal, sorts file names into kinds by extension, and compares
 * UTF-8 texts without regard to case. The functions keep no state between calls apart from an
 * extension table built on first use. Input that can't be parsed gives a plain result, such as an
 * empty string, the "other" kind or false, rather than an exception.
 */
#include "platform/orbicore/OrbiToolkit.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/DiskUtilString.h"
#include "platform/win/codepage.h"

namespace {

// Gives 0 to 15 for a digit of either case and -1 for any other character, so callers can test for
// a negative value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keys are lower case and have no dot, so a caller must bring the extension into that form before
// looking it up. The map is never deleted and stays usable during static destruction.
const std::unordered_map<std::string, int>& KindsByExtension() {
  static const auto* kinds = new std::unordered_map<std::string, int>{
      {"jpg", kOrbiFilePicture},   {"jpeg", kOrbiFilePicture},  {"png", kOrbiFilePicture},
      {"gif", kOrbiFilePicture},   {"bmp", kOrbiFilePicture},   {"tif", kOrbiFilePicture},
      {"tiff", kOrbiFilePicture},  {"webp", kOrbiFilePicture},  {"heic", kOrbiFilePicture},
      {"heif", kOrbiFilePicture},  {"raw", kOrbiFilePicture},   {"cr2", kOrbiFilePicture},
      {"nef", kOrbiFilePicture},   {"dng", kOrbiFilePicture},   {"mp4", kOrbiFileVideo},
      {"mov", kOrbiFileVideo},     {"avi", kOrbiFileVideo},     {"mkv", kOrbiFileVideo},
      {"wmv", kOrbiFileVideo},     {"flv", kOrbiFileVideo},     {"m4v", kOrbiFileVideo},
      {"3gp", kOrbiFileVideo},     {"mpg", kOrbiFileVideo},     {"mpeg", kOrbiFileVideo},
      {"rmvb", kOrbiFileVideo},    {"rm", kOrbiFileVideo},      {"ts", kOrbiFileVideo},
      {"webm", kOrbiFileVideo},    {"mp3", kOrbiFileAudio},     {"wav", kOrbiFileAudio},
      {"flac", kOrbiFileAudio},    {"aac", kOrbiFileAudio},     {"ogg", kOrbiFileAudio},
      {"wma", kOrbiFileAudio},     {"m4a", kOrbiFileAudio},     {"ape", kOrbiFileAudio},
      {"amr", kOrbiFileAudio},     {"txt", kOrbiFileDocument},  {"pdf", kOrbiFileDocument},
      {"doc", kOrbiFileDocument},  {"docx", kOrbiFileDocument}, {"xls", kOrbiFileDocument},
      {"xlsx", kOrbiFileDocument}, {"ppt", kOrbiFileDocument},  {"pptx", kOrbiFileDocument},
      {"rtf", kOrbiFileDocument},  {"odt", kOrbiFileDocument},  {"ods", kOrbiFileDocument},
      {"odp", kOrbiFileDocument},  {"md", kOrbiFileDocument},   {"csv", kOrbiFileDocument},
  };
  return *kinds;
}

// The wide form of valid UTF-8; false for anything else.
bool StrictWide(const std::string& utf8, std::wstring* wide) {
  wide->clear();
  if (utf8.empty()) return true;
  // The first call only measures and the second converts into a buffer of that size.
  // MB_ERR_INVALID_CHARS makes malformed input fail instead of being replaced.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  wide->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                             static_cast<int>(utf8.size()), &(*wide)[0], n) == n;
}

}  // namespace

std::string OrbiToolkit::bin2hex(const std::string& bytes) {
  return VurUrar::DiskUtil::bin2hex(bytes);
}

std::string OrbiToolkit::hex2bin(const std::string& hex) {
  // An empty text passes this test and also gives an empty result, so a caller can't tell it from
  // malformed input by the result alone.
  if (hex.size() % 2 != 0) return std::string();
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    // One bad digit discards the bytes already decoded; no partial result is returned.
    if (hi < 0 || lo < 0) return std::string();
    // The first digit is the high half: "1f" gives 1 and 15, and (1 << 4) | 15 is 31.
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  return bytes;
}

int OrbiToolkit::file_type(const std::string& utf8Path) {
  // The directory part goes first so that a dot in it is not taken for an extension:
  // "dir.mp3/readme" leaves "readme", which has none.
  const size_t slash = utf8Path.find_last_of("/\\");
  const std::string name = slash == std::string::npos ? utf8Path : utf8Path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // No dot, a leading dot only (".png") or a trailing dot ("a.") all count as having no extension.
  // "a.tar.PDF" passes with the last dot and becomes "pdf".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return kOrbiFileOther;
  std::string ext = name.substr(dot + 1);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& kinds = KindsByExtension();
  auto it = kinds.find(ext);
  return it == kinds.end() ? kOrbiFileOther : it->second;
}

bool OrbiToolkit::utf8_case_insensitive_cmp(const std::string& a, const std::string& b) {
  // Identical bytes are equal even when they are not valid UTF-8, so this has to come before the
  // strict conversion.
  if (a == b) return true;
  // Invalid UTF-8 is compared byte for byte: replacing its bytes would make unequal texts equal.
  std::wstring wa, wb;
  if (!StrictWide(a, &wa) || !StrictWide(b, &wb)) return false;
  return winplat::FoldCase(wa) == winplat::FoldCase(wb);
}

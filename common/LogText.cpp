#include "common/LogText.h"

#include "platform/win/ini_file.h"
#include "platform/win/special_folders.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <vector>

namespace VurUrar {
namespace logtext {

std::string ToUtf8(const wchar_t* text, size_t len) {
  std::string out;
  AppendUtf8(out, text, len);
  return out;
}

void AppendUtf8(std::string& out, const wchar_t* text, size_t len) {
  // Encoded through a small buffer and appended a chunk at a time: log texts are mostly ASCII,
  // and one append per chunk is much cheaper than one per byte.
  char buf[256];
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (n > sizeof buf - 4) {
      out.append(buf, n);
      n = 0;
    }
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      buf[n++] = static_cast<char>(c);
      continue;
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    if (c < 0x800) {
      buf[n++] = static_cast<char>(0xC0 | (c >> 6));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buf[n++] = static_cast<char>(0xE0 | (c >> 12));
      buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buf[n++] = static_cast<char>(0xF0 | (c >> 18));
      buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.append(buf, n);
}

std::string ToUtf8(const std::wstring& text) { return ToUtf8(text.data(), text.size()); }

std::wstring FromUtf8(const char* text, size_t len) {
  std::wstring out;
  out.reserve(len);
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < len) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    if (b >= 0xF5) extra = -1;
    uint32_t c = extra == 3 ? (b & 0x07u) : extra == 2 ? (b & 0x0Fu) : (b & 0x1Fu);
    bool ok = extra > 0 && i + static_cast<size_t>(extra) < len;
    for (int k = 1; ok && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3Fu);
    }
    if (ok && ((extra == 2 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
               (extra == 3 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

std::wstring FormatV(const wchar_t* format, va_list ap) {
  std::wstring out;
  FormatInto(out, format, ap);
  return out;
}

void FormatInto(std::wstring& out, const wchar_t* format, va_list ap) {
  out.clear();
  if (!format) return;
  wchar_t small[512];
  va_list aq;
  va_copy(aq, ap);
  int n = vswprintf(small, sizeof small / sizeof small[0], format, aq);
  va_end(aq);
  if (n >= 0) {
    out.assign(small, static_cast<size_t>(n));
    return;
  }
  // vswprintf does not report the needed size: grow until the text fits.
  std::vector<wchar_t> buf(4096);
  while (buf.size() <= (size_t{1} << 26)) {
    va_copy(aq, ap);
    n = vswprintf(buf.data(), buf.size(), format, aq);
    va_end(aq);
    if (n >= 0) {
      out.assign(buf.data(), static_cast<size_t>(n));
      return;
    }
    if (errno == EILSEQ) break;
    buf.resize(buf.size() * 4);
  }
}

std::string AppDataFolder() { return winplat::SpecialFolder(CSIDL_APPDATA, true); }

long IniInt(const std::string& path, const char* section, const char* key, long def) {
  std::wstring file = FromUtf8(path.data(), path.size());
  std::wstring sec = FromUtf8(section, strlen(section));
  std::wstring k = FromUtf8(key, strlen(key));
  return static_cast<long>(static_cast<int>(
      GetPrivateProfileIntW(sec.c_str(), k.c_str(), static_cast<int>(def), file.c_str())));
}

}  // namespace logtext
}  // namespace VurUrar

#include "common/LogText.h"

#include "platform/win/ini_file.h"
#include "platform/win/special_folders.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <sys/types.h>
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
  // Mostly plain ASCII: then one pass to see that and one to narrow, both loops the compiler
  // widens.
  uint32_t any = 0;
  for (size_t i = 0; i < len; ++i) any |= static_cast<uint32_t>(text[i]);
  if (any < 0x80) {
    const size_t at = out.size();
    out.resize(at + len);
    char* d = &out[at];
    for (size_t i = 0; i < len; ++i) d[i] = static_cast<char>(text[i]);
    return;
  }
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
      // A run of ASCII, as far as the buffer takes it, in a loop the compiler can widen.
      size_t run = std::min(len - i, sizeof buf - n);
      size_t k = 0;
      while (k < run && static_cast<uint32_t>(text[i + k]) < 0x80) {
        buf[n + k] = static_cast<char>(text[i + k]);
        ++k;
      }
      n += k;
      i += k - 1;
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

namespace {

// The conversions that log messages mostly use, formatted here without the set-up cost of a
// wide printf call: "%%", "%d", "%i", "%u", "%x", "%X" (each also with "l", "ll" or "z") and
// "%ls", without flags, width or precision.  Anything else goes to vswprintf.
enum class Size { kInt, kLong, kLongLong, kSizeT };

struct Conversion {
  wchar_t kind = 0;
  Size size = Size::kInt;
};

// Reads the conversion that follows a '%'; returns the number of characters it takes, or 0
// when this formatter does not handle it.
size_t ReadConversion(const wchar_t* f, Conversion* c) {
  size_t i = 0;
  c->size = Size::kInt;
  if (f[0] == L'%') {
    c->kind = L'%';
    return 1;
  }
  if (f[i] == L'l') {
    ++i;
    c->size = Size::kLong;
    if (f[i] == L'l') {
      ++i;
      c->size = Size::kLongLong;
    }
  } else if (f[i] == L'z') {
    ++i;
    c->size = Size::kSizeT;
  }
  const wchar_t k = f[i];
  if (k == L'd' || k == L'i' || k == L'u' || k == L'x' || k == L'X') {
    c->kind = k;
    return i + 1;
  }
  if (k == L's' && c->size == Size::kLong && i == 1) {
    c->kind = L's';
    return 2;
  }
  return 0;
}

bool HandledHere(const wchar_t* f) {
  Conversion c;
  for (; *f; ++f) {
    if (*f != L'%') continue;
    const size_t n = ReadConversion(f + 1, &c);
    if (n == 0) return false;
    f += n;
  }
  return true;
}

void AppendUnsigned(std::wstring& out, unsigned long long v, int base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  wchar_t buf[24];
  size_t n = sizeof buf / sizeof buf[0];
  do {
    buf[--n] = static_cast<wchar_t>(digits[v % static_cast<unsigned>(base)]);
    v /= static_cast<unsigned>(base);
  } while (v);
  out.append(buf + n, sizeof buf / sizeof buf[0] - n);
}

void AppendSigned(std::wstring& out, long long v) {
  if (v < 0) {
    out.push_back(L'-');
    AppendUnsigned(out, 0ull - static_cast<unsigned long long>(v), 10, false);
  } else {
    AppendUnsigned(out, static_cast<unsigned long long>(v), 10, false);
  }
}

// The mark that ends a text cut at kMaxLogChars.
const wchar_t kCutMark[] = L" [...]";

void CutAt(std::wstring& out, size_t limit) {
  if (out.size() <= limit) return;
  out.resize(limit);
  out.append(kCutMark);
}

void FormatHere(std::wstring& out, const wchar_t* f, va_list ap) {
  Conversion c;
  while (*f && out.size() <= kMaxLogChars) {
    const wchar_t* run = f;
    while (*f && *f != L'%') ++f;
    out.append(run, static_cast<size_t>(f - run));
    if (!*f) break;
    f += 1 + ReadConversion(f + 1, &c);
    switch (c.kind) {
      case L'%': out.push_back(L'%'); break;
      case L'd':
      case L'i':
        switch (c.size) {
          case Size::kInt: AppendSigned(out, va_arg(ap, int)); break;
          case Size::kLong: AppendSigned(out, va_arg(ap, long)); break;
          case Size::kLongLong: AppendSigned(out, va_arg(ap, long long)); break;
          case Size::kSizeT: AppendSigned(out, va_arg(ap, ssize_t)); break;
        }
        break;
      case L's': {
        const wchar_t* s = va_arg(ap, const wchar_t*);
        if (!s) s = L"(null)";
        // A text of any length costs no more than the room left (and one to tell it is cut).
        const size_t room = kMaxLogChars - std::min(out.size(), kMaxLogChars);
        out.append(s, wcsnlen(s, room + 1));
        break;
      }
      default: {
        unsigned long long v = 0;
        switch (c.size) {
          case Size::kInt: v = va_arg(ap, unsigned int); break;
          case Size::kLong: v = va_arg(ap, unsigned long); break;
          case Size::kLongLong: v = va_arg(ap, unsigned long long); break;
          case Size::kSizeT: v = va_arg(ap, size_t); break;
        }
        AppendUnsigned(out, v, c.kind == L'u' ? 10 : 16, c.kind == L'X');
        break;
      }
    }
  }
}

}  // namespace

void FormatInto(std::wstring& out, const wchar_t* format, va_list ap) {
  out.clear();
  if (!format) return;
  if (HandledHere(format)) {
    va_list aq;
    va_copy(aq, ap);
    FormatHere(out, format, aq);
    va_end(aq);
    CutAt(out, kMaxLogChars);
    return;
  }
  // vswprintf fails alike for a text longer than the buffer and for a format or argument it
  // refuses; only the refusal sets errno, and only a text that did not fit is worth a larger
  // buffer.
  const int saved_errno = errno;
  wchar_t small[512];
  va_list aq;
  va_copy(aq, ap);
  errno = 0;
  int n = vswprintf(small, sizeof small / sizeof small[0], format, aq);
  va_end(aq);
  if (n >= 0) {
    out.assign(small, static_cast<size_t>(n));
  } else if (errno == 0) {
    // Grow until the text fits, up to the longest text kept: the C library leaves a text that
    // does not fit cut at the buffer's end, which is what is kept then.  (Grown without a
    // bound, one argument of 60 MB was formatted again at every size and held four times.)
    std::vector<wchar_t> buf(4096);
    for (;;) {
      va_copy(aq, ap);
      errno = 0;
      n = vswprintf(buf.data(), buf.size(), format, aq);
      va_end(aq);
      if (n >= 0) {
        out.assign(buf.data(), static_cast<size_t>(n));
        break;
      }
      if (errno != 0) break;
      if (buf.size() > kMaxLogChars) {
        out.assign(buf.data(), wcsnlen(buf.data(), buf.size()));
        CutAt(out, kMaxLogChars);
        break;
      }
      buf.resize(std::min(buf.size() * 4, kMaxLogChars + 2));
    }
  }
  errno = saved_errno;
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

// File-system calls of the library over POSIX.
#include "TavlenFetch/FileSystem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Http {
namespace Fs {

// Wraps the POSIX file calls for wide paths, which go through Narrow to UTF-8 before the system
// call. Open, Remove and Replace report a failure as an errno value, Stat as a Kind. PartialPath
// only appends a suffix, so a partial file lies in the same directory as its target.
const wchar_t kPartialSuffix[] = L".wtf";

std::string Narrow(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    // Surrogates and values above U+10FFFF have no UTF-8 form. A negative wchar_t becomes a huge
    // unsigned value and is caught here too.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+20AC takes this branch and becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring Widen(const std::string& text) {
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    int extra = b < 0x80             ? 0
                : (b & 0xE0) == 0xC0 ? 1
                : (b & 0xF0) == 0xE0 ? 2
                : (b & 0xF8) == 0xF0 ? 3
                                     : -1;
    bool ok = extra >= 0 && i + extra < text.size();
    uint32_t c = ok ? (extra == 0 ? b : (b & (0x3F >> extra))) : 0xFFFD;
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char n = static_cast<unsigned char>(text[i + k]);
      ok = (n & 0xC0) == 0x80;
      c = (c << 6) | (n & 0x3F);
    }
    out += static_cast<wchar_t>(ok ? c : 0xFFFD);
    // After an invalid sequence only its first byte is skipped, so a good character right behind
    // it is not lost: the bytes E2 41 give U+FFFD and then 'A'.
    i += ok ? extra + 1 : 1;
  }
  return out;
}

std::wstring PartialPath(const std::wstring& target) { return target + kPartialSuffix; }

Kind Stat(const std::wstring& path, int64_t* size) {
  *size = 0;
  struct stat st;
  // An errno other than EACCES counts as missing, for example ENOTDIR when a parent in the path is
  // no directory.
  if (stat(Narrow(path).c_str(), &st) != 0)
    return errno == EACCES ? Kind::kNoAccess : Kind::kMissing;
  if (!S_ISREG(st.st_mode)) return Kind::kOther;
  *size = st.st_size;
  return Kind::kFile;
}

FILE* Open(const std::wstring& path, const char* mode, int* error) {
  FILE* f = fopen(Narrow(path).c_str(), mode);
  *error = f ? 0 : errno;
  return f;
}

int64_t SizeOfOpen(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

int Remove(const std::wstring& path) { return unlink(Narrow(path).c_str()) == 0 ? 0 : errno; }

int Replace(const std::wstring& from, const std::wstring& to) {
  // rename replaces the target in one step, but only within one file system; across two it fails
  // with EXDEV.
  return rename(Narrow(from).c_str(), Narrow(to).c_str()) == 0 ? 0 : errno;
}

std::wstring LastComponent(const std::wstring& path, bool backslash) {
  size_t pos = path.find_last_of(backslash ? L"/\\" : L"/");
  return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

}  // namespace Fs
}  // namespace Http

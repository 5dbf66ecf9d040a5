/*
 * Converts text between byte code pages, wchar_t strings and UTF-16. UTF-8 is the hub: its decoder
 * and encoder are written out here, and for another code page iconv converts to or from UTF-8, so
 * such a conversion takes two passes. The two Win32 entry points check their arguments, run the
 * same helpers and leave size queries and copying to Deliver, reporting failure through
 * SetLastError and a result of 0. The whole-string functions in winplat substitute bad input
 * rather than fail on it.
 */
#include "platform/win/codepage.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>

#include "platform/win/error_codes.h"

namespace winplat {
namespace {

const wchar_t kReplacement = 0xFFFD;

bool IsUtf8(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8;
}

// Decodes UTF-8; invalid sequences become U+FFFD (one per maximal invalid subpart).  false when
// failOnInvalid and the input is not valid.
bool DecodeUtf8(const char* s, size_t n, std::wstring* out, bool failOnInvalid) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      out->push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    int len = 0;
    unsigned cp = 0;
    // Range allowed for the second byte; later bytes always use 80..BF. Narrowing it refuses
    // overlong forms (E0 needs A0 or more, F0 needs 90 or more) and values above U+10FFFF (F4
    // allows at most 8F) without checking the finished code point.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Not a possible lead byte: a stray continuation byte, C0 or C1 (which could only start
    // overlong forms), or F5 and above.
    if (len == 0) {
      if (failOnInvalid) return false;
      out->push_back(kReplacement);
      ++i;
      continue;
    }
    size_t j = 1;
    bool bad = false;
    for (; j < static_cast<size_t>(len); ++j) {
      if (i + j >= n) {
        bad = true;
        break;
      }
      unsigned b = p[i + j];
      unsigned l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (bad) {
      if (failOnInvalid) return false;
      out->push_back(kReplacement);
      // Skips only the bytes accepted so far; the offending byte is read again as a possible
      // start. E2 82 41 gives one U+FFFD and then 'A'. j is at least 1, so the loop always
      // advances.
      i += j;
      continue;
    }
    out->push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return true;
}

bool ValidScalar(uint32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// Does no checking of its own, so callers pass a valid scalar value. U+20AC takes the three-byte
// branch and comes out as E2 82 AC.
void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Wide text as UTF-8; a pair of UTF-16 surrogates stored as two wchar_t is joined, a lone
// surrogate or an out-of-range value becomes U+FFFD (false with failOnInvalid).
bool EncodeUtf8(const wchar_t* s, size_t n, std::string* out, bool failOnInvalid) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = static_cast<uint32_t>(s[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
      uint32_t d = static_cast<uint32_t>(s[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00), out);
        ++i;
        continue;
      }
    }
    // Reached by unpaired surrogates and values above U+10FFFF. On failure, *out keeps what was
    // encoded before the bad element.
    if (!ValidScalar(c)) {
      if (failOnInvalid) return false;
      c = kReplacement;
    }
    AppendUtf8(c, out);
  }
  return true;
}

// Converts between a named code page and UTF-8 with iconv.  Invalid or unconvertible input is
// replaced by `replacement` (or fails when it is null).  *replaced reports replacements.
bool IconvConvert(const std::string& from, const std::string& to, const char* s, size_t n,
                  std::string* out, const char* replacement, bool* replaced) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char buf[4096];
  char* in = const_cast<char*>(s);
  size_t inLeft = n;
  bool ok = true;
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
    // iconv writes the good prefix before it stops at an error, so the output is saved before the
    // result is examined. E2BIG only means buf was full, and the next round goes on with it empty.
    out->append(buf, o - buf);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (replacement == nullptr) {
      ok = false;
      break;
    }
    // EILSEQ or EINVAL (truncated at the end): skip one byte of input.
    out->append(replacement);
    if (replaced != nullptr) *replaced = true;
    // From UTF-8, the whole character is skipped by its lead byte, so a three-byte character the
    // target lacks yields one replacement rather than three. The clamp keeps a truncated tail from
    // running inLeft below zero.
    size_t skip = 1;
    if (from == "UTF-8") {
      unsigned char c = static_cast<unsigned char>(*in);
      skip = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (skip > inLeft) skip = inLeft;
    }
    in += skip;
    inLeft -= skip;
  }
  char* o = buf;
  size_t oLeft = sizeof buf;
  // A call without input makes iconv write whatever returns a stateful encoding, such as UTF-7, to
  // its initial state. It runs after a failure too, and the descriptor is closed on both paths.
  iconv(cd, nullptr, nullptr, &o, &oLeft);
  out->append(buf, o - buf);
  iconv_close(cd);
  return ok;
}

}  // namespace

std::string CodePageName(UINT cp) {
  if (IsUtf8(cp)) return "UTF-8";
  switch (cp) {
    case 936: return "GBK";
    case 20936: return "GB2312";
    case 54936: return "GB18030";
    case 950: return "BIG5";
    case 10002: return "BIG5";
    case 932: return "SHIFT_JIS";
    case 949: return "CP949";
    case 1200: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 437: return "CP437";
    case CP_UTF7: return "UTF-7";
    default:
      if (cp >= 1250 && cp <= 1258) return "CP" + std::to_string(cp);
      // Page 28592 is ISO-8859-2 and 28605 is ISO-8859-15, hence the 28590.
      if (cp >= 28592 && cp <= 28605) return "ISO-8859-" + std::to_string(cp - 28590);
      return std::string();
  }
}

std::wstring ToWide(const std::string& text, UINT codePage) {
  std::wstring out;
  if (IsUtf8(codePage)) {
    DecodeUtf8(text.data(), text.size(), &out, false);
    return out;
  }
  // The replacement passed below is the UTF-8 form of U+FFFD, since iconv's output here is UTF-8.
  // With a replacement given, IconvConvert fails only if iconv cannot open the pair of encodings.
  std::string name = CodePageName(codePage);
  std::string utf8;
  if (name.empty() ||
      !IconvConvert(name, "UTF-8", text.data(), text.size(), &utf8, "\xEF\xBF\xBD", nullptr))
    return std::wstring();
  DecodeUtf8(utf8.data(), utf8.size(), &out, false);
  return out;
}

std::string FromWide(const std::wstring& text, UINT codePage) {
  std::string utf8;
  // Bad elements turn into U+FFFD here, before the code page is considered, so iconv receives
  // valid UTF-8.
  EncodeUtf8(text.data(), text.size(), &utf8, false);
  if (IsUtf8(codePage)) return utf8;
  std::string name = CodePageName(codePage);
  std::string out;
  if (name.empty() || !IconvConvert("UTF-8", name, utf8.data(), utf8.size(), &out, "?", nullptr))
    return std::string();
  return out;
}

std::u16string ToUtf16(const std::wstring& text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      uint32_t d = static_cast<uint32_t>(text[i + 1]);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        out.push_back(static_cast<char16_t>(c));
        out.push_back(static_cast<char16_t>(d));
        ++i;
        continue;
      }
    }
    if (!ValidScalar(c)) c = static_cast<uint32_t>(kReplacement);
    if (c >= 0x10000) {
      // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, giving D800 + 0x3D
      // and DC00 + 0x200, the pair D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::wstring FromUtf16(const std::u16string& text) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(kReplacement);
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// Agrees with ToUtf16(text).size() without building the string: a stored surrogate pair counts one
// for each half, and a lone surrogate or out-of-range value counts one, as its U+FFFD does.
size_t Utf16Length(const std::wstring& text) {
  // Every wchar_t is one unit except a character beyond the BMP, which is two.
  size_t n = 0;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    n += (c >= 0x10000 && c <= 0x10FFFF) ? 2 : 1;
  }
  return n;
}

std::string ToUtf16LEBytes(const std::wstring& text) {
  std::u16string u = ToUtf16(text);
  std::string out;
  out.reserve(u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

std::wstring FromUtf16LEBytes(const std::string& bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2);
  // Testing i + 1 drops an odd trailing byte and copes with empty input. The unsigned casts below
  // stop bytes of 80 and above from sign-extending into the other half.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return FromUtf16(u);
}

std::wstring FoldCase(const std::wstring& text) {
  // Created once, on first use, and kept for the life of the process; initialization of a local
  // static is thread-safe. Folding maps each wchar_t to one wchar_t, so the length never changes.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
  return out;
}

}  // namespace winplat

UINT GetACP() { return CP_UTF8; }

namespace {

// Copies a converted result into a caller's buffer with the usual size rules.
template <typename C>
int Deliver(const std::basic_string<C>& result, C* dst, int dstLength) {
  // A size query succeeds whatever dst is, null included. Sizes count elements of C, not bytes,
  // and no terminator is added to the result.
  if (dstLength == 0) return static_cast<int>(result.size());
  if (dst == nullptr || dstLength < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (result.size() > static_cast<size_t>(dstLength)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, result.data(), result.size() * sizeof(C));
  return static_cast<int>(result.size());
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, wchar_t* dst,
                        int dstLength) {
  if (src == nullptr || srcLength == 0 || srcLength < -1 || dstLength < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the NUL is converted and counted like any character: "ab" gives 3. With an explicit
  // length of 2 it gives 2, and the caller must terminate the buffer.
  size_t n = srcLength == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLength);
  bool fail = (flags & MB_ERR_INVALID_CHARS) != 0;
  std::wstring out;
  if (winplat::IsUtf8(codePage)) {
    if (!winplat::DecodeUtf8(src, n, &out, fail)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
  } else {
    std::string name = winplat::CodePageName(codePage);
    if (name.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    std::string utf8;
    // A null replacement is what turns invalid input into a failure inside IconvConvert.
    if (!winplat::IconvConvert(name, "UTF-8", src, n, &utf8, fail ? nullptr : "\xEF\xBF\xBD",
                               nullptr)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    winplat::DecodeUtf8(utf8.data(), utf8.size(), &out, false);
  }
  return Deliver(out, dst, dstLength);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* src, int srcLength, char* dst,
                        int dstLength, const char* defaultChar, BOOL* usedDefaultChar) {
  // Cleared before the checks so that it is defined on failure too. It stays FALSE for UTF-8
  // output, even where EncodeUtf8 put in U+FFFD.
  if (usedDefaultChar != nullptr) *usedDefaultChar = FALSE;
  if (src == nullptr || srcLength == 0 || srcLength < -1 || dstLength < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t n = srcLength == -1 ? std::wcslen(src) + 1 : static_cast<size_t>(srcLength);
  bool fail = (flags & WC_ERR_INVALID_CHARS) != 0;
  std::string utf8;
  if (!winplat::EncodeUtf8(src, n, &utf8, fail)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  std::string out;
  if (winplat::IsUtf8(codePage)) {
    out.swap(utf8);
  } else {
    std::string name = winplat::CodePageName(codePage);
    if (name.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    bool replaced = false;
    // Appended as a C string, so defaultChar must be NUL-terminated. It is used only for code
    // pages other than UTF-8.
    const char* rep = defaultChar != nullptr ? defaultChar : "?";
    if (!winplat::IconvConvert("UTF-8", name, utf8.data(), utf8.size(), &out, rep, &replaced)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return 0;
    }
    if (usedDefaultChar != nullptr) *usedDefaultChar = replaced ? TRUE : FALSE;
  }
  return Deliver(out, dst, dstLength);
}

/*
 * Converts between wide, UTF-8 and UTF-16 text, between bytes and hexadecimal, and between text
 * and numbers or times, and also formats and splits strings. The functions keep no shared state
 * and lean on a few helpers: HexOf writes all hexadecimal output, ParseDecimal reads the StringTo
 * numbers, and SplitPieces serves the Split overloads. Wide input to Split and StringToByte first
 * passes through UTF-8. Times meet in one 64-bit count of 100-nanosecond ticks. Some splitters
 * append to the caller's vector and others clear it first, so check before reusing one.
 */
#include "base/DiskUtilString.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <ctime>

#include "platform/win/clock.h"
#include "platform/win/codepage.h"

namespace VurUrar {
namespace DiskUtil {

namespace {

// Unlike isspace, this takes negative char values and does not depend on the locale.
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string HexOf(const unsigned char* p, size_t n, bool upper) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.resize(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // The high half comes first: 0x3A gives "3a".
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

// Copies one char to one wchar_t, which is right for ASCII alone; a multi-byte UTF-8 character
// would come out as several.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// The shell's decimal parse: optional white space, optional sign, digits; stops at the first
// non-digit.  Returns whether any digit was read.
template <typename Char>
bool ParseDecimal(const Char* p, int64_t& value) {
  // Set before any exit, so null or digitless text leaves 0 and callers may ignore the result.
  value = 0;
  if (!p) return false;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  bool any = false;
  // Unsigned, so that too many digits wrap modulo 2^64 instead of overflowing a signed type. "-5"
  // becomes 2^64 - 5, which the final cast turns into -5.
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
    any = true;
  }
  if (negative) v = 0 - v;
  value = static_cast<int64_t>(v);
  return any;
}

// Strips the space character alone; tabs and line ends stay.
std::string TrimSpaces(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The core of every Split overload: trimmed, non-empty pieces in order.
std::vector<std::string> SplitPieces(std::string text, const std::string& delim) {
  std::vector<std::string> pieces;
  // An empty delimiter would match at pos without advancing, and the loop below would never end.
  if (delim.empty()) {
    std::string t = TrimSpaces(text);
    if (!t.empty()) pieces.push_back(t);
    return pieces;
  }
  // The added delimiter closes the last piece like the others: "a, b,,c" split at "," gives "a",
  // "b", "c".
  text += delim;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(delim, pos);
    // Reached when the text's end overlaps the added delimiter: "a:" with "::" becomes "a:::",
    // matches at 1 and leaves ":" as a last piece without a match.
    if (at == std::string::npos) at = text.size();
    std::string piece = TrimSpaces(text.substr(pos, at - pos));
    if (!piece.empty()) pieces.push_back(piece);
    pos = at + delim.size();
  }
  return pieces;
}

}  // namespace

// --- code pages ---

// The conversions themselves are the platform's (platform/win/codepage.h); these members take
// their input up to its first NUL.

std::string Utf8FromWS(const std::wstring& wide) {
  return winplat::WideToUtf8(wide.substr(0, wide.find(L'\0')));
}

std::wstring Utf8ToWS(const std::string& narrow) {
  return winplat::Utf8ToWide(narrow.substr(0, narrow.find('\0')));
}

void WCharToMByte(const std::wstring& wide, std::string& narrow) { narrow = Utf8FromWS(wide); }

void MByteToWChar(const std::string& narrow, std::wstring& wide) { wide = Utf8ToWS(narrow); }

// What is called ANSI here is UTF-8, whatever the system's code page.
std::string AnsiFromUnicode(const std::wstring& wide) { return Utf8FromWS(wide); }

std::wstring AnsiToUnicode(const std::string& narrow) { return Utf8ToWS(narrow); }

// Passes the whole text on, embedded NULs included, unlike the UTF-8 pair above.
std::u16string Utf16FromWS(const std::wstring& wide) { return winplat::ToUtf16(wide); }

std::wstring Utf16ToWS(const std::u16string& units) { return winplat::FromUtf16(units); }

size_t Utf16Length(const std::wstring& wide) { return winplat::Utf16Length(wide); }

// --- hexadecimal text ---

std::wstring ByteToString(const unsigned char* data, int len) {
  if (!data || len <= 0) return std::wstring();
  return Widen(HexOf(data, static_cast<size_t>(len), false));
}

// Null data or length 0 returns 0 and leaves out untouched; a negative length clears out and
// returns 1.
int ByteToString(const unsigned char* data, int len, std::wstring& out) {
  if (!data || len == 0) return 0;
  out = len < 0 ? std::wstring() : Widen(HexOf(data, static_cast<size_t>(len), false));
  return 1;
}

int StringToByte(const std::wstring& text, unsigned char* buf, int len) {
  std::string s = Utf8FromWS(text);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t b = 0;
  while (b < s.size() && IsAsciiSpace(s[b])) ++b;
  size_t e = s.size();
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  // After trimming, exactly two digits per byte are required: " 0aFF " fits len 2 and gives 0x0A,
  // 0xFF.
  if (!buf || len < 0 || s.size() != static_cast<size_t>(len) * 2) return 0;
  for (int i = 0; i < len; ++i) {
    int v[2];
    for (int k = 0; k < 2; ++k) {
      char c = s[static_cast<size_t>(2 * i + k)];
      if (c >= '0' && c <= '9')
        v[k] = c - '0';
      else if (c >= 'A' && c <= 'F')
        v[k] = c - 'A' + 10;
      else
        return 0;
    }
    // Bytes are stored as they are read, so a bad digit later on returns 0 with the front of buf
    // already changed.
    buf[i] = static_cast<unsigned char>((v[0] << 4) | v[1]);
  }
  return 1;
}

std::wstring Encode16(const void* data, size_t len) {
  if (!data || len == 0) return std::wstring();
  return Widen(HexOf(static_cast<const unsigned char*>(data), len, true));
}

// Replaces s in place; HexOf builds its result fully before the assignment, so the source bytes
// stay valid while read.
void Encode16(std::string& s) {
  s = HexOf(reinterpret_cast<const unsigned char*>(s.data()), s.size(), true);
}

std::string bin2hex(const std::string& s) {
  return HexOf(reinterpret_cast<const unsigned char*>(s.data()), s.size(), false);
}

std::string bin2hex(const char* data, unsigned len) {
  if (!data) return std::string();
  return HexOf(reinterpret_cast<const unsigned char*>(data), len, false);
}

std::string hex2bin(const char* text) {
  std::string out;
  if (!text || std::string(text) == "NULL") return out;
  size_t n = std::strlen(text);
  // Carried across pairs: one without a leading hexadecimal digit repeats the byte before it, or
  // gives 0 at the start. An odd last digit stands alone, so "414" gives 0x41, 0x04.
  unsigned int last = 0;
  for (size_t pos = 0; pos < n; pos += 2) {
    // Scan only the pair itself, so the reading never passes the terminator nor runs into
    // the next pair after white space.
    char pair[3] = {text[pos], pos + 1 < n ? text[pos + 1] : '\0', '\0'};
    unsigned int v = 0;
    if (std::sscanf(pair, "%2x", &v) == 1) last = v;
    out += static_cast<char>(last & 0xFF);
  }
  return out;
}

// --- numbers ---

std::wstring DWordToStringW(uint32_t v) { return std::to_wstring(v); }

// Negative values print as unsigned: -1 gives 18446744073709551615, which StringToInt64W wraps
// back to -1.
std::wstring Int64ToStringW(int64_t v) { return std::to_wstring(static_cast<uint64_t>(v)); }

std::string IntToStringA(int v) { return std::to_string(v); }

// The result is 1 even without digits, when out is 0. The low 32 bits are kept: "4294967297" gives
// 1 and "-1" gives 4294967295.
int StringToDWordW(const std::wstring& text, uint32_t& out) {
  int64_t v;
  ParseDecimal(text.c_str(), v);
  out = static_cast<uint32_t>(v);
  return 1;
}

int StringToIntW(const std::wstring& text) {
  int64_t v;
  ParseDecimal(text.c_str(), v);
  return static_cast<int>(static_cast<uint32_t>(v));
}

int StringToInt(const std::wstring& text) { return StringToIntW(text); }

int StringToIntA(const std::string& text) {
  int64_t v;
  ParseDecimal(text.c_str(), v);
  return static_cast<int>(static_cast<uint32_t>(v));
}

// Here the result does tell whether a digit was read.
int StringToInt64W(const std::wstring& text, int64_t& out) {
  return ParseDecimal(text.c_str(), out) ? 1 : 0;
}

int StringToInt64A(const std::string& text, int64_t& out) {
  return ParseDecimal(text.c_str(), out) ? 1 : 0;
}

std::wstring IPToString(uint32_t ip) {
  in_addr addr;
  addr.s_addr = ip;
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &addr, text, sizeof text)) return std::wstring();
  std::string s(text);
  if (s.size() > 19) s.resize(19);
  return Widen(s);
}

// --- times ---

namespace {
// 1970-01-01 in FILETIME ticks, which count from 1601.
const int64_t kEpoch = 116444736000000000LL;

int64_t ToInt64(const FILETIME& ft) {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME FromInt64(int64_t v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
  return ft;
}
}  // namespace

// Gives milliseconds since 1970, cutting the fraction toward zero: kEpoch + 15000 gives 1, kEpoch
// - 15000 gives -1.
int64_t FileTimeToUtc(const FILETIME& ft) { return (ToInt64(ft) - kEpoch) / 10000; }

// A date that cannot be converted gives 0, the same as the start of 1970.
int64_t SystemTimeToUtc(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  return FileTimeToUtc(ft);
}

// The result is still a FILETIME in ticks, cut to a whole millisecond: 12345678 becomes 12340000.
FILETIME FileTimeToMilliseconds(const FILETIME& ft) {
  return FromInt64(ToInt64(ft) / 10000 * 10000);
}

// 1234 ms splits into 1 s and 234 ms and gives kEpoch + 12340000. Negative input ends at kEpoch,
// through the clamp or the remainder test.
FILETIME UtcToFileTime(const int64_t& ms) {
  int64_t seconds = ms / 1000;
  if (seconds < 0) seconds = 0;
  if (seconds > 32535244799LL) seconds = 32535244799LL;
  int64_t rem = ms % 1000;
  if (rem < 0) return FromInt64(kEpoch);  // the system refuses a negative millisecond
  // The calendar breakdown and back is exact for whole seconds since 1970.
  return FromInt64(kEpoch + (seconds * 1000 + rem) * 10000);
}

// --- formatting and splitting ---

std::string format(const char* fmt, ...) {
  if (!fmt || !*fmt) return std::string();
  std::string out(2048, '\0');
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(&out[0], out.size(), fmt, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return std::string();
  }
  // n leaves out the terminator: 2047 characters fit the first buffer, while 2048 need the second
  // pass with 2049.
  if (static_cast<size_t>(n) >= out.size()) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), fmt, again);
  }
  va_end(again);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Appends to out and returns the number of pieces added, not the vector's size.
int Split(std::string text, std::string delim, std::vector<std::string>& out) {
  std::vector<std::string> pieces = SplitPieces(std::move(text), delim);
  out.insert(out.end(), pieces.begin(), pieces.end());
  return static_cast<int>(pieces.size());
}

// A piece that is not a number still adds an entry: "12x" gives 12 and "x" gives 0.
int Split(std::string text, std::string delim, std::vector<int>& out) {
  std::vector<std::string> pieces = SplitPieces(std::move(text), delim);
  for (const std::string& p : pieces)
    out.push_back(static_cast<int>(std::strtol(p.c_str(), nullptr, 10)));
  return static_cast<int>(pieces.size());
}

int Split(std::string text, std::string delim, std::vector<unsigned int>& out) {
  std::vector<std::string> pieces = SplitPieces(std::move(text), delim);
  for (const std::string& p : pieces)
    out.push_back(static_cast<unsigned int>(std::strtoul(p.c_str(), nullptr, 10)));
  return static_cast<int>(pieces.size());
}

// Clears out first, unlike the narrow overloads.
int Split(const std::wstring& text, const std::wstring& delim, std::vector<std::wstring>& out) {
  out.clear();
  std::vector<std::string> pieces = SplitPieces(Utf8FromWS(text), Utf8FromWS(delim));
  for (const std::string& p : pieces) out.push_back(Utf8ToWS(p));
  return static_cast<int>(pieces.size());
}

void SplitString(const std::wstring& text, const std::wstring& sep,
                 std::vector<std::wstring>& out) {
  if (text.empty() || sep.empty()) {
    out.clear();
    return;
  }
  std::wstring t = text + sep;
  size_t pos = 0;
  while (pos < t.size()) {
    size_t at = t.find(sep, pos);
    if (at == std::wstring::npos) at = t.size();
    out.push_back(t.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

}  // namespace DiskUtil
}  // namespace VurUrar

// Tavkit conversions; the local-time steps use the C runtime's zone rules (TZ).
#include "TavlenFrontend/helpers/TkConvert.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/win/clock.h"

namespace Tavkit {
namespace {

// FILETIME counts 100 ns units from 1601; subtracting this gives units since 1970.
constexpr int64_t kEpochUnits = winplat::kFileTimeUnixEpoch;
constexpr int64_t kUnitsPerMs = 10000;
// The largest second the 64-bit calendar conversion of the C runtime takes (3000-12-31 23:59:59).
constexpr int64_t kLargestCalendarSecond = 32535244799LL;

// The local zone's offset from UTC, in seconds, at a UTC instant.
int64_t ZoneOffsetAtUtc(time_t utc) {
  struct tm local;
  // A time the C runtime cannot convert is treated as UTC.
  if (!localtime_r(&utc, &local)) return 0;
  return static_cast<int64_t>(local.tm_gmtoff);
}

// A local FILETIME to UTC, as LocalFileTimeToFileTime does (the offset in force at that time).
int64_t LocalUnitsToUtcUnits(int64_t local) {
  // The first lookup takes the local reading for UTC, the second uses the instant corrected by
  // that offset, which matters near a daylight saving change. At UTC+1, local 12:00 gives 3600,
  // the lookup at 11:00 gives 3600 again, and 36,000,000,000 units are subtracted.
  int64_t localSeconds = (local - kEpochUnits) / 10000000;
  int64_t offset = ZoneOffsetAtUtc(static_cast<time_t>(localSeconds));
  offset = ZoneOffsetAtUtc(static_cast<time_t>(localSeconds - offset));
  return local - offset * 10000000;
}

int64_t UnitsToUtcMs(int64_t units) { return (units - kEpochUnits) / kUnitsPerMs; }

// Callers must test for a negative result, since 0 is a valid digit.
int HexValue(wchar_t ch) {
  if (ch >= L'0' && ch <= L'9') return ch - L'0';
  if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
  if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
  return -1;
}

// Padding '=' and line breaks give -1 too, and DecodeBase64 skips them.
int Base64Value(unsigned char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Keeping ':' and '/' leaves the structure of a whole URL intact. '-' and '_' are not kept, so
// "a-b" is encoded as "a%2db".
bool UrlKeeps(unsigned char ch) {
  if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) return true;
  switch (ch) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '.':
    case '/':
    case ':':
    case '~': return true;
    default: return false;
  }
}

}  // namespace

// The result is local time, although the input is UTC. Seconds are clamped at both ends, so -1500
// gives the start of 1970 UTC, shifted to the local zone.
FILETIME UtcToFileTime(const int64_t& utcMs) {
  int64_t seconds = utcMs / 1000;
  if (seconds < 0) seconds = 0;
  if (seconds > kLargestCalendarSecond) seconds = kLargestCalendarSecond;
  time_t t = static_cast<time_t>(seconds);
  struct tm fields;
  SYSTEMTIME st = {};
  // Preset to 1970 so that a failed gmtime_r still leaves a defined time.
  FILETIME utc = winplat::Int64ToFileTime(kEpochUnits);
  if (gmtime_r(&t, &fields)) {
    st.wYear = static_cast<WORD>(fields.tm_year + 1900);
    st.wMonth = static_cast<WORD>(fields.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(fields.tm_wday);
    st.wDay = static_cast<WORD>(fields.tm_mday);
    st.wHour = static_cast<WORD>(fields.tm_hour);
    st.wMinute = static_cast<WORD>(fields.tm_min);
    st.wSecond = static_cast<WORD>(fields.tm_sec);
    // The clamp above covers seconds only: -1500 % 1000 is -500, which would wrap around in a
    // WORD.
    st.wMilliseconds = static_cast<WORD>(utcMs % 1000 < 0 ? 0 : utcMs % 1000);
    if (!SystemTimeToFileTime(&st, &utc)) utc = winplat::Int64ToFileTime(kEpochUnits);
  }
  FILETIME local;
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  return local;
}

// st receives local time, because UtcToFileTime has already applied the zone.
int UtcToSystemTime(int64_t utcMs, SYSTEMTIME& st) {
  FILETIME ft = UtcToFileTime(utcMs);
  return FileTimeToSystemTime(&ft, &st) ? 1 : 0;
}

int64_t SystemTimeToUtc(const SYSTEMTIME& localTime) {
  FILETIME ft = {};
  SystemTimeToFileTime(&localTime, &ft);
  return UnitsToUtcMs(LocalUnitsToUtcUnits(winplat::FileTimeToInt64(ft)));
}

// Overwrites its argument with UTC, so a second call on the same variable would subtract the
// offset again.
int64_t FileTimeToUtc(FILETIME& localTime) {
  localTime = winplat::Int64ToFileTime(LocalUnitsToUtcUnits(winplat::FileTimeToInt64(localTime)));
  return UnitsToUtcMs(winplat::FileTimeToInt64(localTime));
}

// The result is still in 100 ns units, cut down to a whole millisecond: 123,456,789 becomes
// 123,450,000.
FILETIME FileTimeToMilliseconds(const FILETIME& ft) {
  uint64_t units = static_cast<uint64_t>(winplat::FileTimeToInt64(ft));
  return winplat::Int64ToFileTime(static_cast<int64_t>(units / kUnitsPerMs * kUnitsPerMs));
}

// At UTC+8 the result is 8 hours below the real UTC milliseconds, so compare it only with values
// made the same way.
int64_t GetSystemTime() {
  SYSTEMTIME st;
  ::GetSystemTime(&st);
  FILETIME ft = {};
  SystemTimeToFileTime(&st, &ft);
  // The UTC reading is taken for a local time on purpose: stored values are of this kind.
  return UnitsToUtcMs(LocalUnitsToUtcUnits(winplat::FileTimeToInt64(ft)));
}

int64_t GetTimeFromDateStr(const CZentStringA& text) {
  // Empty text and an unset date such as "0000-00-00 00:00:00" both give 0.
  if (text.Std().find_first_not_of("0:- ") == std::string::npos) return 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Each %*c skips one character of whatever kind, so "2024-03-05 07:08:09" and "2024/03/05
  // 07.08.09" read alike. Fields missing at the end stay 0.
  sscanf(text.GetString(), "%u%*c%u%*c%u %u%*c%u%*c%u", &year, &month, &day, &hour, &minute,
         &second);
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  return SystemTimeToUtc(st);
}

// Returns seconds, not the milliseconds of the functions above, and expects the month first:
// "3/5/2024 07:08:09" is 5 March, local time.
int64_t convert_string_to_time_t(const CZentStringA& text) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  sscanf(text.GetString(), "%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute, &second);
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // Lets mktime work out whether daylight saving applies; 0 would read a summer time as standard
  // time.
  fields.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&fields));
}

CZentStringW ByteToString(const unsigned char* bytes, int count) {
  CZentStringW text;
  if (!bytes || count <= 0) return text;
  // Two digits per byte keep the leading zero, so 0x0a 0xff gives "0aff", the form StringToByte
  // reads back.
  for (int i = 0; i < count; ++i) text.AppendFormat(L"%02x", bytes[i]);
  return text;
}

// The text must hold exactly two digits per byte. On a bad digit the bytes before it have already
// been written to buffer.
int StringToByte(const CZentStringW& hex, unsigned char* buffer, int count) {
  if (!buffer || count < 0 || hex.GetLength() != count * 2) return 0;
  for (int i = 0; i < count; ++i) {
    int high = HexValue(hex.GetAt(2 * i));
    int low = HexValue(hex.GetAt(2 * i + 1));
    if (high < 0 || low < 0) return 0;
    buffer[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return 1;
}

// Escapes UTF-8 bytes, not characters, so U+00E9 becomes "%c3%a9".
int UrlEncode(const CZentStringW& text, CZentStringW& result) {
  const std::string utf8 = Util::Convert::Utf8FromWS(text.Std()).Std();
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : utf8) {
    if (UrlKeeps(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kDigits[ch >> 4];
      out += kDigits[ch & 15];
    }
  }
  result = Util::Convert::Utf8ToWS(out);
  return 1;
}

// A broken escape returns 0 and leaves result unchanged; '+' stays a plus sign.
int UrlDecode(const CZentStringW& text, CZentStringW& result) {
  const std::string utf8 = Util::Convert::Utf8FromWS(text.Std()).Std();
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] != '%') {
      out += utf8[i];
      continue;
    }
    // The bounds checks turn an escape cut off by the end of the text, such as "%4", into a
    // failure.
    int high = i + 1 < utf8.size() ? HexValue(static_cast<unsigned char>(utf8[i + 1])) : -1;
    int low = i + 2 < utf8.size() ? HexValue(static_cast<unsigned char>(utf8[i + 2])) : -1;
    if (high < 0 || low < 0) return 0;
    out += static_cast<char>(high << 4 | low);
    // Steps onto the second digit; the loop's own increment then moves past it.
    i += 2;
  }
  result = Util::Convert::Utf8ToWS(out);
  return 1;
}

int IsLocalURI(const CZentStringW& text) {
  return text.Std().compare(0, 8, L"file:///") == 0 ? 1 : 0;
}

// "file:///home/bob/a%20b" is the local path "/home/bob/a b" (the URI's path, decoded).
int LocalURIToFilePath(const CZentStringW& uri, CZentStringW& path) {
  if (!IsLocalURI(uri)) return 0;
  CZentStringW decoded;
  if (UrlDecode(uri.Mid(7), decoded) && decoded.Std().find(L'\0') == std::wstring::npos)
    path = decoded;
  return 1;
}

// An absolute local path becomes "file://" followed by the path, escaped.
int FilePathToLocalURI(const CZentStringW& path, CZentStringW& uri) {
  if (path.Std().empty() || path.Std()[0] != L'/') return 0;
  // The prefix passes through the encoder unchanged because ':' and '/' are kept.
  return UrlEncode(L"file://" + path, uri);
}

// On entry size is the capacity, on return the full decoded length, even when output is null or
// too small; both of those cases return 0.
int DecodeBase64(const unsigned char* input, size_t length, unsigned char* output, size_t& size) {
  size_t capacity = output ? size : 0;
  size_t total = 0;
  bool writing = output != nullptr;
  bool complete = output != nullptr;
  size_t i = 0;
  while (i < length) {
    if (input[i] == 0) break;
    unsigned value = 0;
    int n = 0;
    while (i < length && n < 4) {
      // A zero byte ends the input only between groups; inside a group it is skipped like other
      // foreign characters.
      if (n == 0 && input[i] == 0) break;
      int v = Base64Value(input[i++]);
      if (v < 0) continue;
      value = value << 6 | static_cast<unsigned>(v);
      ++n;
    }
    // Four characters give 3 bytes, three give 2, two give 1 and a single one none. The shift then
    // aligns a short group to 24 bits: "TQ==" gives 1232, shifted by 12, whose top byte is 77,
    // 'M'.
    int bytes = n * 6 / 8;
    value <<= 6 * (4 - n);
    // A group that does not fit is not written at all, and writing stays off afterwards so the
    // output has no gaps, while total keeps counting.
    if (writing && total + bytes > capacity) {
      writing = false;
      complete = false;
    }
    for (int b = 0; b < bytes; ++b) {
      if (writing) output[total + b] = static_cast<unsigned char>(value >> (16 - 8 * b));
    }
    total += bytes;
    if (n < 4) break;
  }
  size = total;
  return complete ? 1 : 0;
}

int WriteBase64BufferToFile(const CZentStringW& base64, const CZentStringW& path) {
  const std::string utf8 = Util::Convert::Utf8FromWS(base64.Std()).Std();
  // Decoded data is never longer than its Base64 text, so this buffer is large enough.
  std::string decoded(utf8.size(), '\0');
  size_t size = decoded.size();
  DecodeBase64(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(),
               reinterpret_cast<unsigned char*>(&decoded[0]), size);
  const std::string target = Util::Convert::Utf8FromWS(path.Std()).Std();
  int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t written = 0;
  while (written < size) {
    // write may take fewer bytes than asked, so the loop resumes at written.
    ssize_t n = write(fd, decoded.data() + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // A short write (a full disk) is a failure: the caller must not take the file as whole.
  int closed = close(fd);
  return written == size && closed == 0 ? 1 : 0;
}

void SplitString(const CZentStringW& text, const CZentStringW& separator,
                 std::vector<CZentStringW>& parts) {
  if (text.IsEmpty() || separator.IsEmpty()) {
    parts.clear();
    return;
  }
  // The added separator closes the last part: "a,b" is searched as "a,b,". Empty parts are kept,
  // so "a," gives "a" and an empty string.
  const std::wstring whole = text.Std() + separator.Std();
  size_t pos = 0;
  while (pos < whole.size()) {
    size_t next = whole.find(separator.Std(), pos);
    if (next == std::wstring::npos) break;
    parts.push_back(CZentStringW(whole.substr(pos, next - pos)));
    pos = next + separator.Std().size();
  }
}

}  // namespace Tavkit

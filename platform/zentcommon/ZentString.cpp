// Text classes: UTF-16 unit positions over wchar_t storage, printf formatting, conversions.
#include "platform/zentcommon/ZentString.h"

#include <locale.h>
#include <strings.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/win/codepage.h"

namespace {

// Formatting gives up beyond this many characters (16 M): a text that large is a fault.
const size_t kMaxFormattedLength = 16u << 20;

// Size in UTF-16 units of a wchar_t that holds a whole character: 'A' is 1, U+1F600 is 2. The wide
// class counts positions in these units while m_text is indexed by element, and the three helpers
// below convert between them.
int UnitsOf(wchar_t ch) { return static_cast<uint32_t>(ch) > 0xFFFF ? 2 : 1; }

// Elements of the whole characters that fit in the first `units` code units.
size_t IndexFitting(const std::wstring& text, long units) {
  if (units <= 0) return 0;
  long used = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    used += UnitsOf(text[i]);
    // A character that would cross the limit is left out: for 'a', U+1F600, 'b' and 2 units the
    // sum goes 1, 3, so the answer is 1.
    if (used > units) break;
  }
  return i;
}

// Element of the first character that starts at or after unit position `units`.
size_t IndexFrom(const std::wstring& text, long units) {
  if (units <= 0) return 0;
  long used = 0;
  size_t i = 0;
  // Rounds the other way: for the same text and 2 units, the middle of the pair, the answer is 2,
  // the element of 'b'. Past the end it gives size().
  for (; i < text.size() && used < units; ++i) used += UnitsOf(text[i]);
  return i;
}

int UnitsBefore(const std::wstring& text, size_t index) {
  long used = 0;
  for (size_t i = 0; i < index && i < text.size(); ++i) used += UnitsOf(text[i]);
  return static_cast<int>(used);
}

locale_t Utf8Locale() {
  // Created once on first use and kept. Where the system lacks C.UTF-8 this is null, and the
  // callers use the locale already in force.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

wchar_t Lower(wchar_t ch) { return Utf8Locale() ? towlower_l(ch, Utf8Locale()) : towlower(ch); }
wchar_t Upper(wchar_t ch) { return Utf8Locale() ? towupper_l(ch, Utf8Locale()) : towupper(ch); }
bool IsSpace(wchar_t ch) { return Utf8Locale() ? iswspace_l(ch, Utf8Locale()) : iswspace(ch); }

// Runs the calling thread under the UTF-8 character type for its lifetime, so that a narrow
// "%s" argument, which the code always passes as UTF-8, is read as UTF-8 also where the process
// keeps the C locale (a headless UI, or LANG unset), in which every byte above 0x7F is refused.
class ScopedUtf8CharType {
 public:
  // uselocale changes the calling thread alone. A null m_previous means nothing was switched, and
  // the destructor then restores nothing.
  ScopedUtf8CharType() : m_previous(Utf8Locale() ? uselocale(Utf8Locale()) : locale_t(0)) {}
  ~ScopedUtf8CharType() {
    if (m_previous) uselocale(m_previous);
  }
  ScopedUtf8CharType(const ScopedUtf8CharType&) = delete;
  ScopedUtf8CharType& operator=(const ScopedUtf8CharType&) = delete;

 private:
  locale_t m_previous;
};

// Formats into a stream that grows by itself: no guess at the length, and a format or argument
// that printf refuses fails at once instead of being taken for a text that did not fit.
bool FormatWide(std::wstring* out, const wchar_t* format, va_list args) {
  if (!format) return false;
  ScopedUtf8CharType utf8;
  // Put back once the stream is done with, so formatting does not disturb an errno the caller has
  // yet to read.
  const int savedErrno = errno;
  wchar_t* text = nullptr;
  size_t length = 0;
  FILE* stream = open_wmemstream(&text, &length);
  if (stream == nullptr) return false;
  va_list copy;
  // vfwprintf uses up the list it is given; the copy leaves the caller's intact.
  va_copy(copy, args);
  const int written = vfwprintf(stream, format, copy);
  va_end(copy);
  // text and length are valid only after a flush or close, so closing comes before both are read.
  const bool closed = fclose(stream) == 0;
  const bool ok = written >= 0 && closed && length <= kMaxFormattedLength;
  if (ok) out->assign(text, length);
  free(text);
  errno = savedErrno;
  return ok;
}

bool FormatNarrow(std::string* out, const char* format, va_list args) {
  if (!format) return false;
  va_list copy;
  va_copy(copy, args);
  // A first pass measures, a second writes. "id=%d" with 42 needs 5, the buffer takes 6 for the
  // closing zero, and 5 are kept.
  int needed = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0 || static_cast<size_t>(needed) > kMaxFormattedLength) return false;
  std::vector<char> buffer(needed + 1);
  vsnprintf(buffer.data(), buffer.size(), format, args);
  out->assign(buffer.data(), needed);
  return true;
}

}  // namespace

CZentStringW::CZentStringW(const char* utf8) : m_text(winplat::Utf8ToWide(utf8 ? utf8 : "")) {}

// Units, not elements: U+1F600 followed by 'b' gives 3 with m_text.size() at 2. Counted anew on
// each call.
int CZentStringW::GetLength() const { return UnitsBefore(m_text, m_text.size()); }

wchar_t CZentStringW::GetAt(int index) const {
  long used = 0;
  for (wchar_t ch : m_text) {
    int units = UnitsOf(ch);
    if (index < used + units) {
      if (units == 1) return ch;
      // Splits the character into its surrogate pair: U+1F600 gives v = 0xF600, so 0xD800 + 0x3D =
      // 0xD83D for the first unit and 0xDC00 + 0x200 = 0xDE00 for the second.
      uint32_t v = static_cast<uint32_t>(ch) - 0x10000;
      return static_cast<wchar_t>(index == used ? 0xD800 + (v >> 10) : 0xDC00 + (v & 0x3FF));
    }
    used += units;
  }
  return L'\0';
}

CZentStringW CZentStringW::Left(int count) const {
  return m_text.substr(0, IndexFitting(m_text, count));
}

CZentStringW CZentStringW::Right(int count) const {
  if (count <= 0) return CZentStringW();
  int total = GetLength();
  if (count >= total) return *this;
  // A pair cut by the boundary is dropped: for U+1F600, 'b' and count 2 the cut is at unit 1,
  // which rounds up to element 1 and leaves "b".
  return m_text.substr(IndexFrom(m_text, total - count));
}

CZentStringW CZentStringW::Mid(int first) const {
  if (first < 0) first = 0;
  return m_text.substr(std::min(IndexFrom(m_text, first), m_text.size()));
}

CZentStringW CZentStringW::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (count <= 0) return CZentStringW();
  size_t begin = IndexFrom(m_text, first);
  // The start rounds up and the end rounds down, so a pair half inside the range at its end is
  // left out. The sum is made as long, so where long is wider than int a count near INT_MAX does
  // not overflow.
  size_t end = std::max(begin, IndexFitting(m_text, static_cast<long>(first) + count));
  return m_text.substr(begin, end - begin);
}

int CZentStringW::Truncate(int count) {
  m_text.resize(IndexFitting(m_text, count));
  return GetLength();
}

// Here both ends round up, so a pair whose first unit lies in the range goes whole: from 'a',
// U+1F600, 'b', Delete(1, 1) leaves "ab", while Delete(2, 1) removes nothing.
int CZentStringW::Delete(int index, int count) {
  if (index < 0) index = 0;
  if (count > 0) {
    size_t begin = IndexFrom(m_text, index);
    size_t end = std::max(begin, IndexFrom(m_text, static_cast<long>(index) + count));
    m_text.erase(begin, end - begin);
  }
  return GetLength();
}

// An index inside a pair inserts after it, one below 0 at the front and one past the end at the
// back. Null text changes nothing.
int CZentStringW::Insert(int index, const wchar_t* text) {
  if (text) m_text.insert(IndexFrom(m_text, index), text);
  return GetLength();
}

int CZentStringW::Insert(int index, wchar_t ch) {
  m_text.insert(IndexFrom(m_text, index), 1, ch);
  return GetLength();
}

// start and the result are in units, while the search itself runs on elements: 'b' after U+1F600
// is found at element 1 and reported as 2.
int CZentStringW::Find(const wchar_t* text, int start) const {
  if (!text || start < 0) return -1;
  size_t from = IndexFrom(m_text, start);
  if (from > m_text.size()) return -1;
  size_t at = m_text.find(text, from);
  return at == std::wstring::npos ? -1 : UnitsBefore(m_text, at);
}

int CZentStringW::Find(wchar_t ch, int start) const {
  wchar_t text[2] = {ch, L'\0'};
  return Find(text, start);
}

int CZentStringW::ReverseFind(wchar_t ch) const {
  size_t at = m_text.rfind(ch);
  return at == std::wstring::npos ? -1 : UnitsBefore(m_text, at);
}

int CZentStringW::FindOneOf(const wchar_t* chars) const {
  if (!chars) return -1;
  size_t at = m_text.find_first_of(chars);
  return at == std::wstring::npos ? -1 : UnitsBefore(m_text, at);
}

int CZentStringW::Replace(const wchar_t* from, const wchar_t* to) {
  if (!from || !*from) return 0;
  std::wstring target(from);
  std::wstring replacement(to ? to : L"");
  int count = 0;
  // Goes on after the inserted text, so a replacement that contains the target still ends: "a" to
  // "aa" turns "aba" into "aabaa" with count 2.
  for (size_t at = m_text.find(target); at != std::wstring::npos;
       at = m_text.find(target, at + replacement.size())) {
    m_text.replace(at, target.size(), replacement);
    ++count;
  }
  return count;
}

int CZentStringW::Replace(wchar_t from, wchar_t to) {
  int count = 0;
  for (wchar_t& ch : m_text) {
    if (ch == from) {
      ch = to;
      ++count;
    }
  }
  return count;
}

int CZentStringW::Remove(wchar_t ch) {
  size_t before = m_text.size();
  m_text.erase(std::remove(m_text.begin(), m_text.end(), ch), m_text.end());
  return static_cast<int>(before - m_text.size());
}

// start is both input and state. "a,b" split at "," from 0 gives "a" and start 2, then "b" and
// start 3, then an empty text and start -1, which tells the caller to stop.
CZentStringW CZentStringW::Tokenize(const wchar_t* delimiters, int& start) const {
  if (start < 0 || !delimiters) {
    start = -1;
    return CZentStringW();
  }
  size_t from = IndexFrom(m_text, start);
  // Skips leading and repeated delimiters, so no empty token comes back before the end.
  size_t begin = m_text.find_first_not_of(delimiters, from);
  if (begin == std::wstring::npos) {
    start = -1;
    return CZentStringW();
  }
  size_t end = m_text.find_first_of(delimiters, begin);
  if (end == std::wstring::npos) end = m_text.size();
  // One unit steps past the delimiter; if that is a pair, IndexFrom rounds up past its second half
  // on the next call.
  start = UnitsBefore(m_text, end) + (end < m_text.size() ? 1 : 0);
  return m_text.substr(begin, end - begin);
}

CZentStringW& CZentStringW::MakeLower() {
  for (wchar_t& ch : m_text) ch = Lower(ch);
  return *this;
}

CZentStringW& CZentStringW::MakeUpper() {
  for (wchar_t& ch : m_text) ch = Upper(ch);
  return *this;
}

CZentStringW& CZentStringW::MakeReverse() {
  std::reverse(m_text.begin(), m_text.end());  // whole characters: pairs stay pairs
  return *this;
}

CZentStringW& CZentStringW::Trim() { return TrimLeft().TrimRight(); }

CZentStringW& CZentStringW::TrimLeft() {
  size_t i = 0;
  while (i < m_text.size() && IsSpace(m_text[i])) ++i;
  m_text.erase(0, i);
  return *this;
}

CZentStringW& CZentStringW::TrimRight() {
  size_t n = m_text.size();
  while (n > 0 && IsSpace(m_text[n - 1])) --n;
  m_text.resize(n);
  return *this;
}

CZentStringW& CZentStringW::Trim(const wchar_t* chars) { return TrimLeft(chars).TrimRight(chars); }

CZentStringW& CZentStringW::TrimLeft(const wchar_t* chars) {
  if (!chars) return *this;
  size_t at = m_text.find_first_not_of(chars);
  m_text.erase(0, at == std::wstring::npos ? m_text.size() : at);
  return *this;
}

CZentStringW& CZentStringW::TrimRight(const wchar_t* chars) {
  if (!chars) return *this;
  size_t at = m_text.find_last_not_of(chars);
  m_text.resize(at == std::wstring::npos ? 0 : at + 1);
  return *this;
}

int CZentStringW::Compare(const wchar_t* other) const {
  // Compares by character value, not by language order, and null counts as empty. The result is
  // cut to -1, 0 or 1.
  int c = m_text.compare(other ? other : L"");
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CZentStringW::CompareNoCase(const wchar_t* other) const {
  std::wstring a = m_text;
  std::wstring b = other ? other : L"";
  // Both copies are folded one character at a time, so spellings of different length, like a sharp
  // s and "ss", stay different.
  for (wchar_t& ch : a) ch = Lower(ch);
  for (wchar_t& ch : b) ch = Lower(ch);
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void CZentStringW::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CZentStringW::FormatV(const wchar_t* format, va_list args) {
  // Built apart from m_text, so an argument may point into this same string. A failure empties the
  // string, whereas AppendFormat leaves it as it was.
  std::wstring out;
  if (FormatWide(&out, format, args)) {
    m_text.swap(out);
  } else {
    m_text.clear();
  }
}

void CZentStringW::AppendFormat(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out;
  if (FormatWide(&out, format, args)) m_text += out;
  va_end(args);
}

wchar_t* CZentStringW::GetBuffer(int minLength) {
  // Grows but does not shrink; the size is in elements, not units. The pointer holds until the
  // string next changes, and after writing, ReleaseBuffer sets the real length.
  if (minLength > 0 && static_cast<size_t>(minLength) > m_text.size()) m_text.resize(minLength);
  return &m_text[0];
}

wchar_t* CZentStringW::GetBufferSetLength(int length) {
  m_text.resize(length > 0 ? length : 0);
  return &m_text[0];
}

void CZentStringW::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    // A negative length means up to the first zero: GetBuffer(10) on an empty string, writing
    // "abc" with its zero and ReleaseBuffer(-1) leave 3 characters.
    m_text.resize(std::wcslen(m_text.c_str()));
  } else if (static_cast<size_t>(newLength) <= m_text.size()) {
    m_text.resize(newLength);
  }
}

CZentStringA::CZentStringA(const wchar_t* text) : m_text(winplat::WideToUtf8(text ? text : L"")) {}

// Counts bytes, not characters or UTF-16 units: a letter such as e with acute takes two.
CZentStringA CZentStringA::Left(int count) const {
  return count <= 0 ? CZentStringA() : CZentStringA(m_text.substr(0, count));
}

CZentStringA CZentStringA::Right(int count) const {
  if (count <= 0) return CZentStringA();
  if (static_cast<size_t>(count) >= m_text.size()) return *this;
  return m_text.substr(m_text.size() - count);
}

CZentStringA CZentStringA::Mid(int first, int count) const {
  if (first < 0) first = 0;
  if (static_cast<size_t>(first) >= m_text.size()) return CZentStringA();
  // A negative count means the rest of the text.
  return m_text.substr(first, count < 0 ? std::string::npos : static_cast<size_t>(count));
}

int CZentStringA::Find(const char* text, int start) const {
  if (!text || start < 0 || static_cast<size_t>(start) > m_text.size()) return -1;
  size_t at = m_text.find(text, start);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CZentStringA::Find(char ch, int start) const {
  char text[2] = {ch, '\0'};
  return Find(text, start);
}

int CZentStringA::ReverseFind(char ch) const {
  size_t at = m_text.rfind(ch);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CZentStringA::Replace(const char* from, const char* to) {
  if (!from || !*from) return 0;
  std::string target(from);
  std::string replacement(to ? to : "");
  int count = 0;
  for (size_t at = m_text.find(target); at != std::string::npos;
       at = m_text.find(target, at + replacement.size())) {
    m_text.replace(at, target.size(), replacement);
    ++count;
  }
  return count;
}

// Touches ASCII letters alone; the bytes of longer UTF-8 sequences are above 0x7F and stay as they
// are.
CZentStringA& CZentStringA::MakeLower() {
  for (char& ch : m_text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return *this;
}

CZentStringA& CZentStringA::MakeUpper() {
  for (char& ch : m_text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return *this;
}

CZentStringA& CZentStringA::Trim() {
  size_t begin = m_text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string::npos) {
    m_text.clear();
  } else {
    // For "  ab " begin is 2 and the last kept byte is at 3, so 3 - 2 + 1 = 2 bytes are taken.
    m_text = m_text.substr(begin, m_text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
  }
  return *this;
}

int CZentStringA::Compare(const char* other) const {
  int c = m_text.compare(other ? other : "");
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int CZentStringA::CompareNoCase(const char* other) const {
  int c = strcasecmp(m_text.c_str(), other ? other : "");
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void CZentStringA::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CZentStringA::FormatV(const char* format, va_list args) {
  std::string out;
  if (FormatNarrow(&out, format, args)) {
    m_text.swap(out);
  } else {
    m_text.clear();
  }
}

void CZentStringA::AppendFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out;
  // On failure the text stays, unlike in FormatV, which clears it.
  if (FormatNarrow(&out, format, args)) m_text += out;
  va_end(args);
}

char* CZentStringA::GetBuffer(int minLength) {
  if (minLength > 0 && static_cast<size_t>(minLength) > m_text.size()) m_text.resize(minLength);
  return &m_text[0];
}

void CZentStringA::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    m_text.resize(std::strlen(m_text.c_str()));
  } else if (static_cast<size_t>(newLength) <= m_text.size()) {
    m_text.resize(newLength);
  }
}

namespace Util {
namespace Convert {

CZentStringW Utf8ToWS(const char* utf8) {
  return CZentStringW(winplat::Utf8ToWide(utf8 ? utf8 : ""));
}
CZentStringW Utf8ToWS(const std::string& utf8) { return CZentStringW(winplat::Utf8ToWide(utf8)); }
CZentStringA Utf8FromWS(const wchar_t* text) {
  return CZentStringA(winplat::WideToUtf8(text ? text : L""));
}
CZentStringA Utf8FromWS(const std::wstring& text) {
  return CZentStringA(winplat::WideToUtf8(text));
}

}  // namespace Convert

namespace Encode {

// Works on UTF-8 bytes: "a b/" plus e with acute, with encodeReserved on and spaceAsPlus off,
// gives a%20b%2F%C3%A9. A percent sign is encoded in every mode, so text that is already encoded
// changes again: %20 becomes %2520.
CZentStringW EncodeUrl(const CZentStringW& text, BOOL encodeReserved, BOOL spaceAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  static const std::string kReserved = ":/?#[]@!$&'()*+,;=";
  std::string bytes = winplat::WideToUtf8(text.Std());
  std::wstring out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved ||
        (!encodeReserved && kReserved.find(static_cast<char>(c)) != std::string::npos)) {
      out += static_cast<wchar_t>(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += L'+';
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 0xF]);
    }
  }
  return CZentStringW(std::move(out));
}

}  // namespace Encode
}  // namespace Util

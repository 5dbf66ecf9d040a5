#pragma once
// The text classes of the UI process.
//
// CZentStringW is wide text whose every length, index and limit counts UTF-16 code units, as
// the UI's stored formats and field limits are defined: GetLength() of a text holding U+1F600 is
// 2, Left(1) of it is empty.  The text is kept as wchar_t (one element per character), so
// GetString() passes straight to wide C calls; a limit never splits a character: a cut that
// would fall inside a surrogate pair leaves the whole character out.  Raw wchar_t buffers
// (GetBuffer, the pointer-and-count constructor) count wchar_t elements, being storage.
//
// CZentStringA is narrow (UTF-8) text; its lengths count bytes.
// Format and AppendFormat are printf style as glibc implements it ("%ls" for wide text).
#include <cstdarg>
#include <string>

#include "platform/win/win_types.h"

class CZentStringW {
 public:
  CZentStringW() = default;
  CZentStringW(const wchar_t* text) : m_text(text ? text : L"") {}
  CZentStringW(const wchar_t* text, int count)
      : m_text(text && count > 0 ? std::wstring(text, count) : std::wstring()) {}
  CZentStringW(const std::wstring& text) : m_text(text) {}
  CZentStringW(std::wstring&& text) : m_text(std::move(text)) {}
  CZentStringW(wchar_t ch, int repeat = 1) : m_text(repeat > 0 ? repeat : 0, ch) {}
  // From UTF-8 (the narrow code page here).
  explicit CZentStringW(const char* utf8);

  // Lengths and positions in UTF-16 code units.
  int GetLength() const;
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  // The UTF-16 code unit at a position (a surrogate for a character above U+FFFF).
  wchar_t GetAt(int index) const;
  wchar_t operator[](int index) const { return GetAt(index); }

  const wchar_t* GetString() const { return m_text.c_str(); }
  operator const wchar_t*() const { return m_text.c_str(); }
  const std::wstring& Std() const { return m_text; }

  CZentStringW Left(int count) const;
  CZentStringW Right(int count) const;
  CZentStringW Mid(int first) const;
  CZentStringW Mid(int first, int count) const;
  // Keeps at most count units; the new length.
  int Truncate(int count);
  int Delete(int index, int count = 1);
  int Insert(int index, const wchar_t* text);
  int Insert(int index, wchar_t ch);

  // -1 when absent; start is a unit position.
  int Find(const wchar_t* text, int start = 0) const;
  int Find(wchar_t ch, int start = 0) const;
  int ReverseFind(wchar_t ch) const;
  int FindOneOf(const wchar_t* chars) const;
  // The number of replacements.
  int Replace(const wchar_t* from, const wchar_t* to);
  int Replace(wchar_t from, wchar_t to);
  int Remove(wchar_t ch);
  // The next token after position start (units), skipping leading delimiters; start becomes
  // -1 after the last token.
  CZentStringW Tokenize(const wchar_t* delimiters, int& start) const;

  CZentStringW& MakeLower();
  CZentStringW& MakeUpper();
  CZentStringW& MakeReverse();
  CZentStringW& Trim();
  CZentStringW& TrimLeft();
  CZentStringW& TrimRight();
  CZentStringW& Trim(const wchar_t* chars);
  CZentStringW& TrimLeft(const wchar_t* chars);
  CZentStringW& TrimRight(const wchar_t* chars);

  int Compare(const wchar_t* other) const;
  int CompareNoCase(const wchar_t* other) const;

  void Format(const wchar_t* format, ...);
  void FormatV(const wchar_t* format, va_list args);
  void AppendFormat(const wchar_t* format, ...);
  void Append(const wchar_t* text) {
    if (text) m_text += text;
  }
  void AppendChar(wchar_t ch) { m_text += ch; }

  // A writable buffer of at least minLength wchar_t (plus the NUL); ReleaseBuffer(-1) takes the
  // text up to the first NUL.
  wchar_t* GetBuffer(int minLength = 0);
  wchar_t* GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

  CZentStringW& operator=(const wchar_t* text) {
    m_text = text ? text : L"";
    return *this;
  }
  CZentStringW& operator=(const std::wstring& text) {
    m_text = text;
    return *this;
  }
  CZentStringW& operator=(wchar_t ch) {
    m_text.assign(1, ch);
    return *this;
  }
  CZentStringW& operator+=(const CZentStringW& text) {
    m_text += text.m_text;
    return *this;
  }
  CZentStringW& operator+=(const wchar_t* text) {
    Append(text);
    return *this;
  }
  CZentStringW& operator+=(wchar_t ch) {
    m_text += ch;
    return *this;
  }

  friend CZentStringW operator+(const CZentStringW& a, const CZentStringW& b) {
    return CZentStringW(a.m_text + b.m_text);
  }
  friend CZentStringW operator+(const CZentStringW& a, const wchar_t* b) {
    return CZentStringW(a.m_text + (b ? b : L""));
  }
  friend CZentStringW operator+(const wchar_t* a, const CZentStringW& b) {
    return CZentStringW((a ? a : L"") + b.m_text);
  }
  friend CZentStringW operator+(const CZentStringW& a, wchar_t b) {
    return CZentStringW(a.m_text + b);
  }
  friend bool operator==(const CZentStringW& a, const CZentStringW& b) {
    return a.m_text == b.m_text;
  }
  friend bool operator==(const CZentStringW& a, const wchar_t* b) {
    return a.m_text == (b ? b : L"");
  }
  friend bool operator==(const wchar_t* a, const CZentStringW& b) { return b == a; }
  friend bool operator!=(const CZentStringW& a, const CZentStringW& b) { return !(a == b); }
  friend bool operator!=(const CZentStringW& a, const wchar_t* b) { return !(a == b); }
  // Ordinal order of the code points (the view registry's order of ids).
  friend bool operator<(const CZentStringW& a, const CZentStringW& b) {
    return a.m_text < b.m_text;
  }
  friend bool operator>(const CZentStringW& a, const CZentStringW& b) { return b < a; }

 private:
  std::wstring m_text;
};

class CZentStringA {
 public:
  CZentStringA() = default;
  CZentStringA(const char* text) : m_text(text ? text : "") {}
  CZentStringA(const char* text, int count)
      : m_text(text && count > 0 ? std::string(text, count) : std::string()) {}
  CZentStringA(const std::string& text) : m_text(text) {}
  // To UTF-8.
  explicit CZentStringA(const wchar_t* text);

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  const char* GetString() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }
  const std::string& Std() const { return m_text; }

  CZentStringA Left(int count) const;
  CZentStringA Right(int count) const;
  CZentStringA Mid(int first, int count = -1) const;
  int Find(const char* text, int start = 0) const;
  int Find(char ch, int start = 0) const;
  int ReverseFind(char ch) const;
  int Replace(const char* from, const char* to);
  CZentStringA& MakeLower();
  CZentStringA& MakeUpper();
  CZentStringA& Trim();
  int Compare(const char* other) const;
  int CompareNoCase(const char* other) const;

  void Format(const char* format, ...);
  void FormatV(const char* format, va_list args);
  void AppendFormat(const char* format, ...);
  void Append(const char* text) {
    if (text) m_text += text;
  }

  char* GetBuffer(int minLength = 0);
  void ReleaseBuffer(int newLength = -1);

  CZentStringA& operator=(const char* text) {
    m_text = text ? text : "";
    return *this;
  }
  CZentStringA& operator+=(const CZentStringA& text) {
    m_text += text.m_text;
    return *this;
  }
  CZentStringA& operator+=(const char* text) {
    Append(text);
    return *this;
  }
  CZentStringA& operator+=(char ch) {
    m_text += ch;
    return *this;
  }
  friend CZentStringA operator+(const CZentStringA& a, const CZentStringA& b) {
    return CZentStringA(a.m_text + b.m_text);
  }
  friend CZentStringA operator+(const CZentStringA& a, const char* b) {
    return CZentStringA(a.m_text + (b ? b : ""));
  }
  friend bool operator==(const CZentStringA& a, const CZentStringA& b) {
    return a.m_text == b.m_text;
  }
  friend bool operator==(const CZentStringA& a, const char* b) { return a.m_text == (b ? b : ""); }
  friend bool operator!=(const CZentStringA& a, const CZentStringA& b) { return !(a == b); }
  friend bool operator<(const CZentStringA& a, const CZentStringA& b) {
    return a.m_text < b.m_text;
  }

 private:
  std::string m_text;
};

namespace Util {
namespace Convert {
CZentStringW Utf8ToWS(const char* utf8);
CZentStringW Utf8ToWS(const std::string& utf8);
CZentStringA Utf8FromWS(const wchar_t* text);
CZentStringA Utf8FromWS(const std::wstring& text);
}  // namespace Convert

namespace Encode {
// Percent-encodes the UTF-8 bytes of a text (upper-case hex).  encodeReserved: also the URL's
// delimiters (":/?#[]@!$&'()*+,;="), as a text that goes into a query value needs; without it
// they stay.  Letters, digits and "-_.~" always stay.  spaceAsPlus: a space becomes "+"
// rather than "%20".
CZentStringW EncodeUrl(const CZentStringW& text, BOOL encodeReserved = TRUE,
                       BOOL spaceAsPlus = FALSE);
}  // namespace Encode
}  // namespace Util

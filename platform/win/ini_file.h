#pragma once
// INI files: sections and keys compare without regard to case; the file is UTF-8 (a UTF-16LE file
// with its byte-order mark is read too and written back as UTF-8).  Only a regular file is read
// (a FIFO, device or socket in its place reads as no file, without waiting on it).  Writing keeps
// every other line, comments included, and replaces the file atomically.
#include <string>
#include <vector>

#include "platform/win/win_types.h"

// section null: the section names; key null: the keys of the section (each name ends with a NUL,
// the list with a second NUL).  Otherwise the value, without enclosing quotes, or the default.
// The result is the number of characters copied, not counting the final NUL.
DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* defaultValue, wchar_t* buffer, DWORD size,
                               const wchar_t* fileName);
UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue,
                           const wchar_t* fileName);
// key null deletes the section; value null deletes the key.
BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName);

namespace winplat {

class IniFile {
 public:
  IniFile() = default;
  // Loads a file; a missing file loads as empty and gives false, and so does anything that is
  // not a regular file of at most 4 MiB (a FIFO in its place is not waited on).
  bool Load(const std::string& path);
  bool Parse(const std::string& utf8Text);
  // Writes the file (to a temporary file renamed over it); false on failure.
  bool Save(const std::string& path) const;
  std::string Text() const;

  bool Get(const std::wstring& section, const std::wstring& key, std::wstring* value) const;
  std::wstring GetString(const std::wstring& section, const std::wstring& key,
                         const std::wstring& defaultValue) const;
  int GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const;
  void Set(const std::wstring& section, const std::wstring& key, const std::wstring& value);
  bool RemoveKey(const std::wstring& section, const std::wstring& key);
  bool RemoveSection(const std::wstring& section);
  std::vector<std::wstring> Sections() const;
  std::vector<std::wstring> Keys(const std::wstring& section) const;

 private:
  struct Line {
    std::wstring text;     // the line as read (for comments, blanks and unchanged entries)
    std::wstring section;  // section header name, or the key of an entry
    std::wstring value;
    int kind = 0;  // 0 other, 1 section header, 2 entry
  };
  int FindSection(const std::wstring& section) const;
  int FindKey(int sectionLine, const std::wstring& key) const;
  int SectionEnd(int sectionLine) const;
  std::vector<Line> lines_;
};

}  // namespace winplat

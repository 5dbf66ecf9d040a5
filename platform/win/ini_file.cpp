#include "platform/win/ini_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"

namespace winplat {
namespace {

const size_t kMaxIniBytes = 4u << 20;

std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && winplat::FoldCase(a) == winplat::FoldCase(b);
}

std::wstring Unquote(const std::wstring& v) {
  if (v.size() >= 2 &&
      ((v.front() == L'"' && v.back() == L'"') || (v.front() == L'\'' && v.back() == L'\'')))
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

bool IniFile::Load(const std::string& path) {
  lines_.clear();
  std::string bytes;
  // A FIFO or device in the file's place is refused, never waited on; so is a file far larger
  // than any settings file.
  const int error = ReadRegularFile(path, kMaxIniBytes, &bytes);
  if (error != 0) {
    SetLastErrorFromErrno(error);
    return false;
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    return Parse(WideToUtf8(FromUtf16LEBytes(bytes.substr(2))));
  }
  return Parse(bytes);
}

bool IniFile::Parse(const std::string& utf8Text) {
  lines_.clear();
  std::wstring w = Utf8ToWide(utf8Text);
  // A file may carry several byte-order marks (an editor that added one to a file that had one);
  // any mark left over would keep the first line from being read as a section header.
  size_t pos = w.find_first_not_of(L'\uFEFF');
  if (pos == std::wstring::npos) pos = w.size();
  while (pos < w.size()) {
    size_t nl = w.find(L'\n', pos);
    std::wstring raw = w.substr(pos, nl == std::wstring::npos ? std::wstring::npos : nl - pos);
    pos = nl == std::wstring::npos ? w.size() : nl + 1;
    if (!raw.empty() && raw.back() == L'\r') raw.pop_back();
    Line line;
    line.text = raw;
    std::wstring t = Trim(raw);
    if (!t.empty() && t[0] == L'[') {
      size_t close = t.find(L']');
      if (close != std::wstring::npos) {
        line.kind = 1;
        line.section = Trim(t.substr(1, close - 1));
      }
    } else if (!t.empty() && t[0] != L';' && t[0] != L'#') {
      size_t eq = t.find(L'=');
      if (eq != std::wstring::npos) {
        line.kind = 2;
        line.section = Trim(t.substr(0, eq));
        line.value = Trim(t.substr(eq + 1));
      }
    }
    lines_.push_back(line);
  }
  return true;
}

std::string IniFile::Text() const {
  std::wstring out;
  for (const Line& l : lines_) {
    out += l.text;
    out += L'\n';
  }
  return WideToUtf8(out);
}

bool IniFile::Save(const std::string& path) const {
  const int error = ReplaceFileContents(path, Text(), 0600);
  if (error == 0) return true;
  SetLastErrorFromErrno(error);
  return false;
}

int IniFile::FindSection(const std::wstring& section) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i].kind == 1 && EqualNoCase(lines_[i].section, section)) return static_cast<int>(i);
  return -1;
}

int IniFile::SectionEnd(int sectionLine) const {
  size_t i = static_cast<size_t>(sectionLine) + 1;
  while (i < lines_.size() && lines_[i].kind != 1) ++i;
  return static_cast<int>(i);
}

int IniFile::FindKey(int sectionLine, const std::wstring& key) const {
  int end = SectionEnd(sectionLine);
  for (int i = sectionLine + 1; i < end; ++i)
    if (lines_[i].kind == 2 && EqualNoCase(lines_[i].section, key)) return i;
  return -1;
}

bool IniFile::Get(const std::wstring& section, const std::wstring& key, std::wstring* value) const {
  int s = FindSection(section);
  if (s < 0) return false;
  int k = FindKey(s, key);
  if (k < 0) return false;
  if (value != nullptr) *value = Unquote(lines_[k].value);
  return true;
}

std::wstring IniFile::GetString(const std::wstring& section, const std::wstring& key,
                                const std::wstring& defaultValue) const {
  std::wstring v;
  return Get(section, key, &v) ? v : defaultValue;
}

int IniFile::GetInt(const std::wstring& section, const std::wstring& key, int defaultValue) const {
  std::wstring v;
  if (!Get(section, key, &v)) return defaultValue;
  v = Trim(v);
  size_t i = 0;
  bool neg = false;
  if (i < v.size() && (v[i] == L'-' || v[i] == L'+')) neg = v[i++] == L'-';
  long long n = 0;
  if (i + 1 < v.size() && v[i] == L'0' && (v[i + 1] == L'x' || v[i + 1] == L'X')) {
    for (i += 2; i < v.size() && std::iswxdigit(v[i]); ++i) {
      wchar_t c = static_cast<wchar_t>(std::towlower(v[i]));
      n = (n * 16 + (c <= L'9' ? c - L'0' : c - L'a' + 10)) & 0xFFFFFFFFLL;
    }
  } else {
    for (; i < v.size() && v[i] >= L'0' && v[i] <= L'9'; ++i)
      n = (n * 10 + (v[i] - L'0')) & 0xFFFFFFFFLL;
  }
  uint32_t u = static_cast<uint32_t>(n);
  if (neg) u = 0u - u;
  return static_cast<int>(u);
}

void IniFile::Set(const std::wstring& section, const std::wstring& key, const std::wstring& value) {
  int s = FindSection(section);
  if (s < 0) {
    Line h;
    h.kind = 1;
    h.section = section;
    h.text = L"[" + section + L"]";
    lines_.push_back(h);
    s = static_cast<int>(lines_.size()) - 1;
  }
  int k = FindKey(s, key);
  if (k >= 0) {
    lines_[k].value = value;
    lines_[k].text = lines_[k].section + L"=" + value;
    return;
  }
  int end = SectionEnd(s);
  int at = s + 1;
  for (int i = s + 1; i < end; ++i)
    if (lines_[i].kind == 2) at = i + 1;
  Line e;
  e.kind = 2;
  e.section = key;
  e.value = value;
  e.text = key + L"=" + value;
  lines_.insert(lines_.begin() + at, e);
}

bool IniFile::RemoveKey(const std::wstring& section, const std::wstring& key) {
  int s = FindSection(section);
  if (s < 0) return false;
  int k = FindKey(s, key);
  if (k < 0) return false;
  lines_.erase(lines_.begin() + k);
  return true;
}

bool IniFile::RemoveSection(const std::wstring& section) {
  int s = FindSection(section);
  if (s < 0) return false;
  lines_.erase(lines_.begin() + s, lines_.begin() + SectionEnd(s));
  return true;
}

std::vector<std::wstring> IniFile::Sections() const {
  std::vector<std::wstring> out;
  for (const Line& l : lines_)
    if (l.kind == 1) out.push_back(l.section);
  return out;
}

std::vector<std::wstring> IniFile::Keys(const std::wstring& section) const {
  std::vector<std::wstring> out;
  int s = FindSection(section);
  if (s < 0) return out;
  int end = SectionEnd(s);
  for (int i = s + 1; i < end; ++i)
    if (lines_[i].kind == 2) out.push_back(lines_[i].section);
  return out;
}

}  // namespace winplat

namespace {

// Copies a NUL-separated list, truncating as the familiar call does (result size - 2 then).
DWORD CopyList(const std::vector<std::wstring>& items, wchar_t* buffer, DWORD size) {
  if (size < 2) {
    if (size == 1) buffer[0] = 0;
    return 0;
  }
  DWORD pos = 0;
  for (const std::wstring& s : items) {
    if (pos + s.size() + 1 > size - 1) {
      size_t room = size - 1 > pos + 1 ? size - 2 - pos : 0;
      std::wmemcpy(buffer + pos, s.data(), room);
      pos += static_cast<DWORD>(room);
      buffer[pos] = 0;
      buffer[size - 1] = 0;
      return size - 2;
    }
    std::wmemcpy(buffer + pos, s.data(), s.size());
    pos += static_cast<DWORD>(s.size());
    buffer[pos++] = 0;
  }
  buffer[pos] = 0;
  return pos;
}

}  // namespace

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* defaultValue, wchar_t* buffer, DWORD size,
                               const wchar_t* fileName) {
  if (buffer == nullptr || size == 0) return 0;
  winplat::IniFile ini;
  if (fileName != nullptr) ini.Load(winplat::WideToUtf8(fileName));
  if (section == nullptr) return CopyList(ini.Sections(), buffer, size);
  if (key == nullptr) return CopyList(ini.Keys(section), buffer, size);
  std::wstring value;
  if (!ini.Get(section, key, &value)) {
    value = defaultValue != nullptr ? defaultValue : L"";
    while (!value.empty() && value.back() == L' ') value.pop_back();
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  DWORD n = static_cast<DWORD>(std::min<size_t>(value.size(), size - 1));
  std::wmemcpy(buffer, value.data(), n);
  buffer[n] = 0;
  return n;
}

UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue,
                           const wchar_t* fileName) {
  if (section == nullptr || key == nullptr || fileName == nullptr)
    return static_cast<UINT>(defaultValue);
  winplat::IniFile ini;
  ini.Load(winplat::WideToUtf8(fileName));
  return static_cast<UINT>(ini.GetInt(section, key, defaultValue));
}

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* fileName) {
  if (section == nullptr || fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string path = winplat::WideToUtf8(fileName);
  winplat::IniFile ini;
  ini.Load(path);
  if (key == nullptr) {
    ini.RemoveSection(section);
  } else if (value == nullptr) {
    ini.RemoveKey(section, key);
  } else {
    ini.Set(section, key, value);
  }
  return ini.Save(path) ? TRUE : FALSE;
}

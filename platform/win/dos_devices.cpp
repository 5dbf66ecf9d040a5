/*
 * Keeps device definitions in a small text file, one row per definition with a tab between name
 * and target, and answers queries from it. A call that uses the table builds a Table, which opens,
 * locks and loads the file, and then works on the rows in memory; a change is written back with
 * Save while the lock is still held. Rows stand oldest first, so a search for the newest
 * definition runs from the end. Trouble in opening or locking shows in error(), which callers
 * check before they touch the rows.
 */
#include "platform/win/dos_devices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/special_folders.h"

namespace {

struct Definition {
  std::wstring name;
  std::wstring target;
};

// The length test comes first because the loop indexes b by a's length. Case folding is
// towlower's, so beyond ASCII it depends on the process's locale.
bool SameText(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

bool StartsWithText(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// A tab would be read back as the end of the name and a newline as the end of the row, so text
// holding either is refused before it reaches the file.
bool Storable(const std::wstring& s) {
  return s.find_first_of(L"\t\n\r", 0) == std::wstring::npos && s.find(L'\0') == std::wstring::npos;
}

// The table file, locked while it is open.
class Table {
 public:
  // A caller that will Save must pass true for the exclusive lock; readers share theirs and may
  // overlap. The lock lasts until destruction, so no other Table comes between load, change and
  // Save.
  explicit Table(bool write) {
    std::string dir = winplat::RuntimeFolder();
    if (dir.empty()) {
      error_ = ERROR_PATH_NOT_FOUND;
      return;
    }
    std::string path = dir + "/dos-devices";
    // O_CREAT lets a first query see an empty table instead of failing on a missing file.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = winplat::ErrnoToWin32(errno);
      return;
    }
    while (::flock(fd_, write ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) {
        error_ = winplat::ErrnoToWin32(errno);
        return;
      }
    }
    Load();
  }
  ~Table() {
    if (fd_ >= 0) ::close(fd_);  // also lets go of the lock
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  DWORD error() const { return error_; }
  std::vector<Definition>& rows() { return rows_; }

  // Rewrites the whole file from rows_, so it needs the lock of Table(true). On failure it returns
  // false with the reason in error_.
  bool Save() {
    std::string text;
    for (const Definition& d : rows_)
      text += winplat::WideToUtf8(d.name) + "\t" + winplat::WideToUtf8(d.target) + "\n";
    if (::ftruncate(fd_, 0) != 0) return Fail();
    size_t done = 0;
    while (done < text.size()) {
      // pwrite may take fewer bytes than asked; done is both the count written and the next file
      // offset, so the loop resumes exactly there.
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail();
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  bool Fail() {
    error_ = winplat::ErrnoToWin32(errno);
    return false;
  }
  void Load() {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      // A last row without a newline still counts: pos then lands past the end of the text and the
      // loop stops.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      size_t tab = line.find('\t');
      // A row without a tab or with an empty name is skipped, and so is gone from the file after
      // the next Save.
      if (tab == std::string::npos || tab == 0) continue;
      rows_.push_back(
          {winplat::Utf8ToWide(line.substr(0, tab)), winplat::Utf8ToWide(line.substr(tab + 1))});
    }
  }

  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
  std::vector<Definition> rows_;
};

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

bool IsDriveName(const std::wstring& name) {
  return name.size() == 2 && name[1] == L':' &&
         ((name[0] >= L'A' && name[0] <= L'Z') || (name[0] >= L'a' && name[0] <= L'z'));
}

// Copies a NUL-separated list ended by a second NUL; 0 when it does not fit.
DWORD CopyList(const std::vector<std::wstring>& items, wchar_t* out, DWORD max) {
  // Starts at 1 for the closing NUL: "C:" and "Y:" need 1 + 3 + 3 = 7 characters, an empty list
  // needs 1.
  size_t need = 1;
  for (const std::wstring& s : items) need += s.size() + 1;
  if (!out || need > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  size_t at = 0;
  for (const std::wstring& s : items) {
    std::copy(s.begin(), s.end(), out + at);
    at += s.size();
    out[at++] = 0;
  }
  out[at++] = 0;
  return static_cast<DWORD>(at);
}

}  // namespace

BOOL DefineDosDeviceW(DWORD flags, const wchar_t* deviceName, const wchar_t* target) {
  if (!deviceName || !*deviceName) return FailWith(ERROR_INVALID_PARAMETER);
  std::wstring name = deviceName;
  std::wstring goal = target ? target : L"";
  if (!Storable(name) || !Storable(goal)) return FailWith(ERROR_INVALID_PARAMETER);
  Table table(true);
  if (table.error()) return FailWith(table.error());
  std::vector<Definition>& rows = table.rows();

  if (flags & DDD_REMOVE_DEFINITION) {
    // Erases at most one row, the newest match. With Y: defined as A and then as B, a removal
    // without a target drops B and A shows again. Testing i before the decrement lets the unsigned
    // index reach 0 and stop there.
    for (size_t i = rows.size(); i-- > 0;) {
      if (!SameText(rows[i].name, name)) continue;
      bool match = goal.empty() ||
                   ((flags & DDD_EXACT_MATCH_ON_REMOVE) ? SameText(rows[i].target, goal)
                                                        : StartsWithText(rows[i].target, goal));
      if (!match) continue;
      rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
      if (!table.Save()) return FailWith(table.error());
      return TRUE;
    }
    return FailWith(ERROR_FILE_NOT_FOUND);
  }

  if (goal.empty()) return FailWith(ERROR_INVALID_PARAMETER);
  if (!(flags & DDD_RAW_TARGET_PATH)) goal = L"\\??\\" + goal;
  rows.push_back({name, goal});
  if (!table.Save()) return FailWith(table.error());
  return TRUE;
}

DWORD QueryDosDeviceW(const wchar_t* deviceName, wchar_t* targetPath, DWORD max) {
  Table table(false);
  if (table.error()) {
    SetLastError(table.error());
    return 0;
  }
  std::vector<std::wstring> items;
  if (!deviceName) {
    for (const Definition& d : table.rows()) {
      // A name with several targets is listed once, in the spelling of its oldest row.
      bool seen = false;
      for (const std::wstring& s : items) seen = seen || SameText(s, d.name);
      if (!seen) items.push_back(d.name);
    }
  } else {
    const std::vector<Definition>& rows = table.rows();
    for (size_t i = rows.size(); i-- > 0;)
      if (SameText(rows[i].name, deviceName)) items.push_back(rows[i].target);
    if (items.empty()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
  }
  return CopyList(items, targetPath, max);
}

DWORD GetLogicalDriveStringsW(DWORD bufferLength, wchar_t* buffer) {
  Table table(false);
  if (table.error()) {
    SetLastError(table.error());
    return 0;
  }
  // One flag per letter merges repeated definitions and gives the letter order: rows "y:" and "Y:"
  // both set used[24].
  bool used[26] = {};
  for (const Definition& d : table.rows())
    if (IsDriveName(d.name)) used[std::towupper(d.name[0]) - L'A'] = true;
  std::wstring list;
  for (int i = 0; i < 26; ++i) {
    if (!used[i]) continue;
    list += static_cast<wchar_t>(L'A' + i);
    list += L":/";
    list += L'\0';
  }
  // Drives D and Y make a list of 8 characters, two roots of 3 with a NUL after each. need is then
  // 9, and a call that fits returns 8.
  DWORD need = static_cast<DWORD>(list.size() + 1);
  if (!buffer || bufferLength < need) return need;
  std::copy(list.begin(), list.end(), buffer);
  buffer[list.size()] = 0;
  return static_cast<DWORD>(list.size());
}

int PathGetDriveNumberW(const wchar_t* path) {
  // path[0] is tested before path[1], so an empty string is not read past its end. "y:/x" gives
  // 24.
  if (!path || !path[0] || path[1] != L':') return -1;
  wchar_t c = path[0];
  if (c >= L'a' && c <= L'z') return c - L'a';
  if (c >= L'A' && c <= L'Z') return c - L'A';
  return -1;
}

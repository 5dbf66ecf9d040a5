/*
 * Takes path strings apart, joins and compares them, checks file names, and looks up or creates
 * folders. The string functions work on the text alone and do not touch the disk. Those that do
 * reach the file system convert wide paths to UTF-8 through Native or work on narrow strings
 * directly. Separator handling differs: some functions split at both '/' and '\', others at '/'
 * only, so they are not interchangeable. The application data functions build on GetAppdataPath,
 * whose result ends in '/' or is empty.
 */
#include "base/DiskUtilPath.h"

#include <errno.h>
#include <glob.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cwctype>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "platform/win/codepage.h"
#include "platform/win/process.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace DiskUtil {

namespace {

const wchar_t kSep = L'/';
const wchar_t kAltSep = L'\\';

// Character classification uses its own locale, so results do not change with the program's global
// one. It is created on first use and kept for the life of the process, with "C" taking over where
// "C.UTF-8" is not available.
locale_t FoldLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

size_t LastSeparator(const std::wstring& path) {
  size_t a = path.rfind(kSep), b = path.rfind(kAltSep);
  // npos is the largest size_t value, so a missing separator must be sorted out before the larger
  // position is chosen.
  if (a == std::wstring::npos) return b;
  if (b == std::wstring::npos) return a;
  return a > b ? a : b;
}

bool StartsWithFolded(const std::wstring& text, const std::wstring& prefix) {
  return text.size() >= prefix.size() &&
         FoldCase(text.substr(0, prefix.size())) == FoldCase(prefix);
}

std::string Native(const std::wstring& path) { return Utf8FromWS(path); }

bool IsSpace(wchar_t c) { return iswspace_l(static_cast<wint_t>(c), FoldLocale()) != 0; }

std::wstring Trim(const std::wstring& s) {
  size_t e = s.size();
  while (e > 0 && IsSpace(s[e - 1])) --e;
  size_t b = 0;
  while (b < e && IsSpace(s[b])) ++b;
  return s.substr(b, e - b);
}

// First ceil(k/2) and last floor(k/2) characters around "..."; "..." alone for k <= 0.
std::wstring Abbreviate(const std::wstring& s, int k) {
  if (k <= 0) return L"...";
  // For "abcdefghij" and k = 5 the front is 3 and the back 2, giving "abc...ij". The result has k
  // + 3 characters when s has at least k.
  size_t front = static_cast<size_t>((k + 1) / 2), back = static_cast<size_t>(k / 2);
  if (front > s.size()) front = s.size();
  // Limiting the back to what the front left over keeps a short text from showing the same
  // characters twice.
  if (back > s.size() - front) back = s.size() - front;
  return s.substr(0, front) + L"..." + s.substr(s.size() - back);
}

bool MkDir(const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }

std::wstring WithTrailingSeparator(std::wstring s) {
  if (s.empty() || s.back() != kSep) s += kSep;
  return s;
}

}  // namespace

std::wstring FoldCase(const std::wstring& text) { return winplat::FoldCase(text); }

void GetFileName(const std::wstring& path, std::wstring& out) {
  // A path that ends in a separator yields an empty name.
  size_t at = LastSeparator(path);
  out = at == std::wstring::npos ? path : path.substr(at + 1);
}

void GetFileNameWithoutSlash(const std::wstring& path, std::wstring& out) {
  GetFileName(path, out);
}

void GetFilePath(const std::wstring& path, std::wstring& out) {
  size_t at = path.rfind(kSep);
  while (at != std::wstring::npos && at > 0 && path[at - 1] == kSep) --at;
  // Splits at '/' only, and a run of slashes counts as one: "/a//b" gives "/a". A name directly
  // under the root, or one without a slash, gives an empty folder.
  out = (at == std::wstring::npos || at == 0) ? std::wstring() : path.substr(0, at);
}

void GetFilePathAndNameWithoutSlash(const std::wstring& path, std::wstring& folder,
                                    std::wstring& name) {
  size_t at = LastSeparator(path);
  if (at == std::wstring::npos) {
    // Without a separator both outputs receive the whole text, so callers cannot take an empty
    // folder as the sign of a bare name.
    folder = name = path;
    return;
  }
  // The folder keeps its final separator, unlike the result of GetFilePath.
  folder = path.substr(0, at + 1);
  name = path.substr(at + 1);
}

std::wstring GetFileExt(const std::wstring& path) {
  size_t at = path.rfind(L'.');
  // Text without a dot comes back whole, not as an empty extension.
  return at == std::wstring::npos ? path : path.substr(at + 1);
}

std::wstring GetParentDir(const std::wstring& path) {
  std::string u = Utf8FromWS(path);
  size_t at = u.rfind('/');
  // The slash stays on the result: "a/b" gives "a/".
  return at == std::string::npos ? std::wstring() : Utf8ToWS(u.substr(0, at + 1));
}

int GetPathLevel(const std::wstring& path, const wchar_t* sep) {
  if (path.empty() || !sep || !*sep) return 0;
  std::wstring s(sep);
  int count = 0;
  size_t last = std::wstring::npos;
  for (size_t at = path.find(s); at != std::wstring::npos; at = path.find(s, at + 1)) {
    ++count;
    last = at;
  }
  // A separator at the very end opens no further level, so "/a/b/" counts 2 and not 3.
  if (count && last == path.size() - 1) --count;
  return count;
}

// Pieces are appended to out without clearing it. Leading and doubled separators produce empty
// pieces, a trailing one does not: "/a//b/" gives "", "a", "", "b".
void SplitPath(const std::wstring& path, std::vector<std::wstring>& out, const wchar_t* sep) {
  if (path.empty() || !sep || !*sep) return;
  std::wstring s(sep);
  size_t start = 0;
  for (size_t at = path.find(s); at != std::wstring::npos; at = path.find(s, at + 1)) {
    out.push_back(path.substr(start, at - start));
    start = at + 1;
  }
  if (start < path.size()) out.push_back(path.substr(start));
}

void CombinePath(const std::wstring& dir, const std::wstring& file, std::wstring& out) {
  // Cleared first so that the early returns leave an empty result. For that reason out must not be
  // the same string as dir or file.
  out.clear();
  std::wstring joined;
  if (!file.empty() && file[0] == kSep)
    joined = file;
  else if (dir.empty())
    joined = file;
  else
    joined = dir + (dir.back() == kSep || file.empty() ? L"" : L"/") + file;
  if (joined.empty()) return;
  // Resolve "." and ".." components.
  std::vector<std::wstring> parts, kept;
  SplitPath(joined, parts, L"/");
  bool rooted = joined[0] == kSep;
  for (const std::wstring& p : parts) {
    if (p.empty() || p == L".") continue;
    if (p == L"..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above its start:
      // "/a" with "../../b" becomes "/b".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(p);
  }
  std::wstring result = rooted ? L"/" : L"";
  for (size_t i = 0; i < kept.size(); ++i) result += (i ? L"/" : L"") + kept[i];
  // A result of 520 characters or more is given up, and the caller sees an empty string.
  if (result.size() >= 520) return;
  out = result;
}

bool IsChildPath(const std::wstring& parent, const std::wstring& child) {
  if (parent.empty()) return true;
  // Two extra characters are the least a child needs, a '/' and one more, and the size test also
  // keeps the index in range. For "/a", "/a/b" is a child while "/ab" and "/a/" are not. The
  // parent has to come without a trailing '/', or the character tested is the wrong one.
  return child.size() >= parent.size() + 2 && StartsWithFolded(child, parent) &&
         child[parent.size()] == kSep;
}

bool IsChild_or_SamePath(const std::wstring& parent, const std::wstring& path) {
  if (parent.empty()) return true;
  if (!StartsWithFolded(path, parent)) return false;
  // The equal-length case is tested first because there is no character after the prefix to look
  // at.
  return path.size() == parent.size() || path[parent.size()] == kSep;
}

int IsFileExist(const std::wstring& path, int* isDir) {
  struct stat st;
  if (stat(Native(path).c_str(), &st) != 0) return 0;
  // isDir is written only for a path that exists, so callers should set it beforehand.
  if (isDir) *isDir = S_ISDIR(st.st_mode) ? 1 : 0;
  return 1;
}

int IsFileExist2(const std::wstring& path) {
  struct stat st;
  if (stat(Native(path).c_str(), &st) == 0) return 1;
  // EACCES means that a folder on the way may not be searched. The path is then reported as
  // existing, since its absence is not established.
  return errno == EACCES ? 1 : 0;
}

int IsFolder(const std::wstring& path) {
  struct stat st;
  return stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int CheckDirectoryExist(std::wstring path) {
  glob_t g;
  // The path may hold wildcards. With GLOB_NOCHECK a pattern without matches comes back as itself,
  // so the lstat below decides whether anything is there.
  int rc = glob(Native(path).c_str(), GLOB_NOSORT | GLOB_NOCHECK, nullptr, &g);
  bool found = false;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc && !found; ++i) {
      struct stat st;
      // lstat accepts an entry of any kind, including a link that points nowhere.
      found = lstat(g.gl_pathv[i], &st) == 0;
    }
  }
  globfree(&g);
  return found ? 1 : 0;
}

int CreateAllDirectory(const std::wstring& path) {
  std::string p = Native(path);
  bool ok = false;
  int err = 0;
  for (size_t at = p.find('/'); at != std::string::npos; at = p.find('/', at + 1)) {
    // A leading '/' would give an empty prefix, which cannot be created.
    if (at == 0) continue;
    // Levels that exist already fail with EEXIST, so a failure does not stop the loop, and only
    // the last attempt decides the result. For "/a/b" the attempts are "/a" and "/a/b".
    ok = MkDir(p.substr(0, at));
    err = ok ? 0 : errno;
  }
  if (p.empty() || p.back() != '/') {
    ok = MkDir(p);
    err = ok ? 0 : errno;
  }
  return ok || err == EEXIST ? 1 : 0;
}

bool CreateDir(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  size_t first = path.find('/');
  if (first == std::string::npos) return false;
  // The part up to the first slash must exist already and is not created here: "/" for an absolute
  // path, "a/" for "a/b".
  if (stat(path.substr(0, first + 1).c_str(), &st) != 0) return false;
  for (size_t at = path.find('/', first + 1); at != std::string::npos;
       at = path.find('/', at + 1)) {
    std::string prefix = path.substr(0, at);
    if (stat(prefix.c_str(), &st) != 0 && !MkDir(prefix)) return false;
  }
  // With a trailing slash the loop has already made the last level, so a further mkdir would fail
  // on a folder that is there.
  if (stat(path.c_str(), &st) == 0) return true;
  return MkDir(path);
}

bool IsDeviceFileName(const std::wstring& name) {
  // Folding lets lower-case spellings match the upper-case names below. Only the bare name is
  // compared, so "CON.txt" does not match.
  std::wstring n = FoldCase(name);
  if (n == L"CON" || n == L"PRN" || n == L"AUX" || n == L"CLOCK$" || n == L"NUL") return true;
  return n.size() == 4 && (n.compare(0, 3, L"LPT") == 0 || n.compare(0, 3, L"COM") == 0) &&
         n[3] >= L'0' && n[3] <= L'9';
}

bool IsFileNameCharValid(const std::wstring& name) {
  // Surrounding white space is ignored, so " a " is judged as "a", and a name of blanks alone is
  // refused as empty.
  std::wstring n = Trim(name);
  if (n.empty() || n == L"." || n == L"..") return false;
  if (n.back() == L'.') return false;
  if (n.find_first_of(L"\\/:*?\"<>|") != std::wstring::npos) return false;
  if (n.find_first_of(L"\r\n") != std::wstring::npos) return false;
  return true;
}

bool IsFileNameLengthValid(const std::wstring& name, int) { return !Trim(name).empty(); }

bool IsFileNameTooLong(const std::wstring& name, int limit) {
  // The limit counts UTF-16 units, as the stored names do.
  return static_cast<long long>(Utf16Length(Trim(name))) >= limit;
}

bool IsFileNameValid(const std::wstring& name, int limit) {
  return IsFileNameLengthValid(name, limit) && IsFileNameCharValid(name);
}

void ResizeFormatFileName(std::wstring& text, int maxLen) {
  if (static_cast<long long>(text.size()) <= maxLen) return;
  std::wstring name;
  GetFileName(text, name);
  int n = static_cast<int>(name.size());
  if (text.find(kSep) == std::wstring::npos) {
    // GetFileName splits at '\' too, so the name may be shorter than the text and already fit.
    // Otherwise the dots take 3 of maxLen: for 10, 4 front and 3 back characters remain.
    text = n <= maxLen ? name : Abbreviate(name, maxLen - 3);
    return;
  }
  std::wstring folder;
  GetFilePath(text, folder);
  std::wstring head = folder.substr(0, 3);
  // The 7 covers the three characters of head, the dots and the '/'. With maxLen 30 and a name of
  // 10, k is 13, and 3 + 7 + 3 + 6 + 1 + 10 = 30.
  int k = maxLen - n - 7;
  if (k < 0) {
    std::wstring tail = folder.size() >= 3 ? folder.substr(folder.size() - 3) : folder;
    // Head, dots, tail, '/' and the name's own dots take 13 characters, which leaves maxLen - 13
    // for the name.
    text = head + L"..." + tail + L"/" + Abbreviate(name, maxLen - 13);
    return;
  }
  // A folder shorter than what the shortening takes from it gives what it has.
  size_t front = static_cast<size_t>((k + 1) / 2), back = static_cast<size_t>(k / 2);
  std::wstring rest = folder.size() > 3 ? folder.substr(3) : std::wstring();
  if (front > rest.size()) front = rest.size();
  if (back > folder.size()) back = folder.size();
  text = head + rest.substr(0, front) + L"..." + folder.substr(folder.size() - back) + L"/" + name;
}

std::wstring GetModulePath(int ofProcess) {
  char buf[PATH_MAX] = {0};
  std::string path;
  // This library's own file for ofProcess 0: the module that holds this function.
  HMODULE module = ofProcess ? nullptr : reinterpret_cast<HMODULE>(&GetModulePath);
  DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
  // A length equal to the buffer size means the name was cut off. The path then stays empty, and
  // so does the folder returned.
  if (n > 0 && n < sizeof buf) path.assign(buf, n);
  std::wstring folder;
  GetFilePath(Utf8ToWS(path), folder);
  return folder;
}

std::wstring GetExeDir() { return GetModulePath(1); }

std::wstring GetAppdataPath() {
  std::string dir = winplat::SpecialFolder(CSIDL_APPDATA, true);
  // Returning before the separator is added keeps an unknown folder from turning into "/", the
  // root.
  if (dir.empty()) return std::wstring();
  std::wstring w = Utf8ToWS(dir);
  for (wchar_t& c : w)
    if (c == kAltSep) c = kSep;
  return WithTrailingSeparator(w);
}

std::wstring GetUserAppDataPath() {
  std::wstring base = GetAppdataPath();
  if (base.empty()) return base;
  return base + Utf8ToWS(ProductFolderName(kProductDataFolder)) + L"/";
}

std::wstring GetVersionFilePath() {
  std::wstring base = GetAppdataPath();
  if (base.empty()) return base;
  return base + Utf8ToWS(ProductFolderName(kProductDataFolder)) + L"/Version.ini";
}

std::string GetTempPathW() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so dir has at least one character when back() is called
  // below.
  std::string dir = t && *t ? t : "/tmp";
  if (dir.size() > 259) dir.resize(259);
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace DiskUtil
}  // namespace VurUrar

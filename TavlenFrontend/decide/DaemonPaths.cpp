/*
 * Validates names and turns relative paths into local ones. ResolveUnderRoot splits the path,
 * passes each component through IsSafeName, then compares folders resolved by realpath with the
 * resolved root. The caller's string is written only on success and holds the joined path with its
 * links unresolved.
 */
#include "TavlenFrontend/decide/DaemonPaths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/zentcommon/ZentString.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace VurUrar {
namespace GUI {
namespace decide {

namespace {

// Empty when realpath fails, for instance because the path doesn't exist; callers treat empty as
// unresolved.
std::string Real(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

bool Inside(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty()) return false;
  if (path == root) return true;
  // The added slash keeps a sibling out: "/home/u/Tavlen2" is not inside "/home/u/Tavlen".
  const std::string prefix = root == "/" ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
bool IsSafeName(const std::wstring& name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos;
}

bool IsSafeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("\\/\0", 3)) == std::string::npos;
}

bool ResolveUnderRoot(const std::wstring& root, const std::wstring& relative, std::string* full) {
  if (root.empty() || root[0] != L'/' || root.find(L'\0') != std::wstring::npos) return false;
  std::vector<std::wstring> parts;
  if (!relative.empty()) {
    if (relative[0] == L'\\' || relative[0] == L'/') return false;
    std::wstring current;
    // The extra separator flushes the last component, so "docs\a.txt" gives two parts. A doubled
    // or trailing separator produces an empty component and is refused.
    for (wchar_t c : relative + L"\\") {
      if (c == L'\\' || c == L'/') {
        if (!IsSafeName(current)) return false;
        parts.push_back(current);
        current.clear();
      } else {
        current += c;
      }
    }
  }
  std::string rootText = Utf8FromWS(root).Std();
  while (rootText.size() > 1 && rootText.back() == '/') rootText.pop_back();
  const std::string realRoot = Real(rootText);
  if (realRoot.empty()) return false;
  std::string path = rootText;
  for (const std::wstring& part : parts) path += "/" + Utf8FromWS(part).Std();
  // The folder holding the item must resolve inside the root; the item itself is not followed.
  std::string folder = rootText;
  for (size_t i = 0; i + 1 < parts.size(); ++i) folder += "/" + Utf8FromWS(parts[i]).Std();
  const std::string realFolder = Real(folder);
  if (!realFolder.empty() && !Inside(realRoot, realFolder)) return false;
  if (realFolder.empty() && !parts.empty()) {
    // A missing folder: nothing below it exists, but no link above it may lead out either.
    std::string probe = rootText;
    // Walks down from the root until a folder fails to resolve; each one that resolves before that
    // must lie inside.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      probe += "/" + Utf8FromWS(parts[i]).Std();
      const std::string real = Real(probe);
      if (real.empty()) break;
      if (!Inside(realRoot, real)) return false;
    }
  }
  *full = path;
  return true;
}

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar

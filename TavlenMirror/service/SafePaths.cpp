#include "service/SafePaths.h"

#include <errno.h>

#include <vector>

#include "base/DiskUtilString.h"
#include "kalderCore/public/common/FileSystem.h"

namespace VurUrar {
namespace safepath {

namespace {

// The components of a path, false on "..", NUL or (when absolute) no leading '/'.  Local
// paths are '/'-separated ('\' is an ordinary byte of a name here); in relative paths that
// travel to the cloud side '\' separates too, so either form is checked alike.
template <typename Char>
bool Split(const std::basic_string<Char>& text, bool absolute,
           std::vector<std::basic_string<Char>>& parts) {
  const bool backslash = !absolute;
  if (absolute && (text.empty() || text[0] != '/')) return false;
  if (!absolute && !text.empty() && (text[0] == '/' || text[0] == '\\')) return false;
  std::basic_string<Char> part;
  auto flush = [&]() -> bool {
    if (part.size() == 2 && part[0] == '.' && part[1] == '.') return false;
    if (!part.empty() && !(part.size() == 1 && part[0] == '.')) parts.push_back(part);
    part.clear();
    return true;
  };
  for (Char c : text) {
    if (c == 0) return false;
    if (c == '/' || (backslash && c == '\\')) {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  return flush();
}

}  // namespace

Place PlaceUnder(const std::wstring& root, const std::wstring& path, kalder::FilePath& relative) {
  relative = kalder::FilePath();
  std::vector<std::wstring> rootParts, pathParts;
  if (root.empty() || !Split(root, true, rootParts) || !Split(path, true, pathParts))
    return kOutside;
  if (pathParts.size() < rootParts.size()) return kOutside;
  // The root's names as they are spelt: a folder whose name differs only in case is another
  // folder here, and its entries must not be taken for the sync folder's.
  for (size_t i = 0; i < rootParts.size(); ++i)
    if (rootParts[i] != pathParts[i]) return kOutside;
  if (pathParts.size() == rootParts.size()) return kRoot;
  std::wstring rel;
  for (size_t i = rootParts.size(); i < pathParts.size(); ++i) {
    if (!rel.empty()) rel += L'/';
    rel += pathParts[i];
  }
  relative = kalder::FilePath(rel);
  return kInside;
}

bool IsSafeAbsolute(const std::string& path) {
  std::vector<std::string> parts;
  return path.size() <= kMaxRequestPath && Split(path, true, parts);
}

bool IsSafeRelative(const std::string& path) {
  std::vector<std::string> parts;
  return path.size() <= kMaxRequestPath && Split(path, false, parts);
}

std::string NormaliseFolder(const std::string& path) {
  std::vector<std::string> parts;
  // The search below tries every head of the path: bounded by the path's length, so that a
  // request's path of megabytes cannot hold the main loop.
  if (path.size() > kMaxRequestPath || !Split(path, true, parts)) return std::string();
  // The longest existing head is resolved by the file system; the rest is kept by name.
  size_t head = parts.size();
  std::string resolved;
  for (;; --head) {
    std::string text;
    for (size_t i = 0; i < head; ++i) text += "/" + parts[i];
    if (text.empty()) text = "/";
    resolved = kalder::fileRealPath(text);
    if (!resolved.empty()) break;
    if (head == 0) return std::string();
  }
  if (resolved == "/") resolved.clear();
  for (size_t i = head; i < parts.size(); ++i) resolved += "/" + parts[i];
  return resolved.empty() ? std::string("/") : resolved;
}

int OpenFolderInside(const std::string& root, const std::string& path, bool create, int* err) {
  kalder::FilePath relative;
  if (PlaceUnder(DiskUtil::Utf8ToWS(root), DiskUtil::Utf8ToWS(path), relative) != kInside) {
    *err = EPERM;
    return -1;
  }
  // The names below the root are taken from `path` as they are spelt there.
  std::vector<std::string> rootParts, pathParts;
  Split(root, true, rootParts);
  Split(path, true, pathParts);
  std::string below;
  for (size_t i = rootParts.size(); i < pathParts.size(); ++i)
    below += (below.empty() ? "" : "/") + pathParts[i];
  return kalder::fileOpenFolderBelow(kalder::FilePath(DiskUtil::Utf8ToWS(root)), below, create,
                                     err);
}

}  // namespace safepath
}  // namespace VurUrar

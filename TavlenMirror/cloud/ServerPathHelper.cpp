/*
 * Translates between paths under the sync root and the drive SDK's folder and file records. A
 * folder lookup tries the root key, then the cache, then the SDK, while a file lookup goes
 * straight to the SDK. In the other direction each reported name is checked before any are joined,
 * because a separator inside a name would change the path's depth.
 */
#include "cloud/ServerPathHelper.h"

#include <list>

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "platform/win/codepage.h"

namespace {

std::list<std::string> Components(const kalder::FilePath& path) {
  std::list<std::string> parts;
  for (const std::wstring& name : path) parts.push_back(winplat::WideToUtf8(name));
  return parts;
}

}  // namespace

ServerPathHelper::DirItemPtr ServerPathHelper::queryDirAtPath(const kalder::FilePath& path) {
  if (path.empty() && !rootKey.empty()) {
    auto root = std::make_shared<tavlen::lite::DirItem>();
    root->set_dir_key(rootKey);
    return root;
  }
  {
    // The lock ends with this block, so a slow SDK lookup does not hold up other users of the
    // cache.
    std::lock_guard<std::mutex> g(lock);
    auto it = cache.find(path);
    if (it != cache.end()) return it->second;
  }
  return cloudSdk().queryDirAtPath(rootKey, Components(path));
}

ServerPathHelper::FileItemPtr ServerPathHelper::queryFileAtPath(const kalder::FilePath& path) {
  return cloudSdk().queryFileAtPath(rootKey, Components(path));
}

bool ServerPathHelper::isSafeName(const std::string& utf8) {
  if (utf8.empty() || utf8 == "." || utf8 == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the string would end after
  // the backslash and a name containing NUL would pass.
  return utf8.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

void ServerPathHelper::refuseName(const std::string& utf8, kalder::Error& error) {
  std::wstring shown;
  for (wchar_t c : winplat::Utf8ToWide(utf8)) shown.push_back(c == L'\0' ? L'?' : c);
  error.set(cloudcode::kUnsafeName, L"无效路径 \"" + shown + L"\"");
}

kalder::FilePath ServerPathHelper::queryPathFromDirkey(const std::string& dirKey,
                                                       kalder::Error& error) {
  std::string topKey;
  const std::list<std::string> names = cloudSdk().queryPathFromDirkey(dirKey, topKey);
  for (const auto& name : names) {
    if (!isSafeName(name)) {
      refuseName(name, error);
      return kalder::FilePath();
    }
  }
  // The path is still built after this error, so a caller has to check the error and not just
  // whether the path is empty.
  if (topKey != rootKey) error.set(cloudcode::kIsolatedDir, L"Can not get path of isolated dir.");
  kalder::FilePath path;
  for (const auto& name : names) path /= kalder::FilePath(winplat::Utf8ToWide(name));
  return path;
}

void ServerPathHelper::cacheDir(const kalder::FilePath& path, DirItemPtr item) {
  std::lock_guard<std::mutex> g(lock);
  cache.emplace(path, std::move(item));
}

void ServerPathHelper::clearCache() {
  std::lock_guard<std::mutex> g(lock);
  cache.clear();
}

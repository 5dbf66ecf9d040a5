#pragma once
// Paths relative to the sync root to the drive SDK's records, and folder keys back to paths.
// Folders that the repository itself created, renamed or moved are cached by path (compared
// without regard to case) until the cache is cleared, so a lookup finds them before the SDK's
// tree knows them.  The SDK gets a path as its UTF-8 components with the root key.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "tavlen_lite_message.pb.h"

class ServerPathHelper {
 public:
  using DirItemPtr = std::shared_ptr<tavlen::lite::DirItem>;
  using FileItemPtr = std::shared_ptr<tavlen::lite::FileItem>;

  explicit ServerPathHelper(std::string rootKey) : rootKey(std::move(rootKey)) {}

  // The folder at the path: the root's key alone for the empty path (with a root key), a
  // cached folder, else the SDK's answer (not cached); null when unknown.
  DirItemPtr queryDirAtPath(const kalder::FilePath& path);
  // The file at the path, from the SDK (never the cache); null when unknown.
  FileItemPtr queryFileAtPath(const kalder::FilePath& path);
  // Whether a name from the service can be one path component: not empty, not "." or "..", no
  // '/', '\\' or NUL inside.
  static bool isSafeName(const std::string& utf8);
  // The error record of a refused name: kUnsafeName with the name in the text.
  static void refuseName(const std::string& utf8, kalder::Error& error);

  // The path of a folder key; `error` gets 12000000 when a folder name on the way is not a
  // safe name (the path is then empty), else 81000101 "Can not get path of isolated dir." when
  // the key's chain does not end at the root key (the path is still returned).
  kalder::FilePath queryPathFromDirkey(const std::string& dirKey, kalder::Error& error);
  // Records a folder; an entry for the same path stays.
  void cacheDir(const kalder::FilePath& path, DirItemPtr item);
  void clearCache();

  const std::string rootKey;

 private:
  std::mutex lock;
  std::map<kalder::FilePath, DirItemPtr, kalder::FilePathLess> cache;
};

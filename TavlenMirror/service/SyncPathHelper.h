#pragma once
// The cloud-folder lister of the sync service, outside any sync run: lists a cloud folder for
// the selective-sync tree (in batches, or synchronously), keeps per folder the names of the
// sub-folders the user was last shown (the backup record, in the filter store), tells which
// listed names are new against that record, and turns the records into the partly selected
// folder rules of the path rule.
//
// The daemon starts a worker thread and makes the helper with its loop (the helper's SDK
// context works there); the request handlers call Init lazily with the main dir key and the
// account; quit and reset call UnInit; the daemon calls ShutDown at the end.
//
//   VurUrar::CSyncPathHelper helper(workerLoop);
//   helper.Init(mainDirKey, uin);
//   helper.ListDirInBatchs(L"Photos", error,
//       [](const std::string& path, const std::vector<std::string>& names, bool finished,
//          int fileCount, int code, const std::string& message) { ... });   // SDK thread
//
// Paths are relative to the sync root ('/'-separated); the empty path is the main dir key's
// own folder.  The batch callback runs on the path SDK's threads; m_isInit is the only member
// it reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "common/Singleton.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "mirror_export.h"
#include "tavlen_lite_message.pb.h"

namespace VurUrar {

class CFilterDirectoryX;
class CFilterHelperDB;
class TavlenContext;

// The main dir key, and the way from a relative path to its cloud folder item.
class TAVLEN_MIRROR_EXPORT CPathFilterHelper {
 public:
  typedef std::function<void(std::shared_ptr<tavlen::lite::DirItem>)> DirItemCallback;
  explicit CPathFilterHelper(const std::string& mainDirKey) : m_mainDirKey(mainDirKey) {}
  // The root is made at once on the caller's thread; any other path is resolved by the path
  // SDK, which calls back once on its thread (an empty pointer when it does not resolve).
  void QueryDirItem(const kalder::FilePath& path, const DirItemCallback& done);

  std::string m_mainDirKey;
};

class TAVLEN_MIRROR_EXPORT CSyncPathHelper : public Singleton<CSyncPathHelper> {
 public:
  typedef std::function<void(const std::string& path, const std::vector<std::string>& names,
                             bool finished, int fileCount, int errorCode,
                             const std::string& message)>
      BatchCallback;

  // The code and text of a path that resolves to no cloud folder.
  static constexpr int kInvalidPathCode = 81000100;
  static const char kInvalidPathText[];

  explicit CSyncPathHelper(const std::shared_ptr<CMessageLoop>& loop);
  ~CSyncPathHelper();

  void Init(const std::string& mainDirKey, uint64_t uin);
  void UnInit();
  void ShutDown();
  bool GetIsInit() const { return m_isInit->load(); }

  // Blocks until the listing's final call (or until the helper is uninitialised on the way,
  // or the path does not resolve); never call it on a thread the path SDK calls back on.
  void ListDir(const kalder::FilePath& path, std::vector<kalder::FilePath>& dirs,
               std::vector<kalder::FilePath>& files, kalder::Error& error);
  void ListDirOfMainKey(std::vector<kalder::FilePath>& dirs, std::vector<kalder::FilePath>& files,
                        kalder::Error& error);
  void ListDirInBatchs(const kalder::FilePath& path, kalder::Error& error,
                       const BatchCallback& callback);
  void ListDirOfMainKeyInBatchs(kalder::Error& error, const BatchCallback& callback);

  int ListBackupDir(const std::string& folder, std::vector<std::string>& names);
  int ListBackupFullDir(const std::string& folder, std::vector<std::wstring>& paths);
  int UpdateBackupDir(const std::string& folder, const std::vector<std::string>& names);
  void GetExtraPath(const std::string& folder, const std::vector<std::string>& names,
                    std::vector<std::string>& extra);
  void FilterFilesofDirx(const std::vector<std::string>& folders,
                         std::vector<CFilterDirectoryX>& rules);
  void FilterFilesOfDirx(const std::vector<std::string>& folders, std::vector<std::string>& files,
                         std::vector<std::string>& newFolders);

  const std::shared_ptr<TavlenContext>& Context() const { return m_context; }

  // Names in the order the selective-sync tree shows them: digit runs compare as numbers,
  // letters without regard to case.
  static void SortLogically(std::vector<std::string>& names);

 private:
  std::wstring GetDataBasePathAndCreate(uint64_t uin);
  std::shared_ptr<CPathFilterHelper> FilterHelper() const {
    return std::atomic_load(&m_filterHelper);
  }

  std::shared_ptr<TavlenContext> m_context;
  std::shared_ptr<CPathFilterHelper> m_filterHelper;
  // Shared with the listing callbacks, which may come after the helper has gone.
  std::shared_ptr<std::atomic<bool>> m_isInit = std::make_shared<std::atomic<bool>>(false);
  // The filter store when this helper had to create it.
  std::unique_ptr<CFilterHelperDB> m_ownedStore;
};

}  // namespace VurUrar

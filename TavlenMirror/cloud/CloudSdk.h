#pragma once
// The drive metadata SDK calls of the cloud jobs and the path helper.  By default they go to
// the process-wide OrbiTavlenSDK (OrbiSingleton<OrbiTavlenSDK>::sharedInstance()); a test puts
// an SDK of its own in place to script answers, threads and failures.
//
//   cloudSdk().createDir(parentKey, "Docs", 0755, done);
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "platform/drivesdk/OrbiTavlenSDK.h"

class CloudSdk {
 public:
  using DirItemPtr = OrbiTavlenSDK::DirItemPtr;
  using FileItemPtr = OrbiTavlenSDK::FileItemPtr;
  using FileList = OrbiTavlenSDK::FileList;
  using SimpleDirList =
      std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::DiskSimpleDirItem>>>;
  using DirRenameList = std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpDirRename>>>;
  using FileRenameList =
      std::shared_ptr<std::list<std::shared_ptr<tavlen::lite::BatchOpFileRename>>>;

  virtual ~CloudSdk() = default;

  virtual void deleteDirFile(SimpleDirList dirs, FileList files,
                             OrbiTavlenSDK::ResultCallback done) = 0;
  virtual void checkDownloadFile(unsigned owner, tavlen::lite::FileItem& file,
                                 OrbiTavlenSDK::DownloadCheckCallback done) = 0;
  virtual void checkUploadFile(tavlen::lite::FileItem& file, const std::string& checkSha,
                               OrbiTavlenSDK::UploadCheckCallback done) = 0;
  // The checks answered on the caller's thread (done runs before they return); false when
  // nothing was sent and the asynchronous call must be made instead.
  virtual bool checkDownloadFileHere(unsigned owner, tavlen::lite::FileItem& file,
                                     OrbiTavlenSDK::DownloadCheckCallback done) {
    (void)owner;
    (void)file;
    (void)done;
    return false;
  }
  virtual bool checkUploadFileHere(tavlen::lite::FileItem& file, const std::string& checkSha,
                                   OrbiTavlenSDK::UploadCheckCallback done) {
    (void)file;
    (void)checkSha;
    (void)done;
    return false;
  }
  // `attr`: the folder's permission and sticky bits (01777); 0 for none.
  virtual void createDir(const std::string& parentKey, const std::string& name, uint64_t attr,
                         OrbiTavlenSDK::DirCallback done) = 0;
  virtual void moveDirFile(DirRenameList dirs, FileRenameList files,
                           const std::string& srcParentKey, const std::string& dstParentKey,
                           OrbiTavlenSDK::ResultCallback done) = 0;
  virtual void modifyDir(DirItemPtr oldDir, DirItemPtr newDir, const std::string& checkDigest,
                         OrbiTavlenSDK::ResultCallback done) = 0;
  virtual void modifyFile(FileItemPtr oldFile, FileItemPtr newFile,
                          OrbiTavlenSDK::ResultCallback done) = 0;
  virtual void fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done) = 0;
  // The change fetch that waits up to `hold` for a change when there is none yet; its id for
  // abandonCloudDirChange (0 from an SDK without holds, which answers at once).
  virtual uint64_t fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done,
                                       std::chrono::milliseconds hold) {
    (void)hold;
    fetchCloudDirChange(std::move(done));
    return 0;
  }
  virtual void abandonCloudDirChange(uint64_t id) { (void)id; }
  virtual void fetchDirNumberRecursively(const std::string& dirKey,
                                         OrbiTavlenSDK::NumberCallback done) = 0;
  virtual void fetchDirFileListRecursively(const std::string& dirKey,
                                           OrbiTavlenSDK::RecursiveListCallback done) = 0;
  virtual void cancelRecursive() = 0;
  // The direct children of a folder (calls with finished false may come first).
  virtual void fetchDirFileList(const std::string& dirKey, OrbiTavlenSDK::ListCallback done,
                                bool useMemory) = 0;
  virtual void addChangedDirkey(const std::string& dirKey) = 0;
  virtual void addChangedFile(const tavlen::lite::FileItem& file) = 0;
  // A block upload's storing is under way, and its end with the time it gave its folder (0 when
  // nothing was stored): OrbiTavlenSDK::ownCommitBegins and ownCommitEnds.
  virtual void ownCommitBegins() = 0;
  virtual void ownCommitEnds(const std::string& dirKey, uint64_t folderTime) = 0;
  virtual void setFetchDirFilter(OrbiTavlenSDK::FetchFilter filter) = 0;
  virtual void registerContext(std::shared_ptr<OrbiTavlenSDKContext> context) = 0;
  virtual std::shared_ptr<OrbiTavlenSDKContext> getContext() = 0;
  virtual void reset() = 0;
  virtual uint64_t memoryDirCount() = 0;
  virtual uint64_t memoryFileCount() = 0;

  virtual DirItemPtr queryDirAtPath(const std::string& rootKey,
                                    const std::list<std::string>& components) = 0;
  virtual FileItemPtr queryFileAtPath(const std::string& rootKey,
                                      const std::list<std::string>& components) = 0;
  virtual std::list<std::string> queryPathFromDirkey(const std::string& dirKey,
                                                     std::string& topKey) = 0;
};

// The SDK in force: the one a test put in place, else the process-wide OrbiTavlenSDK.
CloudSdk& cloudSdk();
// Puts an SDK in place (null: the process-wide OrbiTavlenSDK again).  For tests.
void setCloudSdkForTesting(std::shared_ptr<CloudSdk> sdk);

/*
 * Forwards the cloud jobs' metadata calls to the process-wide SDK, or hands out a substitute that
 * a test has put in place. cloudSdk() makes that choice anew on each call, reading the
 * substitute's slot under a mutex and falling back to one forwarding object.
 * setCloudSdkForTesting() writes the same slot under the same mutex. The mutex covers the choice
 * alone, not the calls then made through the returned reference.
 */
#include "cloud/CloudSdk.h"

#include <mutex>

#include "platform/orbicore/OrbiSingleton.h"

namespace {

// Every call goes to the process-wide drive metadata SDK.
class OrbiCloudSdk : public CloudSdk {
 public:
  void deleteDirFile(SimpleDirList dirs, FileList files,
                     OrbiTavlenSDK::ResultCallback done) override {
    sdk()->deleteDirFile(std::move(dirs), std::move(files), std::move(done));
  }
  // The caller's own item is passed on, so whatever the SDK writes into it is visible to the
  // caller.
  void checkDownloadFile(unsigned owner, tavlen::lite::FileItem& file,
                         OrbiTavlenSDK::DownloadCheckCallback done) override {
    sdk()->checkDownloadFile(owner, file, std::move(done));
  }
  void checkUploadFile(tavlen::lite::FileItem& file, const std::string& checkSha,
                       OrbiTavlenSDK::UploadCheckCallback done) override {
    sdk()->checkUploadFile(file, checkSha, std::move(done));
  }
  // Replaces the base version, which declines every request. The result is passed back unchanged,
  // so false still sends the caller to the asynchronous check; a caller that moved its callback in
  // here has none left for that second call.
  bool checkDownloadFileHere(unsigned owner, tavlen::lite::FileItem& file,
                             OrbiTavlenSDK::DownloadCheckCallback done) override {
    return sdk()->checkDownloadFileHere(owner, file, std::move(done));
  }
  bool checkUploadFileHere(tavlen::lite::FileItem& file, const std::string& checkSha,
                           OrbiTavlenSDK::UploadCheckCallback done) override {
    return sdk()->checkUploadFileHere(file, checkSha, std::move(done));
  }
  void createDir(const std::string& parentKey, const std::string& name, uint64_t attr,
                 OrbiTavlenSDK::DirCallback done) override {
    sdk()->createDir(parentKey, name, attr, std::move(done));
  }
  void moveDirFile(DirRenameList dirs, FileRenameList files, const std::string& srcParentKey,
                   const std::string& dstParentKey, OrbiTavlenSDK::ResultCallback done) override {
    sdk()->moveDirFile(std::move(dirs), std::move(files), srcParentKey, dstParentKey,
                       std::move(done));
  }
  void modifyDir(DirItemPtr oldDir, DirItemPtr newDir, const std::string& checkDigest,
                 OrbiTavlenSDK::ResultCallback done) override {
    sdk()->modifyDir(std::move(oldDir), std::move(newDir), checkDigest, std::move(done));
  }
  void modifyFile(FileItemPtr oldFile, FileItemPtr newFile,
                  OrbiTavlenSDK::ResultCallback done) override {
    sdk()->modifyFile(std::move(oldFile), std::move(newFile), std::move(done));
  }
  void fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done) override {
    sdk()->fetchCloudDirChange(std::move(done));
  }
  // Without this override the base version would drop the hold and return 0, leaving the caller no
  // id to abandon the wait with.
  uint64_t fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done,
                               std::chrono::milliseconds hold) override {
    return sdk()->fetchCloudDirChange(std::move(done), hold);
  }
  void abandonCloudDirChange(uint64_t id) override { sdk()->abandonCloudDirChange(id); }
  void fetchDirNumberRecursively(const std::string& dirKey,
                                 OrbiTavlenSDK::NumberCallback done) override {
    sdk()->fetchDirNumberRecursively(dirKey, std::move(done));
  }
  void fetchDirFileListRecursively(const std::string& dirKey,
                                   OrbiTavlenSDK::RecursiveListCallback done) override {
    sdk()->fetchDirFileListRecursively(dirKey, std::move(done));
  }
  void cancelRecursive() override { sdk()->cancelRecursive(); }
  void fetchDirFileList(const std::string& dirKey, OrbiTavlenSDK::ListCallback done,
                        bool useMemory) override {
    sdk()->fetchDirFileList(dirKey, std::move(done), useMemory);
  }
  void addChangedDirkey(const std::string& dirKey) override { sdk()->addChangedDirkey(dirKey); }
  void addChangedFile(const tavlen::lite::FileItem& file) override { sdk()->addChangedFile(file); }
  void ownCommitBegins() override { sdk()->ownCommitBegins(); }
  void ownCommitEnds(const std::string& dirKey, uint64_t folderTime) override {
    sdk()->ownCommitEnds(dirKey, folderTime);
  }
  void setFetchDirFilter(OrbiTavlenSDK::FetchFilter filter) override {
    sdk()->setFetchDirFilter(std::move(filter));
  }
  void registerContext(std::shared_ptr<OrbiTavlenSDKContext> context) override {
    sdk()->registerContext(std::move(context));
  }
  std::shared_ptr<OrbiTavlenSDKContext> getContext() override { return sdk()->getContext(); }
  void reset() override { sdk()->reset(); }
  uint64_t memoryDirCount() override { return sdk()->memoryDirCount(); }
  uint64_t memoryFileCount() override { return sdk()->memoryFileCount(); }
  DirItemPtr queryDirAtPath(const std::string& rootKey,
                            const std::list<std::string>& components) override {
    return sdk()->queryDirAtPath(rootKey, components);
  }
  FileItemPtr queryFileAtPath(const std::string& rootKey,
                              const std::list<std::string>& components) override {
    return sdk()->queryFileAtPath(rootKey, components);
  }
  std::list<std::string> queryPathFromDirkey(const std::string& dirKey,
                                             std::string& topKey) override {
    return sdk()->queryPathFromDirkey(dirKey, topKey);
  }

 private:
  // Looked up on each call instead of being stored, so the forwarder has no members and building
  // it does not touch the SDK.
  static OrbiTavlenSDK* sdk() { return OrbiSingleton<OrbiTavlenSDK>::sharedInstance(); }
};

// Allocated once and not deleted, so the mutex remains usable by calls that arrive while static
// objects are being destroyed at exit.
std::mutex& SdkLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Gives out the slot itself, not a copy, so SdkLock() must be held while it is read or replaced.
// It starts null, which selects the forwarder.
std::shared_ptr<CloudSdk>& Injected() {
  static auto* sdk = new std::shared_ptr<CloudSdk>;
  return *sdk;
}

}  // namespace

// The reference carries no share of ownership: one to an injected SDK may dangle after the next
// setCloudSdkForTesting(), so fetch it for each use and do not store it.
CloudSdk& cloudSdk() {
  {
    std::lock_guard<std::mutex> g(SdkLock());
    // A test's SDK lives until the test puts another in place, after its jobs have ended.
    if (CloudSdk* injected = Injected().get()) return *injected;
  }
  // Built by the first call that finds the slot null; the language makes this initialisation safe
  // between threads, so SdkLock() is not needed. The object is not deleted, which keeps the
  // reference valid until the process ends.
  static OrbiCloudSdk* orbi = new OrbiCloudSdk;
  return *orbi;
}

void setCloudSdkForTesting(std::shared_ptr<CloudSdk> sdk) {
  std::lock_guard<std::mutex> g(SdkLock());
  // The slot's share of the previous SDK is released here with the lock still held. If it was the
  // last one, that SDK's destructor runs now and must not call cloudSdk(), since std::mutex cannot
  // be locked twice by one thread.
  Injected() = std::move(sdk);
}

#pragma once
// A scripted drive metadata SDK for the job tests: every call is recorded and its callback is
// kept until the test answers it (on the test's thread or on a thread of its choice); a call
// can be made to throw.  Path queries answer from small maps.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudSdk.h"

class FakeCloudSdk : public CloudSdk {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;  // the identifying values the call carried
  };

  // ----- scripting -----
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  size_t pendingCount() {
    std::lock_guard<std::mutex> g(lock_);
    return pending_.size();
  }
  // Answers the oldest outstanding call with `code` (and the answer the call's kind takes).
  void answer(int code) { takeOldest()(code); }
  // Answers the oldest outstanding call twice, as an SDK that calls back again after its answer
  // might; the callback is let go only after the second call.
  void answerTwice(int first, int second) {
    auto fire = takeOldest();
    fire(first);
    fire(second);
  }
  // Answers it on a new thread and waits for that thread; returns the thread's id.
  std::thread::id answerOnThread(int code) {
    auto fire = takeOldest();
    std::thread t([fire, code] { fire(code); });
    const auto id = t.get_id();
    t.join();
    return id;
  }
  // Waits (up to `bound`) until `op` has been called `n` times; true when so.
  bool waitForCalls(const std::string& op, size_t n, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(lock_);
    return called_.wait_for(g, bound, [&] {
      size_t count = 0;
      for (const auto& c : calls_) count += c.op == op;
      return count >= n;
    });
  }
  void throwOnNextCall(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    throwNext_ = what;
  }

  std::shared_ptr<tavlen::lite::DirItem> createdDir;  // handed to createDir's callback
  tavlen::lite::DiskFileDownloadRspItem downloadAnswer;
  tavlen::lite::DiskFileUploadMsgRsp uploadAnswer;
  int cancelRecursiveCalls = 0;
  // The recursive fetches keep their callbacks here for the test to drive.
  OrbiTavlenSDK::NumberCallback numberDone;
  OrbiTavlenSDK::RecursiveListCallback listDone;
  OrbiTavlenSDK::ChangeCallback changeDone;
  std::map<std::string, std::shared_ptr<tavlen::lite::DirItem>> dirsByPath;  // "a/b" -> item
  std::map<std::string, std::shared_ptr<tavlen::lite::FileItem>> filesByPath;
  std::map<std::string, std::pair<std::list<std::string>, std::string>> pathsByKey;  // names, top
  std::vector<std::string> queriedPaths;

  // ----- the SDK -----
  void deleteDirFile(SimpleDirList dirs, FileList files,
                     OrbiTavlenSDK::ResultCallback done) override {
    std::vector<std::string> args{std::to_string(dirs ? dirs->size() : 0),
                                  std::to_string(files ? files->size() : 0)};
    record("deleteDirFile", args, [done](int code) { done(code); });
  }
  void checkDownloadFile(unsigned owner, tavlen::lite::FileItem& file,
                         OrbiTavlenSDK::DownloadCheckCallback done) override {
    record("checkDownloadFile", {file.file_id()}, [this, done](int code) {
      tavlen::lite::DiskFileDownloadRspItem a = downloadAnswer;
      done(a, code);
    });
  }
  void checkUploadFile(tavlen::lite::FileItem& file, const std::string& checkSha,
                       OrbiTavlenSDK::UploadCheckCallback done) override {
    record("checkUploadFile", {file.filename(), checkSha}, [this, done](int code) {
      tavlen::lite::DiskFileUploadMsgRsp a = uploadAnswer;
      done(a, code);
    });
  }
  void createDir(const std::string& parentKey, const std::string& name, uint64_t,
                 OrbiTavlenSDK::DirCallback done) override {
    record("createDir", {parentKey, name}, [this, done](int code) { done(createdDir, code); });
  }
  void moveDirFile(DirRenameList dirs, FileRenameList files, const std::string& src,
                   const std::string& dst, OrbiTavlenSDK::ResultCallback done) override {
    record("moveDirFile", {std::to_string(dirs->size()), std::to_string(files->size()), src, dst},
           [done](int code) { done(code); });
  }
  void modifyDir(DirItemPtr oldDir, DirItemPtr newDir, const std::string& checkDigest,
                 OrbiTavlenSDK::ResultCallback done) override {
    record("modifyDir", {oldDir->dir_key(), newDir->dir_name(), checkDigest},
           [done](int code) { done(code); });
  }
  void modifyFile(FileItemPtr oldFile, FileItemPtr newFile,
                  OrbiTavlenSDK::ResultCallback done) override {
    record("modifyFile", {oldFile->file_id(), newFile->filename()},
           [done](int code) { done(code); });
  }
  void fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done) override {
    changeDone = done;
    record("fetchCloudDirChange", {}, nullptr);
  }
  // A held fetch is recorded alike, with its hold in ms; its id is its number among them.
  uint64_t fetchCloudDirChange(OrbiTavlenSDK::ChangeCallback done,
                               std::chrono::milliseconds hold) override {
    changeDone = done;
    record("fetchCloudDirChange", {std::to_string(hold.count())}, nullptr);
    std::lock_guard<std::mutex> g(lock_);
    return ++heldFetches_;
  }
  void abandonCloudDirChange(uint64_t id) override {
    record("abandonCloudDirChange", {std::to_string(id)}, nullptr);
  }
  void fetchDirNumberRecursively(const std::string& dirKey,
                                 OrbiTavlenSDK::NumberCallback done) override {
    numberDone = done;
    record("fetchDirNumberRecursively", {dirKey}, nullptr);
  }
  void fetchDirFileListRecursively(const std::string& dirKey,
                                   OrbiTavlenSDK::RecursiveListCallback done) override {
    listDone = done;
    record("fetchDirFileListRecursively", {dirKey}, nullptr);
  }
  void cancelRecursive() override { ++cancelRecursiveCalls; }
  // Listings answer at once, on a thread of their own, with what listingOf holds for the key.
  void fetchDirFileList(const std::string& dirKey, OrbiTavlenSDK::ListCallback done,
                        bool) override {
    OrbiTavlenSDK::DirList dirs = std::make_shared<std::list<DirItemPtr>>();
    OrbiTavlenSDK::FileList files = std::make_shared<std::list<FileItemPtr>>();
    {
      std::lock_guard<std::mutex> g(lock_);
      calls_.push_back(Call{"fetchDirFileList", {dirKey}});
      auto it = listingOf.find(dirKey);
      if (it != listingOf.end()) {
        *dirs = it->second.first;
        *files = it->second.second;
      }
    }
    std::thread([done, dirs, files] {
      done(dirs, files, true, OrbiTavlenDataFromServer, 0);
    }).detach();
  }
  void addChangedDirkey(const std::string& dirKey) override {
    record("addChangedDirkey", {dirKey}, nullptr);
  }
  void addChangedFile(const tavlen::lite::FileItem& file) override {
    record("addChangedFile", {file.pdir_key(), file.file_id(), file.filename()}, nullptr);
  }
  void ownCommitBegins() override {}
  void ownCommitEnds(const std::string&, uint64_t) override {}
  void setFetchDirFilter(OrbiTavlenSDK::FetchFilter filter) override {
    fetchFilter = std::move(filter);
  }
  void registerContext(std::shared_ptr<OrbiTavlenSDKContext> c) override { context = std::move(c); }
  std::shared_ptr<OrbiTavlenSDKContext> getContext() override { return context; }
  void reset() override { record("reset", {}, nullptr); }
  uint64_t memoryDirCount() override { return 0; }
  uint64_t memoryFileCount() override { return 0; }

  std::map<std::string, std::pair<std::list<DirItemPtr>, std::list<FileItemPtr>>> listingOf;
  OrbiTavlenSDK::FetchFilter fetchFilter;
  std::shared_ptr<OrbiTavlenSDKContext> context;

  DirItemPtr queryDirAtPath(const std::string& rootKey,
                            const std::list<std::string>& components) override {
    const std::string p = join(components);
    queriedPaths.push_back("dir:" + rootKey + ":" + p);
    auto it = dirsByPath.find(p);
    return it == dirsByPath.end() ? nullptr : it->second;
  }
  FileItemPtr queryFileAtPath(const std::string& rootKey,
                              const std::list<std::string>& components) override {
    const std::string p = join(components);
    queriedPaths.push_back("file:" + rootKey + ":" + p);
    auto it = filesByPath.find(p);
    return it == filesByPath.end() ? nullptr : it->second;
  }
  std::list<std::string> queryPathFromDirkey(const std::string& dirKey,
                                             std::string& topKey) override {
    auto it = pathsByKey.find(dirKey);
    if (it == pathsByKey.end()) {
      topKey = dirKey;
      return {};
    }
    topKey = it->second.second;
    return it->second.first;
  }

 private:
  static std::string join(const std::list<std::string>& parts) {
    std::string p;
    for (const auto& c : parts) p += (p.empty() ? "" : "/") + c;
    return p;
  }
  void record(const std::string& op, std::vector<std::string> args, std::function<void(int)> fire) {
    std::string toThrow;
    {
      std::lock_guard<std::mutex> g(lock_);
      calls_.push_back(Call{op, std::move(args)});
      called_.notify_all();
      toThrow.swap(throwNext_);
      if (toThrow.empty() && fire) pending_.push_back(std::move(fire));
    }
    if (!toThrow.empty()) throw std::runtime_error(toThrow);
  }
  std::function<void(int)> takeOldest() {
    std::lock_guard<std::mutex> g(lock_);
    if (pending_.empty()) throw std::logic_error("no outstanding call");
    auto fire = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return fire;
  }

  std::mutex lock_;
  std::condition_variable called_;
  std::vector<Call> calls_;
  std::vector<std::function<void(int)>> pending_;
  std::string throwNext_;
  uint64_t heldFetches_ = 0;
};

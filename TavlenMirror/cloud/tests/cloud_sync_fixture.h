#pragma once
// A sync folder on the local disk kept in agreement with a drive service through the cloud
// repository and the engine's client: the pieces the sync service wires together, for tests
// and the benchmark.
//
//   SyncPair a(localRoot, workFolder, rootKey);   // opens the client (paused until the first sync)
//   a.sync();                                     // one full run, waited for
//   SyncPair::tree(localRoot)                     // relative path -> content ("/" for folders)
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "cloud/ServerRepo.h"
#include "cloud/tests/drive_helpers.h"
#include "platform/drivesvc/tests/service_fixture.h"
#include "platform/orbicore/Logger.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/LocalRepository.h"
#include "kalderCore/public/sync/Client.h"
#include "kalderCore/public/sync/Syncline.h"
#include "platform/win/codepage.h"

namespace cloudtest {

// The cloud repository with the change notification the watcher would give, and what another
// device does on the drive the moment before a push of this one reaches it.
class TestServerRepo : public ServerRepo {
 public:
  using ServerRepo::push;
  void rescanAll() { notifyChanged({}, true); }
  // Called on the pushing worker with the push's path; set before the run that pushes.
  std::function<void(const kalder::FilePath&)> beforePush;

  void push(kalder::AccessPromise& promise, const kalder::FilePath& path,
            const kalder::FileInfoPtr& expected, const kalder::FileBodyPtr& body,
            int32_t option) override {
    if (beforePush) beforePush(path);
    ServerRepo::push(promise, path, expected, body, option);
  }
};

// A client that remembers the outcome of every run.
class WaitingClient : public kalder::Client {
 public:
  struct Outcome {
    int code = 0;
    std::wstring message;
  };
  size_t count() {
    std::lock_guard<std::mutex> g(mutex_);
    return outcomes_.size();
  }
  bool waitFor(size_t n, int seconds) {
    std::unique_lock<std::mutex> g(mutex_);
    return cv_.wait_for(g, std::chrono::seconds(seconds), [&] { return outcomes_.size() >= n; });
  }
  Outcome at(size_t i) {
    std::lock_guard<std::mutex> g(mutex_);
    return outcomes_.at(i);
  }

 protected:
  void onSyncComplete(const kalder::SyncInfoPtr& run) override {
    const kalder::Error r = run->getResult();
    std::lock_guard<std::mutex> g(mutex_);
    outcomes_.push_back(Outcome{r.code(), r.message()});
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

class SyncPair {
 public:
  SyncPair(const std::string& localRoot, const std::string& work, const std::string& rootKey) {
    root_ = kalder::FilePath(winplat::Utf8ToWide(localRoot));
    std::filesystem::create_directories(localRoot);
    std::filesystem::create_directories(work + "/downloads");
    disk_.reset(new kalder::DiskRepo(root_,
                                     kalder::FilePath(winplat::Utf8ToWide(work + "/library.db")),
                                     kalder::FilePath(winplat::Utf8ToWide(work + "/recycle"))));
    repo_ = std::make_shared<TestServerRepo>();
    repo_->setWatchClock(watchClock_);  // no polling: the test says when
    repo_->init(work + "/downloads", "Linux", "6", "3.0.0.688", "qua", "test", 30236, rootKey,
                std::make_shared<Context>());
    for (const auto& lane : ServerRepo::kLanes)
      repo_->groupExecutor().getExecutor(lane.key, true)->setConcurrency(lane.concurrency);
    client_ = new WaitingClient();
    kalder::Error error;
    opened_ =
        kalder::Client::openInternal(client_, root_, disk_.get(), repo_.get(), error) != nullptr;
    if (!opened_) {
      client_ = nullptr;
      openError_ = error.describe();
    }
  }
  ~SyncPair() {
    kalder::Client::close(client_);
    repo_.reset();
    disk_.reset();
  }
  bool opened() const { return opened_; }
  const std::wstring& openError() const { return openError_; }

  // One full run of both sides; answers its outcome.
  WaitingClient::Outcome sync(int seconds = 120) {
    const size_t before = client_->count();
    repo_->rescanAll();
    if (before == 0 && !started_) {
      started_ = true;
      client_->resume(true);
    } else {
      client_->syncNow();
    }
    if (!client_->waitFor(before + 1, seconds)) return WaitingClient::Outcome{-999, L"timed out"};
    return client_->at(before);
  }
  WaitingClient* client() { return client_; }
  TestServerRepo& repo() { return *repo_; }
  ManualWatchClock& watchClock() { return *watchClock_; }

  // Relative path -> content of every file ("/" marks a folder); the work folder and staging
  // files are left out; files above 1 MiB are given as their size.
  static std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), root).string();
      if (rel.rfind(".kalder", 0) == 0) {
        it.disable_recursion_pending();
        continue;
      }
      if (rel.find(kalder::kCopyTemporaryInfix) != std::string::npos) continue;
      if (it->is_directory()) {
        out[rel] = "/";
      } else if (it->file_size() > (1u << 20)) {
        out[rel] = "size " + std::to_string(it->file_size());
      } else {
        std::ifstream in(it->path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out[rel] = s.str();
      }
    }
    return out;
  }

 private:
  kalder::FilePath root_;
  std::shared_ptr<ManualWatchClock> watchClock_ = std::make_shared<ManualWatchClock>();
  std::unique_ptr<kalder::DiskRepo> disk_;
  std::shared_ptr<TestServerRepo> repo_;
  WaitingClient* client_ = nullptr;
  bool opened_ = false;
  bool started_ = false;
  std::wstring openError_;
};

inline void writeText(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace cloudtest

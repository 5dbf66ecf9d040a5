// A folder kept by the engine and the cloud change watcher reaches agreement with the drive
// whatever the moment of a change made elsewhere: files added to folders the running sync had
// listed already, had just listed, or had still to list arrive with the watcher's notification
// (its held request ends with the change; its pace and the client's clock are moved by hand),
// and the watcher's overflow flag makes the next run list the whole cloud tree again.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/tests/cloud_fixture.h"
#include "cloud/ServerWatcher.h"
#include "cloud/tests/cloud_sync_fixture.h"
#include "kalderCore/public/common/Looper.h"
#include "platform/drivesvc/DeviceClient.h"
#include "tavlen_lite_message.pb.h"

using cloudtest::DriveFixture;
using cloudtest::SyncPair;

namespace {

// The local drive service with a hook before each folder listing the SDK asks for, a count of
// listings per folder, and an overflow flag forced into the next change-feed answer.
class HookedDrive : public cloudtest::ForwardingDrive {
 public:
  using ForwardingDrive::ForwardingDrive;

  // Called with the folder key before its listing is sent, on the asking thread.
  void setBeforeListing(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(mutex_);
    beforeListing_ = std::move(hook);
  }
  void forceOverflowOnce() { overflowNext_ = true; }
  int listings(const std::string& key) {
    std::lock_guard<std::mutex> g(mutex_);
    return listings_[key];
  }
  void clearCounts() {
    std::lock_guard<std::mutex> g(mutex_);
    listings_.clear();
  }

  drivesvc::RequestId sendRequest(uint64_t uin, uint32_t cmd, const std::string& body,
                                  drivesvc::ReplyCallback done) override {
    if (cmd == drivesvc::kCmdDirFileList) {
      tavlen::lite::MsgBody env;
      env.ParseFromString(body);
      const auto& req = env.reqmsg_body().diskdirfileinfolistmsgreq_body();
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (req.local_version().empty() || req.local_version() == "0") ++listings_[req.dir_key()];
        hook = beforeListing_;
      }
      if (hook) hook(req.dir_key());
    }
    if (cmd == drivesvc::kCmdDirChanges && overflowNext_.exchange(false)) {
      return inner_->sendRequest(uin, cmd, body, [done](const drivesvc::Reply& reply) {
        drivesvc::Reply changed = reply;
        tavlen::lite::MsgBody env;
        if (reply.ok() && env.ParseFromString(reply.body)) {
          auto* feed = env.mutable_rspmsg_body()->mutable_diskdirchangedtimestampgetmsgrsp_body();
          feed->clear_dir_list();
          feed->set_need_full_sync(true);
          changed.body = env.SerializeAsString();
        }
        done(changed);
      });
    }
    return inner_->sendRequest(uin, cmd, body, std::move(done));
  }
  // Listings and the change feed always go through sendRequest, where they are watched.
  bool sendRequestHere(uint64_t uin, uint32_t cmd, const std::string& body,
                       drivesvc::Reply* reply) override {
    if (cmd == drivesvc::kCmdDirFileList || cmd == drivesvc::kCmdDirChanges) return false;
    return ForwardingDrive::sendRequestHere(uin, cmd, body, reply);
  }

 private:
  std::mutex mutex_;
  std::function<void(const std::string&)> beforeListing_;
  std::map<std::string, int> listings_;
  std::atomic<bool> overflowNext_{false};
};

class WatchAgreement : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    hooked_ = std::make_shared<HookedDrive>(service_);
    cloudtest::useService(hooked_);
    drivesvc::DeviceClient phone(*service_);
    for (const char* name : {"f1", "f2", "f3"}) {
      std::string key, id;
      ASSERT_EQ(0, phone.createDir(rootKey_, name, &key));
      ASSERT_EQ(0, phone.putFile(key, "first.txt", std::string("first in ") + name, &id));
      keys_[name] = key;
    }
    local_ = folder_ + "/b";
    pair_ = std::make_unique<SyncPair>(local_, local_ + "-work", rootKey_);
    ASSERT_TRUE(pair_->opened()) << pair_->openError();
    // The client's clock moves only when the test moves it.
    pair_->client()->looper()->setClock([this] { return now_.load(); });
  }
  void TearDown() override {
    pair_.reset();
    cloudtest::useService(service_);
    DriveFixture::TearDown();
  }

  // Moves the client's clock and wakes its loop.
  void advanceClient(int64_t ms) {
    now_ += ms;
    pair_->client()->looper()->setClock([this] { return now_.load(); });
  }
  // Results the watcher has handed on so far.
  size_t results() {
    size_t n = 0;
    for (const auto& l : lines()) n += l.rfind("ServerWatcher::handleResult - ", 0) == 0;
    return n;
  }
  // One watch period: the watcher hands on what changed since its last result.  Its request is
  // held until a change ends it; one resting in its pace after an earlier result is let ask
  // again (its clock is moved by hand).  Then (unless told not to) the client's change delay
  // passes, so that a run the notification asked for starts.
  void watchPeriod(bool thenRun = true) {
    auto& clock = pair_->watchClock();
    const size_t before = results();
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (results() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "the watcher handed nothing on";
      if (clock.waitForSleeperUntil(clock.nowMs() + ServerWatcher::kPaceMs,
                                    std::chrono::milliseconds(20)))
        clock.advance(ServerWatcher::kPaceMs);
    }
    if (thenRun) advanceClient(pair_->client()->changeDelay());
  }
  // Lets the client run until it has no run and nothing queued, moving its clock past each
  // change delay on the way; false when a run does not end within the bound.
  bool settled() {
    kalder::Client* client = pair_->client();
    for (int step = 0; step < 20; ++step) {
      const size_t done = pair_->client()->count();
      if (client->getRunState() != 0) {
        if (!pair_->client()->waitFor(done + 1, 60)) return false;
        client->getRunState();  // returns once the end of the run was handled
        continue;
      }
      if (!client->looper()->hasMessages(kalder::Client::MSG_SYNC, nullptr) &&
          !client->looper()->hasMessages(kalder::Client::MSG_SYNC_FORCED, nullptr)) {
        // A request taken off the queue whose run has not begun yet shows neither a run nor a
        // queued request, but its paths are still pending: that run is waited for.
        if (client->pendingPaths().empty()) return true;
        if (!pair_->client()->waitFor(done + 1, 60)) return false;
        client->getRunState();
        continue;
      }
      advanceClient(client->changeDelay());
      if (!pair_->client()->waitFor(done + 1, 60)) return false;
      client->getRunState();
    }
    return false;  // runs that never end in agreement
  }
  std::string content(const std::string& rel) { return SyncPair::tree(local_)[rel]; }

  static constexpr auto kBound = std::chrono::seconds(60);
  std::shared_ptr<HookedDrive> hooked_;
  std::map<std::string, std::string> keys_;
  std::string local_;
  std::unique_ptr<SyncPair> pair_;
  std::atomic<int64_t> now_{1700000000000};
};

TEST_F(WatchAgreement, FilesAddedWhileTheFolderIsScannedArriveWithTheWatchersNotification) {
  ASSERT_EQ(0, pair_->sync().code);
  EXPECT_EQ("first in f2", content("f2/first.txt"));

  // The run after the first one scans the whole tree again.  When its scan lists f3, another
  // device adds a file to f1 (listed earlier), to f2 (listed just before) and to f3 (listed
  // now), and the watcher's first request reports the three folders while the run goes on:
  // the run itself sees only the file in f3.
  std::atomic<int> f3Listings{0};
  std::atomic<bool> added{false};
  hooked_->setBeforeListing([&](const std::string& key) {
    // The run lists each folder three times: its count, its listing, then the scan.
    if (key != keys_["f3"] || ++f3Listings != 3) return;
    drivesvc::DeviceClient phone(*service_);
    std::string id;
    for (const char* name : {"f1", "f2", "f3"})
      ASSERT_EQ(0, phone.putFile(keys_[name], "late.txt", std::string("late in ") + name, &id));
    ASSERT_NO_FATAL_FAILURE(watchPeriod(false));
    added = true;
  });
  const size_t runs = pair_->client()->count();
  advanceClient(pair_->client()->changeDelay());
  ASSERT_TRUE(pair_->client()->waitFor(runs + 1, 60));
  ASSERT_TRUE(added.load());
  hooked_->setBeforeListing(nullptr);

  // The run that the notification asked for brings the three files into the folder.
  ASSERT_TRUE(settled());
  EXPECT_EQ("late in f1", content("f1/late.txt"));
  EXPECT_EQ("late in f2", content("f2/late.txt"));
  EXPECT_EQ("late in f3", content("f3/late.txt"));
}

TEST_F(WatchAgreement, TheWatchersOverflowFlagMakesTheNextRunListTheWholeCloudTree) {
  ASSERT_EQ(0, pair_->sync().code);
  ASSERT_TRUE(settled());
  hooked_->clearCounts();

  hooked_->forceOverflowOnce();
  // A folder marked changed here makes a held request ask the feed again.
  OrbiSingleton<OrbiTavlenSDK>::sharedInstance()->addChangedDirkey(rootKey_);
  ASSERT_NO_FATAL_FAILURE(watchPeriod());
  ASSERT_TRUE(settled());
  EXPECT_TRUE(logged("overflow_flag:1"));
  for (const char* name : {"f1", "f2", "f3"})
    EXPECT_GE(hooked_->listings(keys_[name]), 1) << name << " listed again";
  EXPECT_GE(hooked_->listings(rootKey_), 1);
}

}  // namespace

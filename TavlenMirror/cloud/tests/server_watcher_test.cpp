// The cloud change watcher: its first request at once when the first change listener registers,
// held by the SDK until a change committed elsewhere ends it; the notification and log line of
// a result, keys without a path left out, folders the SDK names as echoes marked so; the pace
// after a result with changes (on an injected clock), the next request at once after an empty
// one, a failed request asked again after the pause; a stop that abandons a held request and
// never waits for a pause, and the last listener leaving from inside a notification.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/ServerWatcher.h"
#include "cloud/tests/FakeCloudSdk.h"
#include "cloud/tests/cloud_fixture.h"

using cloudtest::DriveFixture;
using kalder::FilePath;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// What the change listener received, one batch a call.
struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<kalder::RecursiveFilePath>> batches;
  std::vector<bool> overflows;

  kalder::ChangeListener listener() {
    return kalder::ChangeListener(
        [this](const std::vector<kalder::RecursiveFilePath>& paths, bool overflow) {
          std::lock_guard<std::mutex> g(mutex);
          batches.push_back(paths);
          overflows.push_back(overflow);
          arrived.notify_all();
        });
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return arrived.wait_for(g, kBound, [&] { return batches.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mutex);
    return batches.size();
  }
};

}  // namespace

class WatcherOnDrive : public DriveFixture {};

TEST_F(WatcherOnDrive, TheFirstRequestGoesOutAtOnceAndHearsACommitOfAnotherServiceAsItIsMade) {
  auto counter = std::make_shared<drivetest::FeedCountingDrive>(service_);
  cloudtest::useService(counter);
  repo_ = makeRepo();  // its listing set the change cursor
  auto clock = std::make_shared<ManualWatchClock>();
  repo_->setWatchClock(clock);
  const int before = counter->feedAnswers();
  Received got;
  kalder::ListenerHandle handle = repo_->addListener(got.listener());
  // Asked and answered (nothing changed) without the clock moving: the request is now held.
  ASSERT_TRUE(counter->waitForFeedAnswers(before + 1, kBound));
  EXPECT_EQ(0u, got.count());

  // Another service object on the drive's folder (as another process has) commits a change.
  drivesvc::LocalServiceOptions options;
  options.folder = folder_ + "/service";
  auto other = drivesvc::LocalDriveService::open(options);
  ASSERT_TRUE(other);
  ASSERT_EQ(0, svctest::createDir(*other, rootKey_, "New").code());
  ASSERT_TRUE(got.waitFor(1));  // the clock never moved
  EXPECT_TRUE(logged("ServerWatcher::startfetch - fetchCloudDirChange errorcode:0"));
  EXPECT_TRUE(logged(
      "ServerWatcher::handleResult - dirkeySet count:1,changed_paths count:1,overflow_flag:0"));
  ASSERT_EQ(1u, got.batches[0].size());
  EXPECT_EQ(L"", got.batches[0][0].path.wstring());  // the sync root itself changed
  EXPECT_EQ(-1, got.batches[0][0].depth);

  // The pace after a result with changes has begun; the last listener's departure ends it at
  // once.
  ASSERT_TRUE(clock->waitForSleeperUntil(ServerWatcher::kPaceMs, kBound));
  auto stopped = std::async(std::launch::async, [&] { repo_->removeListener(handle); });
  EXPECT_EQ(std::future_status::ready, stopped.wait_for(kBound));
  cloudtest::useService(service_);
}

TEST_F(WatcherOnDrive, TheLastListenerLeavingDuringItsNotificationEndsTheWatcherSafely) {
  repo_ = makeRepo();
  auto clock = std::make_shared<ManualWatchClock>();
  repo_->setWatchClock(clock);
  kalder::ListenerHandle handle;
  std::promise<void> left;
  handle = repo_->addListener(
      kalder::ChangeListener([&](const std::vector<kalder::RecursiveFilePath>&, bool) {
        repo_->removeListener(handle);  // on the watcher's own worker
        left.set_value();
      }));
  ASSERT_EQ(0, svctest::createDir(*service_, rootKey_, "First").code());
  ASSERT_EQ(std::future_status::ready, left.get_future().wait_for(kBound));

  // A new listener gets a watcher of its own, which reports as usual.
  Received got;
  kalder::ListenerHandle second = repo_->addListener(got.listener());
  ASSERT_EQ(0, svctest::createDir(*service_, rootKey_, "Later").code());
  ASSERT_TRUE(got.waitFor(1));
  repo_->removeListener(second);
}

class WatcherScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    setCloudSdkForTesting(sdk_);
    Logger::setSink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    watcher_.reset();
    Logger::setSink(nullptr);
    setCloudSdkForTesting(nullptr);
  }
  void start() {
    kalder::ChangeListener listener = got_.listener();
    watcher_ = std::make_shared<ServerWatcher>(
        helper_,
        [listener](const std::vector<kalder::RecursiveFilePath>& paths, bool overflow) {
          listener(paths, overflow);
        },
        clock_);
    watcher_->start();
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
      if (l == text) return true;
    return false;
  }
  size_t fetches() {
    size_t n = 0;
    for (const auto& c : sdk_->calls()) n += c.op == "fetchCloudDirChange";
    return n;
  }
  static std::shared_ptr<std::set<std::string>> keys(std::set<std::string> k) {
    return std::make_shared<std::set<std::string>>(std::move(k));
  }

  std::shared_ptr<FakeCloudSdk> sdk_ = std::make_shared<FakeCloudSdk>();
  std::shared_ptr<ServerPathHelper> helper_ = std::make_shared<ServerPathHelper>("R");
  std::shared_ptr<ManualWatchClock> clock_ = std::make_shared<ManualWatchClock>();
  std::shared_ptr<ServerWatcher> watcher_;
  Received got_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST_F(WatcherScripted, KeysWithoutAPathUnderTheRootAreLeftOut) {
  sdk_->pathsByKey["B"] = {{"docs"}, "R"};
  sdk_->pathsByKey["H"] = {{"..", "etc"}, "R"};
  start();
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 1, kBound));
  EXPECT_EQ(std::vector<std::string>{"10000"}, sdk_->calls()[0].args) << "held up to 10 s";
  sdk_->changeDone(keys({"A", "B", "H"}), true, 0, nullptr);
  ASSERT_TRUE(got_.waitFor(1));
  ASSERT_EQ(1u, got_.batches[0].size());
  EXPECT_EQ(L"docs", got_.batches[0][0].path.wstring());
  EXPECT_TRUE(got_.overflows[0]);
  EXPECT_TRUE(logged(
      "ServerWatcher::handleResult - dirkeySet count:3,changed_paths count:1,overflow_flag:1"));
}

TEST_F(WatcherScripted, AFolderIsAnEchoOnlyWhenTheSdkSaysItsChangeWasNotMadeElsewhere) {
  sdk_->pathsByKey["A"] = {{"docs"}, "R"};
  sdk_->pathsByKey["B"] = {{"pics"}, "R"};
  start();
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 1, kBound));
  sdk_->changeDone(keys({"A", "B"}), false, 0, keys({"A"}));
  ASSERT_TRUE(got_.waitFor(1));
  ASSERT_EQ(2u, got_.batches[0].size());
  EXPECT_EQ(L"docs", got_.batches[0][0].path.wstring());
  EXPECT_FALSE(got_.batches[0][0].echo) << "changed elsewhere";
  EXPECT_EQ(L"pics", got_.batches[0][1].path.wstring());
  EXPECT_TRUE(got_.batches[0][1].echo) << "only our own commits";

  // Without the SDK's word every folder counts as changed elsewhere.
  ASSERT_TRUE(clock_->waitForSleeperUntil(ServerWatcher::kPaceMs, kBound));
  clock_->advance(ServerWatcher::kPaceMs);
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 2, kBound));
  sdk_->changeDone(keys({"A", "B"}), false, 0, nullptr);
  ASSERT_TRUE(got_.waitFor(2));
  ASSERT_EQ(2u, got_.batches[1].size());
  EXPECT_FALSE(got_.batches[1][0].echo);
  EXPECT_FALSE(got_.batches[1][1].echo);
}

TEST_F(WatcherScripted, AResultWithChangesPacesTheNextRequestAndAnEmptyOneAsksAgainAtOnce) {
  struct Case {
    const char* what;
    std::shared_ptr<std::set<std::string>> keys;
    bool overflow;
    bool paced;
  };
  const Case cases[] = {
      {"a changed folder", keys({"A"}), false, true},
      {"overflow alone", keys({}), true, true},
      {"the hold ran out", keys({}), false, false},
      {"success without a set", nullptr, false, false},
  };
  start();
  size_t asked = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", asked, kBound));
    const size_t notified = got_.count();
    sdk_->changeDone(c.keys, c.overflow, 0, nullptr);
    ASSERT_TRUE(got_.waitFor(notified + 1));
    if (c.paced) {
      const int64_t until = clock_->nowMs() + ServerWatcher::kPaceMs;
      ASSERT_TRUE(clock_->waitForSleeperUntil(until, kBound));
      EXPECT_EQ(asked, fetches()) << "the next request waits for the pace";
      clock_->advance(ServerWatcher::kPaceMs - 1);
      EXPECT_EQ(asked, fetches());
      clock_->advance(1);
    }
    ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", ++asked, kBound));
  }
  EXPECT_EQ(ServerWatcher::kPaceMs * 2, clock_->nowMs()) << "only the two results with changes";
}

TEST_F(WatcherScripted, AFailedRequestIsAskedAgainAfterThePauseWithoutNotifying) {
  start();
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 1, kBound));
  sdk_->changeDone(nullptr, false, 5, nullptr);
  EXPECT_TRUE(logged("ServerWatcher::startfetch - fetchCloudDirChange errorcode:5"));
  ASSERT_TRUE(clock_->waitForSleeperUntil(ServerWatcher::kPauseMs, kBound));
  EXPECT_FALSE(sdk_->waitForCalls("fetchCloudDirChange", 2, std::chrono::milliseconds(0)));
  clock_->advance(ServerWatcher::kPauseMs);
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 2, kBound));
  sdk_->changeDone(nullptr, false, 0, nullptr);  // success without a set
  ASSERT_TRUE(got_.waitFor(1));
  EXPECT_TRUE(got_.batches[0].empty());
  EXPECT_TRUE(
      logged("ServerWatcher::handleResult - dirkeySet count:4294967295,changed_paths "
             "count:0,overflow_flag:0"));
}

TEST_F(WatcherScripted, AWatcherGoneDuringAHeldRequestAbandonsItAndIgnoresItsLateAnswer) {
  auto silent = std::make_shared<ServerWatcher>(helper_, nullptr, clock_);
  silent->start();
  silent.reset();
  EXPECT_TRUE(sdk_->calls().empty()) << "a watcher without listener never asks";

  start();
  ASSERT_TRUE(sdk_->waitForCalls("fetchCloudDirChange", 1, kBound));
  watcher_.reset();  // the fake never answers: the destructor does not wait for the request
  ASSERT_TRUE(sdk_->waitForCalls("abandonCloudDirChange", 1, kBound));
  EXPECT_EQ(std::vector<std::string>{"1"}, sdk_->calls().back().args);
  sdk_->changeDone(keys({}), false, 0, nullptr);
  EXPECT_EQ(0u, got_.count());
}

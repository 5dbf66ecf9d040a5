// The cloud-folder lister against a local drive service: batches sorted as the selective-sync
// tree shows them, the main dir key's folder listed without a path query, a path that resolves
// to nothing answered as invalid, the backup record and the names new against it, and the
// partly selected folder rules made from the records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "base/Thread.h"
#include "platform/drivesdk/OrbiTavlenPathSDK.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "service/SyncPathHelper.h"
#include "service/SyncPathRule.h"
#include "service/TavlenContext.h"

namespace {

using namespace VurUrar;

// One call of the batch callback, copied out of its arguments. The defaults are what a test sees
// when no batch came at all: not finished, code 0, no names.
struct Batch {
  std::string path;
  std::vector<std::string> names;
  bool finished = false;
  int fileCount = 0;
  int code = 0;
  std::string message;
};

// Collects batches until the finished one.
struct Listing {
  std::mutex lock;
  std::condition_variable done;
  std::vector<Batch> batches;

  // The returned function holds a pointer to this Listing, so the Listing must outlive the
  // request; the tests wait in Final before it leaves scope. Each request gets its own, since a
  // finished batch left from an earlier one would end the wait at once.
  CSyncPathHelper::BatchCallback Callback() {
    return [this](const std::string& path, const std::vector<std::string>& names, bool finished,
                  int fileCount, int code, const std::string& message) {
      std::lock_guard<std::mutex> g(lock);
      batches.push_back(Batch{path, names, finished, fileCount, code, message});
      done.notify_all();
    };
  }
  Batch Final() {
    std::unique_lock<std::mutex> g(lock);
    // EXPECT rather than ASSERT, because a fatal check can't be used in a function that returns a
    // value. After 60 seconds without a finished batch the test fails but goes on with the last
    // batch, or an empty one. Names of earlier batches are not joined to it.
    EXPECT_TRUE(done.wait_for(g, std::chrono::seconds(60),
                              [&] { return !batches.empty() && batches.back().finished; }));
    return batches.empty() ? Batch() : batches.back();
  }
};

class SyncPathHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/service2helperXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    tmp = dir;
    for (const char* sub : {"home", "data", "run", "service"})
      boost::filesystem::create_directories(tmp + "/" + sub);
    setenv("HOME", (tmp + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp + "/run").c_str(), 1);
    service = drivesvc::LocalDriveService::open({tmp + "/service"});
    ASSERT_TRUE(service);
    // The SDK object is shared by the whole process, so the service set here would reach later
    // tests if TearDown did not take it out again.
    OrbiSingleton<OrbiTavlenPathSDK>::sharedInstance()->setService(service);
    // The worker starts before the helper is made, because the helper is handed its message loop.
    ASSERT_EQ(1, worker.StartThread());
    helper.reset(new CSyncPathHelper(worker.GetMsgLoop()));
  }
  void TearDown() override {
    // Undoes SetUp backwards: the helper goes while its loop still runs, the thread stops, and
    // only then is the service released and its folder removed.
    helper.reset();
    worker.StopThread();
    OrbiSingleton<OrbiTavlenPathSDK>::sharedInstance()->setService(nullptr);
    service.reset();
    boost::system::error_code ec;
    boost::filesystem::remove_all(tmp, ec);
  }

  std::string tmp;
  std::shared_ptr<drivesvc::LocalDriveService> service;
  CThreadDefault worker{"sync-path-helper"};
  std::unique_ptr<CSyncPathHelper> helper;
};

TEST_F(SyncPathHelperTest, BatchesAreSortedWithNumbersByValueAndCaseIgnored) {
  drivesvc::DeviceClient phone(*service);
  const std::string main = phone.mainKey();
  std::string docs;
  for (const char* name : {"a10", "a9", "B", "a2"})
    ASSERT_EQ(0, phone.createDir(main, name, name[0] == 'B' ? &docs : nullptr));
  ASSERT_EQ(0, phone.createDir(docs, "inner"));

  // The second argument ends up as the last part of the work path, checked two lines on.
  helper->Init(main, 77);
  EXPECT_TRUE(helper->GetIsInit());
  EXPECT_NE(std::string::npos, helper->Context()->workPath().find("/Zenvoro/TavlenDesk/77"));

  kalder::Error error;
  Listing root;
  helper->ListDirOfMainKeyInBatchs(error, root.Callback());
  const Batch top = root.Final();
  EXPECT_EQ(0, top.code);
  EXPECT_EQ("", top.path);
  // Plain byte order would give B, a10, a2, a9. Here the digits compare as numbers, 2 < 9 < 10,
  // and "B" sorts as "b", after the a's.
  EXPECT_EQ((std::vector<std::string>{"a2", "a9", "a10", "B"}), top.names);
  EXPECT_EQ(0, top.fileCount);

  Listing inner;
  // The folder was created as "B"; the lookup by path finds it in the other case too.
  helper->ListDirInBatchs(L"b", error, inner.Callback());
  EXPECT_EQ((std::vector<std::string>{"inner"}), inner.Final().names);

  Listing missing;
  helper->ListDirInBatchs(L"Nowhere/At/All", error, missing.Callback());
  const Batch invalid = missing.Final();
  // The failure arrives as a finished batch with its code and text, so a caller that waits for the
  // end is not left hanging.
  EXPECT_EQ(CSyncPathHelper::kInvalidPathCode, invalid.code);
  EXPECT_EQ(CSyncPathHelper::kInvalidPathText, invalid.message);
  EXPECT_TRUE(invalid.names.empty());
}

TEST_F(SyncPathHelperTest, TheBackupRecordTellsNewNamesAndMakesThePartlySelectedRules) {
  helper->Init("main", 78);
  std::vector<std::string> extra;
  // No record exists for this folder yet, so both names count as new.
  helper->GetExtraPath("x/y", {"A", "B"}, extra);
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), extra);

  EXPECT_EQ(1, helper->UpdateBackupDir("x/y", {"A", "B"}));
  std::vector<std::string> names;
  EXPECT_EQ(1, helper->ListBackupDir("x/y", names));
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), names);
  extra.clear();
  helper->GetExtraPath("x/y", {"A", "C", "a"}, extra);
  // "a" is new although "A" is recorded: names are compared with their case here, unlike in the
  // path lookup and the sort order.
  EXPECT_EQ((std::vector<std::string>{"C", "a"}), extra);

  EXPECT_EQ(1, helper->UpdateBackupDir("", {"n"}));
  std::vector<std::wstring> full;
  // Both calls add to the same vector, so results gather in call order. The root's entry is "n"
  // with no leading slash; the others get their folder in front.
  helper->ListBackupFullDir("", full);
  helper->ListBackupFullDir("x/y", full);
  EXPECT_EQ((std::vector<std::wstring>{L"n", L"x/y/A", L"x/y/B"}), full);

  std::vector<CFilterDirectoryX> rules;
  // One rule comes back for each folder asked for, in that order. "none" has no record and still
  // gets a rule, with no subfolders.
  helper->FilterFilesofDirx({"x/y", "none"}, rules);
  ASSERT_EQ(2u, rules.size());
  EXPECT_EQ(L"x/y", rules[0].m_directory);
  EXPECT_EQ((std::vector<std::wstring>{L"x/y/A", L"x/y/B"}), rules[0].m_subDirectories);
  EXPECT_TRUE(rules[1].m_subDirectories.empty());
}

TEST_F(SyncPathHelperTest, NothingIsListedBeforeInit) {
  kalder::Error error;
  bool called = false;
  helper->ListDirOfMainKeyInBatchs(
      error, [&](const std::string&, const std::vector<std::string>&, bool, int, int,
                 const std::string&) { called = true; });
  std::vector<kalder::FilePath> dirs, files;
  helper->ListDir(L"", dirs, files, error);
  EXPECT_FALSE(called);
  EXPECT_TRUE(dirs.empty());
}

TEST(TavlenContextTest, RequestNamesGiveTheirCommandIdFromTheThirdPart) {
  EXPECT_EQ(2209, TavlenContext::CommandIdOfName("tavlen.mobox.2209"));
  // Blanks around the parts are dropped and the number ends at the first character that is no
  // digit, so "2209x" gives 2209.
  EXPECT_EQ(2209, TavlenContext::CommandIdOfName(" tavlen . mobox . 2209x"));
  EXPECT_EQ(0, TavlenContext::CommandIdOfName("tavlen.2209"));
  // Four parts: the third is "c", which holds no number, and the 2209 behind it is not looked at.
  EXPECT_EQ(0, TavlenContext::CommandIdOfName("a.b.c.2209"));
  EXPECT_EQ(0, TavlenContext::CommandIdOfName("tavlen.mobox.none"));
}

TEST(TavlenContextTest, AContextWithoutALoopWorksOnItsOwnThreadAndAnswersFixedValues) {
  auto own = std::make_shared<TavlenContext>(nullptr);
  ASSERT_TRUE(own->WorkLoop());
  CThreadDefault main("main");
  ASSERT_EQ(1, main.StartThread());
  auto given = std::make_shared<TavlenContext>(main.GetMsgLoop());
  EXPECT_EQ(main.GetMsgLoop(), given->WorkLoop());
  EXPECT_FALSE(given->GetMsgLoop());

  int64_t a = 5, b = 6;
  // a and b start at 5 and 6 so that the zeros prove the call writes both.
  given->numberPair(&a, &b);
  EXPECT_EQ(0, a);
  EXPECT_EQ(0, b);
  EXPECT_EQ(0u, given->uin());  // no network manager
  given->setWorkPath("/w");
  EXPECT_EQ("/w", given->workPath());
  EXPECT_EQ("TavlenSDK_DeviceId", given->deviceId());
  // Lets go of the context before the thread whose loop it was given stops.
  given.reset();
  main.StopThread();
}

}  // namespace

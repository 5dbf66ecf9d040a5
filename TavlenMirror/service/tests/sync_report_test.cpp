// Sync-result reports: nothing before a condition arrives; a run's five largest failure groups
// (largest first) before its result text, all groups in the status report; the same failures
// twice report once; texts percent-encoded with the token from its setting; watched accounts;
// the first-scan report at the first cloud scan record that follows a record of kind 0.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilRegistry.h"
#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "service/SyncReport.h"

namespace {

using namespace VurUrar;

// A run whose answers the tests set through its public fields; the other getters return constants
// or empty members. Those members exist because the interface returns references, which need
// something that lives as long as the run.
class FakeRun : public kalder::SyncInfoStruct {
 public:
  int64_t getId() override { return 1; }
  int64_t getChainId() override { return 1; }
  void* getContext() override { return nullptr; }
  int64_t getStartTime() override { return 0; }
  bool getStateFlag() override { return false; }
  bool isForced() override { return forced; }
  bool isVerify() override { return false; }
  int32_t getRetryLeft() override { return retryLeft; }
  bool isStarted() override { return true; }
  bool isActive() override { return false; }
  bool isCancelled() override { return false; }
  int32_t getPhase() override { return phase; }
  const std::vector<kalder::RecursiveFilePath>& getScope() override { return scope; }
  int32_t getCounters(kalder::SyncCounters*) override { return phase; }
  const kalder::_repo_init_status& getLeftInitStatus() override { return init; }
  const kalder::_repo_init_status& getRightInitStatus() override { return init; }
  const std::vector<kalder::DiffInfoPtr>& getLeftDiffs() override { return diffs; }
  const std::vector<kalder::DiffInfoPtr>& getRightDiffs() override { return diffs; }
  const kalder::_diff_status& getLeftScanStatus() override { return scan; }
  const kalder::_diff_status& getRightScanStatus() override { return scan; }
  const kalder::SyncFluctuation& getFluctuation() override { return fluctuation; }
  const std::vector<kalder::PatchPtr>& getPatches() override { return patches; }
  std::list<kalder::PatchPtr> getPendingPatches() override { return {}; }
  kalder::PatchStatusMap getPatchStatuses() override { return {}; }
  // A run's results are many: the reports read them in place, and every copy is counted.
  kalder::PatchResultMap getPatchResults() override {
    ++copies;
    return results;
  }
  void withPatchResults(const std::function<void(const kalder::PatchResultMap&)>& visit) override {
    // Hands out the map itself, so the visitor sees it without raising the copy count.
    visit(results);
  }
  kalder::_patch_status getLastPatchStatus() override { return {}; }
  kalder::_patch_result getLastPatchResult() override { return {}; }
  kalder::Error getResult() override { return error; }

  // Adds `count` failed patches with the code (message "<text> <n>").
  void Fail(int code, int count, const std::wstring& text) {
    for (int i = 0; i < count; ++i) {
      kalder::PatchPtr patch =
          kalder::PatchInfoStruct::create('L', '+', 'P', nullptr, nullptr, nullptr, nullptr);
      kalder::_patch_result result;
      result.patch = patch;
      result.error.set(code, text + L" " + std::to_wstring(i));
      // A new patch for each failure gives each its own key; sharing one would overwrite the
      // earlier result and lower the group's count.
      results[patch] = result;
      patches.push_back(patch);
    }
  }

  bool forced = false;
  // The groups test lowers this by one, to 99999, and expects the run to be reported as a retry.
  int32_t retryLeft = 100000;
  // Reported as the number 30 in the status report and as "APPLY" in the result text.
  int32_t phase = 30;
  kalder::Error error;
  kalder::PatchResultMap results;
  int copies = 0;

 private:
  std::vector<kalder::RecursiveFilePath> scope;
  kalder::_repo_init_status init;
  std::vector<kalder::DiffInfoPtr> diffs;
  kalder::_diff_status scan;
  kalder::SyncFluctuation fluctuation;
  std::vector<kalder::PatchPtr> patches;
};

class SyncReports : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/service2reportXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    tmp = dir;
    for (const char* sub : {"home", "data", "run"})
      boost::filesystem::create_directories(tmp + "/" + sub);
    setenv("HOME", (tmp + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (tmp + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (tmp + "/run").c_str(), 1);
    // The senders record instead of sending. Each call adds one entry to texts, holding all texts
    // of that report, so texts.size() counts reports and texts[0].size() counts the texts in the
    // first.
    reports.SetSenders([this](const std::vector<std::string>& t) { texts.push_back(t); },
                       [this](const NetAPI::CSyncBoxStatusReportReq& r) {
                         status.push_back(r);
                         return kernelPresent;
                       });
  }
  void TearDown() override {
    boost::system::error_code ec;
    boost::filesystem::remove_all(tmp, ec);
  }

  // Sets only the run's own error. Without a call to Fail the run has no patch results, which some
  // tests use as a case of its own.
  std::shared_ptr<FakeRun> FailedRun(int code) {
    auto run = std::make_shared<FakeRun>();
    run->error.set(code, L"run failed");
    return run;
  }

  // The start shared by the expected texts. uin is 0 because these tests have no network manager;
  // the watched accounts test makes one and looks for its own number instead.
  std::string Base(const std::string& token = CSyncInfoReportMgr::kDefaultToken) {
    return std::string("plumaid=") + CSyncInfoReportMgr::kChannelId + "&token=" + token +
           "&os=WIN&app_version=3.0.0.688&uin=0";
  }

  std::string tmp;
  CSyncInfoReportMgr reports;
  bool kernelPresent = true;
  std::vector<std::vector<std::string>> texts;
  std::vector<NetAPI::CSyncBoxStatusReportReq> status;
};

TEST_F(SyncReports, NothingIsReportedBeforeAConditionArrives) {
  auto run = FailedRun(5);
  run->Fail(101, 2, L"denied");
  reports.ReportSyncResult(run);
  EXPECT_TRUE(texts.empty());
  EXPECT_TRUE(status.empty());
}

TEST_F(SyncReports, TheFiveLargestFailureGroupsGoFirstAndTheStatusReportCarriesThemAll) {
  // The run fails with 5 and its patches with 101 to 107, none of them listed, yet a condition
  // naming code 0 lets the report through. The value beside the code need not be a number.
  reports.SetReportFilterCondition("{\"0\": \"any value\"}");
  auto run = FailedRun(5);
  run->forced = true;
  run->retryLeft = 99999;
  // Code 101 fails once, 102 twice, up to 107 seven times: 28 results in seven groups, with the
  // largest group under the highest code.
  for (int i = 1; i <= 7; ++i) run->Fail(100 + i, i, L"code " + std::to_wstring(100 + i));
  reports.ReportSyncResult(run);

  ASSERT_EQ(1u, texts.size());
  const std::vector<std::string>& content = texts[0];
  ASSERT_EQ(6u, content.size());
  for (int i = 0; i < 5; ++i) {
    // The texts run from 107 with count 7 down to 103 with count 3; 101 and 102 fall outside the
    // five.
    const int code = 107 - i;
    const std::string prefix =
        Base() + "&event_id=tavlen_sync_patch_result&event_ext=" +
        CSyncInfoReportMgr::PercentEncode("{\"patch_code\": \"" + std::to_string(code) +
                                          "\", \"patch_count\": \"" + std::to_string(code - 100) +
                                          "\", \"patch_msg\": \"code " + std::to_string(code));
    // Only the start is compared, because the message goes on with the number of one failure in
    // the group, and the test does not fix which.
    EXPECT_EQ(0u, content[i].find(prefix)) << content[i];
  }
  // The result text comes last, after the five groups. Numbers and booleans stay unquoted here,
  // while the group texts carry code and count as strings.
  EXPECT_EQ(Base() + "&event_id=tavlen_sync_result&event_ext=" +
                CSyncInfoReportMgr::PercentEncode(
                    "{\"sync_code\": 5, \"sync_manual\": true, \"sync_msg\": \"run failed\", "
                    "\"sync_stage\": \"APPLY\"}"),
            content[5]);

  ASSERT_EQ(1u, status.size());
  EXPECT_TRUE(status[0].has_sync_result);
  EXPECT_FALSE(status[0].has_first_scan);
  EXPECT_TRUE(status[0].is_manual);
  EXPECT_TRUE(status[0].is_retry);
  EXPECT_EQ(5, status[0].sync_errcode);
  EXPECT_EQ(30, status[0].sync_stage);
  // The status report lists its groups by rising code, not by size, and leaves none out.
  ASSERT_EQ(7u, status[0].patch_result_list.size());
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(101 + i, status[0].patch_result_list[i].errcode);
    EXPECT_EQ(1 + i, status[0].patch_result_list[i].count);
  }
  EXPECT_EQ(0, run->copies);
}

TEST_F(SyncReports, TheSameFailuresTwiceAreReportedOnceAndARunWithoutResultsNever) {
  reports.SetReportFilterCondition("{\"5\": 1}");
  auto first = FailedRun(5);
  first->Fail(101, 2, L"first");
  reports.ReportSyncResult(first);
  auto second = FailedRun(5);
  // Same code and count as the first run but other words: the texts play no part in deciding
  // whether failures are the same.
  second->Fail(101, 2, L"other text");
  reports.ReportSyncResult(second);
  reports.ReportSyncResult(FailedRun(5));
  EXPECT_EQ(1u, texts.size());

  // Another code that the condition does not list decides on the default rate (none).
  auto unlisted = FailedRun(6);
  unlisted->Fail(102, 1, L"x");
  reports.ReportSyncResult(unlisted);
  EXPECT_EQ(1u, texts.size());
}

TEST_F(SyncReports, DamagedConditionsAddNoCode) {
  // Cut off JSON, values that are not objects, names without digits, numbers beyond 32 bits, an
  // empty name, text after the object and bytes that are not UTF-8. Several of them would name
  // code 0 if read leniently, and then the run below would be reported.
  for (const char* condition :
       {"", "{", "{\"0\": ", "[0, 1]", "\"0\"", "{\"abc\": 1}", "{\"99999999999\": 1}",
        "{\"-99999999999\": 1}", "{\"\": 1}", "{\"0\": 1} trailing", "\xff\xfe{"})
    reports.SetReportFilterCondition(condition);
  auto run = FailedRun(5);
  run->Fail(101, 1, L"x");
  reports.ReportSyncResult(run);
  EXPECT_TRUE(texts.empty());

  // Leading blanks, a sign and digits up to the first other character name a code.
  reports.SetReportFilterCondition("{\" 101abc\": 0, \"+7\": 0}");
  // The same run was refused just before and goes out now, so a report that was held back does not
  // count as already sent. Here 101 is a patch's code, not the run's 5, and its value 0 does not
  // block it.
  reports.ReportSyncResult(run);
  EXPECT_EQ(1u, texts.size());
}

TEST_F(SyncReports, ValuesArePercentEncodedAndTheTokenComesFromItsSetting) {
  // Letters and "-._~" stay as they are, a blank becomes %20 and not "+", and a character of three
  // UTF-8 bytes becomes three escapes.
  EXPECT_EQ("a%20b%26c%3Dd%22%25%E4%B8%AD-._~",
            CSyncInfoReportMgr::PercentEncode("a b&c=d\"%\xe4\xb8\xad-._~"));
  Json::Value ext(Json::objectValue);
  // Left unencoded, this value would add a second uin parameter to the report; it must come out as
  // %26uin%3D1.
  ext["z"] = "x&uin=1";
  ext["a"] = "line\nquote\"";
  // "a" comes before "z" though it was set later: names are written in sorted order, which keeps
  // the text predictable. The newline is escaped as JSON first and percent-encoded after, giving
  // %5Cn.
  EXPECT_EQ("{\"a\": \"line\\nquote\\\"\", \"z\": \"x&uin=1\"}", CSyncInfoReportMgr::JsonText(ext));
  EXPECT_EQ(Base() +
                "&event_id=e&event_ext=%7B%22a%22%3A%20%22line%5Cnquote%5C%22%22%2C%20%22z%22%3A%"
                "20%22x%26uin%3D1%22%7D",
            reports.ReportText("e", ext));

  // The existing reports object picks the setting up at its next text, so the token is not fixed
  // when the object is made.
  CRegHelper().WriteHKCUString(regkeys::kProductKey, L"ReportToken", L"1234567890");
  EXPECT_EQ(0u, reports.ReportText("e", ext).find(Base("1234567890") + "&event_id=e"));
}

TEST_F(SyncReports, WatchedAccountsGetTenFailureTextsAtMost) {
  // The number 5 is not a string. "123" before it is taken and "456" after it is not.
  reports.SetVipUins("[\"123\", 5, \"456\"]");
  EXPECT_TRUE(reports.IsVipUin(123));
  EXPECT_FALSE(reports.IsVipUin(456));
  // Neither input is a list, and neither clears the accounts already set: 123 is still watched
  // further down.
  reports.SetVipUins("not json");
  reports.SetVipUins("{\"a\": 1}");

  auto run = FailedRun(5);
  run->Fail(101, 12, L"denied");
  reports.ReportVipSyncResult(run);  // no network manager: no account is known
  EXPECT_TRUE(texts.empty());

  // The manager is never passed to the reports; its existence is enough for them to find the
  // account.
  OmbrixNet::COmbrixNetMgr net;
  net.SetUserYomo(123);
  reports.ReportVipSyncResult(run);
  ASSERT_EQ(1u, texts.size());
  // Twelve failures of one code give ten texts: one text per failure up to the limit, with no
  // grouping.
  ASSERT_EQ(10u, texts[0].size());
  EXPECT_NE(std::string::npos,
            texts[0][0].find("&uin=123&event_id=tavlen_sync_vip_result&event_ext="));
  // The patches were created with null for their item infos, so no file type can be told.
  EXPECT_NE(std::string::npos,
            texts[0][0].find(CSyncInfoReportMgr::PercentEncode("\"file_type\": \"Unknown\"")));

  EXPECT_EQ(0, run->copies);

  // With no failures the sender is still called, with an empty list, whereas ReportSyncResult
  // sends nothing for such a run.
  reports.ReportVipSyncResult(FailedRun(5));
  ASSERT_EQ(2u, texts.size());
  EXPECT_TRUE(texts[1].empty());
}

TEST_F(SyncReports, TheFirstScanIsReportedAtAKindOneRecordAfterKindZero) {
  const std::string work = tmp + "/work";
  boost::filesystem::create_directories(work + "/tavlen_dir");
  int64_t now = 1000;
  // The clock reads the local variable by reference, so assigning to now moves time for the
  // reports.
  reports.SetClock([&] { return now; });
  reports.SetCloudCounter([](uint64_t& dirs, uint64_t& files) {
    dirs = 4;
    files = 9;
  });
  reports.CheckFirstScan(DiskUtil::Utf8ToWS(work));
  ASSERT_TRUE(reports.FirstScanPending());  // a folder named like the marker does not count
  reports.SetStartClock(1000);
  kalder::Repository* cloud =
      reinterpret_cast<kalder::Repository*>(&now);  // only its presence is read

  // Kind 2 and then kind 1 at 9000 report nothing, since no record of kind 0 has come yet.
  reports.ReportFirstScan(2, cloud);
  now = 9000;
  reports.ReportFirstScan(1, cloud);
  EXPECT_TRUE(status.empty());
  reports.ReportFirstScan(0, cloud);
  now = 13999;
  reports.ReportFirstScan(1, cloud);
  ASSERT_EQ(1u, status.size());
  EXPECT_TRUE(status[0].has_first_scan);
  // Counted from the start clock and cut to whole seconds: (13999 - 1000) / 1000 = 12.999, so 12.
  // Counting from the kind 0 record at 9000 would give 4.
  EXPECT_EQ(12, status[0].scanning_time);
  EXPECT_EQ(4, status[0].total_dir_count);
  EXPECT_EQ(9, status[0].total_file_count);
  // The report ends the pending state, so a scan is reported once.
  EXPECT_FALSE(reports.FirstScanPending());

  // Now tavlen.db exists as a file in the same folder that was pending above, and the new check
  // does not make the scan pending again.
  std::ofstream(work + "/tavlen.db") << "x";
  reports.CheckFirstScan(DiskUtil::Utf8ToWS(work));
  EXPECT_FALSE(reports.FirstScanPending());
}

}  // namespace

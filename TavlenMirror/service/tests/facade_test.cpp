// The facade's own duties: the daily log-upload push and its record file, the display status of
// an engine record, and the notification that tells the UI a sync folder could not be opened.
#include "service_harness.h"

#include <chrono>
#include <fstream>

#include "base/DiskUtilString.h"
#include "platform/win/ini_file.h"
#include "service/Notifications.h"

using namespace service_test;
namespace fs = boost::filesystem;

namespace {

// Drives the mirror through the harness and judges it by what the fake UI receives. The upload
// test puts a record file in place, calls the mirror on its main loop, then reads both the UI's
// pushes and the rewritten record. The folder test needs its cloud side factory set before the
// folder is opened, since opening is what uses it.
class Facade : public ServiceHarness {
 protected:
  std::string RecordFile() { return tmp + "/data/Zenvoro/TavlenDesk/LogRecoreder.ini"; }
  // The folder is made first because the stream does not create missing directories; the temporary
  // stream closes at the end of its statement, so the record is complete on return.
  void WriteRecord(const std::string& time) {
    fs::create_directories(fs::path(RecordFile()).parent_path());
    std::ofstream(RecordFile()) << "[Recorder]\nTime=" << time << "\n";
  }
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

TEST_F(Facade, TheLogUploadIsAskedForOnceADay) {
  const int64_t day = 86400000;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool due;
  };
  // Each prepare runs inside the loop, so its age counts from just before the call. Ages of
  // 86340000 and 86460000 ms straddle the day with a minute to spare for a slow run.
  const Case cases[] = {
      {"no record yet", [&] { fs::remove(RecordFile()); }, true},
      {"a minute short of a day", [&] { WriteRecord(std::to_string(NowMs() - day + 60000)); },
       false},
      {"a minute over a day", [&] { WriteRecord(std::to_string(NowMs() - day - 60000)); }, true},
      {"in the future", [&] { WriteRecord(std::to_string(NowMs() + 60000)); }, false},
      {"not a number", [&] { WriteRecord("yesterday"); }, false},
      {"empty", [&] { WriteRecord(""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const size_t before = ui.Copy(ui.pushes).size();
    RunOn(MainLoop(), [&] { mirror->TryTransportLog(); });
    // A marker push of another type follows whatever the call sent.
    ipc::CNotifyPushReq marker;
    marker.push_type = 1;
    RunOn(MainLoop(), [&] { VurUrar::notify::Push(marker); });
    // The size check matters from the second case on: the previous case's marker is still the last
    // push and would end the wait at once.
    ASSERT_TRUE(ui.WaitFor([&] {
      return !ui.pushes.empty() && ui.pushes.back().push_type == 1 && ui.pushes.size() > before;
    }));
    const auto pushes = ui.Copy(ui.pushes);
    const bool sent = pushes.size() == before + 2 && pushes[before].push_type == 301;
    EXPECT_EQ(c.due, sent);
    if (c.due) {
      winplat::IniFile ini;
      ASSERT_TRUE(ini.Load(RecordFile()));
      const int64_t written =
          std::stoll(VurUrar::DiskUtil::Utf8FromWS(ini.GetString(L"Recorder", L"Time", L"0")));
      // A stale record fails here, being 86460000 ms old, and so does a missing Time, read as 0.
      EXPECT_LE(std::llabs(NowMs() - written), 60000);
    }
  }
}

TEST_F(Facade, AFolderWhoseClientCannotOpenIsReportedToTheUi) {
  mirror->SetCloudSideFactory([] { return std::shared_ptr<ICloudSide>(); });
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return ui.states.size() >= 2; }));
  const ipc::CNotifySyncStateReq failed = ui.Copy(ui.states)[1];
  // A completed sync also reports state 8, so the error code and text are checked with it.
  EXPECT_EQ(8u, failed.sync_state);
  EXPECT_EQ(10000, failed.error);
  EXPECT_EQ(
      "\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x8C\xE8\xAF\xB7\xE9\x80"
      "\x89\xE6\x8B\xA9"
      "\xE5\x8F\xAF\xE7\x94\xA8\xE7\x9A\x84\xE7\xA3\x81\xE7\x9B\x98",
      failed.err_msg);
  EXPECT_EQ(nullptr, mirror->GetClient());
  // Requests that need the client change nothing and are still answered.
  EXPECT_EQ(0u, Call(Ui()->m_cmdIsSyncPaused, ipc::CIsSyncPausedReq()).is_sync_paused);
}

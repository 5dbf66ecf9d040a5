// The state request (22217) answers whether changes wait that no sync has taken up (a change the
// drive has reported waits as well as one noted on the disk), what the last sync that ended
// did, for a client that missed its notices, and what the files starts set aside hold (with the
// balloon, 23210, of the start that set them aside or that reset the work folder around them).
#include "service_harness.h"

#include <fstream>

#include "kalderCore/tests/staging_journal_record.h"
#include "service/GuidExaminer.h"

using namespace service_test;

namespace {

typedef IPCClientCMD<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp> StateCmd;

class StateAnswer : public ServiceHarness {
 protected:
  ipc::CSyncStateGetRsp State() { return Call(Ui()->Member<StateCmd>(), ipc::CSyncStateGetReq()); }
};

TEST_F(StateAnswer, AChangeTheDriveReportedAndNoSyncTookUpWaits) {
  cloud->putFile(kalder::FilePath(L"a.txt"), "synced");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  // Paused, so that no sync takes the report up.
  Call(Ui()->m_cmdSyncPause, ipc::CSyncPauseReq());
  ASSERT_EQ(0, State().changes_waiting);

  cloud->putFile(kalder::FilePath(L"b.txt"), "written on another device");
  cloud->notify({kalder::RecursiveFilePath(kalder::FilePath(), -1)});
  const ipc::CSyncStateGetRsp state = State();
  EXPECT_EQ(0, state.retcode);
  // The drive names the folder, not the items: how many is not known.
  EXPECT_EQ(-1, state.changes_waiting);
}

TEST_F(StateAnswer, TellsTheLastSyncThatEndedWithItsCount) {
  EXPECT_EQ(0u, State().last_run_sequence) << "no sync has ended";
  cloud->putFile(kalder::FilePath(L"a.txt"), "one");
  cloud->putFile(kalder::FilePath(L"b.txt"), "two");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const ipc::CSyncStateGetRsp state = State();
  EXPECT_EQ(ui.ends.back().total_sync_sequence, state.last_run_sequence);
  EXPECT_EQ(8u, state.last_run_end.sync_state);
  EXPECT_EQ(2u, state.last_run_end.patch_count);
  EXPECT_EQ(0, state.last_run_end.error);
  EXPECT_GE(state.last_run_ended_ms_ago, 0);
  EXPECT_LT(state.last_run_ended_ms_ago, 600000);

  // A sync that finds nothing to do is the last one; the time of the last sync stays that of
  // the one that applied something, which only grows older.
  const size_t endsBefore = ui.ends.size();
  Call(Ui()->m_cmdSyncStartImmediately, ipc::CSyncStartImmediatelyReq());
  ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() > endsBefore; }));
  const ipc::CSyncStateGetRsp later = State();
  EXPECT_EQ(ui.ends.back().total_sync_sequence, later.last_run_sequence);
  EXPECT_GT(later.last_run_sequence, state.last_run_sequence);
  EXPECT_EQ(0u, later.last_run_end.patch_count);
  EXPECT_GE(later.last_run_ended_ms_ago, state.last_run_ended_ms_ago);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An earlier daemon was killed as it was about to write a download at a staging name, and
// someone wrote there since: the next start sets the file aside. The state says where, how many
// and how large while it is kept, the start says so once in a balloon, a later sync says nothing
// new, and a removal by hand is counted at the end of the next sync.
TEST_F(StateAnswer, AStartThatSetFilesAsideSaysWhereAndHowMuchWhileTheyAreKept) {
  const std::string work = UserWorkDir();
  boost::filesystem::create_directories(work);
  std::ofstream(syncRoot + "/report.doc.kdcopy-Ab12Cd") << std::string(3000, 'w');
  std::ofstream(work + "/local_library_7.db.staging", std::ios::binary)
      << journalRecord('D', "report.doc.kdcopy-Ab12Cd", "report.doc");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const std::string kept = work + "/recycle/unfinished";
  ASSERT_EQ(std::string(3000, 'w'), Read(kept + "/report.doc.unfinished-Ab12Cd"));
  const std::string note = State().kept_note;
  EXPECT_EQ(0u, note.find("1 file (2.9 KiB) is kept aside in " + kept + ": ")) << note;
  const auto balloons = ui.Copy(ui.balloons);
  ASSERT_EQ(1u, balloons.size());
  EXPECT_NE(std::string::npos, balloons[0].info.find("1个文件（2.9 KiB）")) << balloons[0].info;
  EXPECT_NE(std::string::npos, balloons[0].info.find(kept)) << balloons[0].info;
  // A window that starts or joins later reads the balloon's words in the state.
  EXPECT_EQ(balloons[0].info, State().kept_tip);

  auto syncAgain = [&] {
    const size_t endsBefore = ui.Copy(ui.ends).size();
    Call(Ui()->m_cmdSyncStartImmediately, ipc::CSyncStartImmediatelyReq());
    ASSERT_TRUE(ui.WaitFor([&] { return ui.ends.size() > endsBefore; }));
  };
  syncAgain();
  EXPECT_EQ(note, State().kept_note);
  boost::filesystem::remove(kept + "/report.doc.unfinished-Ab12Cd");
  syncAgain();
  EXPECT_EQ("", State().kept_note);
  EXPECT_EQ("", State().kept_tip);
  EXPECT_EQ(1u, ui.Copy(ui.balloons).size());
}

// Files an earlier start set aside are said at each start once counted: a window or a job that
// connects before the count reads no words for them in the state, and hears the balloon.
TEST_F(StateAnswer, AStartThatFindsFilesKeptByAnEarlierOneSaysSoOnce) {
  const std::string work = UserWorkDir();
  const std::string kept = work + "/recycle/unfinished";
  boost::filesystem::create_directories(kept);
  std::ofstream(kept + "/film.mkv.unfinished-Ab12Cd") << std::string(2048, 'f');
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  const auto balloons = ui.Copy(ui.balloons);
  ASSERT_EQ(1u, balloons.size());
  EXPECT_NE(std::string::npos, balloons[0].info.find("1个文件（2.0 KiB）")) << balloons[0].info;
  EXPECT_EQ(balloons[0].info, State().kept_tip);
  EXPECT_EQ(0u, State().kept_note.find("1 file (2.0 KiB) is kept aside in " + kept + ": "));
}

// A work folder whose record names another folder (the sync folder was moved) is reset: the
// files starts set aside stay where they were, the rest goes, and the state and a balloon say so.
TEST_F(StateAnswer, AResetOfTheWorkFolderKeepsTheFilesStartsSetAsideAndSaysSo) {
  const std::string work = UserWorkDir();
  const std::string kept = work + "/recycle/unfinished";
  boost::filesystem::create_directories(kept);
  std::ofstream(kept + "/notes.txt.unfinished-Cc0000") << std::string(1536, 'n');
  std::ofstream(work + "/recycle/0123456789abcdef") << "a recycled body";
  std::ofstream(CGuidExaminer::IniPath(work))
      << "[SyncID]\nGUID=" << CGuidExaminer::GetGuidFromReg(true)
      << "\nLocalPath=" << tmp << "/Moved From/.kalder/4294967303\nUIN=7\n";
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.balloons.empty(); }));
  EXPECT_EQ(std::string(1536, 'n'), Read(kept + "/notes.txt.unfinished-Cc0000"));
  EXPECT_FALSE(boost::filesystem::exists(work + "/recycle/0123456789abcdef"));
  const std::string note = State().kept_note;
  EXPECT_EQ(0u, note.find("the work folder " + work + " was reset, and 1 file (1.5 KiB) stays "
                          "kept aside in " + kept + ": "))
      << note;
  EXPECT_NE(std::string::npos, ui.Copy(ui.balloons)[0].info.find("工作目录已重置"));
  EXPECT_EQ(ui.Copy(ui.balloons)[0].info, State().kept_tip);
}

}  // namespace

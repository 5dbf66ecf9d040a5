// The calling frame: stack and variable operations, argument buffers, the installer log, and
// the library's export names.
#include <regex>

#include "SetupTestSupport.h"

// Checks how the exports exchange data with an installer host, which nsis::Host plays. Arguments
// go onto the host's stack, and results come back on that stack or in its variables. Some tests
// bind a group to a host with Store and then use the setup functions directly, while others run an
// export through Call. The last test loads the built library and lets the host call an export by
// name.
DECLARE_EXPORT(DoLog)
DECLARE_EXPORT(IsProcRunningByFileName)
DECLARE_EXPORT(GetCheck)

namespace {

using setup::Group;
using setuptest::SetupTest;

class FrameTest : public SetupTest {
 protected:
  // Binds the group to this host's stack and variables; the direct push, pop and variable calls
  // for that group depend on it, so a test runs it first.
  void Store(Group group, nsis::Host& host) {
    setup::StoreContext(group, host.Outer(), host.StringSize(), host.Variables(), host.StackTop());
  }
};

TEST_F(FrameTest, PopStringKeepsWhatFitsItsBufferAndDropsTheRestOfTheEntry) {
  Store(Group::kPages, host_);
  host_.Push(L"next");
  host_.Push(std::wstring(300, L'x'));
  // The last entry pushed is read first. Of its 300 units 260 are returned, and the next pop gives
  // "next", so the other 40 do not linger as a further argument.
  EXPECT_EQ(std::wstring(260, L'x'), setup::PopString(Group::kPages, setup::kPageArgument));
  EXPECT_EQ(L"next", setup::PopString(Group::kPages, setup::kPageArgument));
  // An empty stack reads as empty text and zero.
  EXPECT_EQ(L"", setup::PopString(Group::kPages));
  EXPECT_EQ(0, setup::PopInt(Group::kPages));
  host_.Push(L"  -42abc");
  // Leading blanks are skipped and reading ends at the first character that is no digit; text with
  // no number at all gives 0.
  EXPECT_EQ(-42, setup::PopInt(Group::kPages));
  host_.Push(L"abc");
  EXPECT_EQ(0, setup::PopInt(Group::kPages));
}

TEST_F(FrameTest, PushStringMakesEntriesOfTheEnginesSizeCutToTheStringSize) {
  // 2056 bytes: two for each of the 1024 units, and 8 more per entry.
  EXPECT_EQ(1024u * 2 + 8, NsisStackEntryBytes(1024));
  nsis::Host small(8);
  Store(Group::kHelpers, small);
  setup::PushString(Group::kHelpers, L"abcdefghij");
  setup::PushInt(Group::kHelpers, -7);
  std::wstring text;
  // Entries come back in reverse order, so the number pushed last is checked first.
  ASSERT_TRUE(small.Pop(&text));
  EXPECT_EQ(L"-7", text);
  ASSERT_TRUE(small.Pop(&text));
  EXPECT_EQ(L"abcdefg", text);  // string size 8: seven units and the NUL
  // A character outside the basic plane is two units and is never split.
  setup::PushString(Group::kHelpers, L"abcdef\U0001F600");
  // Six letters leave one free unit before the NUL. The last character needs two, so it is dropped
  // whole.
  ASSERT_TRUE(small.Pop(&text));
  EXPECT_EQ(L"abcdef", text);
  // Without a stack-top pointer nothing is pushed.
  setup::StoreContext(Group::kHelpers, small.Outer(), 8, small.Variables(), nullptr);
  setup::PushString(Group::kHelpers, L"lost");
  // All earlier entries have been popped, so a depth of zero can only mean that the last push
  // added nothing.
  EXPECT_EQ(0u, small.Depth());
}

TEST_F(FrameTest, ResultVariablesAreR0R1AndR2AtIndexesTenToTwelve) {
  Store(Group::kHelpers, host_);
  setup::SetUserVariableR0(Group::kHelpers, L"yes");
  // The variables lie in one flat array with StringSize units each, so variable 10 starts at 10
  // times the string size.
  EXPECT_EQ(u'y', host_.Variables()[10 * host_.StringSize()]);
  EXPECT_EQ(L"yes", host_.Var(10));
  // A process search writes the three variables at once; its own name is not a match.
  char self[256];
  // readlink writes no terminating NUL, so the strings below are built from the returned length n.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string name = std::string(self, n).substr(std::string(self, n).rfind('/') + 1);
  Call(IsProcRunningByFileName, {std::wstring(name.begin(), name.end())});
  // R0 reports no match although R1 and R2 carry this process's id and path, so a filled R1 alone
  // does not prove that one was found.
  EXPECT_EQ(L"0", host_.Var(INST_R0));
  EXPECT_EQ(std::to_wstring(getpid()), host_.Var(INST_R1));
  EXPECT_EQ(std::wstring(self, self + n), host_.Var(INST_R2));
}

TEST_F(FrameTest, AnExportCalledWithAnEmptyStackCompletes) {
  // GetCheck still pushes an answer when it had no argument to read, so a script's pop after it
  // stays balanced. DoLog pushes nothing.
  Call(GetCheck, {});
  EXPECT_EQ(L"0", PopResult());
  Call(DoLog, {});
  EXPECT_EQ(0u, host_.Depth());
}

TEST_F(FrameTest, LogLinesAreTimedMessagesAppendedToTheInstallerLog) {
  std::string logs = root_ + "/data/Zenvoro/Logs";
  struct stat st;
  // The log folder is absent at the start, so the text matched below holds only lines written by
  // this test.
  ASSERT_NE(0, stat(logs.c_str(), &st));
  setup::CFuncHelper::WriteLog(setup::kInstallLog, L"Set 100%% finish");
  // WriteLog takes its text as a format, which turns 100%% into 100%. The text given to DoLog is
  // logged as it stands, with %% and %s unchanged.
  Call(DoLog, {L"50%% done %s"});
  setup::CFuncHelper::WriteLog(setup::kInstallLog, L"%ls %d", L"n", 7);
  std::string text = LogText();
  std::regex lines(
      "\\[\\d\\d:\\d\\d:\\d\\d\\] Set 100% finish\r\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] 50%% done %s\r\n"
      "\\[\\d\\d:\\d\\d:\\d\\d\\] n 7\r\n");
  // regex_match must cover the whole text, so an extra or missing line fails as well.
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  // A message longer than the buffer is cut, not dropped.
  setup::CFuncHelper::WriteLog(setup::kInstallLog, L"%ls", std::wstring(20000, L'a').c_str());
  // Skipping the old length leaves only the new line: 11 characters of time stamp and blank, 10239
  // of the message, and 2 for the line end.
  std::string last = LogText().substr(text.size());
  EXPECT_EQ(11u + 10239u + 2u, last.size());
}

TEST_F(FrameTest, TheLibraryExportsEveryNameTheScriptCalls) {
  // Loaded once and kept, as the engine keeps a plug-in to its end.
  static nsis::Library& library = *new nsis::Library(SETUP_LIBRARY);
  ASSERT_TRUE(library.IsLoaded()) << library.Error();
  // These spellings are the contract with the script, odd ones included; renaming an export breaks
  // the calls that use its name.
  const char* names[] = {"InitSkin",
                         "UnInitSkin",
                         "CreateWelcomePage",
                         "CreateCustomPage",
                         "CreateInstallPage",
                         "CreateFinishPage",
                         "MoveWindowRect",
                         "GetCheck",
                         "GetClose",
                         "GetInstallPath",
                         "IsValidPath",
                         "SetUpdate",
                         "CreateBitmapCtrl",
                         "start_instfilespage_timer",
                         "kill_instfilespage_timer",
                         "free_instfilespage_bitmap",
                         "SetFinish",
                         "MsgBoxSetup",
                         "FindInstanceByClassName",
                         "FindInstanceByMutexName",
                         "FindInstanceByEventName",
                         "KillInstanceByClassName",
                         "KillInstanceByMutexName",
                         "KillInstanceByEventName",
                         "WaitFileCanBeOverwritten",
                         "ReadHKCUString",
                         "WriteHKCUString",
                         "WriteHKCUDWORD",
                         "DeleteHKCUValue",
                         "DeleteHKCUKey",
                         "FindFilterString",
                         "UnLockWin7Taskbar",
                         "DoLog",
                         "RestartProcessWithRunas",
                         "RepairOutlookAddin",
                         "IsProcRunningByFileName",
                         "ModifyCommDlgIcon",
                         "GetWardlyPath",
                         "PareseWardlyPath",
                         "CheckPathValid",
                         "IsFileExist",
                         "IsFolderExist",
                         "RunAsStandardUser",
                         "IsAdmin",
                         "GetRealAccountAppDataPath",
                         "GetRealAccountrStartupPath",
                         "StartWithRunas",
                         "OpenFirewall",
                         "RemoveFirewall",
                         "WaitForShellExecute",
                         "WaitKillProcRunning",
                         "IsVistaSystemOrLater",
                         "CheckDirLegal",
                         "GetLegalDir",
                         "IsExplorerRunnning",
                         "GetWinVersion"};
  for (const char* name : names) EXPECT_NE(nullptr, library.Find(name)) << name;
  // Lookup goes by exact spelling: the exported name has three n's in a row, so this form with two
  // must not be found.
  EXPECT_EQ(nullptr, library.Find("IsExplorerRunning"));
  // Through the library itself: the script's call form end to end.
  host_.Push(L"from the library");
  // The argument has to be on the stack before the call, because the export takes its text from
  // there.
  ASSERT_TRUE(host_.Call(library, "DoLog"));
  EXPECT_NE(std::string::npos, LogText().find("from the library"));
}

}  // namespace

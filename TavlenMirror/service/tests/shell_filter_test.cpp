// The shell channel's item states and the filter and sub-folder requests, served by a daemon in
// the test process: states of a synced, a pending and an unknown file, paths outside the sync
// folder (also by "..") answered with no entry, the split of the filter entries into excluded
// files and partly selected folders as the next start-up receives them, and hostile paths in
// every request that carries one refused.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "service/SafePaths.h"
#include "service/SyncPathHelper.h"
#include "service/SyncPathRule.h"
#include "service/tests/service_harness.h"

namespace service_test {
namespace {

// What the UI end was sent besides the harness's notifications.
struct ExtraRecord {
  // Held both when an entry is added to subDirs and when a test waits on changed and reads the
  // list, because the notification arrives on a thread other than the test body's.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ipc::CNotifySubDirInfoReq> subDirs;
};

// The command factory creates its action objects by type and gives them no pointer to the fixture,
// so they find the record here. Returning a reference to the pointer lets SetUp aim it at the
// fixture's record and TearDown clear it; while it is null, notifications are answered but not
// recorded.
ExtraRecord*& CurrentExtra() {
  static ExtraRecord* record = nullptr;
  return record;
}

struct SubDirAction : CServerActionBase {
  typedef CIPCRspCommand<ipc::CNotifySubDirInfoReq, ipc::CNotifySubDirInfoRsp, SubDirAction>
      Command;
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    // The cast holds because ExtraFactory registers this action only with its own Command type.
    Command* c = static_cast<Command*>(command);
    c->GetRsp().retcode = 0;
    if (ExtraRecord* record = CurrentExtra()) {
      {
        // The inner block ends before notify_all, so a woken test can take the lock at once
        // instead of blocking on it again.
        std::lock_guard<std::mutex> g(record->lock);
        record->subDirs.push_back(c->GetReq());
      }
      record->changed.notify_all();
    }
    // Comes last, after the request has been copied into the record and the return code set, so
    // the command is not touched once it has been completed.
    command->OnComplete(0);
    return 0;
  }
};

class ExtraFactory : public CCommandFactoryBase {
 public:
  // The harness's UiFactory has no entry for 23216, which is why sub-folder notifications need a
  // factory of their own.
  ExtraFactory() { RegisterCmd(23216, boost::make_shared<CCmdCreator<SubDirAction::Command>>()); }
};

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs. The parent folder must already exist: a failed open is not reported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class ShellAndFilters : public ServiceHarness {
 protected:
  void SetUp() override {
    ServiceHarness::SetUp();
    CurrentExtra() = &extra;
    // Must follow the harness's SetUp, which creates uiEnd. This subscription stands beside the
    // harness's own and captures this, so TearDown has to drop it before the fixture goes.
    extraConnection = uiEnd->SubscribeOnPBReqCallBack(
        [this](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          return extraFactory.GetFlowCmdByCmdid(reply, head, body);
        });
    ASSERT_EQ(1, helperThread.StartThread());
    helper.reset(new CSyncPathHelper(helperThread.GetMsgLoop()));
    // Notes what each start-up hands to the rule factory and then builds the real rule, so the
    // engine still filters as usual. It has to be installed before OpenSyncFolder; afterwards
    // inputs.back() is what the latest start-up received.
    mirror->SetPathRuleFactory([this](const SyncRuleInputs& in) {
      {
        std::lock_guard<std::mutex> g(inputsLock);
        inputs.push_back(in);
      }
      return MakeSyncPathRule(in);
    });
  }

  // The order matters. The subscription goes first because its callback uses this fixture; the
  // harness then shuts the mirror and the channel down while the helper still exists; the helper
  // goes before the thread whose loop it was given; and the record pointer is cleared once the UI
  // thread has stopped.
  void TearDown() override {
    extraConnection.disconnect();
    ServiceHarness::TearDown();
    helper.reset();
    helperThread.StopThread();
    CurrentExtra() = nullptr;
  }

  // Runs the mirror's handler directly on the main loop, without the channel that Call goes
  // through. Rsp appears only as the return type and cannot be deduced, so callers name both
  // types.
  template <typename Req, typename Rsp>
  Rsp Serve(const Req& req) {
    Rsp rsp;
    RunOn(MainLoop(), [&] { mirror->DoServerAction(req, rsp); });
    return rsp;
  }

  static ipc::CItemInfo Item(const std::string& path) {
    ipc::CItemInfo item;
    item.path_name = path;
    // No test here expects a 7 in type or status, so a handler that merely echoed the request's
    // fields back would be noticed.
    item.type = 7;
    item.status = 7;
    return item;
  }

  ExtraRecord extra;
  ExtraFactory extraFactory;
  boost::signals2::scoped_connection extraConnection;
  CThreadDefault helperThread{"sync-path-helper"};
  std::unique_ptr<CSyncPathHelper> helper;
  std::mutex inputsLock;
  std::vector<SyncRuleInputs> inputs;
};

TEST_F(ShellAndFilters, ItemStatesShowSyncedPendingAndUnknownFilesAndLeaveOutsidePathsOut) {
  WriteFile(syncRoot + "/synced.txt", "synced");
  boost::filesystem::create_directories(syncRoot + "/Private");
  WriteFile(syncRoot + "/Private/unknown.txt", "never synced");
  WriteFile(tmp + "/outside.txt", "outside");
  // This path has the whole sync folder path as its leading text, so a plain prefix comparison
  // would wrongly take a.txt for an item inside.
  boost::filesystem::create_directories(syncRoot + "x");
  WriteFile(syncRoot + "x/a.txt", "a sibling whose name begins like the sync folder's");
  // A sibling whose name differs from the sync folder's only in case: another folder.
  const std::string twin = tmp + "/sync folder";
  boost::filesystem::create_directories(twin);
  WriteFile(twin + "/synced.txt", "not the synced file");

  ipc::CSyncFilterSetReq filter;
  // Sent before the folder is opened so that the first run already leaves Private out, and
  // unknown.txt never gets a sync record. The climbing entry beside it must not stop that run from
  // finishing.
  filter.no_sync_dir_path = {"Private", "../escape"};
  Call(Ui()->m_cmdSyncFilterSet, filter);
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  ASSERT_TRUE(cloud->has(L"synced.txt"));
  EXPECT_FALSE(cloud->has(L"Private/unknown.txt"));
  // A record of the engine's state book for a file still waiting to be synced.
  RunOn(MainLoop(), [&] { mirror->GetClient()->stateBook()->put(L"pending.txt", 20); });

  ipc::CGetItemStatusReq req;
  req.items = {Item(syncRoot + "/synced.txt"),
               Item(tmp + "/outside.txt"),
               Item(syncRoot + "/pending.txt"),
               Item(syncRoot + "/../outside.txt"),
               Item(syncRoot + "/Private/unknown.txt"),
               Item(syncRoot),
               Item(syncRoot + "x/a.txt"),
               Item(twin + "/synced.txt"),
               Item(syncRoot + "/Private")};
  const auto rsp = Serve<ipc::CGetItemStatusReq, ipc::CGetItemStatusRsp>(req);
  EXPECT_EQ(0, rsp.retcode);
  // Nine paths are asked about and four answered, in request order. The sync folder itself is left
  // out along with the outside paths. Status 2 is the synced file, 1 the record put into the state
  // book with 20, and 0 an item with no record; type is 0 for a folder and 1 otherwise.
  ASSERT_EQ(4u, rsp.items.size());
  EXPECT_EQ(syncRoot + "/synced.txt", rsp.items[0].path_name);
  EXPECT_EQ(1, rsp.items[0].type);
  EXPECT_EQ(2, rsp.items[0].status);
  EXPECT_EQ(syncRoot + "/pending.txt", rsp.items[1].path_name);
  EXPECT_EQ(1, rsp.items[1].type);  // not on disk
  EXPECT_EQ(1, rsp.items[1].status);
  EXPECT_EQ(syncRoot + "/Private/unknown.txt", rsp.items[2].path_name);
  EXPECT_EQ(1, rsp.items[2].type);
  EXPECT_EQ(0, rsp.items[2].status);
  EXPECT_EQ(syncRoot + "/Private", rsp.items[3].path_name);
  EXPECT_EQ(0, rsp.items[3].type);
  EXPECT_EQ(0, rsp.items[3].status);
}

TEST_F(ShellAndFilters, FolderListingsStayInsideTheSyncFolder) {
  ipc::CGetSyncDirReq dirReq;
  // The folder already exists on disk, but no request has named it yet, so the answer carries
  // neither a path nor entries.
  auto before = Serve<ipc::CGetSyncDirReq, ipc::CGetSyncDirRsp>(dirReq);
  EXPECT_EQ("", before.path_name);
  EXPECT_TRUE(before.items.empty());

  boost::filesystem::create_directories(syncRoot + "/Docs");
  WriteFile(syncRoot + "/Docs/a.txt", "a");
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));

  ipc::CGetChildrenItemStatusReq children;
  children.path_name = syncRoot + "/Docs";
  auto listed = Serve<ipc::CGetChildrenItemStatusReq, ipc::CGetChildrenItemStatusRsp>(children);
  ASSERT_EQ(1u, listed.items.size());
  EXPECT_EQ(syncRoot + "/Docs/a.txt", listed.items[0].path_name);
  EXPECT_EQ(2, listed.items[0].status);

  // The twin folder gets a real file, so an empty answer for it below means a refusal and not just
  // an empty folder.
  boost::filesystem::create_directories(tmp + "/sync folder/Docs");
  WriteFile(tmp + "/sync folder/Docs/b.txt", "b");
  for (const std::string& hostile :
       {syncRoot + "/..", syncRoot + "/Docs/../..", tmp, syncRoot + "x", tmp + "/sync folder",
        tmp + "/sync folder/Docs"}) {
    children.path_name = hostile;
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument in two.
    EXPECT_TRUE((Serve<ipc::CGetChildrenItemStatusReq, ipc::CGetChildrenItemStatusRsp>(children)
                     .items.empty()))
        << hostile;
  }

  auto dir = Serve<ipc::CGetSyncDirReq, ipc::CGetSyncDirRsp>(dirReq);
  EXPECT_EQ(syncRoot, dir.path_name);
  bool docsSeen = false;
  // Docs must be listed and also be of type 0; an entry of another type leaves docsSeen false.
  for (const auto& item : dir.items)
    if (item.path_name == syncRoot + "/Docs") docsSeen = item.type == 0;
  EXPECT_TRUE(docsSeen);
}

// A link inside the sync folder is an entry that is not a folder; nothing it points to is listed
// or described, whichever request asks.
TEST_F(ShellAndFilters, ALinkIsReportedAsALinkAndNeverFollowed) {
  boost::filesystem::create_directories(tmp + "/secret/sub");
  WriteFile(tmp + "/secret/passwd", "root");
  ASSERT_EQ(0, symlink((tmp + "/secret").c_str(), (syncRoot + "/etc").c_str()));
  boost::filesystem::create_directories(syncRoot + "/Docs");
  // A second link one level down, so that links are checked below the first path component too.
  ASSERT_EQ(0, symlink((tmp + "/secret").c_str(), (syncRoot + "/Docs/deep").c_str()));
  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));

  ipc::CGetChildrenItemStatusReq children;
  for (const std::string& folder : {syncRoot + "/etc", syncRoot + "/etc/sub",
                                    syncRoot + "/Docs/deep", syncRoot + "/Docs/deep/sub"}) {
    children.path_name = folder;
    EXPECT_TRUE((Serve<ipc::CGetChildrenItemStatusReq, ipc::CGetChildrenItemStatusRsp>(children)
                     .items.empty()))
        << folder;
  }

  ipc::CGetItemStatusReq req;
  req.items = {Item(syncRoot + "/etc"), Item(syncRoot + "/etc/sub"),
               Item(syncRoot + "/etc/passwd"), Item(syncRoot + "/Docs/deep/sub")};
  const auto rsp = Serve<ipc::CGetItemStatusReq, ipc::CGetItemStatusRsp>(req);
  // Only the first of the four paths names a link itself; the other three pass through one and get
  // no entry.
  ASSERT_EQ(1u, rsp.items.size());
  EXPECT_EQ(syncRoot + "/etc", rsp.items[0].path_name);
  EXPECT_EQ(1, rsp.items[0].type);  // the link itself, not the folder it points to
}

TEST_F(ShellAndFilters, ChildrenAreCappedAtOneHundredAndOne) {
  boost::filesystem::create_directories(syncRoot + "/Many");
  // 150 files are well above the cap, so the 101 below comes from the limit and not from the
  // folder's contents.
  for (int i = 0; i < 150; ++i) WriteFile(syncRoot + "/Many/f" + std::to_string(i), "");
  OpenSyncFolder();
  ipc::CGetChildrenItemStatusReq children;
  children.path_name = syncRoot + "/Many";
  EXPECT_EQ(101u, (Serve<ipc::CGetChildrenItemStatusReq, ipc::CGetChildrenItemStatusRsp>(children)
                       .items.size()));
}

TEST_F(ShellAndFilters, FilterEntriesSplitIntoExcludedFilesAndPartlySelectedFolders) {
  ipc::CFilterPathInfoReq req;
  req.main_key = "main-key";
  req.filter_files = {"a.txt", "*", "Docs/*", "x*", "", "../up/*", "../secret.txt"};
  req.mid_checked_folders = {"Half", "../Up"};
  req.wildcards = {"*.tmp"};
  req.download_limit_size = 0;
  Call(Ui()->m_cmdFilterPathInfo, req);
  EXPECT_TRUE(helper->GetIsInit());

  OpenSyncFolder();
  // Held to the end of the test because got refers into the vector, and another push_back could
  // move its elements.
  std::lock_guard<std::mutex> g(inputsLock);
  ASSERT_FALSE(inputs.empty());
  const SyncRuleInputs& got = inputs.back();
  EXPECT_EQ((std::vector<std::string>{"a.txt", ""}), got.filterFiles);
  EXPECT_EQ((std::vector<std::string>{"", "Docs"}), got.filterDirs);
  EXPECT_EQ((std::vector<std::string>{"*.tmp"}), got.wildcards);
  EXPECT_EQ((std::unordered_set<std::string>{"Half"}), got.midCheckedFolders);
}

TEST_F(ShellAndFilters, ASecondFilterRequestReplacesTheFirst) {
  ipc::CFilterPathInfoReq first;
  first.filter_files = {"old.txt", "Old/*"};
  first.mid_checked_folders = {"OldHalf"};
  Call(Ui()->m_cmdFilterPathInfo, first);
  ipc::CFilterPathInfoReq second;
  // Only one file is named here, so the empty folder lists below show that fields left out are
  // cleared, not kept from the first request.
  second.filter_files = {"new.txt"};
  Call(Ui()->m_cmdFilterPathInfo, second);
  OpenSyncFolder();
  std::lock_guard<std::mutex> g(inputsLock);
  ASSERT_FALSE(inputs.empty());
  EXPECT_EQ((std::vector<std::string>{"new.txt"}), inputs.back().filterFiles);
  EXPECT_TRUE(inputs.back().filterDirs.empty());
  EXPECT_TRUE(inputs.back().midCheckedFolders.empty());
}

TEST_F(ShellAndFilters, ASubFolderListingOfAClimbingPathIsRefusedAsAnInvalidPath) {
  ipc::CFetchSubDirPathsReq req;
  req.mainkey = "main-key";
  req.path_name = "Docs/../../etc";
  req.req_type = 3;
  // The request itself is answered with 0; the refusal comes separately as a sub-folder
  // notification, which the test then waits for.
  EXPECT_EQ(0, Call(Ui()->m_cmdFetchSubDirPaths, req).retcode);
  std::unique_lock<std::mutex> g(extra.lock);
  ASSERT_TRUE(extra.changed.wait_for(g, kBound, [&] { return !extra.subDirs.empty(); }));
  const ipc::CNotifySubDirInfoReq& info = extra.subDirs.front();
  // The path and req_type come back as sent, so the receiver can match the refusal to its request.
  EXPECT_EQ("Docs/../../etc", info.path_name);
  EXPECT_EQ(CSyncPathHelper::kInvalidPathCode, info.errcode);
  EXPECT_TRUE(info.finish_flag);
  EXPECT_EQ(3, info.req_type);
  EXPECT_TRUE(info.sub_dirs.empty());
}

// A refusal goes to every connection: of a path of 15 MiB it echoes no more than a path may be,
// and says it was cut.
TEST_F(ShellAndFilters, ARefusedListingOfAPathLongerThanAnyPathEchoesItCut) {
  ipc::CFetchSubDirPathsReq req;
  req.mainkey = "main-key";
  req.path_name = std::string(15 << 20, 'a');
  // The three-byte character starts on the last byte inside the bound, and two of its bytes lie
  // beyond it. A cut exactly at the bound would split it, so the echo must end one byte earlier,
  // before the character.
  req.path_name.replace(safepath::kMaxRequestPath - 1, 3, "\xe4\xb8\x80");  // one character across the bound
  EXPECT_EQ(0, Call(Ui()->m_cmdFetchSubDirPaths, req).retcode);
  std::unique_lock<std::mutex> g(extra.lock);
  ASSERT_TRUE(extra.changed.wait_for(g, kBound, [&] { return !extra.subDirs.empty(); }));
  const ipc::CNotifySubDirInfoReq& info = extra.subDirs.front();
  EXPECT_EQ(req.path_name.substr(0, safepath::kMaxRequestPath - 1), info.path_name);
  EXPECT_EQ(CSyncPathHelper::kInvalidPathCode, info.errcode);
  EXPECT_TRUE(info.finish_flag);
  // The text looked for says that only the first 4096 bytes are echoed.
  EXPECT_NE(std::string::npos, info.errMsg.find("只回显其前 4096 字节")) << info.errMsg;
}

TEST_F(ShellAndFilters, FilesAWildcardHidLockTheirFolderOnTheirSide) {
  boost::filesystem::create_directories(syncRoot + "/Docs");
  WriteFile(syncRoot + "/Docs/a.tmp", "scratch");
  WriteFile(syncRoot + "/Docs/b.txt", "kept");
  ipc::CFilterPathInfoReq req;
  req.wildcards = {"*.tmp"};
  req.mid_checked_folders = {"Half"};
  Call(Ui()->m_cmdFilterPathInfo, req);
  EXPECT_TRUE(mirror->getLockedPaths(true).empty());  // no client rule yet

  OpenSyncFolder();
  ASSERT_TRUE(ui.WaitFor([&] { return !ui.ends.empty(); }));
  EXPECT_TRUE(cloud->has(L"Docs/b.txt"));
  EXPECT_FALSE(cloud->has(L"Docs/a.tmp"));
  // Docs is locked only for true, because the wildcard hid a.tmp there during the run; Half comes
  // from the request and is locked for both values. Reading this before the run has ended could
  // miss Docs.
  EXPECT_EQ((kalder::PathSet{L"Docs", L"Half"}), mirror->getLockedPaths(true));
  EXPECT_EQ((kalder::PathSet{L"Half"}), mirror->getLockedPaths(false));
}

TEST_F(ShellAndFilters, QuitIsAnsweredAndUninitialisesTheHelper) {
  ipc::CFetchSubDirPathsReq fetch;
  fetch.mainkey = "main-key";
  fetch.path_name = "Docs";
  Call(Ui()->m_cmdFetchSubDirPaths, fetch);
  // Without this the later check for false would prove nothing, as the helper might never have
  // been initialised.
  ASSERT_TRUE(helper->GetIsInit());

  // The quit handler runs on a loop made for this test, not on the main loop, which TearDown still
  // posts to and waits for.
  CThreadDefault quitting("quitting");
  ASSERT_EQ(1, quitting.StartThread());
  std::shared_ptr<CMessageLoop> loop = quitting.GetMsgLoop();
  ipc::CQuitRsp rsp;
  RunOn(loop, [&] { mirror->DoServerAction(ipc::CQuitReq(), rsp); });
  EXPECT_EQ(0, rsp.retcode);
  EXPECT_FALSE(helper->GetIsInit());
  quitting.StopThread();
}

}  // namespace
}  // namespace service_test

/*
 * Builds the main window on the calling thread's UI loop with its surroundings replaced, so a test
 * can check what the window asks for and shows. The fixture's SetUp installs the request recorder,
 * the clock and a task queue; Start then makes the singletons and the window. A test feeds state
 * in through the delegate, runs queued tasks by hand, and reads back recorded calls and element
 * texts. TearDown removes the hooks but does not call Stop.
 */
#pragma once
// What the main window's tests share: a recorder of the window's requests, an injected wall
// clock, and the UI process's singletons made for a fresh account on the test's UI loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/mainwnd/YellowBarData.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/clock.h"
#include "platform/zentcommon/ZentString.h"

namespace mainwndtest {

using namespace VurUrar;
using namespace VurUrar::GUI;

const int64_t kUin = 3301234567;
// 2026-12-14 10:00:00 UTC in 100 ns units since 1601.
inline int64_t g_wallClock = 0;
inline int64_t WallClock() { return g_wallClock; }
// One millisecond is 10,000 units of 100 ns, so SetNowMs(kNowMs + 1000) puts the clock 10,000,000
// units further on.
inline void SetNowMs(int64_t ms) { g_wallClock = ms * 10000 + winplat::kFileTimeUnixEpoch; }
// Unix milliseconds: 1797242400 s is 20801 whole days plus 36000 s, which is 10:00:00 UTC.
const int64_t kNowMs = 1797242400000LL;

// Keeps requests in call order, as a message number or a word, with any argument after a colon.
// QuitOmbrix leaves no entry, and GetStashInfo never calls its slot.
class Recorder : public IMainRequests {
 public:
  std::vector<std::string> calls;
  void StartOmbrix() override { calls.push_back("start"); }
  void SyncStartImmediately() override { calls.push_back("22213"); }
  void SyncPause() override { calls.push_back("22214"); }
  void SyncResume() override { calls.push_back("22215"); }
  void SyncIsPausedGet() override { calls.push_back("22226"); }
  void SyncStateGet() override { calls.push_back("22217"); }
  void UserSyncPathChange() override { calls.push_back("pathchange"); }
  void SyncInterruptCallBack(bool go) override {
    calls.push_back(std::string("22231:") + (go ? "continue" : "stop"));
  }
  void UserInfoGet() override { calls.push_back("22205"); }
  void UserInfoGetInterval() override { calls.push_back("22205i"); }
  void GetStashInfo(const StashSlot&) override { calls.push_back("22241"); }
  void LagDownloadTaskRequest(const std::string& id) override { calls.push_back("22250:" + id); }
  void ActCloseYellowBarRequest(int32_t id) override {
    calls.push_back("22240:" + std::to_string(id));
  }
  void OpenLocal() override { calls.push_back("openlocal"); }
  int QuitOmbrix() override { return 1; }
  // Compares whole entries: after LagDownloadTaskRequest("a"), Has("22250:a") is true and
  // Has("22250") is false.
  bool Has(const std::string& c) const {
    for (auto& x : calls)
      if (x == c) return true;
    return false;
  }
};

class MainWndTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    m_home = Util::Convert::Utf8ToWS(std::string(getenv("HOME")) + "/sync").Std();
    SetNowMs(kNowMs);
    winplat::SetWallClockSourceForTesting(&WallClock);
    SetMainRequestsForTesting(&m_requests);
    // The queue takes ownership of the task and drops the delay, so nothing posted this way runs
    // until RunTasks.
    CVurUrarMain::SetTaskPosterForTesting([this](CTask* task, int) { m_tasks.emplace_back(task); });
    ClearYellowBarDataForTesting();
  }
  void TearDown() override {
    // The poster captures this fixture and the requests pointer leads to its member, so both must
    // be unset before the fixture is destroyed.
    CVurUrarMain::SetTaskPosterForTesting(nullptr);
    CVurUrarMain::SetFolderPicker(nullptr);
    SetMainRequestsForTesting(nullptr);
    SetReportPosterForTesting(nullptr);
    winplat::SetWallClockSourceForTesting(nullptr);
    ToolkitTest::TearDown();
  }

  // The UI process's singletons for one test, on the UI loop of this thread.
  // Each test signs in a fresh account, so nothing stored by another test is seen.
  void Start(bool withSyncPath = true) {
    // Static, so the count goes on across tests in the process: 3301234567 first, then 3301234568.
    static int64_t next = kUin;
    m_uin = next++;
    Util::Contact::SetSelfUin(m_uin);
    m_center.reset(new CConfigCenter);
    m_center->Initialize(m_uin, L"nick");
    m_data.reset(new CConfigData);
    m_data->Initialize(m_uin, L"nick");
    if (withSyncPath) {
      m_data->SetSyncPath(CZentStringW(m_home));
      m_data->SetSyncPath();
    }
    // The cast is unchecked: Start must be called where the current loop is a CMessageLoopUI.
    m_delegate.reset(new CDiskDelegate(static_cast<CMessageLoopUI*>(CMessageLoop::Current())));
    m_views.reset(new CDiskViewMgr);
    m_mgr.reset(new CSyncFilesUpdateMgr);
    m_window = m_views->CreateView(L"MainWindow@VurUrarMain", nullptr, nullptr);
    // A failure here leaves only Start; the test's own body goes on, with Main() null.
    ASSERT_TRUE(m_window);
  }
  // Drops the window first and the configuration last, so the window never outlives the objects
  // made before it.
  void Stop() {
    m_window.reset();
    m_views.reset();
    m_mgr.reset();
    m_delegate.reset();
    m_data.reset();
    m_center.reset();
  }
  CVurUrarMain* Main() { return dynamic_cast<CVurUrarMain*>(m_window.get()); }
  // Needs a live window: valid only between Start and Stop.
  IVeldElement* E(const wchar_t* name) { return Main()->Element(name); }
  std::wstring T(const wchar_t* name) { return Text(E(name)); }
  bool Hidden(const wchar_t* name) { return E(name)->IsHidden() != FALSE; }
  // Whether the element shows as a person sees it: itself and every frame around it up to the
  // window's root.
  bool Showing(const wchar_t* name) {
    CZentComPtr<IVeldElement> root;
    Main()->GetRootElement(&root);
    CZentComPtr<IVeldElement> e(E(name));
    // Climbs parent by parent. The root's own hidden flag is not looked at, and an element whose
    // parents end before the root counts as not showing.
    while (e && e.p() != root.p()) {
      if (e->IsHidden()) return false;
      CZentComPtr<IVeldElement> parent;
      e->GetParent(&parent);
      e = parent;
    }
    return e.p() == root.p();
  }
  void State(uint64_t state, uint64_t patches = 0, int error = 0) {
    ipc::CNotifySyncStateReq req;
    req.sync_state = state;
    req.patch_count = patches;
    req.error = error;
    m_delegate->m_NotifySyncState(req);
  }
  void RunTasks() {
    // Taking the list out first lets a running task post another without disturbing this loop; the
    // new one waits for the next RunTasks.
    auto tasks = std::move(m_tasks);
    m_tasks.clear();
    for (auto& t : tasks) t->Run();
  }
  static ipc::CNotifySyncFileInfoReq File(const std::string& name, int state, const char* desc,
                                          int64_t curr, int64_t total, int64_t speed,
                                          int error = 0) {
    ipc::CNotifySyncFileInfoReq r;
    r.file_name = name;
    r.file_path = "/home/me/Tavlen/";
    r.type = 'R';
    r.source = 'R';
    r.operation = '+';
    r.state = state;
    r.error_code = error;
    r.sync_progress_info.curr = curr;
    r.sync_progress_info.total = total;
    r.sync_progress_info.speed = speed;
    r.sync_progress_info.desc = desc;
    return r;
  }

  std::wstring m_home;  // a folder of the test home
  int64_t m_uin = kUin;
  Recorder m_requests;
  std::vector<std::unique_ptr<CTask>> m_tasks;
  std::unique_ptr<CConfigCenter> m_center;
  std::unique_ptr<CConfigData> m_data;
  std::unique_ptr<CDiskDelegate> m_delegate;
  std::unique_ptr<CDiskViewMgr> m_views;
  std::unique_ptr<CSyncFilesUpdateMgr> m_mgr;
  DiskViewPtr m_window;
};

}  // namespace mainwndtest

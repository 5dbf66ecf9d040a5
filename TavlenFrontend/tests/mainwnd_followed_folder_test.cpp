// The main window whose daemon another start gave another folder (`tavlenctl start OTHER`): the
// delegate's state answer names that folder, and the window's local folder follows it at once,
// with a notice that names both folders; the folder the daemon took for the window changes
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FrontendTestSupport.h"
#include "MainWndTestSupport.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "common/ConfigCenter.h"

namespace {

using namespace mainwndtest;

// The delegate's handler of a 22217 answer, as the daemon channel calls it.
struct StateAnswer : CDiskDelegate {
  static void Give(CDiskDelegate& delegate, const ipc::CSyncStateGetRsp& state) {
    (delegate.*(&StateAnswer::OnSyncStateGet))(ipc::CSyncStateGetReq(), state);
  }
};

TEST_F(MainWndTest, TheLocalFolderShownFollowsAFolderAnotherStartGaveTheDaemon) {
  std::vector<std::wstring> tips;
  CDiskDelegate::SetShowViewHandler([&](const CZentStringW& id, int, IZentData* bag) {
    if (id.Std() != L"VurUrarMain@notifyView") return;
    CZentBSTR text;
    bag->GetString(L"NotifyViewTips", &text);
    tips.push_back(static_cast<BSTR>(text));
  });
  frontendtest::RunOnUiLoop([&] {
    Start();
    m_center->SetCurrentSyncPath(m_home);  // the daemon took the stored folder for the window
    for (uint64_t s : {10, 1, 2, 5}) State(s);
    State(8, 0, 0);
    RunTasks();
    ASSERT_EQ(T(L"SyncFilesStatusStatic"), L"您的文件已是最新");
    ASSERT_EQ(T(L"LocalSyncFolderStatic"), m_home);

    ipc::CSyncStateGetRsp state;
    state.retcode = 0;
    state.sync_folder = Util::Convert::Utf8FromWS(m_home).Std();
    StateAnswer::Give(*m_delegate, state);
    EXPECT_EQ(T(L"LocalSyncFolderStatic"), m_home);
    EXPECT_TRUE(tips.empty());

    const std::wstring other = Util::Convert::Utf8ToWS(std::string(getenv("HOME")) + "/OtherD").Std();
    state.sync_folder = Util::Convert::Utf8FromWS(other).Std();
    StateAnswer::Give(*m_delegate, state);
    EXPECT_EQ(T(L"LocalSyncFolderStatic"), other);
    CZentStringW stored;
    m_data->GetSyncPath(stored);
    EXPECT_EQ(other, stored.Std());
    ASSERT_EQ(1u, tips.size());
    EXPECT_NE(std::wstring::npos, tips[0].find(other)) << tips[0];
    EXPECT_NE(std::wstring::npos, tips[0].find(L"原目录 " + m_home + L" 不再同步")) << tips[0];
    Stop();
  });
  CDiskDelegate::SetShowViewHandler(nullptr);
}

}  // namespace

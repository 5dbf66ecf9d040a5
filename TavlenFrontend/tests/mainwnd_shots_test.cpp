// Pictures of the main window drawn offscreen: idle after a run, syncing with a full transfer
// list, and failed.  The PNGs stay in the build folder to be looked at.
#include <QImage>

#include "MainWndTestSupport.h"
#include "TavlenFrontend/mainwnd/YellowBar.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentFS.h"

namespace {

using namespace mainwndtest;

class MainWndShots : public MainWndTest {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(veld::qt::Install());
  }
  void SetUp() override {
    MainWndTest::SetUp();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
  }
  // Draws the window; checks its size and that the status icon was drawn.
  void Shot(const std::string& name) {
    CZentComPtr<IVeldElement> root;
    Main()->GetRootElement(&root);
    const std::string path = std::string(TAVLEN_SHOTS_DIR) + "/" + name;
    ASSERT_TRUE(veld::qt::RenderToPng(root, path));
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 420);
    EXPECT_EQ(image.height(), 600);
    EXPECT_NE(image.pixelColor(46, 48), image.pixelColor(5, 5)) << name;
  }
  void Files(int count, int state) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "报告" + std::to_string(i) + (i % 3 == 0 ? ".docx" : i % 3 == 1 ? ".jpg" : ".zip");
      m_delegate->m_NotifySyncFileInfo(
          File(name, state, i % 4 == 3 ? "queued" : "running", 1024 * 300 * (i + 1), 1024 * 1024 * 5, 80000 + i * 1000));
    }
  }
};

TEST_F(MainWndShots, IdleSyncingAndFailed) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    State(1);
    State(5, 12);
    State(8);
    Shot("mainwnd_idle.png");

    State(1);
    State(5, 24);
    m_mgr->SetProgressTotals(24ull * 5 * 1024 * 1024, 24);
    Files(24, 1);
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    Shot("mainwnd_syncing.png");

    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 1127;
    end.err_msg = "E)上传失败：文件被占用";
    end.errleftDiffPaths = {"文档/季度报告.docx", "图片/假期.jpg"};
    end.errRightDiffPaths = {"资料/合同.pdf"};
    m_delegate->m_NotifySyncState(end);
    m_mgr->PostSyncEndShowError();
    Stop();
  });
}

TEST_F(MainWndShots, FailedRunWithItsErrorList) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    State(1);
    State(5, 3);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 1127;
    end.err_msg = "E)文件被占用";
    end.errleftDiffPaths = {"/home/me/文档/季度报告.docx", "/home/me/图片/假期.jpg"};
    end.errRightDiffPaths = {"/home/me/资料/合同.pdf"};
    m_delegate->m_NotifySyncState(end);
    // The error view comes from a task of the list manager, posted for the next turn.
    struct Later : CTask {
      explicit Later(std::function<void()> f) : fn(std::move(f)) {}
      void Run() override { fn(); }
      std::function<void()> fn;
    };
    CMessageLoop::Current()->PostTask(new Later([this] {
      Shot("mainwnd_failed.png");
      Stop();
    }), 0);
  });
}

}  // namespace

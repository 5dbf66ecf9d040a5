// Pictures of the main window drawn offscreen: idle after a run, syncing with a full transfer
// list, failed, and waiting for the answer to a mass change.  The PNGs stay in the build folder to be looked at.
#include <fstream>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include "MainWndTestSupport.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/config/ConfigView.h"
#include "TavlenFrontend/mainwnd/ListView.h"
#include "TavlenFrontend/mainwnd/ListViewItem.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/BarCoorDinate.h"
#include "base/DiskUtilFile.h"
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

// Behind the question of a mass change: the window says that the sync waits for the answer.
TEST_F(MainWndShots, AMassChangeWaitsForItsAnswer) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    State(1);
    State(5, 50);
    State(8);
    for (uint64_t s : {1, 2, 3, 4}) State(s);
    ipc::CNotifySyncInterruptReq interrupt;
    interrupt.msg_type = 4097;
    interrupt.left_diff_info.resize(50);
    int asked = 0;
    veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
      ++asked;
      Shot("mainwnd_awaiting_answer.png");
      veld::testing::RunScript(w, L"click CancelButton");
    });
    m_delegate->m_NotifySyncInterrupt(interrupt);
    EXPECT_EQ(asked, 1);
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

// A run that fails without naming a file says why in the tip line; a reason too long for the
// line ends in "…" and the whole text is the line's tool tip.
TEST_F(MainWndShots, AFailedRunWithALongReasonAndNoFile) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    State(1);
    State(5, 3);
    ipc::CNotifySyncStateReq end;
    end.sync_state = 8;
    end.error = 1127;
    end.err_msg = "E)同步目录所在的磁盘暂时无法写入，请检查磁盘权限后重试";
    m_delegate->m_NotifySyncState(end);
    Shot("mainwnd_failed_tip.png");
    Stop();
  });
}

// An advertisement the user put into the data folder shows in its bar once the notice strip is
// closed, drawn at the top of the window.
TEST_F(MainWndShots, TheAdvertisementOfALocalFileShowsInItsBar) {
  const std::string path = CNvAdManager::ConfigPath();
  DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  std::ofstream(path) << R"({"description":"邀请好友，双方各得 10GB 空间","button":"立即邀请",)"
                         R"("url":"https://tavlen.zenvoro.com/invite","buttonStyle":1,)"
                         R"("image":"platformtheme:main\\MainFrame\\ic_folder_cloud.png"})";
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    Main()->YellowBar()->OnCloseClick();  // the strip a non-member sees first
    struct Later : CTask {
      explicit Later(std::function<void()> f) : fn(std::move(f)) {}
      void Run() override { fn(); }
      std::function<void()> fn;
    };
    // The ad manager reads the file on the loop's next turn.
    CMessageLoop::Current()->PostTask(new Later([this] {
      CAdvertisingBar* bar = Main()->BarCoordinator()->AdvertisingBar();
      EXPECT_TRUE(bar->IsShown());
      EXPECT_EQ(bar->Url(), L"https://tavlen.zenvoro.com/invite");
      EXPECT_EQ(Text(mainwnd::Child(bar->Root(), L"TipsDesStatic")), L"邀请好友，双方各得 10GB 空间");
      Shot("mainwnd_advertising.png");
      Stop();
    }), 0);
  });
  std::remove(path.c_str());
}

// The wheel over a row of the transfer list drawn with Qt scrolls the list three rows a notch,
// and back; it stops at the top.
TEST_F(MainWndShots, TheWheelOverARowScrollsTheTransferList) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    State(1);
    State(5, 40);
    Files(40, 1);
    m_mgr->OnTimer(CSyncFilesUpdateMgr::kListTimer);
    veld::qt::PumpOnce();
    auto list = m_mgr->GetListView();
    ASSERT_EQ(list->RowCount(), 40u);
    auto wheel = [&](int notches) {
      auto row = list->RowAt(list->FirstRow() + 1);
      ASSERT_TRUE(row);
      // The row's own text: the wheel lands on the innermost widget under the pointer.
      CZentComPtr<IVeldElement> name = mainwnd::Child(row->Root(), L"SyncFileNameStatic");
      ASSERT_TRUE(name);
      QWidget* target = veld::qt::WidgetOf(name);
      ASSERT_NE(target, nullptr);
      QWheelEvent event(QPointF(10, 5), QPointF(target->mapToGlobal(QPoint(10, 5))), QPoint(),
                        QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                        false);
      QApplication::sendEvent(target, &event);
      veld::qt::PumpOnce();
    };
    wheel(-1);
    EXPECT_EQ(list->ScrollPos(), 3 * CListView::kRowHeight);
    EXPECT_EQ(list->FirstRow(), 3u);
    wheel(-2);
    EXPECT_EQ(list->ScrollPos(), 9 * CListView::kRowHeight);
    wheel(1);
    EXPECT_EQ(list->ScrollPos(), 6 * CListView::kRowHeight);
    wheel(5);
    EXPECT_EQ(list->ScrollPos(), 0);
    Stop();
  });
}

// Mend: the configuration panel opened as a decorated window of its own (title bar, minimise,
// maximise, close) and Escape left it open.  It pops up from the menu button without a frame and
// goes on Escape, on a press outside it, and on a press on the menu button, which does not open
// it again at once.
TEST_F(MainWndShots, TheConfigurationPanelPopsUpFromTheMenuButtonAndGoesOnEscapeOrAPressOutside) {
  frontendtest::RunOnUiLoop([&] {
    Start();
    Main()->Show(5);
    veld::qt::PumpOnce();
    CZentComPtr<IVeldElement> mainRoot;
    Main()->GetRootElement(&mainRoot);
    QWidget* window = veld::qt::WidgetOf(mainRoot);
    auto* button = qobject_cast<QPushButton*>(veld::qt::WidgetOf(E(L"ConfigButton")));
    ASSERT_TRUE(window && button);
    auto* panel = dynamic_cast<CConfigView*>(m_views->FindView(L"ConfigWnd@ConfigView").get());
    ASSERT_TRUE(panel);
    CZentComPtr<IVeldElement> panelRoot;
    panel->GetRootElement(&panelRoot);
    auto open = [&] {
      QTest::mouseClick(button, Qt::LeftButton);
      veld::qt::PumpOnce();
      return veld::qt::WidgetOf(panelRoot);
    };
    auto pressAt = [&](QWidget* popup, QPoint global) {
      const QPoint at = popup->mapFromGlobal(global);
      QTest::mousePress(popup, Qt::LeftButton, Qt::NoModifier, at);
      QTest::mouseRelease(popup, Qt::LeftButton, Qt::NoModifier, at);
      veld::qt::PumpOnce();
    };
    QWidget* popup = open();
    ASSERT_TRUE(popup);
    EXPECT_TRUE(panel->IsVisible());
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(Qt::Popup, popup->windowType());
    EXPECT_TRUE(popup->windowFlags().testFlag(Qt::FramelessWindowHint)) << "no title bar, no border";
    // The window with its panel, as a person sees them.
    QImage shot(window->size(), QImage::Format_RGB32);
    shot.fill(Qt::white);
    {
      QPainter paint(&shot);
      paint.drawPixmap(0, 0, window->grab());
      paint.drawPixmap(popup->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)),
                       popup->grab());
    }
    EXPECT_TRUE(shot.save(QString::fromStdString(std::string(TAVLEN_SHOTS_DIR) +
                                                 "/mainwnd_config_panel.png")));

    QTest::keyClick(popup, Qt::Key_Escape);
    veld::qt::PumpOnce();
    EXPECT_FALSE(panel->IsVisible()) << "Escape";
    EXPECT_FALSE(popup->isVisible()) << "Escape";

    ASSERT_EQ(popup, open());
    EXPECT_TRUE(panel->IsVisible());
    pressAt(popup, window->mapToGlobal(QPoint(60, 300)));
    EXPECT_FALSE(panel->IsVisible()) << "a press on the window beside the panel";
    EXPECT_FALSE(popup->isVisible());

    ASSERT_EQ(popup, open());
    const QPoint onButton = popup->mapFromGlobal(button->mapToGlobal(button->rect().center()));
    QTest::mousePress(popup, Qt::LeftButton, Qt::NoModifier, onButton);
    QApplication::processEvents();
    veld::qt::PumpOnce();
    EXPECT_FALSE(panel->IsVisible()) << "a press on the menu button";
    EXPECT_FALSE(popup->isVisible());
    EXPECT_FALSE(button->isDown()) << "the press that closed the panel went on to the button";
    QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    veld::qt::PumpOnce();
    EXPECT_FALSE(panel->IsVisible()) << "the menu button opened the panel again";
    Stop();
  });
}

}  // namespace

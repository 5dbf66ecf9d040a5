// The history window's rows clicked with the pointer through the Qt backend, offscreen: a press
// and a release on a row's file name, its icon, its status text or the row's bare edge show the
// file's folder once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

#include <cerrno>
#include <cwchar>
#include <fstream>
#include <string>
#include <vector>

#include "../../tests/DecideTestSupport.h"
#include "TavlenFrontend/decide/SyncHistoryWnd.h"
#include "platform/veld/qt/VeldQt.h"

namespace {

using decidetest::DecideTest;
using namespace VurUrar::GUI;

class HistoryClicksTest : public DecideTest {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    DecideTest::SetUp();
    ASSERT_TRUE(veld::qt::Install());
    // The file manager stand-in writes one line for each folder it is asked to show.
    m_record = home_ + "/shown-folders.txt";
    const std::string opener = home_ + "/opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_record << "'\n";
    chmod(opener.c_str(), 0700);
    setenv("TAVLEN_XDG_OPEN", opener.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAVLEN_XDG_OPEN");
    veld::qt::Uninstall();
    DecideTest::TearDown();
  }
  // The folders shown so far, once every file manager started has ended.
  std::vector<std::string> ShownFolders() {
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    std::vector<std::string> lines;
    std::ifstream in(m_record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::remove(m_record.c_str());
    return lines;
  }
  // A press and a release of the left button, as the desktop delivers them to the widget under
  // the pointer.
  static void ClickAt(QWidget* widget, QPoint at) {
    const QPointF local(at);
    const QPointF global = widget->mapToGlobal(local);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
    veld::qt::PumpOnce();
  }
  std::string m_record;
};

TEST_F(HistoryClicksTest, AClickOnARowsNameIconStatusOrEdgeShowsItsFolderOnce) {
  mkdir((sync_ + "/docs").c_str(), 0700);
  std::ofstream(sync_ + "/docs/a.txt") << "a";
  const std::string folder = sync_ + "/.kalder/" + std::to_string(uin_) + "/.kalder";
  std::system(("mkdir -p '" + folder + "'").c_str());
  std::ofstream(folder + "/synchist.db")
      << "[{\"sync_id\": 5, \"sync_time\": 100, \"from\": 76, \"op\": 43, \"path\": "
         "\"docs\\\\a.txt\", \"path_2nd\": \"\", \"type\": 70, \"size\": 1, \"patched_time\": 100,"
         " \"err_code\": 0, \"err_msg\": \"\"}]";
  frontendtest::RunOnUiLoop([&] {
    ShowMain(RECT{100, 50, 900, 650});
    mgr_->ShowView(L"HistoryPatch@SyncHistoryWnd", 5, nullptr, nullptr);
    auto* wnd = dynamic_cast<HistoryPatch::CSyncHistoryWnd*>(
        mgr_->FindView(L"HistoryPatch@SyncHistoryWnd").get());
    ASSERT_TRUE(wnd);
    CZentComPtr<IVeldElement> root, row;
    wnd->GetRootElement(&root);
    auto list = Child<IVeldListView>(root, L"HistoryListView");
    ASSERT_EQ(2u, list->GetItemCount());  // the run's head and the file
    list->GetItemElement(1, &row);
    ASSERT_TRUE(row);
    veld::qt::PumpOnce();
    QWidget* dock = veld::qt::WidgetOf(Child<IVeldElement>(row, L"HistoryItemDockPanel"));
    ASSERT_TRUE(dock && dock->isVisible());
    // The element under the pointer; null: the row's bare edge.
    for (const wchar_t* part : std::vector<const wchar_t*>{L"HistoryItemName", L"FileIconImg",
                                                           L"FileStatusStatic", nullptr}) {
      SCOPED_TRACE(part ? std::string(part, part + wcslen(part)) : std::string("edge"));
      if (part) {
        QWidget* widget = veld::qt::WidgetOf(Child<IVeldElement>(row, part));
        ASSERT_TRUE(widget && widget->isVisible());
        ClickAt(widget, widget->rect().center());
      } else {
        const QPoint edge(4, 4);
        ASSERT_EQ(nullptr, dock->childAt(edge)) << "the point lies on no child";
        ClickAt(dock, edge);
      }
      EXPECT_EQ(std::vector<std::string>{sync_ + "/docs"}, ShownFolders());
    }
    wnd->Close(1);
  });
}

}  // namespace

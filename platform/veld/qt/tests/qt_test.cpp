// The Qt backend offscreen: a sample window drawn to a PNG, and real input reaching the tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLocale>
#include <QTimer>
#include <QTest>
#include <QToolTip>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../../tests/VeldTestSupport.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldPicker.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentCore.h"

namespace {

using veldtest::VeldTest;

// Writes down each event it hears as text, so that a test can compare the whole sequence, order
// and repeats included, with one vector.
struct Recorder {
  std::vector<std::string> seen;
  HRESULT OnClick(IZentData*) {
    seen.push_back("4099");
    return S_OK;
  }
  HRESULT OnCheck(IZentData* d) {
    // The new state follows the id, so ticking the box is recorded as "352 1".
    seen.push_back("352 " + std::to_string(d->GetIntOr(L"bChecked")));
    return S_OK;
  }
  HRESULT OnEdit(IZentData*) {
    seen.push_back("448");
    return S_OK;
  }
  HRESULT OnClose(IZentData* d) {
    seen.push_back("256");
    // This value is the listener's veto: with it set, the window stays open after a close request.
    d->PutInt(L"bCancelClose", 1);
    return S_OK;
  }
};

class QtBackendTest : public VeldTest {
 protected:
  static void SetUpTestSuite() {
    // Qt chooses its platform plugin when the application object is created, so the variable must
    // be set before Install. The last argument replaces a value already in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(veld::qt::Install());
  }
  // Sends a press and a release straight to the widget, without the window system's search for
  // what lies under the cursor. Both are handled before this returns, so a test can check the
  // result at once.
  static void Click(QWidget* w) {
    QPointF at(w->width() / 2.0, w->height() / 2.0);
    QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The second button argument is the set still held after the event: the left button for the
    // press, none for the release.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
  static QColor Pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
};

TEST_F(QtBackendTest, ASampleWindowIsDrawnOffscreenWithItsSizeAndColours) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  // The chunk must reach the pixel sampled below, so the bar is given a value before the drawing.
  Child<IVeldProgressBar>(root, L"Progress")->SetPos(50);
  std::string png = veldtest::TempPath("veld_sample_window.png");
  ASSERT_TRUE(veld::qt::RenderToPng(root, png));
  // The picture is read back from the file, so the checks cover what was written and not a picture
  // in memory.
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(300, image.width());
  EXPECT_EQ(200, image.height());
  // The window's background, the OK button's fill near its corner, the progress bar's chunk.
  EXPECT_EQ(QColor("#F0F0F0"), Pixel(image, 4, 4));
  EXPECT_EQ(QColor("#F0F0F0"), Pixel(image, 295, 120));
  EXPECT_EQ(QColor("#2B7CE9"), Pixel(image, 123, 163));
  EXPECT_EQ(QColor("#2B7CE9"), Pixel(image, 196, 185));
  EXPECT_NE(QColor("#2B7CE9"), Pixel(image, 213, 163));  // the Cancel button keeps the default look
  // getenv gives null for an unset variable, and a std::string must not be built from null. When
  // VELD_KEEP_PNG names a path, a copy of the picture is kept there for a person to look at.
  std::string kept = std::getenv("VELD_KEEP_PNG") ? std::getenv("VELD_KEEP_PNG") : "";
  if (!kept.empty()) image.save(QString::fromStdString(kept));
  std::remove(png.c_str());
  root->Destroy();
}

TEST_F(QtBackendTest, RealClicksTypingAndClosesBecomeTheTreesEvents) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  Recorder view;
  CVeldEventListenerHelper<Recorder> events(&view);
  events.AddListener(Child<IVeldButton>(root, L"OKBtn"), VeldEvent::kClick, &Recorder::OnClick);
  events.AddListener(Child<IVeldCheckBox>(root, L"Remember"), VeldEvent::kCheckChanged,
                     &Recorder::OnCheck);
  events.AddListener(Child<IVeldEdit>(root, L"Account"), VeldEvent::kEditChanged,
                     &Recorder::OnEdit);
  events.AddListener(root, VeldEvent::kCloseRequest, &Recorder::OnClose);
  window->ShowWindow(5);
  // Lets the backend catch up with the tree before the widgets are looked up.
  veld::qt::PumpOnce();

  QWidget* ok = veld::qt::WidgetOf(Child<IVeldElement>(root, L"OKBtn"));
  ASSERT_TRUE(qobject_cast<QPushButton*>(ok));
  Click(ok);
  // The whole list is compared, so a click reported twice would fail here.
  EXPECT_EQ((std::vector<std::string>{"4099"}), view.seen);

  QWidget* remember = veld::qt::WidgetOf(Child<IVeldElement>(root, L"Remember"));
  ASSERT_TRUE(qobject_cast<QCheckBox*>(remember));
  Click(remember);
  EXPECT_TRUE(Child<IVeldCheckBox>(root, L"Remember")->GetCheck());

  auto* edit = qobject_cast<QLineEdit*>(veld::qt::WidgetOf(Child<IVeldElement>(root, L"Account")));
  ASSERT_TRUE(edit);
  // A QLineEdit inserts the text carried by the event, the last argument, and not a letter worked
  // out from the key code.
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
  QApplication::sendEvent(edit, &key);
  // The text is read from the element and not from the widget, which shows that typing travels
  // back into the tree.
  EXPECT_EQ(L"a", Text(Child<IVeldElement>(root, L"Account")));

  // The close box asks the element; the listener keeps the window open.
  veld::qt::WidgetOf(root)->close();
  EXPECT_FALSE(window->IsHidden());
  // One entry per action in the order they were made: the click, the tick with its new state 1,
  // the typed letter and the close request.
  EXPECT_EQ((std::vector<std::string>{"4099", "352 1", "448", "256"}), view.seen);

  // A disabled element's widget takes no click.
  Child<IVeldElement>(root, L"OKBtn")->SetEnabled(FALSE);
  // The pump brings the disabled state to the widget before the click is sent.
  veld::qt::PumpOnce();
  Click(ok);
  // Still the four entries from above, so the click on the disabled button added none.
  EXPECT_EQ(4u, view.seen.size());
  root->Destroy();
  veld::qt::PumpOnce();
}

TEST_F(QtBackendTest, AModalDialogOnScreenIsAnsweredByAClickOnItsButton) {
  // Starts at 0 so that the 1 passed to Close can be told from a dialog that was never answered.
  int code = 0;
  veldtest::RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
    CZentComPtr<IVeldStandardWin> window;
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    // No Recorder is needed, because the listener below is a plain function.
    CVeldEventListenerHelper<Recorder> events(nullptr);
    events.AddFunction(Child<IVeldButton>(root, L"OKBtn"), VeldEvent::kClick,
                       [&](IUnknown*, UINT, IZentData*) { return window->Close(1); });
    // The user clicks once the dialog is up: a task of the UI loop, run by the nested loop.
    VurUrar::CMessageLoop::Current()->PostTask(
        new veldtest::FunctionTask([&] {
          QWidget* ok = veld::qt::WidgetOf(Child<IVeldElement>(root, L"OKBtn"));
          // A failed ASSERT leaves this lambda and not the test, so the dialog would then stay
          // unanswered.
          ASSERT_TRUE(ok && ok->isVisible());
          Click(ok);
        }),
        0);
    window->ShowModal(nullptr, 0, &code);
    // After the answer the widget still exists but is hidden; Destroy comes after this check.
    EXPECT_FALSE(veld::qt::WidgetOf(root)->isVisible());
    root->Destroy();
  });
  EXPECT_EQ(1, code);
}

TEST_F(QtBackendTest, ImagesComeFromTheThemeFolderAndBubbleTipsShowAsToolTips) {
  std::string folder = veldtest::TempPath("veld_qt_theme");
  QImage red(16, 16, QImage::Format_ARGB32);
  red.fill(QColor("#E53935"));
  ::mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(red.save(QString::fromStdString(folder + "/badge.png")));
  // Mounts the folder under the prefix, so that "platformtheme:badge.png" below is read from
  // badge.png in this folder.
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                    L"platformtheme:");

  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  CZentComPtr<IVeldImage> image;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidImage(), &image));
  // 16 by 16, the size of the picture, so it is drawn without scaling. Its middle is (158, 68),
  // the pixel checked below.
  RECT at{150, 60, 166, 76};
  image->SetRect(&at);
  image->SetImage(L"platformtheme:badge.png");
  root->AddChild(image);
  window->ShowWindow(5);
  std::string png = veldtest::TempPath("veld_theme_window.png");
  ASSERT_TRUE(veld::qt::RenderToPng(root, png));
  QImage drawn(QString::fromStdString(png));
  EXPECT_EQ(QColor("#E53935"), drawn.pixelColor(158, 68));
  std::remove(png.c_str());

  CZentComPtr<IVeldBubbleTip> tip;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidBubbleTip(), &tip));
  tip->Bind(image);
  tip->SetAnchor(L"TOPLEFT");
  tip->SetText(L"Invalid input");
  tip->ShowTip();
  veld::qt::PumpOnce();
  EXPECT_TRUE(QToolTip::isVisible());
  EXPECT_EQ(QString("Invalid input"), QToolTip::text());
  // Qt lets a tool tip go on a timer of its own: wait for its events, with a generous bound.
  tip->HideTip();
  QElapsedTimer waited;
  waited.start();
  // Ends as soon as the tip is gone, or after 10 seconds. In the second case the check after the
  // loop fails and the test does not hang.
  while (QToolTip::isVisible() && waited.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  EXPECT_FALSE(QToolTip::isVisible());
  root->Destroy();
}

TEST_F(QtBackendTest, AnAccountEditOffersItsRowsAndReportsAPick) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  CZentComPtr<IVeldAccountEdit> accounts;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidAccountEdit(), &accounts));
  RECT at{10, 10, 160, 32};
  accounts->SetRect(&at);
  root->AddChild(accounts);
  // Two rows, added before the window is shown; the combo box must offer both.
  for (const wchar_t* name : {L"10001", L"10002"}) {
    CZentComPtr<IVeldDropDownItem> item;
    Util::Veld::CreateObject(veld::ClsidDropDownItem(), &item);
    item->SetText(name);
    accounts->AddDropDownItem(item);
  }
  std::vector<std::string> seen;
  CVeldEventListenerHelper<Recorder> events(nullptr);
  // Both events go into one list, so their order is checked along with their number.
  for (UINT id : {VeldEvent::kAccountChosen, VeldEvent::kAccountTextChanged}) {
    events.AddFunction(accounts, id, [&](IUnknown*, UINT e, IZentData*) {
      seen.push_back(std::to_string(e));
      return S_OK;
    });
  }
  window->ShowWindow(5);
  veld::qt::PumpOnce();
  auto* combo = qobject_cast<QComboBox*>(veld::qt::WidgetOf(accounts));
  ASSERT_TRUE(combo);
  EXPECT_EQ(2, combo->count());
  combo->setCurrentIndex(1);  // what a pick in the drop-down does
  // Qt emits this signal for a person's choice and not for setCurrentIndex, so the test emits it
  // itself.
  emit combo->activated(1);
  EXPECT_EQ(L"10002", Text(accounts));
  veld::qt::PumpOnce();
  // Puts the cursor at the end with nothing selected, so the typed 3 is appended and 10002 becomes
  // 100023. With a selection the key would replace it.
  combo->lineEdit()->end(false);
  QKeyEvent key(QEvent::KeyPress, Qt::Key_3, Qt::NoModifier, "3");
  QApplication::sendEvent(combo->lineEdit(), &key);
  EXPECT_EQ(L"100023", Text(accounts));
  // Two actions and two events, in the order of the pick and then the key. Neither action is
  // reported twice.
  EXPECT_EQ((std::vector<std::string>{"416", "417"}), seen);
  root->Destroy();
}

// Remembers which rows the list asks to have filled, in the order of asking.
class CountingFiller : public IVeldListFillHandler {
 public:
  HRESULT OnFillItem(ULONG index, IVeldElement*) override {
    filled.push_back(index);
    return S_OK;
  }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The object lives on the test's stack, so its lifetime does not depend on counting: AddRef and
  // Release give a constant and delete nothing.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  std::vector<ULONG> filled;
};

TEST_F(QtBackendTest, ScrollingAListsBarMovesItsRowsAndWebPagesOpenOnlyThroughTheirLink) {
  // Declared before the elements so that it is destroyed after them; the list is given its
  // address.
  CountingFiller filler;
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  CZentComPtr<IVeldListView> list = Child<IVeldListView>(root, L"List");
  list->SetFillHandler(&filler);
  list->SetItemCount(1000);
  window->ShowWindow(5);
  veld::qt::PumpOnce();
  QScrollBar* bar = veld::qt::WidgetOf(list)->findChild<QScrollBar*>("veldListScroll");
  ASSERT_TRUE(bar);
  // The bar covers the whole content less one view: 1000 rows of 20 are 20000, and a view of 100
  // leaves 19900.
  EXPECT_EQ(1000 * 20 - 100, bar->maximum());
  // Drops the rows filled for the first showing, so that the check below sees the scroll alone.
  filler.filled.clear();
  bar->setValue(200);
  EXPECT_EQ(200, list->GetScrollPos());
  // Position 200 over rows of 20 makes row 10 the first in view, and a view of 100 holds five
  // rows, 10 to 14. No other row may be filled.
  EXPECT_EQ((std::vector<ULONG>{10, 11, 12, 13, 14}), filler.filled);
  root->Destroy();

  std::vector<std::wstring> launched;
  // Stands in for the desktop's browser: an address is written down here and nothing is started.
  veld::qt::SetBrowserForTesting([&](const std::wstring& url) {
    launched.push_back(url);
    return true;
  });
  CZentComPtr<IVeldWebCtrl> web;
  Util::Veld::CreateObject(veld::ClsidWebCtrl(), &web);
  // A file address is refused at Navigate, before a page for it could be offered.
  EXPECT_EQ(E_INVALIDARG, web->Navigate(L"file:///etc/passwd"));
  EXPECT_EQ(S_OK, web->Navigate(L"https://example.com/advice"));
  // Nothing opens by itself: the page waits behind the placeholder's link.
  EXPECT_TRUE(launched.empty());
  CZentComPtr<IVeldElement> page = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldStandardWin> pageWindow;
  page->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&pageWindow));
  page->AddChild(web);
  web->SetSize(200, 100);
  pageWindow->ShowWindow(5);
  veld::qt::PumpOnce();
  auto* placeholder = qobject_cast<QLabel*>(veld::qt::WidgetOf(web));
  ASSERT_TRUE(placeholder);
  // The placeholder's link is the program's own "veld:open" and not the page's address.
  EXPECT_TRUE(placeholder->text().contains(QStringLiteral("veld:open")));
  EXPECT_TRUE(launched.empty());
  // Takes the same step as a person following the link. From here on one launch is expected.
  EXPECT_TRUE(veld::qt::FollowBrowserLink(web));
  EXPECT_EQ((std::vector<std::wstring>{L"https://example.com/advice"}), launched);
  EXPECT_EQ(launched, veld::qt::OpenedPages());
  page->Destroy();
  // The function above holds a reference to the local list, so it is taken out before that list
  // goes away.
  veld::qt::SetBrowserForTesting(nullptr);
}

}  // namespace

namespace {

TEST_F(QtBackendTest, LongTextsWrapInTallBoxesAndScrollWhereTheyMayNotGrow) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Texts.xml|Texts");
  // Set before the window is shown, so the view already has this style when its widgets are made.
  Child<IVeldElement>(root, L"View")->SetStyle(L"scrollview");
  const wchar_t kLong[] = L"A text far longer than one line of its box, so that it has to go on";
  std::wstring notes;
  // Fifteen short lines. Their number alone makes the text taller than its box, whether or not
  // lines wrap.
  for (int i = 1; i <= 15; ++i) notes += L"Note " + std::to_wstring(i) + L"\r\n";
  Child<IVeldElement>(root, L"OneLine")->SetText(kLong);
  Child<IVeldElement>(root, L"Tall")->SetText(kLong);
  Child<IVeldElement>(root, L"Notes")->SetText(notes.c_str());
  Child<IVeldElement>(root, L"Message")->SetText((notes + kLong).c_str());
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  veld::qt::PumpOnce();

  auto* one = qobject_cast<QLabel*>(veld::qt::WidgetOf(Child<IVeldElement>(root, L"OneLine")));
  auto* tall = qobject_cast<QLabel*>(veld::qt::WidgetOf(Child<IVeldElement>(root, L"Tall")));
  ASSERT_TRUE(one && tall);
  EXPECT_FALSE(one->wordWrap()) << "a one-line box keeps its line";
  EXPECT_TRUE(tall->wordWrap()) << "a box of several lines wraps";
  for (const wchar_t* name : {L"Notes", L"Message"}) {
    auto* box = qobject_cast<QPlainTextEdit*>(veld::qt::WidgetOf(Child<IVeldElement>(root, name)));
    ASSERT_TRUE(box) << "scrolls: " << QString::fromWCharArray(name).toStdString();
    // The last line is looked for, which shows that the text was handed over whole and not cut to
    // the room there is.
    EXPECT_TRUE(box->toPlainText().contains("Note 15"));
    // A maximum of 0 would mean that everything fits and there is nothing to scroll.
    EXPECT_GT(box->verticalScrollBar()->maximum(), 0) << "more text than room: a scroll bar";
  }
  EXPECT_EQ(QSize(280, 60), veld::qt::WidgetOf(Child<IVeldElement>(root, L"Message"))->size())
      << "a scroll view's text fills the view";
  root->Destroy();
}

}  // namespace

namespace {

TEST_F(QtBackendTest, AMenuItemWithASubMenuShowsAQtSubMenuWhoseChoiceClosesTheMenu) {
  // Two separate menus: the second becomes a sub-menu once SetSubMenu ties it to the first item
  // below.
  CZentComPtr<IVeldMenu> menu, sub;
  ASSERT_EQ(S_OK, Util::Core::CreateObject(veld::ClsidMenu(), reinterpret_cast<void**>(&menu)));
  ASSERT_EQ(S_OK, Util::Core::CreateObject(veld::ClsidMenu(), reinterpret_cast<void**>(&sub)));
  CZentComPtr<IVeldMenuItem> history, older, quit;
  menu->AppendItem(L"Tk_TraySubMenuItem", L"最近同步", 1, &history);
  sub->AppendItem(L"Tk_TrayMenuItem", L"a.txt", 11, &older);
  menu->AppendItem(L"Tk_TrayMenuItem", L"退出", 2, &quit);
  history->SetSubMenu(sub);
  UINT chosen = 0;
  veld::CVeldEventListenerHelper<QtBackendTest> hooks;
  // Listens on the item inside the sub-menu, so the choice has to find its way from Qt's nested
  // menu to that very item.
  hooks.AddFunction(older.p(), VeldEvent::kMenuItemChosen,
                    [&](IUnknown*, UINT, IZentData* data) {
                      int id = 0;
                      data->GetInt(L"nID", &id);
                      chosen = static_cast<UINT>(id);
                      return S_OK;
                    });
  menu->Popup(10, 10);
  veld::qt::PumpOnce();
  QMenu* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(nullptr, popup);
  // The two items of the outer menu. The item of the sub-menu must not be listed among them.
  ASSERT_EQ(2, popup->actions().size());
  QMenu* child = popup->actions()[0]->menu();
  ASSERT_NE(nullptr, child);
  EXPECT_EQ(QString::fromStdWString(L"最近同步"), popup->actions()[0]->text());
  ASSERT_EQ(1, child->actions().size());
  // Chooses the entry without a mouse; Qt emits the same signal as for a click on it.
  child->actions()[0]->trigger();
  veld::qt::PumpOnce();
  // 11 is the id given to a.txt when it was appended. The start value 0 would mean that no choice
  // arrived.
  EXPECT_EQ(11u, chosen);
  EXPECT_FALSE(menu->IsOpen());
  popup->close();
  veld::qt::PumpOnce();
}

TEST_F(QtBackendTest, ManyNewElementsGetTheirWidgetsOverSeveralPumpTurnsAndAllOnAnExplicitPump) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  // Not pumped yet: the widgets of a window being shown are there at once. The limit per turn is
  // tested on the elements added afterwards.
  ASSERT_NE(nullptr, veld::qt::WidgetOf(Child<IVeldElement>(root, L"OKBtn")));
  // 30 rows of three elements each (panel, text, image) appear at once.
  std::vector<CZentComPtr<IVeldElement>> rows;
  // Counts the widgets that exist so far, up to three for a row: the row itself, its label and its
  // icon.
  auto made = [&rows] {
    int n = 0;
    for (auto& row : rows) {
      n += veld::qt::WidgetOf(row) != nullptr;
      for (const wchar_t* name : {L"Label", L"Icon"})
        n += veld::qt::WidgetOf(Child<IVeldElement>(row, name)) != nullptr;
    }
    return n;
  };
  // Adds rows to the window that is already shown, one every 20 pixels. The earlier rows stay in
  // the list, so made() counts them too.
  auto addRows = [&](int count) {
    for (int i = 0; i < count; ++i) {
      rows.push_back(Build(L"platformxtml:Sample.xml|Row"));
      rows.back()->SetPos(0, 20 * i);
      root->AddChild(rows.back());
    }
  };
  addRows(30);
  veld::qt::PumpTurn();
  // Exactly the limit and no fewer, which needs enough work for two full turns: twice
  // kWidgetsPerTurn must not pass the 90 widgets.
  EXPECT_EQ(veld::qt::kWidgetsPerTurn, made());
  veld::qt::PumpTurn();
  EXPECT_EQ(2 * veld::qt::kWidgetsPerTurn, made());
  int turns = 2;
  // Stops at 20 turns, so that a pump which makes no progress fails the test instead of looping
  // for ever.
  for (; made() < 90 && turns < 20; ++turns) veld::qt::PumpTurn();
  EXPECT_EQ(90, made());
  // Division rounded up: were the limit 40, then (90 + 39) / 40 gives 3 turns, two full ones and
  // one for the last 10.
  EXPECT_EQ((90 + veld::qt::kWidgetsPerTurn - 1) / veld::qt::kWidgetsPerTurn, turns);
  // The rows drawn first stayed; the window's own widgets too.
  EXPECT_TRUE(veld::qt::WidgetOf(rows.front())->isVisible());
  EXPECT_NE(nullptr, veld::qt::WidgetOf(Child<IVeldElement>(root, L"OKBtn")));
  addRows(30);
  // PumpOnce does not stop at the limit: the 90 new widgets are made in one call, 180 with the
  // earlier ones.
  veld::qt::PumpOnce();
  EXPECT_EQ(180, made());
  root->Destroy();
}

}  // namespace

// ---- placing, cut texts and tips ---------------------------------------------------------------

namespace {

// A child widget's geometry is relative to its parent, so its corner is mapped to the screen to
// compare it with top-level windows.
QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

TEST_F(QtBackendTest, WindowsArePlacedOnTheDesktopsScreenAndKeepWhereTheUserMovedThem) {
  // The screens come from Qt: the offscreen platform's one screen.
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(nullptr, screen);
  const QRect available = screen->availableGeometry();
  ASSERT_FALSE(veld::Screens().empty());
  const RECT area = veld::Screens().front().available;
  // A RECT's right and bottom are exclusive, so width and height are plain differences.
  EXPECT_EQ(QRect(area.left, area.top, area.right - area.left, area.bottom - area.top), available);

  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  // Asked for before the window is shown, so the first position on screen is already the centred
  // one.
  window->CenterWindow(nullptr);
  window->ShowWindow(5);
  veld::qt::PumpOnce();
  QWidget* w = veld::qt::WidgetOf(root);
  ASSERT_NE(nullptr, w);
  EXPECT_TRUE(available.contains(w->geometry())) << "centred inside the screen";
  // The user moves the window; later changes of its content leave it there.
  const QPoint put = available.topLeft() + QPoint(17, 23);
  w->move(put);
  veld::qt::PumpOnce();
  Child<IVeldElement>(root, L"Title")->SetText(L"Another state");
  Child<IVeldProgressBar>(root, L"Progress")->SetPos(70);
  // Pumped twice, so a position put back one turn late would be seen as well.
  veld::qt::PumpOnce();
  veld::qt::PumpOnce();
  EXPECT_EQ(put, w->pos());
  // The move made in Qt has to reach the element's rectangle, or a later layout would work from
  // the old place.
  EXPECT_EQ(put.x(), Rect(root).left) << "the tree knows the user's place";
  EXPECT_EQ(put.y(), Rect(root).top);
  // Centred again at a later state, the window stays too.
  window->CenterWindow(nullptr);
  veld::qt::PumpOnce();
  EXPECT_EQ(put, w->pos());
  root->Destroy();
}

TEST_F(QtBackendTest, AOneLineTextTooLongForItsBoxEndsInAnEllipsisAndShowsAllInItsToolTip) {
  const std::wstring kLong = L"一个很长很长的冲突文件名称_2026年度项目总结报告_最终版本(1).docx";
  // The third case is long in a script with narrow letters, so the cut must go by measured width
  // and not by the number of characters. The last is as long as the first but carries markup,
  // which a cut could break in the middle of a tag.
  const struct {
    const char* what;
    std::wstring text;
    bool elided;
  } kCases[] = {
      {"a long file name", kLong, true},
      {"a short name", L"a.txt", false},
      {"a long Latin name", L"quarterly-report-of-the-whole-department-final-final(2).xlsx", true},
      {"rich text keeps its markup", L"<a>" + kLong + L"</a>", false},
  };
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Texts.xml|Texts");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  auto one = Child<IVeldElement>(root, L"OneLine");
  RECT box{10, 10, 230, 26};  // 220 wide, as a conflict row's file name
  one->SetRect(&box);
  // One element takes the texts in turn, so the short name also shows that the ellipsis of the
  // text before it is gone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    one->SetText(c.text.c_str());
    veld::qt::PumpOnce();
    auto* label = qobject_cast<QLabel*>(veld::qt::WidgetOf(one));
    ASSERT_NE(nullptr, label);
    const QString shown = label->text();
    if (c.elided) {
      EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
      // The shown text, ellipsis included, must fit the label when measured in the label's own
      // font.
      EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
      // The tip gives the text before cutting, so the part that is not shown can still be read.
      EXPECT_EQ(QString::fromStdWString(c.text), label->toolTip());
    } else {
      EXPECT_FALSE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    }
    // Cutting is a matter of display: code that reads the element must not get the ellipsis.
    EXPECT_EQ(c.text, Text(one)) << "the element keeps the whole text";
  }
  root->Destroy();
}

TEST_F(QtBackendTest, ATipPlacedUnderABoxShowsBelowItsBorder) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  veld::qt::PumpOnce();
  auto box = Child<IVeldElement>(root, L"Account");
  RECT r{};
  // The tree's own rectangle of the box; the tip's position is worked out from it.
  box->GetWindowRect(&r);
  CZentComPtr<IVeldBubbleTip> tip;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidBubbleTip(), &tip));
  tip->Bind(box);
  tip->SetAnchor(L"TOPLEFT");
  tip->SetText(L"Password is empty");
  tip->SetPos(r.left + 28, r.bottom - 2);  // the arrow's point, on the box's lower edge
  tip->ShowTip();
  veld::qt::PumpOnce();
  ASSERT_TRUE(QToolTip::isVisible());
  QWidget* bubble = nullptr;
  // Qt gives no access to its tool tip's widget, so it is looked up among the top-level windows by
  // its class name.
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) bubble = top;
  ASSERT_NE(nullptr, bubble);
  const QRect boxRect = GlobalRect(veld::qt::WidgetOf(box));
  // QRect::bottom() is the last row inside the box: a box at y 100 with height 22 has bottom 121.
  EXPECT_GE(bubble->geometry().top(), boxRect.bottom()) << "the text starts below the box";
  EXPECT_GE(bubble->geometry().left(), boxRect.left());
  tip->HideTip();
  root->Destroy();
}

// Mend: an edit whose typing a protected input takes got a text box of its own under that
// input; keys that reached it (Tab, a click beside the input) were drawn there in clear.
TEST_F(QtBackendTest, AnEditWhoseTypingGoesElsewhereHasNothingThatTakesKeysOrShowsText) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  std::wstring routed;
  veld::CVeldNode* account = veld::NodeOf(Child<IVeldElement>(root, L"Account"));
  // Set before the window is shown, so the element has its taker of text when its widget is made.
  account->SetTextInput([&](const wchar_t* text) {
    routed = text;
    return S_OK;
  });
  window->ShowWindow(5);
  veld::qt::PumpOnce();
  QWidget* top = veld::qt::WidgetOf(root);
  QWidget* box = veld::qt::WidgetOf(Child<IVeldElement>(root, L"Account"));
  ASSERT_TRUE(box);
  EXPECT_FALSE(qobject_cast<QLineEdit*>(box));
  // Whatever has the keys after a click on the box or a Tab from the check box before it.
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, box->rect().center());
  QWidget* remember = veld::qt::WidgetOf(Child<IVeldElement>(root, L"Remember"));
  remember->setFocus();
  QTest::keyClick(remember, Qt::Key_Tab);
  // Offscreen the window may not be the active one, and then the application reports no focus. The
  // window's own record of its focused child is used instead.
  QWidget* keys = QApplication::focusWidget() ? QApplication::focusWidget() : top->focusWidget();
  // No focused widget at all is a good result too: then nothing takes the keys.
  if (keys) QTest::keyClicks(keys, "s3cret");
  // Looks through every line edit in the window, since the keys may have gone to a box other than
  // the account's.
  for (QLineEdit* edit : top->findChildren<QLineEdit*>())
    EXPECT_FALSE(edit->text().contains("s3cret")) << "a box shows the typed text";
  EXPECT_TRUE(Text(Child<IVeldElement>(root, L"Account")).empty());
  // Qt's key events must not reach the input by this way either; it is fed by the call below.
  EXPECT_TRUE(routed.empty());
  // The toolkit's own typing still reaches the input that takes it.
  EXPECT_EQ(S_OK, account->TypeText(L"abc"));
  EXPECT_EQ(L"abc", routed);
  root->Destroy();
  veld::qt::PumpOnce();
}

// Mend: a popup window (the configuration panel) was a decorated window of its own that Escape
// did not close.
TEST_F(QtBackendTest, APopupHasNoFrameAndHidesOnEscapeAndOnAPressOutside) {
  // Plays the program's side of the auto-hide message: it counts the messages and hides the window
  // itself, unless keep is set.
  struct AutoHide {
    bool keep = false;  // the press is on the popup's toggle
    int seen = 0;
    CZentComPtr<IVeldStandardWin> window;
    LRESULT OnMessage(IVeldElement*, UINT message, WPARAM, LPARAM, BOOL& handled) {
      // Other messages pass with handled untouched, so the window treats them as usual.
      if (message != VeldMsg::kAutoHide) return 0;
      ++seen;
      if (!keep) window->ShowWindow(0);
      handled = TRUE;
      return 0;
    }
  } hide;
  CZentComPtr<IVeldElement> dialog = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Popup");
  // The window goes into the listener's own object, because OnMessage hides it from there.
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&hide.window));
  CVeldMessageListener<AutoHide> messages(&hide, &AutoHide::OnMessage);
  messages.AddTo(root);
  CZentComPtr<IVeldStandardWin> plain;
  dialog->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&plain));
  plain->ShowWindow(5);
  hide.window->ShowWindow(5);
  veld::qt::PumpOnce();
  QWidget* popup = veld::qt::WidgetOf(root);
  ASSERT_TRUE(popup);
  EXPECT_EQ(Qt::Popup, popup->windowType());
  // The dialog is shown beside the popup to prove that the popup's flags do not spill over to
  // ordinary windows.
  EXPECT_EQ(Qt::Window, veld::qt::WidgetOf(dialog)->windowType()) << "other windows keep a frame";
  EXPECT_TRUE(popup->windowFlags().testFlag(Qt::FramelessWindowHint)) << "no title bar, no border";
  EXPECT_FALSE(veld::qt::WidgetOf(dialog)->windowFlags().testFlag(Qt::FramelessWindowHint));

  QTest::keyClick(popup, Qt::Key_Escape);
  EXPECT_TRUE(hide.window->IsHidden());
  EXPECT_FALSE(popup->isVisible());

  // Points are relative to the popup's corner, so a negative x lies to its left and a negative y
  // above it. In the last case the handler does not hide the window, yet it must end up hidden:
  // the backend closes the popup by itself.
  const struct {
    const char* what;
    QPoint at;
    bool keep;
    bool hidden;
    int messages;
  } presses[] = {
      {"inside", QPoint(60, 40), false, false, 0},
      {"outside", QPoint(-20, 40), false, true, 1},
      {"outside, on its toggle", QPoint(60, -20), true, true, 1},
  };
  for (const auto& p : presses) {
    // The same popup is shown anew for each case, after the one before may have hidden it.
    hide.window->ShowWindow(5);
    veld::qt::PumpOnce();
    ASSERT_TRUE(popup->isVisible()) << p.what;
    hide.keep = p.keep;
    hide.seen = 0;
    // An open Qt popup holds the mouse and gets presses outside it too, with points beyond its
    // edges. The test sends such a press directly.
    QTest::mousePress(popup, Qt::LeftButton, Qt::NoModifier, p.at);
    QTest::mouseRelease(popup, Qt::LeftButton, Qt::NoModifier, p.at);
    EXPECT_EQ(p.messages, hide.seen) << p.what;
    // IsHidden gives a BOOL, which is turned into a bool for the comparison.
    EXPECT_EQ(p.hidden, hide.window->IsHidden() != FALSE) << p.what;
    EXPECT_EQ(!p.hidden, popup->isVisible()) << p.what;
  }
  // The listener points at the local object above, so it is removed before the windows are
  // destroyed.
  messages.RemoveAll();
  root->Destroy();
  dialog->Destroy();
  veld::qt::PumpOnce();
}

// Mend: the folder picker opened in the program's working folder and spoke English whatever the
// desktop's language.
TEST_F(QtBackendTest, TheFolderPickerOpensInTheGivenFolderOrHomeInTheDesktopsLanguageWhereQtHasIt) {
  const std::string home = veldtest::TempPath("picker-home");
  const std::string given = home + "/sync";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  ASSERT_EQ(0, mkdir(given.c_str(), 0700));
  const char* oldHome = getenv("HOME");
  // Copied at once, because setenv may make the pointer from getenv invalid.
  const std::string keptHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  // The dialog keeps its state in Qt's settings file: in the stand-in home too.
  const char* oldConfig = getenv("XDG_CONFIG_HOME");
  const std::string keptConfig = oldConfig ? oldConfig : "";
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  struct Seen {
    QString folder, accept, lookIn, fileName;
  };
  // Opens the picker the way a view does; what the dialog shows is read once it is up, and
  // the user cancels.
  auto open = [&](const std::wstring& initial, const std::string& picture) {
    Seen seen;
    // PickFolder does not return while the dialog is open, so the dialog is read from a timer that
    // fires inside its loop.
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(top);
        // On the first ticks the dialog may not exist or not be visible yet; the timer then tries
        // again 5 ms later.
        if (!dialog || !dialog->isVisible()) continue;
        // Stopped before the dialog is read, so that no further tick handles it a second time.
        look.stop();
        // Read before reject, while the dialog is still open.
        seen = {dialog->directory().absolutePath(), dialog->labelText(QFileDialog::Accept),
                dialog->labelText(QFileDialog::LookIn), dialog->labelText(QFileDialog::FileName)};
        if (!picture.empty()) dialog->grab().save(QString::fromStdString(picture), "PNG");
        dialog->reject();
      }
    });
    look.start();
    std::wstring chosen;
    // A cancelled picker returns 0 and leaves the path empty.
    EXPECT_EQ(0, veld::PickFolder(nullptr, L"选择本地同步目录", initial, &chosen));
    EXPECT_TRUE(chosen.empty());
    return seen;
  };
  const std::wstring givenWide(given.begin(), given.end());
  const std::string kept = std::getenv("VELD_KEEP_PNG") ? std::getenv("VELD_KEEP_PNG") : "";
  // An empty or missing folder must lead to the home folder, an existing one to itself. The C
  // locale names no language and counts as not English here.
  const struct {
    const char* what;
    QLocale desktop;
    std::wstring initial;
    QString folder;
    bool english;
  } cases[] = {
      {"no folder, no language named", QLocale(QLocale::C), L"", QString::fromStdString(home), false},
      {"a folder that is gone", QLocale(QLocale::C), L"/no/such/folder", QString::fromStdString(home),
       false},
      {"the sync folder, an English desktop", QLocale(QLocale::English, QLocale::UnitedStates),
       givenWide, QString::fromStdString(given), true},
      {"a Chinese desktop", QLocale(QLocale::Chinese, QLocale::China), givenWide,
       QString::fromStdString(given), false},
  };
  for (const auto& c : cases) {
    veld::qt::SetDialogLanguage(c.desktop);
    // The condition reads as (english or no path kept) ? none : path, so pictures are taken of the
    // cases that are not English, and a later one replaces an earlier one.
    const Seen seen = open(c.initial, c.english || kept.empty() ? "" : kept);
    EXPECT_EQ(c.folder, seen.folder) << c.what;
    if (c.english) {
      EXPECT_EQ(QStringLiteral("&Choose"), seen.accept) << c.what;
    } else {
      // Compared with the English and not with a given translation, since the text can come from
      // Qt's file or from the program's table.
      EXPECT_NE(QStringLiteral("&Choose"), seen.accept) << c.what;
      EXPECT_NE(QStringLiteral("Look in:"), seen.lookIn) << c.what;
      EXPECT_NE(QStringLiteral("Directory:"), seen.fileName) << c.what;
      EXPECT_FALSE(seen.accept.isEmpty()) << c.what;
    }
  }
  // The translator serves the whole process, so the desktop's own language is set again for the
  // tests that follow.
  veld::qt::SetDialogLanguage(QLocale::system());
  setenv("HOME", keptHome.c_str(), 1);
  // An unset variable is told from an empty one by the pointer: one that was not there before is
  // removed and not set to "".
  if (oldConfig)
    setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
}

// The pickers' own warnings and questions (a typed folder or file that is not there, a delete
// they ask about) and the kind of each listed entry speak the program's language on a desktop
// whose language Qt has no file for, as the rest of the picker does.
TEST_F(QtBackendTest, ThePickersOwnWarningsAndKindsSpeakThePickersLanguage) {
  veld::qt::SetDialogLanguage(QLocale(QLocale::Chinese, QLocale::China));
  const struct {
    const char* context;
    const char* english;
  } said[] = {
      {"QFileDialog",
       "%1\nDirectory not found.\nPlease verify the correct directory name was given."},
      {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given."},
      {"QFileDialog", "Are you sure you want to delete '%1'?"},
      {"QAbstractFileIconProvider", "Folder"},
  };
  for (const auto& s : said) {
    // Asks in the way Qt's own code does, through the installed translator, so no dialog has to be
    // opened.
    const std::string text = QCoreApplication::translate(s.context, s.english).toStdString();
    EXPECT_NE(s.english, text);
    // The place for the name must be in both texts or in neither; without it a warning would not
    // say which file it means.
    EXPECT_EQ(std::string(s.english).find("%1") != std::string::npos,
              text.find("%1") != std::string::npos)
        << text;
  }
  veld::qt::SetDialogLanguage(QLocale::system());
}

// Mend: a picker ran Qt's own loop, so the application's quit (a signal, 退出) waited until
// someone closed it.  It runs in the toolkit's loop now: the thread's quit message closes it
// unanswered and stays posted for the loops outside; an answer still comes back as chosen.
TEST_F(QtBackendTest, AnOpenPickerIsAnsweredOrClosedUnansweredByTheThreadsQuitMessage) {
  const std::string home = veldtest::TempPath("picker-quit-home");
  const std::string folder = home + "/sync";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  // An empty file is enough: the cases that pick files need an entry to select.
  FILE* file = std::fopen((folder + "/notes.txt").c_str(), "w");
  ASSERT_NE(nullptr, file);
  std::fclose(file);
  const char* oldHome = getenv("HOME");
  const std::string keptHome = oldHome ? oldHome : "";
  setenv("HOME", home.c_str(), 1);
  const char* oldConfig = getenv("XDG_CONFIG_HOME");
  const std::string keptConfig = oldConfig ? oldConfig : "";
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  const std::wstring folderWide(folder.begin(), folder.end());
  // Both kinds of picker meet both endings. picked is the result expected from Pick: 1 for an
  // answer, 0 for a picker closed by the quit.
  const struct {
    const char* what;
    veld::PickKind kind;
    bool quit;  // the thread's quit message, else the person's answer
    int picked;
  } cases[] = {
      {"a folder, answered", veld::PickKind::kFolder, false, 1},
      {"a folder, the application quits", veld::PickKind::kFolder, true, 0},
      {"files, answered", veld::PickKind::kFiles, false, 1},
      {"files, the application quits", veld::PickKind::kFiles, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // shown proves that the dialog really came up. Without it, a Pick that returned 0 at once
    // would pass as a quit.
    bool shown = false, closedByBound = false;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(top);
        if (!dialog || !dialog->isVisible()) continue;
        look.stop();
        shown = true;
        if (c.quit) {
          // Posted from inside the picker's loop. The 7 is looked for again below, to show that
          // the same message is left over.
          PostQuitMessage(7);
        } else {
          // In the folder case nothing is selected, and accepting gives the folder the picker was
          // opened in.
          if (c.kind == veld::PickKind::kFiles) dialog->selectFile("notes.txt");
          // accept is protected in QFileDialog and public in QDialog, hence the cast. The call is
          // virtual, so QFileDialog's own version still runs.
          static_cast<QDialog*>(dialog)->accept();  // the person's 选择
        }
      }
    });
    // Where nothing ends the dialog the test fails instead of waiting for ever.
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(top);
        if (dialog && dialog->isVisible()) {
          // Remembered so that a dialog closed by this timer is not taken for one closed by the
          // quit, as Pick may give 0 for both.
          closedByBound = true;
          dialog->reject();
        }
      }
    });
    look.start();
    bound.start(30000);
    veld::PickRequest request;
    request.kind = c.kind;
    request.initial = folderWide;
    veld::PickResult result;
    // Blocks until the dialog is answered or closed; both timers do their work during this call.
    EXPECT_EQ(c.picked, veld::Pick(request, &result));
    // Stopped right after the picker returns, so it cannot fire during the checks.
    bound.stop();
    EXPECT_TRUE(shown);
    EXPECT_FALSE(closedByBound) << "the picker stayed open";
    MSG msg;
    // Looks for the quit message alone and takes it out of the queue. Left there, it would close
    // the next case's picker too early.
    const BOOL quitLeft = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    // The picker must not swallow a quit and must not leave one behind after an answer.
    EXPECT_EQ(c.quit ? TRUE : FALSE, quitLeft);
    if (quitLeft) {
      EXPECT_EQ(7u, msg.wParam);
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // The cast gives null for other windows, and the check then passes.
      auto* dialog = qobject_cast<QFileDialog*>(top);
      EXPECT_FALSE(dialog && dialog->isVisible()) << "a picker is still shown";
    }
    if (c.picked && c.kind == veld::PickKind::kFolder) {
      EXPECT_EQ(folderWide, result.path);
    }
    if (c.picked && c.kind == veld::PickKind::kFiles) {
      // For files the folder and the names come back separately, and the names carry no path.
      EXPECT_EQ(folderWide, result.folder);
      EXPECT_EQ(std::vector<std::wstring>{L"notes.txt"}, result.names);
    }
  }
  // Put back before the folder is deleted, so the environment does not point at a folder that is
  // gone.
  setenv("HOME", keptHome.c_str(), 1);
  if (oldConfig)
    setenv("XDG_CONFIG_HOME", keptConfig.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(home);
}

}  // namespace

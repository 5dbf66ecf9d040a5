// The protected input's real field: a Qt password field over the control's rectangle in the
// host window; what is typed there reaches the module, drawn offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>

#include <cstdio>
#include <cstdlib>

#include "base/MessageLoop.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/gatewise/Vaultedit.h"
#include "platform/gatewise/qt/GatewiseQt.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldUtil.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentFS.h"

namespace {

// Keeps the codes in order of arrival, repeats included, so the test can compare the whole
// sequence.
struct Recorder : IVaulteditSink {
  void OnVaulteditEvent(int code) override { codes.push_back(code); }
  std::vector<int> codes;
};

TEST(GatewiseQt, ThePasswordFieldLiesOverTheControlAndFeedsTheModule) {
  // Qt picks its platform plugin when the application object is built, so this has to be set
  // before the toolkit's Qt backend is installed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  VurUrar::CMessageLoopUI loop;
  Util::Veld::Initialize();
  std::string folder = GATEWISE_TEST_LAYOUTS;
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                    L"platformxtml:");
  veld::ClearLayoutCache();
  // The order matters: the second Install returns false without the first, and the factory it sets
  // must be in place before the module's Start reads it.
  ASSERT_TRUE(veld::qt::Install());
  ASSERT_TRUE(gatewise::qt::Install());

  CZentComPtr<IVeldElement> root;
  ASSERT_EQ(S_OK, Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Password.xml|Login", &root,
                                                         nullptr, nullptr, 0));
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  // Showing the window before Start lets the field join the host widget at once. The test does not
  // pump events later, so it cannot count on the field's 50 ms retry timer.
  window->ShowWindow(5);
  veld::qt::PumpOnce();

  IVaultedit* edit = nullptr;
  ASSERT_EQ(0, VltGetModule(&edit));
  VaulteditParams params;
  params.host = root->GetHWND();
  ASSERT_EQ(0, edit->Init(&params));
  ASSERT_EQ(0, edit->Start());
  Recorder sink;
  edit->SetSink(&sink);
  edit->Move(28, 41, 600, 20);  // the control caps the width; the field goes where it is told
  edit->SetHintText(L"密码");

  QWidget* host = veld::qt::WidgetOf(root);
  ASSERT_TRUE(host);
  QLineEdit* field = nullptr;
  // Chosen by echo mode, because the host may hold other line edits.
  for (QLineEdit* e : host->findChildren<QLineEdit*>())
    if (e->echoMode() == QLineEdit::Password) field = e;
  ASSERT_TRUE(field) << "a password field inside the host window";
  EXPECT_EQ(QRect(28, 41, 600, 20), field->geometry());

  // QLineEdit inserts the event's text, not its key code, so Key_A serves for all three letters.
  // sendEvent delivers at once: each letter has gone through the view's callback into TypeText
  // before the next is sent.
  for (const char* ch : {"a", "b", "c"}) {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, ch);
    QApplication::sendEvent(field, &key);
  }
  EXPECT_EQ(3, edit->GetLength());
  BYTE digest[16];
  ASSERT_EQ(0, edit->CopyDigest(digest, 16));
  // This is the known MD5 of "abc", so a match shows that the letters arrived complete and in
  // order.
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72",
            drivesvc::toHex(std::string(reinterpret_cast<char*>(digest), 16)));
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(field, &enter);
  // One change for each letter, then Enter, which the field's event filter consumes.
  EXPECT_EQ((std::vector<int>{kVltChanged, kVltChanged, kVltChanged, kVltEnter}), sink.codes);

  // Brings the field inside the picture, which is 280 wide: 28 + 190 = 218, where the earlier
  // width of 600 ran past the edge.
  edit->Move(28, 41, 190, 20);
  std::string png = ::testing::TempDir() + "gatewise_password_field.png";
  ASSERT_TRUE(veld::qt::RenderToPng(root, png));
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(280, image.width());
  const char* kept = std::getenv("GATEWISE_KEEP_PNG");
  if (kept && *kept) image.save(QString::fromUtf8(kept));
  std::remove(png.c_str());

  edit->FillPlaceholder(10);
  // text() returns the field's real content, not what it displays, so this counts the mask
  // characters the module sent.
  EXPECT_EQ(10, field->text().size()) << "a remembered password's mask";
  edit->SetDisabled(true);
  EXPECT_FALSE(field->isEnabled());
  // Uninit destroys the view and with it the Qt field, which is why no password field may be left
  // below. This has to happen while the host widget still exists, so the window is destroyed
  // later.
  edit->Uninit();
  edit->Release();
  EXPECT_TRUE(host->findChildren<QLineEdit*>().isEmpty() ||
              host->findChildren<QLineEdit*>().front()->echoMode() != QLineEdit::Password);
  gatewise::qt::Uninstall();
  root->Destroy();
  veld::qt::Uninstall();
}

}  // namespace

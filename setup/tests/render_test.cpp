// The welcome page and a message box drawn offscreen through the toolkit's Qt backend.
#include "SkinFixture.h"
#ifdef SETUP_WITH_QT
#include <QImage>
#include <QLabel>

#include "platform/veld/VeldTesting.h"
#include "platform/veld/qt/VeldQt.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "setup/Skin.h"

#endif

// Renders setup windows to PNG files without a display and checks sizes, pixels and text layout.
// The page tests load a skin with InitSkin, install the Qt backend, create the page on a host
// window, pump events and render; then they unload the skin, pump again and uninstall the backend.
// The message box test needs no skin, but has to do its drawing from a hook, because the box is
// modal. Without SETUP_WITH_QT each test is skipped.
DECLARE_EXPORT(InitSkin)
DECLARE_EXPORT(UnInitSkin)
DECLARE_EXPORT(CreateWelcomePage)
DECLARE_EXPORT(MsgBoxSetup)

namespace {

using setuptest::SetupTest;

TEST_F(SetupTest, TheWelcomePageIsDrawnWithItsSkin) {
#ifndef SETUP_WITH_QT
  GTEST_SKIP() << "built without the toolkit's Qt backend";
#else
  // Qt reads this variable when its application object is created, so it is set before the backend
  // is installed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // SETUP_LAYOUTS comes from the build and tells the toolkit side where the layouts are.
  setenv("TAVLEN_SETUP_LAYOUTS", SETUP_LAYOUTS, 1);
  std::string skin = root_ + "/skin";
  mkdir(skin.c_str(), 0755);
  // The images are generated into the test's own folder, so this test does not depend on the
  // shipped skin.
  setuptest::MakeSkin(skin);
  // The path is widened byte by byte, which holds for plain ASCII paths.
  Call(InitSkin, {std::wstring(skin.begin(), skin.end()), L"Tavlen Desk Setup"});
  ASSERT_TRUE(veld::qt::Install());
  // The page handle goes to the export as decimal text, like its other arguments.
  HWND page = host_.NewPage();
  Call(CreateWelcomePage,
       {std::to_wstring(reinterpret_cast<intptr_t>(page)), L"Install now", L"Options",
        L"I agree to the", L"licence", L"Please agree first", L"", L"Back", L"Back", L"Install",
        L"Install folder", L"Options", L"Desktop icon", L"Start at login", L"Open when done",
        L"Browse", L"/opt/tavlen", L"Choose a folder"});
  // Lets pending events run, so that layout and painting are settled before the picture is taken.
  veld::qt::PumpOnce();
  std::string png = root_ + "/welcome.png";
  ASSERT_TRUE(veld::qt::RenderToPng(setup::SkinWindow(), png));
  // The checks run on the file read back, so writing the PNG is tested too.
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(520, image.width());
  EXPECT_EQ(440, image.height());
  // The install button's blue inside its rectangle (140, 316, 240 x 48).
  EXPECT_EQ(QColor("#00A4FF"), image.pixelColor(150, 320));
  // Set SETUP_KEEP_PNG to a file name to keep the picture for a look by eye. Qt picks the format
  // from the extension.
  const char* keep = std::getenv("SETUP_KEEP_PNG");
  if (keep && *keep) image.save(QString::fromUtf8(keep));
  // The order counts: the skin goes first, the pump handles what that left queued, and only then
  // is the backend removed.
  Call(UnInitSkin, {});
  veld::qt::PumpOnce();
  veld::qt::Uninstall();
#endif
}

// Our own skin: every image the skin loads is there, each the size its control has in the
// layout, and the welcome page is drawn with it.
TEST_F(SetupTest, OurSkinHasEveryImageAtItsControlsSizeAndDrawsTheWelcomePage) {
#ifndef SETUP_WITH_QT
  GTEST_SKIP() << "built without the toolkit's Qt backend";
#else
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TAVLEN_SETUP_LAYOUTS", SETUP_LAYOUTS, 1);
  // The skin folder named by the build, not a generated one.
  const std::string skin = SETUP_SKIN;
  Call(InitSkin, {std::wstring(skin.begin(), skin.end()), L"Tavlen Desk Setup"});
  // Name and expected pixel size for each image. The leading backslash is part of the name that
  // SkinImageOf looks up.
  const struct {
    const wchar_t* name;
    int width, height;
  } sizes[] = {
      {L"\\bg_setup.png", 520, 440},         {L"\\setting_1.png", 520, 260},
      {L"\\setting_2.png", 520, 260},        {L"\\setting_3.png", 520, 260},
      {L"\\setting_4.png", 520, 260},        {L"\\btn_gary_mini_normal.png", 28, 28},
      {L"\\btn_gary_mini_hover.png", 28, 28}, {L"\\btn_gary_mini_click.png", 28, 28},
      {L"\\btn_gary_close_normal.png", 28, 28}, {L"\\btn_gary_close_hover.png", 28, 28},
      {L"\\btn_gary_close_click.png", 28, 28}, {L"\\btn_l_normal.png", 240, 48},
      {L"\\btn_l_hover.png", 240, 48},        {L"\\btn_l_click.png", 240, 48},
      {L"\\btn_l_disable.png", 240, 48},      {L"\\btn_s_normal.png", 80, 30},
      {L"\\btn_s_hover.png", 80, 30},         {L"\\btn_s_click.png", 80, 30},
      {L"\\btn_s_white_normal.png", 80, 30},  {L"\\btn_s_white_hover.png", 80, 30},
      {L"\\btn_s_white_click.png", 80, 30},   {L"\\btn_white_rightangle.png", 60, 32},
      {L"\\btn_checked.png", 16, 16},         {L"\\btn_unchecked.png", 16, 16},
      {L"\\btn_checked_hover.png", 16, 16},   {L"\\btn_unchecked_hover.png", 16, 16},
      {L"\\tip.png", 176, 35},                {L"\\arrow_right.png", 16, 16},
      {L"\\sync_progress_bg.png", 460, 6},    {L"\\sync_progress.png", 460, 6},
  };
  // Runs after InitSkin but before the backend is installed, so the image sizes must be known
  // without it. The checks do not stop at a failure, so one run reports every wrong image by name.
  for (const auto& s : sizes) {
    const setup::SkinImage image = setup::SkinImageOf(s.name);
    EXPECT_TRUE(image.loaded) << QString::fromWCharArray(s.name).toStdString();
    EXPECT_EQ(s.width, image.width) << QString::fromWCharArray(s.name).toStdString();
    EXPECT_EQ(s.height, image.height) << QString::fromWCharArray(s.name).toStdString();
  }
  ASSERT_TRUE(veld::qt::Install());
  HWND page = host_.NewPage();
  // Chinese labels this time, so the page is also drawn with text outside ASCII.
  Call(CreateWelcomePage,
       {std::to_wstring(reinterpret_cast<intptr_t>(page)), L"立即安装", L"自定义选项",
        L"我已阅读并同意", L"软件许可协议", L"请先同意许可协议", L"", L"返回", L"返回", L"安装",
        L"安装位置", L"选项", L"桌面图标", L"开机启动", L"安装后打开", L"浏览",
        L"/opt/tavlen", L"选择文件夹"});
  veld::qt::PumpOnce();
  std::string png = root_ + "/our-welcome.png";
  ASSERT_TRUE(veld::qt::RenderToPng(setup::SkinWindow(), png));
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  // Ten pixels in from the left edge and 24 below the top at 316, halfway down the 48-pixel
  // button.
  EXPECT_EQ(QColor("#00A4FF"), image.pixelColor(150, 340));  // inside the install button
  const char* keep = std::getenv("SETUP_KEEP_PNG");
  if (keep && *keep) image.save(QString::fromUtf8(keep));
  Call(UnInitSkin, {});
  veld::qt::PumpOnce();
  veld::qt::Uninstall();
#endif
}

// A message of three lines is drawn whole, wrapped inside its box.
TEST_F(SetupTest, AThreeLineMessageBoxIsDrawnWhole) {
#ifndef SETUP_WITH_QT
  GTEST_SKIP() << "built without the toolkit's Qt backend";
#else
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("TAVLEN_SETUP_LAYOUTS", SETUP_LAYOUTS, 1);
  ASSERT_TRUE(veld::qt::Install());
  std::string png = root_ + "/message.png";
  // Both start false, so the test also fails if the hook never runs.
  bool drawn = false, wraps = false;
  // Runs while the box is open. MsgBoxSetup returns only once the box is closed, so the picture
  // and the measurements have to be taken in here.
  veld::testing::SetModalHook(L"MsgBoxWnd", [&](IVeldStandardWin* window) {
    veld::qt::PumpOnce();
    drawn = veld::qt::RenderToPng(window, png);
    // The smart pointer releases the element when the hook returns.
    CZentComPtr<IVeldElement> message;
    window->GetChildByName(L"Message", __uuidof(IVeldElement), reinterpret_cast<void**>(&message));
    // Null if the element is not backed by a QLabel, and wraps then stays false.
    auto* label = qobject_cast<QLabel*>(veld::qt::WidgetOf(message));
    // Asks how high the text becomes when wrapped at the label's present width. If three lines
    // needed 60 pixels, a label 60 high would pass and one 50 high would fail.
    wraps = label && label->wordWrap() && label->heightForWidth(label->width()) <= label->height();
    // Has to come last: the click closes the box and lets MsgBoxSetup return.
    veld::testing::RunScript(window, L"click QuitBtn");
  });
  Call(MsgBoxSetup, {L"Tavlen同步助手安装",
                     L"安装 Tavlen 同步助手需要关闭正在运行的Tavlen同步助手。请保存您的工作后点击“继续”，"
                     L"安装程序会关闭它并继续安装；点击“退出安装”将不做任何更改。"});
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(wraps) << "the message wraps and fits its box";
  // A variable of its own, so this picture does not overwrite the welcome page's.
  const char* keep = std::getenv("SETUP_KEEP_MSGBOX_PNG");
  if (keep && *keep) QImage(QString::fromStdString(png)).save(QString::fromUtf8(keep));
  // The hook holds references to this test's locals, so it is removed before they go out of scope.
  veld::testing::SetModalHook(L"MsgBoxWnd", nullptr);
  veld::qt::PumpOnce();
  veld::qt::Uninstall();
#endif
}

}  // namespace

// The wizard played as an installer script plays it: welcome, licence and options views, a
// refused and an accepted install folder, progress to 100, finish; and the skin's images.
#include <cstdlib>

#include "SkinFixture.h"
#include "platform/veld/VeldTesting.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "setup/Pages.h"
#include "setup/Skin.h"

DECLARE_EXPORT(InitSkin)
DECLARE_EXPORT(UnInitSkin)
DECLARE_EXPORT(CreateWelcomePage)
DECLARE_EXPORT(CreateCustomPage)
DECLARE_EXPORT(CreateInstallPage)
DECLARE_EXPORT(CreateFinishPage)
DECLARE_EXPORT(GetCheck)
DECLARE_EXPORT(GetClose)
DECLARE_EXPORT(GetInstallPath)
DECLARE_EXPORT(IsValidPath)
DECLARE_EXPORT(MsgBoxSetup)
DECLARE_EXPORT(CreateBitmapCtrl)
DECLARE_EXPORT(start_instfilespage_timer)
DECLARE_EXPORT(kill_instfilespage_timer)
DECLARE_EXPORT(free_instfilespage_bitmap)
DECLARE_EXPORT(SetFinish)

namespace {

using setuptest::SetupTest;
namespace ctl = setup::ctl;

class PagesTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    setenv("TAVLEN_SETUP_LAYOUTS", SETUP_LAYOUTS, 1);
    skin_ = root_ + "/skin";
    mkdir(skin_.c_str(), 0755);
    setuptest::MakeSkin(skin_);
    host_.SetOuterHandler([this](const nsis::Message& m) -> LRESULT {
      if (m.message == setup::kNextPageMessage) ++nextPages_;
      return 0;
    });
  }
  void TearDown() override {
    Call(UnInitSkin, {});
    veld::testing::ClearModalScripts();
    SetupTest::TearDown();
  }
  std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
  std::wstring Handle(HWND h) { return std::to_wstring(reinterpret_cast<intptr_t>(h)); }
  bool Shown(int id) {
    IVeldElement* e = setup::ControlOf(id);
    return e && e->IsVisible();
  }
  std::wstring Text(int id) {
    BSTR text = nullptr;
    setup::ControlOf(id)->GetText(&text);
    std::wstring out = text ? text : L"";
    SysFreeString(text);
    return out;
  }
  void User(const std::wstring& script) {
    ASSERT_EQ(S_OK, veld::testing::RunScript(setup::SkinWindow(), script))
        << std::string(script.begin(), script.end());
  }
  std::wstring CheckOf(HWND page, int id) {
    Call(GetCheck, {Handle(nsis::GetDlgItem(page, id))});
    return PopResult();
  }
  void Welcome(HWND page) {
    Call(CreateWelcomePage,
         {Handle(page), L"Install now", L"Options", L"I agree to the", L"licence",
          L"Please agree first", L"", L"Back", L"Back", L"Install", L"Install folder", L"Options",
          L"Desktop icon", L"Start at login", L"Open when done", L"Browse", W(root_ + "/Tavlen"),
          L"Choose a folder"});
  }
  // The options view's leave step of the script: the folder must pass the path check.
  bool LeaveOptions() {
    Call(GetInstallPath, {});
    std::wstring path = PopResult();
    Call(IsValidPath, {path});
    return PopResult() == L"1";
  }

  std::string skin_;
  int nextPages_ = 0;
};

TEST_F(PagesTest, AScriptedInstallGoesFromWelcomeToFinish) {
  Call(InitSkin, {W(skin_), L"Tavlen Desk %s %d Setup"});
  ASSERT_NE(nullptr, setup::SkinWindow());
  EXPECT_EQ(30u - 13u, setup::LoadedImageCount());  // the fixture leaves out the unused images

  // Welcome page: the licence agreement is checked, the install button leads on.
  HWND welcome = host_.NewPage();
  Welcome(welcome);
  EXPECT_EQ(setup::kWelcome, setup::CurrentPageState());
  EXPECT_EQ(L"Tavlen Desk %s %d Setup", Text(ctl::kTitle));
  EXPECT_TRUE(Shown(ctl::kInstall));
  EXPECT_FALSE(Shown(ctl::kWarning));
  EXPECT_EQ(L"Install now", Text(ctl::kInstall));
  for (int id : {ctl::kLicenceCheck, ctl::kOption1, ctl::kOption2, ctl::kOption3})
    EXPECT_EQ(L"1", CheckOf(welcome, id));
  Call(GetCheck, {Handle(welcome)});  // a window that is not a check button
  EXPECT_EQ(L"0", PopResult());

  // Unchecking the agreement shows the warning and the install button no longer leads on.
  User(L"check LicenceCheck 0");
  EXPECT_EQ(L"0", CheckOf(welcome, ctl::kLicenceCheck));
  EXPECT_TRUE(Shown(ctl::kWarning));
  User(L"click InstallButton");
  EXPECT_EQ(0, nextPages_);
  User(L"click AgreeLabel");  // the text beside the box flips it too
  EXPECT_EQ(L"1", CheckOf(welcome, ctl::kLicenceCheck));
  EXPECT_FALSE(Shown(ctl::kWarning));

  // The licence view and back.
  User(L"click LicenceLink");
  EXPECT_EQ(setup::kLicence, setup::CurrentPageState());
  EXPECT_TRUE(Shown(ctl::kLicenceText));
  EXPECT_FALSE(Shown(ctl::kInstall));
  User(L"click LicenceBackButton");
  EXPECT_EQ(setup::kWelcome, setup::CurrentPageState());
  EXPECT_FALSE(Shown(ctl::kLicenceText));

  // The options view: an option's text flips its box; a folder under a file is refused.
  User(L"click OptionsLink");
  EXPECT_EQ(setup::kOptions, setup::CurrentPageState());
  EXPECT_TRUE(Shown(ctl::kPathEdit));
  EXPECT_EQ(W(root_ + "/Tavlen"), Text(ctl::kPathEdit));
  User(L"click OptionLabel2");
  EXPECT_EQ(L"0", CheckOf(welcome, ctl::kOption2));
  setuptest::WriteFile(root_ + "/file.txt", "x");
  setup::ControlOf(ctl::kPathEdit)->SetText(W(root_ + "/file.txt/Tavlen").c_str());
  User(L"click OptionsInstallButton");
  EXPECT_EQ(1, nextPages_);
  EXPECT_FALSE(LeaveOptions());
  veld::testing::SetModalScript(L"MsgBoxWnd", L"click ContinueBtn");
  Call(MsgBoxSetup, {L"Tavlen Desk", L"The folder cannot be used."});
  EXPECT_EQ(L"1", R0());
  // The user picks another folder; the check creates it.
  setup::ControlOf(ctl::kPathEdit)->SetText(W(root_ + "/apps/Tavlen").c_str());
  User(L"click OptionsInstallButton");
  EXPECT_EQ(2, nextPages_);
  EXPECT_TRUE(LeaveOptions());
  EXPECT_EQ(0, system(("test -d '" + root_ + "/apps/Tavlen'").c_str()));

  // Install page: the engine's hidden progress bar feeds the picture bar and the percentage.
  HWND install = host_.NewPage();
  host_.AddProgressBar(install, 1004, 0, 30000);
  host_.AddStatusText(host_.Outer(), ctl::kStatusText);
  Call(CreateInstallPage, {Handle(install), L"unused"});
  EXPECT_EQ(setup::kInstalling, setup::CurrentPageState());
  Call(CreateBitmapCtrl, {Handle(install), L"1004", Handle(install), L"1004"});
  EXPECT_NE(L"", R0());
  std::vector<std::wstring> pictures;
  for (int i = 1; i <= 3; ++i) {
    std::string p = root_ + "/pic" + std::to_string(i) + ".png";
    setuptest::WriteFile(p, setuptest::SolidPng(10, 10, 0, 0, 0));
    pictures.push_back(W(p));
  }
  Call(start_instfilespage_timer,
       {Handle(host_.Outer()), L"4", pictures[0], pictures[1], W(root_ + "/none.png"), pictures[2],
        Handle(host_.Outer()), L"1", L"0", L"150"});
  EXPECT_NE(L"", R0());
  UINT elapse = 0;
  ASSERT_TRUE(winplat::QueryTimer(host_.Outer(), 2, &elapse));
  EXPECT_EQ(200u, elapse);
  ASSERT_TRUE(winplat::QueryTimer(host_.Outer(), 4, &elapse));
  EXPECT_EQ(300u, elapse);

  // Pictures 2, 3, 1, 2 (counted from 1).
  std::vector<int> shown;
  for (int i = 0; i < 4; ++i) {
    setup::InstallPageTimerProc(host_.Outer(), WM_TIMER, 2, 0);
    shown.push_back(setup::ShownPictureIndex() + 1);
  }
  EXPECT_EQ((std::vector<int>{2, 3, 1, 2}), shown);

  CZentComPtr<IVeldProgressBar> bar;
  setup::SkinWindow()->GetChildByName(L"ProgressBar", __uuidof(IVeldProgressBar),
                                      reinterpret_cast<void**>(&bar));
  ASSERT_TRUE(bar);
  host_.SetProgress(15000);
  setup::InstallPageTimerProc(host_.Outer(), WM_TIMER, 4, 0);
  EXPECT_EQ(L"安装中...50%", Text(ctl::kPercent));
  EXPECT_EQ(230, bar->GetPos());
  host_.SetProgress(12000);  // a smaller position draws nothing new
  setup::InstallPageTimerProc(host_.Outer(), WM_TIMER, 4, 0);
  EXPECT_EQ(L"安装中...50%", Text(ctl::kPercent));
  // The close button does not close the window while installing.
  host_.ClearOuterMessages();
  User(L"click CloseButton");
  EXPECT_TRUE(host_.OuterMessages().empty());
  // An aborted installation presses the engine's cancel button.
  host_.SetStatusText(L"安装己中止");
  setup::InstallPageTimerProc(host_.Outer(), WM_TIMER, 4, 0);
  ASSERT_FALSE(host_.OuterMessages().empty());
  EXPECT_EQ(static_cast<UINT>(WM_COMMAND), host_.OuterMessages().back().message);
  EXPECT_EQ(2u, host_.OuterMessages().back().wParam);
  host_.SetStatusText(L"");

  host_.SetProgress(30000);
  setup::InstallPageTimerProc(host_.Outer(), WM_TIMER, 4, 0);
  EXPECT_EQ(L"安装中...100%", Text(ctl::kPercent));
  EXPECT_EQ(460, bar->GetPos());
  Call(SetFinish, {});
  EXPECT_EQ(L"100%", Text(ctl::kPercent));
  Call(kill_instfilespage_timer, {});
  EXPECT_FALSE(winplat::QueryTimer(host_.Outer(), 2, &elapse));
  EXPECT_FALSE(winplat::QueryTimer(host_.Outer(), 4, &elapse));
  Call(free_instfilespage_bitmap, {});
  std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("InstallPage process 安装中...50%!"));
  EXPECT_NE(std::string::npos, log.find("draw progress:230\n"));
  EXPECT_NE(std::string::npos, log.find("Set 100% finish"));

  // Finish page: the finish button hides the window and posts the next page.
  HWND finish = host_.NewPage();
  Call(CreateFinishPage, {Handle(finish), L"Finish"});
  EXPECT_EQ(setup::kFinished, setup::CurrentPageState());
  EXPECT_EQ(L"Finish", Text(ctl::kFinish));
  int before = nextPages_;
  User(L"click FinishButton");
  host_.PumpPosted();
  EXPECT_EQ(before + 1, nextPages_);
  EXPECT_FALSE(setup::SkinWindow()->IsVisible());
  Call(GetClose, {L"ignored"});
  EXPECT_EQ(L"0", PopResult());

  Call(UnInitSkin, {});
  EXPECT_EQ(0u, setup::LoadedImageCount());
}

TEST_F(PagesTest, APictureCountBeyondTheArgumentsTakesOnlyWhatIsThere) {
  Call(InitSkin, {W(skin_), L"Setup"});
  host_.SetVar(INST_R0, L"x");
  Call(start_instfilespage_timer, {Handle(host_.Outer()), L"2000000000", W(skin_ + "/tip.png")});
  EXPECT_NE(L"", R0());
  EXPECT_EQ(0u, host_.Depth());
  Call(kill_instfilespage_timer, {});
  Call(free_instfilespage_bitmap, {});
}

TEST_F(PagesTest, TheFinishPagesCloseButtonIsRemembered) {
  Call(InitSkin, {W(skin_), L"Setup"});
  HWND finish = host_.NewPage();
  Call(CreateFinishPage, {Handle(finish), L"Done"});
  User(L"click FinishCloseButton");
  EXPECT_EQ(1, nextPages_);
  Call(GetClose, {L""});
  EXPECT_EQ(L"1", PopResult());
}

TEST_F(PagesTest, ThePageBuildersTakeTheirArgumentsIntoBuffersOf260) {
  Call(InitSkin, {W(skin_), std::wstring(300, L't')});
  EXPECT_EQ(std::wstring(260, L't'), setup::WindowTitle());
  // A page handle that is not a window builds nothing and still takes no more than its handle.
  Call(CreateInstallPage, {L"12345", L"text"});
  EXPECT_EQ(1u, host_.Depth());
  host_.ClearStack();
  EXPECT_NE(std::string::npos, LogText().find("CreateInstallPage begin, parent window handle"));
}

TEST_F(PagesTest, MissingImagesLoadNothingAndUnInitForgetsAll) {
  std::string bare = root_ + "/bare";
  mkdir(bare.c_str(), 0755);
  setuptest::MakeSkin(bare, false);
  Call(InitSkin, {W(bare), L"Setup"});
  setup::SkinImage large = setup::SkinImageOf(L"\\btn_l_normal.png");
  EXPECT_FALSE(large.loaded);
  EXPECT_EQ(0, large.width);
  setup::SkinImage small = setup::SkinImageOf(L"\\btn_s_normal.png");
  EXPECT_TRUE(small.loaded);
  EXPECT_EQ(80, small.width);
  EXPECT_EQ(30, small.height);
  HWND page = host_.NewPage();
  Call(CreateFinishPage, {Handle(page), L"Done"});
  RECT r{};
  setup::ControlOf(ctl::kFinish)->GetRect(&r);
  EXPECT_EQ(0, r.right - r.left);
  EXPECT_EQ(0, r.bottom - r.top);
  // Damaged files: a cut header, a wrong signature, an absurd size; none counts as loaded.
  std::string png = setuptest::SolidPng(20, 10, 1, 2, 3);
  setuptest::WriteFile(bare + "/btn_l_normal.png", png.substr(0, 20));
  setuptest::WriteFile(bare + "/btn_l_hover.png", "GIF89a" + png.substr(6));
  std::string huge = png;
  huge[16] = '\x7f';  // width 0x7f000014
  setuptest::WriteFile(bare + "/btn_l_disable.png", huge);
  Call(InitSkin, {W(bare), L"Setup"});
  for (const wchar_t* name :
       {L"\\btn_l_normal.png", L"\\btn_l_hover.png", L"\\btn_l_disable.png"}) {
    EXPECT_FALSE(setup::SkinImageOf(name).loaded);
  }
  // A folder too long for the image paths loads nothing.
  std::string deep = root_ + "/" + std::string(240, 'd');
  mkdir(deep.c_str(), 0755);
  setuptest::MakeSkin(deep);
  Call(InitSkin, {W(deep), L"Setup"});
  EXPECT_EQ(0u, setup::LoadedImageCount());
}

TEST_F(PagesTest, TheQuestionIsAnsweredByItsButtonsAndItsCloseBox) {
  struct Case {
    const wchar_t* script;
    const wchar_t* answer;
  } cases[] = {{L"click ContinueBtn", L"1"}, {L"click QuitBtn", L"0"}, {L"close", L"0"}};
  for (const auto& c : cases) {
    veld::testing::SetModalScript(L"MsgBoxWnd", c.script);
    Call(MsgBoxSetup, {L"Title", std::wstring(600, L'm')});
    EXPECT_EQ(c.answer, R0());
  }
}

}  // namespace

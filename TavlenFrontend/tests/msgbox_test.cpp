// The message box: type and result maps, buttons and icons as shown, answers by scripted clicks,
// and the per-operation manager.
#include "FrontendTestSupport.h"

#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "platform/veld/VeldEvents.h"

namespace {

using frontendtest::RunOnUiLoop;

// Runs each scenario through a hook on the modal TkMessageBox window: the hook snapshots the open
// box into Shown, then a script clicks or closes it, which lets the blocking call on the UI loop
// return. Everything about the box's look must therefore be captured inside the hook, while
// results are compared after RunOnUiLoop.
class MessageBoxTest : public frontendtest::ToolkitTest {
 protected:
  // The box's button texts left to right ("" for a hidden one) and the default's index.
  struct Shown {
    std::wstring buttons[3];
    // Stays -1 when no button reports itself as default, so a box without a default cannot pass
    // for one whose first button is it.
    int defaultIndex = -1;
    bool iconShown = false;
    std::wstring icon;
    std::wstring message;
    RECT scroll{};
  };
  // Reads the box as it is shown, then runs the script on it.
  void AnswerWith(const std::wstring& script, Shown* shown) {
    // The script is captured by value because the hook fires later, when the box opens; shown is a
    // bare pointer, so the caller's Shown must outlive that run. A null shown skips the snapshot
    // and only answers.
    veld::testing::SetModalHook(L"TkMessageBox", [this, script, shown](IVeldStandardWin* window) {
      if (shown) Read(window, shown);
      veld::testing::RunScript(window, script);
    });
  }
  void Read(IVeldElement* window, Shown* shown) {
    const wchar_t* names[] = {L"Button1", L"Button2", L"Button3"};
    for (int i = 0; i < 3; ++i) {
      CZentComPtr<IVeldButton> button = Child<IVeldButton>(window, names[i]);
      // A failed ASSERT leaves only Read, not the hook, so AnswerWith still runs its script and
      // the box is still answered.
      ASSERT_TRUE(button);
      shown->buttons[i] = button->IsHidden() ? L"" : Text(button);
      if (button->IsDefault()) {
        shown->defaultIndex = i;
        EXPECT_EQ(Style(button), L"tk_blue_button");
      }
    }
    veld::CVeldNode* root = veld::NodeOf(window);
    for (veld::CVeldNode* child : root->children()) {
      if (child->kind() == veld::Kind::kImage) {
        shown->iconShown = !child->IsHidden();
        shown->icon = child->image();
      }
      // The text sits in a panel of its own: the panel's rectangle is the visible text area and
      // its first child holds the whole message, including what is scrolled out of view.
      if (child->kind() == veld::Kind::kPanel && !child->children().empty()) {
        shown->scroll = child->rect();
        shown->message = child->children()[0]->text();
      }
    }
  }
};

// The low digit picks the button set and the next one the icon, and both are or-ed together: 0x24
// gives 0x800 for Yes/No plus 2 for the question icon, hence 0x802. Types 6 and 7 share one set,
// 0x50 gets the same icon flag as 0x41, and the default-button bit in 0x101 is dropped, leaving
// 0x200.
TEST(MessageBoxMapTest, WindowsTypesMapToButtonSetsAndIcons) {
  const struct {
    UINT type;
    DWORD flags;
  } cases[] = {
      {0, 0x100},    {1, 0x200},    {2, 0x2000},   {3, 0x1000},    {4, 0x800},
      {5, 0x400},    {6, 0x4000},   {7, 0x4000},   {0x41, 0x204},  {0x24, 0x802},
      {0x34, 0x801}, {0x10, 0x108}, {0x50, 0x104}, {0x101, 0x200},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Tavkit::MapMessageBoxType(c.type), c.flags) << std::hex << c.type;
}

// The index is the box's own button id and the value the Windows result, e.g. id 3 becomes 4
// (IDRETRY) and id 8 becomes 11 (IDCONTINUE). Ids 0 and 9 lie outside the known range and give 0.
TEST(MessageBoxMapTest, BoxButtonsMapToWindowsResults) {
  const int expected[] = {0, 1, 2, 4, 6, 7, 3, 5, 11, 0};
  for (int id = 0; id <= 9; ++id) EXPECT_EQ(Tavkit::MapBoxResult(id), expected[id]) << id;
}

// Buttons fill from the right, so a lone OK is Button3 and an OK/Cancel pair is Button2 and
// Button3; the result follows the type, not the slot. Closing an OK/Cancel box counts as Cancel
// (2), and type 0x101 still has OK as its default.
TEST_F(MessageBoxTest, ButtonsIconsAndAnswersFollowTheType) {
  const struct {
    UINT type;
    const wchar_t* script;
    int result;
    std::wstring buttons[3];
    int defaultIndex;
    const wchar_t* icon;
  } cases[] = {
      {0x41, L"click Button2", 1, {L"", L"确定", L"取消"}, 1, L"pc_ic_info"},
      {0x41, L"click Button3", 2, {L"", L"确定", L"取消"}, 1, L"pc_ic_info"},
      {0x41, L"close", 2, {L"", L"确定", L"取消"}, 1, L"pc_ic_info"},
      {0x24, L"click Button2", 6, {L"", L"是", L"否"}, 1, L"pc_ic_help"},
      {0x24, L"click Button3", 7, {L"", L"是", L"否"}, 1, L"pc_ic_help"},
      {6, L"click Button2", 4, {L"取消", L"重试", L"继续"}, 0, nullptr},
      {6, L"click Button3", 11, {L"取消", L"重试", L"继续"}, 0, nullptr},
      {2, L"click Button1", 3, {L"中止", L"重试", L"忽略"}, 0, nullptr},
      {2, L"click Button3", 5, {L"中止", L"重试", L"忽略"}, 0, nullptr},
      {0x101, L"click Button2", 1, {L"", L"确定", L"取消"}, 1, nullptr},
      {0x30, L"click Button3", 1, {L"", L"", L"确定"}, 2, L"pc_ic_warn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Shown shown;
    AnswerWith(c.script, &shown);
    int result = -1;
    RunOnUiLoop(
        [&] { result = Tavkit::MessageBoxExW(nullptr, L"正文", L"标题", c.type, L"", nullptr); });
    EXPECT_EQ(result, c.result);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(shown.buttons[i], c.buttons[i]) << i;
    EXPECT_EQ(shown.defaultIndex, c.defaultIndex);
    EXPECT_EQ(shown.iconShown, c.icon != nullptr);
    if (c.icon) {
      // A substring match, since the image string may carry more than the icon's name.
      EXPECT_NE(shown.icon.find(c.icon), std::wstring::npos) << shown.icon;
      EXPECT_EQ(shown.scroll.left, 77);
      EXPECT_EQ(shown.scroll.right - shown.scroll.left, 257);
    } else {
      // Without an icon the text starts 44 units further left and is 44 wider, so its right edge
      // stays at 334 in both layouts (77 + 257 and 33 + 301).
      EXPECT_EQ(shown.scroll.left, 33);
      EXPECT_EQ(shown.scroll.right - shown.scroll.left, 301);
    }
    EXPECT_EQ(shown.message, L"正文");
    EXPECT_EQ(shown.scroll.bottom - shown.scroll.top, 207 - 107);
  }
}

// A text taller than the box's place grows the box, up to its bound; a longer one scrolls there.
TEST_F(MessageBoxTest, TheBoxGrowsToItsTextWithinABoundThenTheTextScrolls) {
  auto lines = [](int n) {
    std::wstring text;
    for (int i = 1; i <= n; ++i) text += (i > 1 ? L"\n" : L"") + std::wstring(L"第") + std::to_wstring(i);
    return text;
  };
  // A line is 16 units high and 107 units of the window lie outside the text area, whose height is
  // held between 100 and 373. Three lines need 48 and get 100, twelve get 192, and sixty would
  // need 960 but stop at 480 - 107 = 373.
  const struct {
    const char* what;
    std::wstring text;
    UINT type;
    LONG scrollHeight;
  } cases[] = {
      {"one line", L"正文", 0x40, 100},
      {"three lines", lines(3), 0x40, 100},
      {"twelve lines", lines(12), 0x40, 12 * 16},
      {"twelve lines, no icon", lines(12), 0, 12 * 16},
      {"a long line wraps (36 units a line)", std::wstring(36 * 9, L'字'), 0x40, 9 * 16},
      {"sixty lines", lines(60), 0x40, 480 - 107},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shown shown;
    SIZE window{};
    // The window size has to be read here, before the script closes the box.
    veld::testing::SetModalHook(L"TkMessageBox", [&](IVeldStandardWin* box) {
      Read(box, &shown);
      box->GetSize(&window);
      veld::testing::RunScript(box, L"close");
    });
    RunOnUiLoop([&] { Tavkit::MessageBoxExW(nullptr, c.text.c_str(), L"标题", c.type, L"", nullptr); });
    EXPECT_EQ(shown.scroll.bottom - shown.scroll.top, c.scrollHeight);
    EXPECT_EQ(window.cy, c.scrollHeight + 107);
    EXPECT_EQ(window.cx, 367);
    EXPECT_EQ(shown.message, c.text);
  }
}

// A non-empty caption argument replaces the OK text; with null there, captions come from the data
// object by key, and a key it lacks, here the one for OK, falls back to the built-in text.
TEST_F(MessageBoxTest, CaptionsComeFromTheCallerOrTheTextTable) {
  Shown shown;
  AnswerWith(L"click Button2", &shown);
  RunOnUiLoop([&] { Tavkit::MessageBoxExW(nullptr, L"x", L"t", 1, L"好的", nullptr); });
  EXPECT_EQ(shown.buttons[1], L"好的");
  CZentComPtr<IZentData> captions;
  captions.Attach(Util::Data::CreateZentData());
  captions->PutString(L"btCancel", L"算了");
  AnswerWith(L"click Button3", &shown);
  int result = 0;
  CZentComPtr<ITkMessageBox> box;
  RunOnUiLoop(
      [&] { result = Tavkit::MessageBoxW(nullptr, L"x", L"t", 1, nullptr, &box, 2, captions); });
  EXPECT_EQ(shown.buttons[1], L"确定");
  EXPECT_EQ(shown.buttons[2], L"算了");
  EXPECT_EQ(result, 2);
  ASSERT_TRUE(box);
  int kept = 0;
  EXPECT_EQ(box->GetResult(&kept), S_OK);
  EXPECT_EQ(kept, 2) << "a handed-out box stays readable after it closed";
  EXPECT_EQ(box->GetResult(nullptr), E_INVALIDARG);
  EXPECT_EQ(box->SetContent(nullptr), E_INVALIDARG);
}

TEST_F(MessageBoxTest, CheckButtonStateIsKept) {
  CZentComPtr<ITkMessageBox> box;
  // The check box is ticked before the click that ends the box; the state is then read from the
  // closed box through the reference kept in box.
  veld::testing::SetModalHook(L"TkMessageBox", [](IVeldStandardWin* window) {
    CZentComPtr<IVeldCheckBox> check;
    veld::CVeldNode* root = veld::NodeOf(window);
    for (veld::CVeldNode* child : root->children()) {
      if (child->kind() == veld::Kind::kCheckBox) child->UserSetChecked(TRUE);
    }
    veld::testing::RunScript(window, L"click Button3");
  });
  RunOnUiLoop([&] { Tavkit::MessageBoxExW(nullptr, L"x", L"t", 0, L"", &box); });
  int state = 0;
  box->GetCheckState(&state);
  EXPECT_EQ(state, 1);
}

TEST_F(MessageBoxTest, ManagerShowsTheFormattedTextAndReusesAnOpenOkBox) {
  EXPECT_EQ(Tavkit::MsgBoxMgr::GetSingletonPtr(), nullptr);
  Tavkit::MsgBoxMgr manager;
  ASSERT_EQ(Tavkit::MsgBoxMgr::GetSingletonPtr(), &manager);
  std::wstring firstText, secondTextAfterReuse;
  int nestedResult = -1, nestedSecond = -1;
  CZentComPtr<ITkMessageBox> first;
  int calls = 0;
  // This hook is re-entered: the second ShowMsgBox inside the first call opens another modal
  // window and runs it again with calls at 2. Counting up first is what sends that inner run to
  // the else branch, and shown is local so the two runs don't overwrite each other.
  veld::testing::SetModalHook(L"TkMessageBox", [&](IVeldStandardWin* window) {
    ++calls;
    Shown shown;
    Read(window, &shown);
    if (calls == 1) {
      firstText = shown.message;
      // While the first box is open: a plain OK box of the same operation takes the new text.
      nestedResult =
          manager.ShowMsgBox(nullptr, Tavkit::OT_DELETE, L"第二条", 0, 0, 0, L"", nullptr, 2);
      // Still 1 because the reused box opened no window; ShowMsgBox returned 1 (OK) at once,
      // without waiting for a click.
      EXPECT_EQ(calls, 1);
      // An OK/Cancel box opens a second window; its end removes the entry.
      nestedSecond = manager.ShowMsgBox(nullptr, Tavkit::OT_DELETE, L"", 0, 32, 1, L"", nullptr, 2);
      EXPECT_FALSE(manager.HasOpenBoxForTesting(Tavkit::OT_DELETE));
      veld::testing::RunScript(window, L"click Button3");
    } else {
      secondTextAfterReuse = shown.message;
      veld::testing::RunScript(window, L"click Button2");
    }
  });
  int result = -1;
  RunOnUiLoop([&] {
    result =
        manager.ShowMsgBox(nullptr, Tavkit::OT_DELETE, L"无法删除文件", 0, 5, 0, L"", &first, 2);
  });
  EXPECT_EQ(firstText, L"无法删除文件") << "the box shows the formatted text, not an empty one";
  EXPECT_EQ(nestedResult, 1);
  // With an empty text the manager builds the message from the error code, here 32; the first box
  // passed code 5 along with a text, and the text was shown unchanged.
  EXPECT_EQ(secondTextAfterReuse, L"操作失败（错误码：32）");
  EXPECT_EQ(nestedSecond, 1);
  EXPECT_EQ(result, 1);
  BSTR title = nullptr;
  veld::NodeOf(first)->GetAttribute(L"title", &title);
  SysFreeString(title);
  // No title was passed to ShowMsgBox, so this one is chosen by the manager for OT_DELETE.
  EXPECT_EQ(veld::NodeOf(first)->title(), L"删除文件");
}

}  // namespace

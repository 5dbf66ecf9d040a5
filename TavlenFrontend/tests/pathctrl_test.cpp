// The path bar and the path label: layout and folding, hit tests, chosen folders and the menu of
// hidden folders.
#include "FrontendTestSupport.h"

#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "platform/veld/VeldEvents.h"

namespace {

using frontendtest::RunOnUiLoop;

// Builds the path bar and the path label from the toolkit's widget markup and drives them with
// messages, as a user's mouse and a resize would. Each test body runs on the UI loop and calls
// Build first, which also hooks a listener to both controls that records their events in chosen.
// Layout is checked through hit tests, visibility and the drawing steps that Paint collects. The
// expected positions rest on the text widths given at Fill.
class PathCtrlTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    // Build creates the controls from markup, so their classes are registered beforehand.
    Tavkit::RegisterControlClasses();
  }
  void Build() {
    // A failed ASSERT leaves only Build, not the test that called it.
    ASSERT_EQ(Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Widgets.xml|Widgets", &m_root),
              S_OK);
    m_bar = Child<IDiskPathCtrl>(m_root, L"PathBar");
    m_label = Child<IDiskPathStatic>(m_root, L"PathLabel");
    ASSERT_TRUE(m_bar && m_label);
    for (IUnknown* control :
         {static_cast<IUnknown*>(m_bar.p()), static_cast<IUnknown*>(m_label.p())}) {
      m_events.AddFunction(control, VeldEvent::kAnyEvent,
                           [this](IUnknown*, UINT id, IZentData* data) {
                             // An event without data is recorded with an empty path, so the number
                             // of entries still equals the number of events.
                             chosen.push_back({id, data ? data->GetStringOr(L"path").Std() : L""});
                             return S_OK;
                           });
    }
  }
  static LRESULT Send(IUnknown* control, UINT message, LONG x = 0, LONG y = 0) {
    CZentComPtr<IVeldMessageSupporter> messages;
    control->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    // The position travels as x in WPARAM and y in LPARAM, not packed into one value as in Win32
    // mouse messages.
    return messages->SendVeldMessage(message, static_cast<WPARAM>(x), static_cast<LPARAM>(y));
  }
  static PathPaint Paint(IUnknown* control) {
    PathPaint paint;
    CZentComPtr<IVeldMessageSupporter> messages;
    control->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    // The control writes its drawing steps into the local object behind this pointer, so the
    // message has to be handled before the call returns.
    messages->SendVeldMessage(VeldMsg::kPaint, 0, reinterpret_cast<LPARAM>(&paint));
    return paint;
  }
  // Alpha (35 px), arrow (16), Beta (28), arrow, Gamma (35): 130 px.
  void Fill() {
    // The items get the indexes 0 Alpha, 1 arrow, 2 Beta, 3 arrow and 4 Gamma; TRUE marks an
    // arrow, which has no name.
    m_bar->AddItem(L"Alpha", FALSE);
    m_bar->AddItem(L"", TRUE);
    m_bar->AddItem(L"Beta", FALSE);
    m_bar->AddItem(L"", TRUE);
    m_bar->AddItem(L"Gamma", FALSE);
  }
  void Resize(LONG width) {
    m_bar->SetSize(width, 28);
    Send(m_bar, VeldMsg::kSizeChanged);
  }
  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IDiskPathCtrl> m_bar;
  CZentComPtr<IDiskPathStatic> m_label;
  CVeldEventListenerHelper<PathCtrlTest> m_events{this};
  std::vector<std::pair<UINT, std::wstring>> chosen;
};

TEST_F(PathCtrlTest, NamesStartBesideTheIconOrBehindTheBackButton) {
  RunOnUiLoop([&] {
    Build();
    EXPECT_EQ(m_bar->HitTestPoint(POINT{30, 10}), -1) << "no items";
    EXPECT_EQ(Paint(m_bar).steps.size(), 1u) << "only the folder icon";
    Fill();
    Resize(200);  // room 172: everything fits
    for (ULONG i = 0; i < 5; ++i) EXPECT_TRUE(m_bar->IsItemVisible(i));
    EXPECT_EQ(m_bar->HitTestPoint(POINT{26, 10}), 0);
    // Alpha covers x 26 to 60, so 61 is the first pixel of the arrow.
    EXPECT_EQ(m_bar->HitTestPoint(POINT{26 + 35, 10}), 1);
    EXPECT_EQ(m_bar->HitTestPoint(POINT{26, 26}), -1) << "bottom edge excluded";
    // Items are kept from the end: Gamma, arrow and Beta take 35 + 16 + 28 = 79 px, and the next
    // arrow would make it 95, more than 92.
    Resize(120);  // room 92: Alpha and its arrow go
    EXPECT_FALSE(m_bar->IsItemVisible(0));
    EXPECT_FALSE(m_bar->IsItemVisible(1));
    // With folders hidden, the back button takes the place at the left and answers -2, apart from
    // the -1 for no hit.
    EXPECT_EQ(m_bar->HitTestPoint(POINT{30, 10}), -2);
    EXPECT_EQ(m_bar->HitTestPoint(POINT{50, 10}), 2);
    Resize(30);  // nothing fits, yet the last item stays
    EXPECT_TRUE(m_bar->IsItemVisible(4));
    EXPECT_FALSE(m_bar->IsItemVisible(2));
  });
}

TEST_F(PathCtrlTest, ChoosingAFolderGivesThePathUpToIt) {
  RunOnUiLoop([&] {
    Build();
    Fill();
    Resize(200);
    // Beta starts at x 77, so this is three pixels into it.
    Send(m_bar, VeldMsg::kLButtonDown, 26 + 35 + 16 + 3, 10);  // Beta
    Send(m_bar, VeldMsg::kLButtonUp);
    Send(m_bar, VeldMsg::kLButtonDown, 26 + 35 + 3, 10);  // an arrow: nothing
    Send(m_bar, VeldMsg::kLButtonUp);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].first, PathEvent::kFolderChosen);
    // Only names go into the path, each with a backslash before it; the arrow between them adds
    // nothing.
    EXPECT_EQ(chosen[0].second, L"\\Alpha\\Beta");
  });
}

TEST_F(PathCtrlTest, BackButtonOpensTheMenuOfHiddenFolders) {
  RunOnUiLoop([&] {
    Build();
    Fill();
    // Hides Alpha, which is what brings up the back button.
    Resize(120);
    Send(m_bar, VeldMsg::kMouseMove, 30, 10);
    Send(m_bar, VeldMsg::kLButtonDown, 30, 10);
    // Painted between press and release, the only time the pressed picture is due.
    PathPaint pressed = Paint(m_bar);
    bool backPressed = false;
    for (const auto& step : pressed.steps)
      backPressed = backPressed || step.value.find(L"pathArrowClick") != std::wstring::npos;
    EXPECT_TRUE(backPressed);
    Send(m_bar, VeldMsg::kLButtonUp, 190, 10);  // released elsewhere: the press decides
    IVeldMenu* menu = m_bar->GetHiddenFoldersMenu();
    ASSERT_TRUE(menu);
    // The hidden arrow gets no entry, only the folder does.
    ASSERT_EQ(menu->GetChildCount(), 1u);
    CZentComPtr<IVeldElement> entry;
    menu->GetChild(0, &entry);
    EXPECT_EQ(Text(entry), L"Alpha");
    // The entry at child index 0 is chosen with the number 1.
    menu->ChooseMenuItem(1);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].second, L"\\Alpha");
  });
}

TEST_F(PathCtrlTest, LabelFoldsMiddleFoldersAndReportsClicks) {
  RunOnUiLoop([&] {
    Build();
    m_label->SetPath(L"C:\\Users\\me\\file.txt");
    for (const wchar_t* s : {L"C:\\", L"Users\\", L"me\\", L"file.txt"}) m_label->AddSegment(s);
    Send(m_label, VeldMsg::kSizeChanged);  // 120 px for 140 px of text
    EXPECT_FALSE(m_label->IsSegmentCollapsed(0));
    EXPECT_TRUE(m_label->IsSegmentCollapsed(1));
    EXPECT_TRUE(m_label->IsSegmentCollapsed(2));
    PathPaint paint = Paint(m_label);
    // The two folded segments share one "...\", drawn at 21; the file name follows at 21 + 28 =
    // 49.
    ASSERT_EQ(paint.steps.size(), 3u);
    EXPECT_EQ(paint.steps[1].value, L"...\\");
    EXPECT_EQ(paint.steps[1].rect.left, 21);
    EXPECT_EQ(paint.steps[2].value, L"file.txt");
    EXPECT_EQ(paint.steps[2].rect.left, 49);
    Send(m_label, VeldMsg::kLButtonUp);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].first, PathEvent::kLabelClick);
    // The click reports the whole path from SetPath, not the folded text.
    EXPECT_EQ(chosen[0].second, L"C:\\Users\\me\\file.txt");
  });
}

}  // namespace

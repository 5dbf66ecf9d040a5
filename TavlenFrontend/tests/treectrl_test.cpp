// The folder tree control driven through the toolkit's events: check boxes, expand clicks,
// hover parts in the item drawing, and in-place label editing.
#include "FrontendTestSupport.h"

#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "platform/veld/VeldEvents.h"
#include "platform/win/clock.h"

namespace {

using frontendtest::RunOnUiLoop;

// Simulated tick count that the tests advance by hand: adding 1000 makes the next click a slow
// one, adding 100 a quick one. It is not reset between tests, so only differences between two
// moments carry meaning.
uint64_t g_ticks = 100000;
uint64_t FakeTicks() { return g_ticks; }

class TreeCtrlTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    Tavkit::RegisterControlClasses();
    // From here on time stands still between statements unless a test adds to g_ticks, which keeps
    // the slow and quick click cases independent of how fast the machine runs.
    winplat::SetTickSourceForTesting(&FakeTicks);
  }
  void TearDown() override {
    winplat::SetTickSourceForTesting(nullptr);
    ToolkitTest::TearDown();
  }
  // A window with the tree: A (A1, A2; expanded, may have children) and B.
  void Build() {
    ASSERT_EQ(Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:FolderTree.xml|FolderPicker",
                                                     &m_root),
              S_OK);
    m_tree = Child<IDiskTreeCtrl>(m_root, L"FolderTree");
    ASSERT_TRUE(m_tree);
    CZentComPtr<IVeldStandardWin> window;
    m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    window->ShowWindow(5);  // a user clicks only on what is shown
    // The handle of A has to be filled in before A1 and A2 can name it as their parent. The rows
    // come out at tops 0 (A), 27 (A1), 54 (A2) and 81 (B), which are the y offsets the tests add
    // to their click points.
    m_tree->InsertItem(L"A", TVI_ROOT, TVI_LAST, &a);
    m_tree->InsertItem(L"A1", a, TVI_LAST, &a1);
    m_tree->InsertItem(L"A2", a, TVI_LAST, &a2);
    m_tree->InsertItem(L"B", TVI_ROOT, TVI_LAST, &b);
    // Without the expansion A1 and A2 would have no rows, and B would sit at 27 instead of 81.
    m_tree->Expand(a, TRUE);
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    // A gets the has-child flag and B does not; the click on B's expand cell relies on that
    // difference.
    data->PutInt(L"TreeNodeHasChild", 1);
    m_tree->SetItemData(a, data);
    // The bit of TVS_EDITLABELS (0x0008) is not contained in 0x9035, so it is or-ed in to allow
    // in-place label editing.
    m_tree->SetStyleFlags(0x9035 | TVS_EDITLABELS);
    // The position in this array is the TreeImage value, so the order must follow that enum and
    // there must be at least kTreeImageCount entries. The strings are plain markers: CheckImage
    // returns them as drawn, and the tests compare them by name.
    const wchar_t* images[] = {L"",          L"",
                               L"",          L"",
                               L"exp",       L"col",
                               L"exp_hot",   L"col_hot",
                               L"unchecked", L"unchecked_hot",
                               L"partial",   L"partial_hot",
                               L"checked",   L"checked_hot"};
    for (int i = 0; i < kTreeImageCount; ++i)
      m_tree->SetImage(static_cast<TreeImage>(i), images[i]);
    m_tree->SetCheckBoxes(1);
    m_tree->SubscribeOnCheckChanged([this](unsigned long item) { checked.push_back(item); });
    m_tree->SubscribeOnExpandClick([this](unsigned long item) { expanded.push_back(item); });
    // Each finished edit is recorded once per event, so a doubled report shows up as an extra
    // element. A missing bCancel is stored as -1, which matches neither the 0 of a confirmed edit
    // nor the 1 of a cancelled one.
    m_events.AddFunction(
        m_tree, TreeEvent::kLabelEditEnd, [this](IUnknown*, UINT, IZentData* data) {
          int64_t item = 0;
          data->GetInt64(L"dwEditItem", &item);
          edits.push_back({data->GetIntOr(L"bCancel", -1), static_cast<HVELDITEM>(item),
                           data->GetStringOr(L"bsText").Std()});
          return S_OK;
        });
  }
  // The point travels as x in WPARAM and y in LPARAM, not packed into one LPARAM as Win32 mouse
  // messages do. CheckImage sends its own message because its LPARAM is a pointer, which a LONG
  // parameter could not carry on a 64-bit build.
  void Message(UINT message, LONG x = 0, LONG y = 0) {
    CZentComPtr<IVeldMessageSupporter> messages;
    m_tree->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    messages->SendVeldMessage(message, static_cast<WPARAM>(x), static_cast<LPARAM>(y));
  }
  // What a user's click at a point does: the mouse arrives, presses, the tree selects, releases.
  void Click(LONG x, LONG y) {
    Message(VeldMsg::kMouseMove, x, y);
    Message(VeldMsg::kLButtonDown, x, y);
    // Selection happens while the button is down, between the two messages. The slow-click test
    // sends the button messages without this step, so that it exercises only the timing and the
    // position of the press.
    veld::NodeOf(m_tree)->UserClickTree(POINT{x, y});
    Message(VeldMsg::kLButtonUp, x, y);
  }
  // Raises the key event on the label editor without changing its text. Tests therefore put the
  // characters in with TypeText first and then report the key.
  void Key(int key) {
    CZentComPtr<IVeldEventSupporter> box;
    m_tree->GetLabelEditor()->QueryInterface(__uuidof(IVeldEventSupporter),
                                             reinterpret_cast<void**>(&box));
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    data->PutInt(L"key", key);
    box->FireEvent(TreeEvent::kEditKey, data);
  }
  // Has the tree draw one item into a recording paint object and returns the image of the first
  // "check" step, or an empty string when no check box was drawn. This reads the hover state from
  // the drawing itself instead of from a field of the control.
  std::wstring CheckImage(HVELDITEM item) {
    TreeItemPaint paint;
    RECT rect{};
    m_tree->GetItemRect(item, &rect);
    TreeCustomDraw draw{&paint, rect, item, FALSE, 0};
    CZentComPtr<IVeldMessageSupporter> messages;
    m_tree->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&messages));
    messages->SendVeldMessage(VeldMsg::kTreeCustomDraw, 1, reinterpret_cast<LPARAM>(&draw));
    EXPECT_EQ(draw.handled, 1);
    for (const auto& step : paint.steps) {
      if (step.what == L"check") return step.image;
    }
    return L"";
  }
  // Check state as the tests use it: 0 unchecked, 1 checked, 2 partly checked, the last for a
  // parent whose children differ.
  int State(HVELDITEM item) { return m_tree->GetSelectionHelper()->GetNodeState(item).state; }

  struct Edit {
    int cancel;
    HVELDITEM item;
    std::wstring text;
  };
  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IDiskTreeCtrl> m_tree;
  CVeldEventListenerHelper<TreeCtrlTest> m_events{this};
  HVELDITEM a = 0, a1 = 0, a2 = 0, b = 0;
  // Items in the order in which the callbacks reported them. Vectors keep repeats, so a
  // notification sent twice would be noticed.
  std::vector<unsigned long> checked, expanded;
  std::vector<Edit> edits;
};

// Rows are 27 high, children indented by 8; the check box of a row starting at x starts at
// x + 18 (16 + 3 - 1), 15 wide, 6 below the row's top; the expand button fills x .. x + 16.
TEST_F(TreeCtrlTest, CheckBoxClicksToggleSubtreesAndSettleParents) {
  RunOnUiLoop([&] {
    Build();
    // A's row starts at x 0, so its box spans x 18 to 33 and y 6 to 21; the point (20, 10) lies
    // inside.
    Click(20, 10);  // A's check box
    EXPECT_EQ(checked, std::vector<unsigned long>{static_cast<unsigned long>(a)});
    EXPECT_TRUE(expanded.empty());
    EXPECT_EQ(State(a), 1);
    EXPECT_EQ(State(a1), 1);
    EXPECT_EQ(State(a2), 1);
    // A1 is indented by 8 and its row starts at 27, so its box begins at (26, 33) and the point
    // (28, 37) hits it.
    Click(8 + 20, 27 + 10);  // A1's check box
    EXPECT_EQ(State(a1), 0);
    // A2 is still checked while A1 is not, so the parent becomes partly checked.
    EXPECT_EQ(State(a), 2);
    Click(8 + 20, 54 + 10);  // A2's
    EXPECT_EQ(State(a), 0);
    // Three clicks give three notifications: the changes passed on to children and parents are not
    // reported separately.
    EXPECT_EQ(checked.size(), 3u);
    Click(100, 10);  // A's text: neither part
    Click(5, 10);    // A's expand button
    EXPECT_EQ(expanded, std::vector<unsigned long>{static_cast<unsigned long>(a)});
    EXPECT_EQ(checked.size(), 3u);
    Click(5, 81 + 10);  // B has no children: its expand cell does nothing
    EXPECT_EQ(expanded.size(), 1u);
  });
}

TEST_F(TreeCtrlTest, HoverHighlightsOnlyThePartUnderTheMouse) {
  RunOnUiLoop([&] {
    Build();
    Message(VeldMsg::kMouseMove, 20, 81 + 10);  // B's check box
    EXPECT_EQ(CheckImage(b), L"unchecked_hot");
    EXPECT_EQ(CheckImage(a), L"unchecked");
    // No leave message comes in between, so the move to another row must itself take the highlight
    // off B.
    Message(VeldMsg::kMouseMove, 100, 10);  // straight onto A's text
    EXPECT_EQ(CheckImage(b), L"unchecked");
    EXPECT_EQ(CheckImage(a), L"unchecked");
    Message(VeldMsg::kMouseMove, 20, 10);
    Message(VeldMsg::kMouseLeave);
    EXPECT_EQ(CheckImage(a), L"unchecked");
  });
}

TEST_F(TreeCtrlTest, WithoutTheHotExpandImagesNothingIsClickable) {
  RunOnUiLoop([&] {
    Build();
    // A is expanded and the image removed is the one for collapsed items, yet both the expand
    // button and the check box of A stop reacting.
    m_tree->SetImage(kTreeCollapsedHot, L"");
    Click(20, 10);
    Click(5, 10);
    EXPECT_TRUE(checked.empty());
    EXPECT_TRUE(expanded.empty());
    EXPECT_EQ(CheckImage(a), L"unchecked") << "still drawn";
  });
}

TEST_F(TreeCtrlTest, EnterConfirmsOnceWithTheTypedText) {
  RunOnUiLoop([&] {
    Build();
    ASSERT_EQ(m_tree->EditLabel(a1), S_OK);
    IVeldEdit* box = m_tree->GetLabelEditor();
    ASSERT_TRUE(box);
    EXPECT_FALSE(box->IsHidden());
    EXPECT_EQ(Text(box), L"A1");
    box->TypeText(L"新?");
    Key('?');
    EXPECT_TRUE(m_tree->GetInvalidInputTip()->IsTipShown()) << "the tip shows, the character stays";
    EXPECT_EQ(Text(box), L"新?");
    Key('a');
    EXPECT_FALSE(m_tree->GetInvalidInputTip()->IsTipShown());
    Key(13);
    CZentComPtr<IVeldEventSupporter> events;
    box->QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&events));
    // Enter has already closed the edit, so this later end-of-input event must not add a second
    // entry to edits.
    events->FireEvent(TreeEvent::kEditEndInput, nullptr);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].cancel, 0);
    EXPECT_EQ(edits[0].item, a1);
    EXPECT_EQ(edits[0].text, L"新?");
    EXPECT_TRUE(box->IsHidden());
    // Zero means that no item is being edited.
    EXPECT_EQ(m_tree->GetEditedItem(), 0u);
  });
}

TEST_F(TreeCtrlTest, EscAndClicksElsewhereCancelOnce) {
  RunOnUiLoop([&] {
    Build();
    m_tree->EditLabel(a1);
    m_tree->GetLabelEditor()->TypeText(L"xy");
    Key(27);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].cancel, 1);
    // A cancelled edit still reports what was typed; the listener has to look at bCancel before
    // using the text.
    EXPECT_EQ(edits[0].text, L"xy");
    Click(100, 27 + 10);  // select A1
    m_tree->EditLabel(a1);
    // The pause makes the next click a slow one, so the edit ends because another item was clicked
    // and not because the click was quick.
    g_ticks += 1000;
    Click(100, 81 + 10);  // another item while editing
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(edits[1].cancel, 1);
    m_tree->EditLabel(b);
    m_tree->GetLabelEditor()->TypeText(L"typed");
    // Reopening the same item reports nothing: the next entry in edits is the third, and it comes
    // from the deletion below.
    m_tree->EditLabel(b);
    EXPECT_EQ(Text(m_tree->GetLabelEditor()), L"B")
        << "editing the same item again restores its text";
    // Deleting the whole tree removes the item under edit, which ends the edit as a cancel.
    m_tree->DeleteItem(TVI_ROOT);
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[2].cancel, 1);
  });
}

TEST_F(TreeCtrlTest, SlowClickInsideTheLabelKeepsTheEditAndAQuickOneEndsIt) {
  RunOnUiLoop([&] {
    Build();
    Click(100, 27 + 10);  // select A1
    m_tree->EditLabel(a1);
    g_ticks += 1000;
    // A1's label runs from x 8 to 8 + 14 (two characters) + 12.
    Message(VeldMsg::kLButtonDown, 15, 37);
    Message(VeldMsg::kLButtonUp, 15, 37);
    // The press came 1000 ticks after the edit began and at x 15, inside the label's 8 to 34, so
    // the edit goes on.
    EXPECT_TRUE(edits.empty());
    EXPECT_EQ(m_tree->GetEditedItem(), a1);
    // Only 100 ticks after the previous click: the same point now counts as a quick click and
    // cancels the edit.
    g_ticks += 100;
    Message(VeldMsg::kLButtonDown, 15, 37);
    Message(VeldMsg::kLButtonUp, 15, 37);
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].cancel, 1);
    m_tree->EditLabel(a1);
    g_ticks += 1000;
    Message(VeldMsg::kLButtonDown, 200, 37);
    Message(VeldMsg::kLButtonUp, 200, 37);  // slow, but outside the label
    EXPECT_EQ(edits.size(), 2u);
  });
}

}  // namespace

// Virtual lists and trees.
#include "VeldTestSupport.h"

#include "platform/veld/VeldEvents.h"

namespace {

using veldtest::VeldTest;

class ListTest : public VeldTest {};

// Fills a row's label with its index and counts the calls per index.
class Filler : public IVeldListFillHandler {
 public:
  HRESULT OnFillItem(ULONG index, IVeldElement* row) override {
    ++calls[index];
    CZentComPtr<IVeldText> label;
    row->GetChildByName(L"Label", __uuidof(IVeldText), reinterpret_cast<void**>(&label));
    return label ? label->SetText((L"row " + std::to_wstring(index)).c_str()) : E_FAIL;
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = (iid == IID_IUnknown || iid == __uuidof(IVeldListFillHandler)) ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  std::map<ULONG, int> calls;
};

TEST_F(ListTest, AHundredThousandRowsCostOnlyTheVisibleOnes) {
  Filler filler;  // outlives the list that refers to it
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldListView> list = Child<IVeldListView>(root, L"List");
  ASSERT_TRUE(list);
  list->SetFillHandler(&filler);
  list->SetItemCount(100000);
  // 100 pixels of 20-pixel rows: rows 0..4, each filled once, each a child of the list.
  EXPECT_EQ(5u, filler.calls.size());
  EXPECT_EQ(5u, list->GetChildCount());
  CZentComPtr<IVeldElement> row;
  ASSERT_EQ(S_OK, list->GetItemElement(4, &row));
  EXPECT_EQ(80, Rect(row).top);
  EXPECT_EQ(L"row 4", Text(Child<IVeldText>(row, L"Label")));

  // Far down: the same five elements show rows 50000..50004.
  filler.calls.clear();
  list->SetScrollPos(50000 * 20);
  ULONG first = 0, count = 0;
  list->GetVisibleRange(&first, &count);
  EXPECT_EQ(50000u, first);
  EXPECT_EQ(5u, count);
  EXPECT_EQ(5u, filler.calls.size());
  EXPECT_EQ(5u, list->GetChildCount());

  // Half a row further: one more row comes into view and only it is filled.
  filler.calls.clear();
  list->SetScrollPos(50000 * 20 + 10);
  EXPECT_EQ((std::map<ULONG, int>{{50005, 1}}), filler.calls);
  EXPECT_EQ(6u, list->GetChildCount());
  row.Release();
  ASSERT_EQ(S_OK, list->GetItemElement(50002, &row));
  ULONG index = 0;
  EXPECT_EQ(S_OK, list->GetItemIndex(Child<IVeldElement>(row, L"Label"), &index));
  EXPECT_EQ(50002u, index);
  EXPECT_EQ(E_INVALIDARG, list->GetItemIndex(root, &index));

  // The end clamps the scroll; a shrinking count pulls it back.
  list->SetScrollPos(0x7FFFFFFF);
  EXPECT_EQ(100000 * 20 - 100, list->GetScrollPos());
  filler.calls.clear();
  list->SetItemCount(3);
  EXPECT_EQ(0, list->GetScrollPos());
  EXPECT_EQ(3u, filler.calls.size());
  list->RedrawItem(1);
  EXPECT_EQ(2, filler.calls[1]);
  EXPECT_EQ(S_FALSE, list->RedrawItem(40));

  // Configured inside an update bracket: nothing is built or filled until it ends.
  filler.calls.clear();
  list->BeginUpdate();
  EXPECT_EQ(S_OK, list->InsertColumn(0, L" ", 200, L"platformxtml:Sample.xml|Row"));
  EXPECT_EQ(S_OK, list->SetRowSizes(50, 50, 50));
  list->SetItemCount(10);
  EXPECT_EQ(0u, list->GetChildCount());
  EXPECT_TRUE(filler.calls.empty());
  list->EndUpdate();
  EXPECT_EQ((std::map<ULONG, int>{{0, 1}, {1, 1}}), filler.calls);
  EXPECT_EQ(E_INVALIDARG, list->InsertColumn(1, L"", 10, L"Row"));
}

// A wheel message handler that takes message 111 and keeps its turns.
class WheelTaker {
 public:
  LRESULT OnMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
    if (message != VeldMsg::kMouseWheel) return 0;
    turns.push_back(static_cast<LONG>(static_cast<intptr_t>(wParam)));
    handled = TRUE;
    return 0;
  }
  std::vector<LONG> turns;
};

// The wheel over a row's label scrolls the list it is in, three rows a notch, within its
// bounds; over a plain panel it reaches the nearest element that takes message 111, with the
// turn's sign; with nobody to take it nothing happens.
TEST_F(ListTest, TheWheelScrollsTheNearestListOrReachesTheNearestTaker) {
  Filler filler;
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldListView> list = Child<IVeldListView>(root, L"List");
  ASSERT_TRUE(list);
  list->SetFillHandler(&filler);
  list->SetItemCount(50);
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  CZentComPtr<IVeldElement> row;
  ASSERT_EQ(S_OK, list->GetItemElement(1, &row));
  veld::CVeldNode* label = veld::NodeOf(Child<IVeldElement>(row, L"Label"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(S_OK, label->UserWheel(-120));
  EXPECT_EQ(60, list->GetScrollPos());
  ASSERT_EQ(S_OK, list->GetItemElement(4, &row));
  EXPECT_EQ(S_OK, veld::NodeOf(row)->UserWheel(-240));
  EXPECT_EQ(180, list->GetScrollPos());
  EXPECT_EQ(S_OK, veld::NodeOf(row)->UserWheel(10 * 120));
  EXPECT_EQ(0, list->GetScrollPos());
  EXPECT_EQ(S_FALSE, veld::NodeOf(list)->UserWheel(120));  // at the top already

  CZentComPtr<IVeldElement> panel = Build(L"platformxtml:Sample.xml|Row");
  veld::CVeldNode* inner = veld::NodeOf(Child<IVeldElement>(panel, L"Icon"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(S_FALSE, inner->UserWheel(-120));
  WheelTaker taker;
  CVeldMessageListener<WheelTaker> listener(&taker, &WheelTaker::OnMessage);
  ASSERT_EQ(S_OK, listener.AddTo(panel));
  EXPECT_EQ(S_OK, inner->UserWheel(-120));
  EXPECT_EQ(S_OK, inner->UserWheel(240));
  EXPECT_EQ((std::vector<LONG>{-120, 240}), taker.turns);
  listener.RemoveAll();
  panel->Destroy();
}

TEST_F(ListTest, TreesNavigateKeepDataAndHitTestOnlyShownRows) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Folders");
  CZentComPtr<IVeldTreeCtrl> tree = Child<IVeldTreeCtrl>(root, L"Tree");
  ASSERT_TRUE(tree);
  tree->SetItemHeight(20);
  tree->SetIndent(16);
  tree->BeginUpdate();
  HVELDITEM docs = 0, photos = 0, music = 0, work = 0;
  tree->InsertItem(L"Documents", TVI_ROOT, TVI_LAST, &docs);
  tree->InsertItem(L"Music", TVI_ROOT, TVI_LAST, &music);
  tree->InsertItem(L"Photos", TVI_ROOT, docs, &photos);  // after Documents
  tree->InsertItem(L"Work", docs, TVI_LAST, &work);
  EXPECT_TRUE(tree->IsUpdating());
  tree->EndUpdate();
  EXPECT_FALSE(tree->IsUpdating());

  EXPECT_EQ(docs, tree->GetRootItem());
  EXPECT_EQ(photos, tree->GetNextSiblingItem(docs));
  EXPECT_EQ(music, tree->GetNextSiblingItem(photos));
  EXPECT_EQ(0u, tree->GetNextSiblingItem(music));
  EXPECT_EQ(work, tree->GetChildItem(docs));
  EXPECT_EQ(docs, tree->GetParentItem(work));

  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  data->PutString(L"path", L"/Documents/Work");
  tree->SetItemData(work, data);
  CZentComPtr<IZentData> back;
  ASSERT_EQ(S_OK, tree->GetItemData(work, &back));
  EXPECT_EQ(L"/Documents/Work", std::wstring(back->GetStringOr(L"path").GetString()));

  // Collapsed: row 1 is Photos; expanded: row 1 is Work, indented one step.
  EXPECT_EQ(photos, tree->HitTest(POINT{20, 25}));
  tree->Expand(docs, TRUE);
  EXPECT_EQ(work, tree->HitTest(POINT{20, 25}));
  EXPECT_EQ(0u, tree->HitTest(POINT{10, 25}));  // the indent is no row
  EXPECT_EQ(0u, tree->HitTest(POINT{20, 500}));
  RECT r{};
  ASSERT_EQ(S_OK, tree->GetItemRect(music, &r));
  EXPECT_EQ(60, r.top);

  // A click on a row selects its item (1222) and reports the click (1218).
  std::vector<std::string> events;
  CVeldEventListenerHelper<ListTest> listeners(this);
  auto record = [&](IUnknown*, UINT id, IZentData* data) {
    int64_t a = 0, b = 0;
    data->GetInt64(id == 1222 ? L"dwItemNew" : L"dwItem", &a);
    if (id == 1222) data->GetInt64(L"dwItemOld", &b);
    events.push_back(std::to_string(id) + " " + std::to_string(a) + " " + std::to_string(b));
    return S_OK;
  };
  listeners.AddFunction(tree, VeldEvent::kTreeSelectionChanged, record);
  listeners.AddFunction(tree, VeldEvent::kTreeClick, record);
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  EXPECT_EQ(S_OK, veld::testing::RunScript(
                      root, L"treeclick Tree 20 25; treeclick Tree 20 25; treeclick Tree 5 300"));
  std::string w = std::to_string(work);
  EXPECT_EQ((std::vector<std::string>{"1222 " + w + " 0", "1218 " + w + " 0", "1218 " + w + " 0",
                                      "1218 0 0"}),
            events);
  EXPECT_EQ(work, tree->GetSelectedItem());
  tree->SetItemState(work, 0x2000, TVIS_STATEIMAGEMASK);
  EXPECT_EQ(TVIS_SELECTED, tree->GetItemState(work, TVIS_SELECTED));
  EXPECT_EQ(0x2000u, tree->GetItemState(work, TVIS_STATEIMAGEMASK));
  tree->DeleteItem(docs);
  EXPECT_EQ(0u, tree->GetSelectedItem());
  EXPECT_EQ(E_INVALIDARG, tree->GetItemData(work, &back));
  EXPECT_EQ(2u, tree->GetCount());
  tree->DeleteItem(TVI_ROOT);
  EXPECT_EQ(0u, tree->GetRootItem());
}

}  // namespace

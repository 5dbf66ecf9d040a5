// The deciding windows over real files in a temporary home: the tri-state tree bookkeeping, the
// checks of daemon paths, the sync history (document, model, window, list), the mass-change
// question, the conflict window with the desktop trash, and the ignore confirmation.
#include <unistd.h>

#include <set>

#include "DecideTestSupport.h"
#include "PlacementTestSupport.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/TreeViewSelectHelper.h"
#include "TavlenFrontend/decide/ConflictWnd.h"
#include "TavlenFrontend/decide/DaemonPaths.h"
#include "TavlenFrontend/decide/FluctuateWnd.h"
#include "TavlenFrontend/decide/SyncHistory.h"
#include "TavlenFrontend/decide/SyncHistoryWnd.h"
#include "TavlenFrontend/stores/IgnoreDB.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/trash.h"

namespace {

using decidetest::DecideTest;
using decidetest::Exists;
using decidetest::ReadFile;
using VurUrar::GUI::CTreeViewSelectHelperV2;
using VurUrar::GUI::DiskViewPtr;
using namespace HistoryPatch;

std::wstring TextOf(IVeldElement* e) { return VurUrar::GUI::decide::TextOf(e); }

// ---- tri-state bookkeeping ------------------------------------------------------------------

class TreeHelperTest : public frontendtest::ToolkitTest {
 protected:
  // The base SetUp runs first so the toolkit is ready before a tree object is asked for. The
  // assertion leaves SetUp early when creation fails, so the helper is not built around a null
  // tree.
  void SetUp() override {
    ToolkitTest::SetUp();
    Util::Veld::CreateObject(veld::ClsidTree(), &m_tree);
    ASSERT_TRUE(m_tree);
    m_helper.reset(new CTreeViewSelectHelperV2(m_tree));
  }
  HVELDITEM Add(const wchar_t* text, HVELDITEM parent) {
    HVELDITEM item = 0;
    m_tree->InsertItem(text, parent, TVI_LAST, &item);
    return item;
  }
  // The helper answers 0 for unchecked, 1 for checked and 2 for partly checked, meaning that some
  // but not all of what lies below is checked.
  int State(HVELDITEM item) { return m_helper->GetCheckState(item); }
  CZentComPtr<IVeldTreeCtrl> m_tree;
  // Declared after m_tree and therefore destroyed before it, so the helper is gone by the time the
  // fixture drops its reference to the tree it was built on.
  std::unique_ptr<CTreeViewSelectHelperV2> m_helper;
};

TEST_F(TreeHelperTest, LeavesSettleTheirParentAndAPartialClickChecksEverythingBelow) {
  const HVELDITEM root = Add(L"Tavlen", TVI_ROOT);
  const HVELDITEM folder = Add(L"A", root);
  // A braced list is evaluated from left to right, and Add appends with TVI_LAST, so the array
  // order is also the order of the leaves in the tree.
  const HVELDITEM leaves[] = {Add(L"a1", folder), Add(L"a2", folder), Add(L"a3", folder)};
  const HVELDITEM other = Add(L"B", root);
  // One checked leaf of three makes the folder partial, and the partial state climbs on to the
  // root. Only when a2 and a3 follow does the folder become 1.
  m_helper->ToggleCheck(leaves[0]);
  EXPECT_EQ(State(folder), 2);
  EXPECT_EQ(State(root), 2);
  m_helper->ToggleCheck(leaves[1]);
  m_helper->ToggleCheck(leaves[2]);
  EXPECT_EQ(State(folder), 1);
  EXPECT_EQ(State(root), 2);  // B is still unchecked
  // The three sets are condensed. A fully checked folder stands for its leaves, so a1 to a3 are
  // not listed. The partial root appears only in GetAllItems, together with the checked folder,
  // and B is reported as the unchecked branch beside them.
  EXPECT_EQ(m_helper->GetCheckedItems(), (std::set<HVELDITEM>{folder}));
  EXPECT_EQ(m_helper->GetAllItems(), (std::set<HVELDITEM>{root, folder}));
  EXPECT_EQ(m_helper->GetUncheckedItems(), (std::set<HVELDITEM>{other}));

  // Unchecking the last checked leaf takes the parent and the grandparent out of the map.
  m_helper->ToggleCheck(leaves[0]);
  // Two of the three leaves are now clear, but a3 still holds the folder at 2. The next toggle
  // removes that last support.
  m_helper->ToggleCheck(leaves[1]);
  EXPECT_EQ(State(folder), 2);
  m_helper->ToggleCheck(leaves[2]);
  EXPECT_EQ(State(folder), 0);
  EXPECT_EQ(State(root), 0);
  // The root still has A and B below it in the control, so a child count of zero comes from the
  // helper's own bookkeeping and not from the tree.
  EXPECT_EQ(m_helper->GetNodeState(root).childCount, 0);  // gone from the map

  // A click on a partial item checks every descendant.
  m_helper->ToggleCheck(leaves[1]);
  ASSERT_EQ(State(root), 2);
  // Partial turns into checked, not unchecked. The loop includes B, which was not clicked in this
  // test, to show that the change reaches branches that had no checked item at all.
  m_helper->ToggleCheck(root);
  for (HVELDITEM item : {root, folder, leaves[0], leaves[1], leaves[2], other})
    EXPECT_EQ(State(item), 1) << item;
  m_helper->ToggleCheck(root);  // a checked item unchecks
  EXPECT_EQ(State(leaves[1]), 0);
}

TEST_F(TreeHelperTest, TheUncheckedFirstItemStandsAloneAndTheCheckedTreeSkipsUncheckedBranches) {
  const HVELDITEM root = Add(L"Tavlen", TVI_ROOT);
  const HVELDITEM a = Add(L"A", root);
  const HVELDITEM b = Add(L"B", root);
  const HVELDITEM b1 = Add(L"b1", b);
  Add(L"b2", b);
  // With nothing checked, the root stands for the whole unchecked tree. Its descendants are not
  // listed separately.
  EXPECT_EQ(m_helper->GetUncheckedItems(), (std::set<HVELDITEM>{root}));
  // A gets item data although it stays unchecked, so its absence from the built tree below is due
  // to its check state and not to missing data. Only b2 is left without a bag, and it is not
  // expected in the result either.
  for (HVELDITEM item : {root, a, b, b1}) {
    CZentComPtr<IZentData> bag = VurUrar::GUI::decide::NewBag();
    BSTR text = nullptr;
    m_tree->GetItemText(item, &text);
    bag->PutString(L"TreeNodeName", text);
    bag->PutString(L"TreeNodePath", text);
    // GetItemText hands over a BSTR that the caller must free. It is released only after both
    // PutString calls have used it.
    SysFreeString(text);
    m_tree->SetItemData(item, bag);
  }
  // Queued checks take effect in the ApplyQueuedChecks call, so the states are examined only after
  // it. Checking b1 but not b2 leaves B partial.
  m_helper->QueueCheck(b1);
  m_helper->ApplyQueuedChecks();
  EXPECT_EQ(State(b), 2);
  auto tree = m_helper->BuildCheckedTree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->info->Name, L"Tavlen");
  // The root has two children in the control but one here, since unchecked A is dropped. B stays
  // with type 2 as the way down to b1, which has type 1, while b2 is dropped as well.
  ASSERT_EQ(tree->children.size(), 1u);
  EXPECT_EQ(tree->children[0]->info->Name, L"B");
  EXPECT_EQ(tree->children[0]->info->CheckType, 2);
  ASSERT_EQ(tree->children[0]->children.size(), 1u);
  EXPECT_EQ(tree->children[0]->children[0]->info->CheckType, 1);
  // The parent link is compared with the address of the node held in the children list, so it can
  // be followed only while the tree is alive.
  EXPECT_EQ(tree->children[0]->children[0]->parent, tree->children[0].get());
}

// ---- daemon paths ---------------------------------------------------------------------------

TEST_F(DecideTest, DaemonPathsStayInsideTheSyncFolder) {
  mkdir((sync_ + "/docs").c_str(), 0700);
  const std::string outside = home_ + "/outside-" + std::to_string(uin_);
  mkdir(outside.c_str(), 0700);
  // Two links test how directories are followed: escape points to a folder beside the sync folder,
  // and inner points back to docs. A check of the text alone would treat both alike.
  ASSERT_EQ(symlink(outside.c_str(), (sync_ + "/escape").c_str()), 0);
  ASSERT_EQ(symlink((sync_ + "/docs").c_str(), (sync_ + "/inner").c_str()), 0);
  // Both separators are understood. Absolute paths, empty parts and dot parts are refused, and
  // docs\..\..\x climbs two levels after descending one. For inner\a.txt and escape\a.txt the real
  // target of the link decides. None of the a.txt files is created here, so a path can be accepted
  // before its file exists.
  const struct {
    const wchar_t* relative;
    bool accepted;
  } cases[] = {
      {L"docs\\a.txt", true},     {L"a.txt", true},           {L"inner\\a.txt", true},
      {L"escape", true},          // the link itself is the item: moved, never followed
      {L"escape\\a.txt", false},  {L"..\\x", false},          {L"../x", false},
      {L"docs\\..\\..\\x", false}, {L"\\etc\\passwd", false}, {L"/etc/passwd", false},
      {L"docs\\\\a", false},      {L"docs\\.\\a", false},
  };
  for (const auto& c : cases) {
    std::string full;
    EXPECT_EQ(VurUrar::GUI::decide::ResolveUnderRoot(WideSync(), c.relative, &full), c.accepted)
        << std::string(c.relative, c.relative + wcslen(c.relative));
  }
  std::string full;
  ASSERT_TRUE(VurUrar::GUI::decide::ResolveUnderRoot(WideSync(), L"docs\\a.txt", &full));
  EXPECT_EQ(full, sync_ + "/docs/a.txt");
  // The explicit length 3 keeps the NUL inside the string. Built from the bare literal it would
  // end after the first letter and be an ordinary accepted name.
  EXPECT_FALSE(VurUrar::GUI::decide::ResolveUnderRoot(WideSync(), std::wstring(L"a\0b", 3), &full));
  // A name must be a single path component, so either separator disqualifies it, as do the empty
  // name and the two dot names. Spaces, parentheses and characters outside ASCII are fine, as the
  // last check shows.
  for (const wchar_t* bad : {L"", L".", L"..", L"a\\b", L"a/b"})
    EXPECT_FALSE(VurUrar::GUI::decide::IsSafeName(std::wstring(bad))) << bad;
  EXPECT_FALSE(VurUrar::GUI::decide::IsSafeName(std::string("a\0b", 3)));
  EXPECT_TRUE(VurUrar::GUI::decide::IsSafeName(std::wstring(L"报告 (1).txt")));
}

// ---- history --------------------------------------------------------------------------------

std::string Record(int64_t syncId, int64_t patched, char from, char op, const std::string& path,
                   const std::string& second = "", int type = 'F', int err = 0,
                   const std::string& msg = "") {
  // Texts go into the JSON unescaped, so the caller must escape them: the C++ literal "a\\\\x" is
  // written as a\\x and read back as a\x. The from and op characters are written as numbers, for
  // example 82 for 'R' and 43 for '+'. One time value fills both sync_time and patched_time.
  std::ostringstream s;
  s << "{\"sync_id\": " << syncId << ", \"sync_time\": " << patched << ", \"from\": " << int(from)
    << ", \"op\": " << int(op) << ", \"path\": \"" << path << "\", \"path_2nd\": \"" << second
    << "\", \"type\": " << type << ", \"size\": 10, \"patched_time\": " << patched
    << ", \"err_code\": " << err << ", \"err_msg\": \"" << msg << "\"}";
  return s.str();
}

class HistoryTest : public DecideTest {
 protected:
  // Each call makes the nested folders if they are missing, so the result can be opened for
  // writing at once. The history window is not given this path by the tests, so the layout must
  // match the place where it looks.
  std::string DocumentPath() {
    const std::string folder = sync_ + "/.kalder/" + std::to_string(uin_) + "/.kalder";
    std::system(("mkdir -p '" + folder + "'").c_str());
    return folder + "/synchist.db";
  }
  void WriteHistory(const std::vector<std::string>& records) {
    std::string text = "[";
    // The separator goes before every record but the first, since JSON allows no trailing comma.
    // The temporary stream closes at the end of its statement, so the document is complete on disk
    // when this returns.
    for (size_t i = 0; i < records.size(); ++i) text += (i ? ",\n" : "\n") + records[i];
    std::ofstream(DocumentPath()) << text << "\n]";
  }
  SyncHistoryRecordSet Load(const std::string& text) {
    const std::string path = DocumentPath();
    std::ofstream(path) << text;
    SyncHistoryRecordSet set;
    // The result of the loader is dropped, so a text that can't be parsed shows up only as an
    // empty set. Widening the path character by character is right for ASCII paths. The limit of
    // 10000 is far above what the callers write.
    LoadSyncHistoryFile(std::wstring(path.begin(), path.end()), set, 10000);
    return set;
  }
};

TEST_F(HistoryTest, RecordsReadNumbersEitherWayKeepTheFirstOfEqualsAndDecodeEscapes) {
  // The sync_id is a string in the first record and a number in the second, yet both read as 7.
  // With equal time and path they count as the same record, so three entries give a set of two.
  // The first record has no type or size, which exercises the defaults.
  auto set = Load(
      "[{\"sync_id\": \"7\", \"patched_time\": 5, \"path\": \"a\\\\x\", \"err_code\": \"12ab\","
      " \"op\": 43, \"from\": 82, \"err_msg\": \"\\u65e0\\ud83d\\ude00\"},"
      " {\"sync_id\": 7, \"patched_time\": 5, \"path\": \"a\\\\x\", \"size\": 99},"
      " {\"sync_id\": 99999999999999999999, \"path\": \"b\"}]");
  ASSERT_EQ(set.size(), 2u);
  // The set is ordered, and the record whose id falls back to 0 sorts before the one with id 7.
  // That puts the record of interest in second place although it was written first.
  const SyncHistoryRecord& first = *std::next(set.begin());
  EXPECT_EQ(first.syncId, 7);
  EXPECT_EQ(first.errCode, 0);  // digits followed by letters
  EXPECT_EQ(first.size, 0);     // the first of two equal records stays
  EXPECT_EQ(first.type, '?');
  // The two escaped surrogates are joined into one character, not kept as two separate units.
  EXPECT_EQ(first.errMsg, L"无\U0001F600");
  EXPECT_EQ(set.begin()->syncId, 0);  // out of range: the default
  EXPECT_EQ(Load("not json").size(), 0u);
  // Only the first records of a long document are read, "]" and "," inside texts included.
  std::string many = "[";
  // Each path holds a bracket, a comma, an escaped quote and a brace, so a reader that looks for
  // the end of a record without tracking strings and escapes would stop in the wrong place.
  for (int i = 0; i < 12; ++i)
    many += std::string(i ? "," : "") + "{\"sync_id\": " + std::to_string(i) +
            ", \"path\": \"a],\\\"{" + std::to_string(i) + "\"}";
  many += ", this part is never read";
  {
    const std::string path = DocumentPath();
    std::ofstream(path) << many;
    SyncHistoryRecordSet first;
    // Twelve records are written and ten are asked for, so ids 0 to 9 arrive. The load succeeds
    // although the text ends in garbage without a closing bracket, because reading stops at the
    // limit before that point.
    EXPECT_TRUE(LoadSyncHistoryFile(std::wstring(path.begin(), path.end()), first, 10));
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.rbegin()->syncId, 9);
    EXPECT_EQ(first.rbegin()->path, L"a],\"{9");
  }
  EXPECT_EQ(Load("[]").size(), 0u);
  SyncHistoryRecordSet none;
  // A document that can't be opened gives false. The empty array before it is a valid document
  // that simply has no records.
  EXPECT_FALSE(LoadSyncHistoryFile(L"/nonexistent/synchist.db", none, 10));
}

// Mend: the engine writes U+0080..U+00FF as one byte each, and the reader took the bytes for
// UTF-8: "données-190.bin" showed as "donn\uFFFDes-190.bin".
TEST_F(HistoryTest, NamesOutsideAsciiReadAsTheEngineWritesThem) {
  const struct {
    std::string written;  // the bytes of the path in the document
    std::wstring read;
  } cases[] = {
      {"donn\xE9""es-190.bin", L"donn\u00E9es-190.bin"},
      {"\xC0 la carte\\\\\xFF.txt", L"\u00C0 la carte\\\u00FF.txt"},
      {"\\u6587\\u4ef6-\xE9.txt", L"\u6587\u4EF6-\u00E9.txt"},
      {"\\ud83d\\ude00 caf\xE9", L"\U0001F600 caf\u00E9"},
      {"plain.txt", L"plain.txt"},
  };
  for (const auto& c : cases) {
    const SyncHistoryRecordSet set = Load("[" + Record(3, 100, 'R', '+', c.written) + "]");
    ASSERT_EQ(set.size(), 1u) << c.written;
    EXPECT_EQ(set.begin()->path, c.read) << c.written;
    const SyncHistoryRow row = SyncHistoryRow::FromRecord(*set.begin());
    EXPECT_EQ(row.name, GetPathFileName(c.read)) << c.written;
  }
}

TEST_F(HistoryTest, RowsNameTheirActionAndEachRunKeepsTheLatestRowOfAPath) {
  // The operation picks the word and the side refines it: '+' is a download from 'R' and an upload
  // from 'L', but a plain sync when the side is 0. A '~' is a rename when both paths share a
  // folder, compared without case, so a\x to A\y is a rename and a\x to b\x a move. The unknown
  // '#' falls back to the sync word.
  const struct {
    char op, from;
    const wchar_t* path;
    const wchar_t* second;
    const wchar_t* word;
  } cases[] = {
      {'+', 'R', L"a\\x", L"", L"下载"},   {'+', 'L', L"a\\x", L"", L"上传"},
      {'=', 'L', L"a\\x", L"", L"删除"},   {'-', 'R', L"a\\x", L"", L"删除"},
      {'~', 'L', L"a\\x", L"A\\y", L"重命名"}, {'~', 'L', L"a\\x", L"b\\x", L"移动"},
      {'#', 'L', L"a\\x", L"", L"同步"},   {'+', 0, L"x", L"", L"同步"},
  };
  for (const auto& c : cases) {
    SyncHistoryRecord r;
    r.op = c.op;
    r.from = c.from;
    r.path = c.path;
    r.path2nd = c.second;
    EXPECT_STREQ(ActionWord(SyncHistoryRow::FromRecord(r).action), c.word) << c.op << c.second;
  }
  SyncHistoryRecord folder;
  folder.path = L"a\\docs";
  folder.type = 'D';
  EXPECT_NE(SyncHistoryRow::FromRecord(folder).icon.find(L"folder"), std::wstring::npos);
  EXPECT_EQ(SyncHistoryRow::FromRecord(folder).name, L"docs");

  CSyncHistoryModel model;
  SyncHistoryRecord r;
  r.syncId = 3;
  r.path = L"same";
  // The same path comes twice in run 3, first with time 9 and then with 5. The run id is also
  // added twice and must give one header. The later arrival is older, so it must not replace the
  // row already there.
  for (int64_t t : {9, 5}) {
    r.patchedTime = t;
    model.AddRunId(3);
    model.AddRow(3, SyncHistoryRow::FromRecord(r));
  }
  // The record is reused for a second run with an error. Its time of 1 is lower than the times in
  // run 3, yet its run is listed first, so runs are ordered by id and not by the times of their
  // rows.
  r.syncId = 4;
  r.path = L"bad";
  r.patchedTime = 1;
  r.errCode = 5;
  model.AddRunId(4);
  model.AddRow(4, SyncHistoryRow::FromRecord(r));
  const auto& all = model.BuildRows();
  ASSERT_EQ(all.size(), 4u);  // header 4, bad, header 3, same
  EXPECT_EQ(all[0].isFileRow, 0);
  EXPECT_EQ(all[1].path, L"bad");
  EXPECT_EQ(all[3].patchedTime, 9);
  EXPECT_EQ(model.GetHighlightCount(), 2u);
  model.SetFilterMode(FilterErrorsOnly);
  // The filter takes away the header of run 3 together with its row, leaving header 4 and the
  // failed file. The highlight count is the same with and without the filter.
  EXPECT_EQ(model.BuildRows().size(), 2u);  // run 3 has no errors
  EXPECT_EQ(model.GetHighlightCount(), 2u);
  // The key is 64 bits wide with the same value in its upper and lower halves.
  EXPECT_EQ(PathKeyOf(L"a") >> 32, PathKeyOf(L"a") & 0xFFFFFFFFu);
  EXPECT_NE(PathKeyOf(L"a"), PathKeyOf(L"b"));
}

TEST_F(HistoryTest, TheWindowShowsRunsFiltersErrorsClearsThroughTheDaemonAndSitsBesideTheMain) {
  // The expected texts hold clock times, so the zone is fixed before the window formats them. The
  // tzset call makes the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-01 08:09:10 UTC
  const int64_t t = 1796112550000;
  // Times are in milliseconds, so the steps of 1000 and 2000 put the records of run 2 one second
  // apart and fix their order. Three records in run 2 and one in run 1, plus a header for each
  // run, give the six list rows expected below.
  WriteHistory({Record(2, t, 'R', '+', "a\\\\x.txt"), Record(2, t - 1000, 'L', '~', "a\\\\x",
                                                            "A\\\\y"),
                Record(2, t - 2000, 'L', '~', "a\\\\m", "b\\\\m"), Record(1, t - 9000, 'L', '+', "old")});
  frontendtest::RunOnUiLoop([&] {
    ShowMain(RECT{100, 50, 900, 650});
    mgr_->ShowView(L"HistoryPatch@SyncHistoryWnd", 5, nullptr, nullptr);
    auto* wnd = dynamic_cast<CSyncHistoryWnd*>(mgr_->FindView(L"HistoryPatch@SyncHistoryWnd").get());
    ASSERT_NE(wnd, nullptr);
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    RECT r{};
    root->GetWindowRect(&r);
    // The main window ends at 900, so the history window starts 19 pixels inside its right edge
    // and shares its top.
    EXPECT_EQ(r.left, 881);
    EXPECT_EQ(r.top, 50);
    auto list = Child<IVeldListView>(root, L"HistoryListView");
    ASSERT_EQ(list->GetItemCount(), 6u);
    // The row is scrolled into view before its element is requested. If there is still none, a
    // readable marker is returned, so the comparison fails with a clear text and no null element
    // reaches Child.
    auto rowText = [&](ULONG i, const wchar_t* name) {
      CZentComPtr<IVeldElement> row;
      list->EnsureVisible(i);
      list->GetItemElement(i, &row);
      return row ? TextOf(Child<IVeldElement>(row, name)) : std::wstring(L"<no row>");
    };
    EXPECT_EQ(rowText(0, L"HistoryHeadName"), L"同步于2026/12/1 08:09:10");
    EXPECT_EQ(rowText(1, L"FileStatusStatic"), L"下载于2026/12/1 08:09:10");
    EXPECT_EQ(rowText(1, L"HistoryItemName"), L"x.txt");
    EXPECT_EQ(rowText(2, L"FileStatusStatic").substr(0, 3), L"重命名");
    EXPECT_EQ(rowText(3, L"FileStatusStatic").substr(0, 2), L"移动");
    // The log counts the four records of the document, not the six rows with their headers.
    EXPECT_TRUE(Logged(L"取到历史记录数据4项"));

    auto check = Child<IVeldCheckBox>(root, L"ErrorCheckBtn");
    // All records were written with error code 0, so the filter leaves nothing and the window
    // shows the empty frame with the text for errors. Clearing the box brings the six rows back.
    veld::testing::RunScript(root, L"check ErrorCheckBtn 1");
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"EmptyStatic")), L"错误记录为空");
    EXPECT_FALSE(Child<IVeldElement>(root, L"emptyFrame")->IsHidden());
    veld::testing::RunScript(root, L"check ErrorCheckBtn 0");
    EXPECT_EQ(list->GetItemCount(), 6u);

    // Clearing: the daemon empties the document and answers 0; the window reads it again.
    std::string doc = DocumentPath();
    // The path is captured by value because the handler is stored in the fixture and outlives this
    // local string. It plays the daemon's part by removing the document, which the window then
    // finds missing when it reads again.
    sent_.onDelete = [doc] { std::remove(doc.c_str()); };
    veld::testing::RunScript(root, L"click ClearHistory");
    EXPECT_EQ(sent_.historyDeletes, 1);
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"EmptyStatic")), L"历史记录为空");
    EXPECT_TRUE(Child<IVeldElement>(root, L"HistoryListView")->IsHidden());
    // A failed clear changes nothing.
    sent_.historyAnswer = 7;
    veld::testing::RunScript(root, L"click ClearHistory");
    EXPECT_TRUE(Logged(L"删除历史记录失败!,error:7"));
  });
}

TEST_F(HistoryTest, AnIgnoredFailureOfTheNewestRunOffersToCancelTheIgnore) {
  WriteHistory({Record(5, 100, 'L', '+', "docs\\\\bad.txt", "", 'F', 1234, "denied")});
  VurUrar::GUI::CIgnoreDB ignore;
  // The entry is stored before the window is created, so the rows are built with the ignore
  // already in force. The key is the full path, made from the sync folder and the relative path
  // with its backslash.
  ignore.AddPath(VurUrar::GUI::CIgnoreDB::FullPathOf(WideSync(), L"docs\\bad.txt"));
  frontendtest::RunOnUiLoop([&] {
    mgr_->CreateView(L"HistoryPatch@SyncHistoryWnd", nullptr, nullptr);
    auto* wnd = dynamic_cast<CSyncHistoryWnd*>(mgr_->FindView(L"HistoryPatch@SyncHistoryWnd").get());
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    auto list = Child<IVeldListView>(root, L"HistoryListView");
    CZentComPtr<IVeldElement> row;
    // Index 0 is the header of the run, so the failed file is at index 1.
    list->GetItemElement(1, &row);
    ASSERT_TRUE(row);
    auto button = Child<IVeldElement>(row, L"HistoryIgnoreBtn");
    EXPECT_FALSE(button->IsHidden());
    EXPECT_EQ(TextOf(Child<IVeldElement>(row, L"FileStatusStatic")).substr(0, 2), L"忽略");
    // The answer must be prepared before the click, since the click opens the confirmation as a
    // modal window and nothing after it in this function runs until that window has closed.
    veld::testing::SetModalScript(L"IgnoreConfirmWnd", L"click confirmBtn");
    CZentComPtr<IVeldMessageSupporter> source;
    button->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&source));
    source->SendVeldMessage(VeldMsg::kClick, 0, 0);
    EXPECT_FALSE(ignore.Contains(VurUrar::GUI::CIgnoreDB::FullPathOf(WideSync(), L"docs\\bad.txt")));
    // The old reference is dropped before the pointer receives a new element. Fetching the row
    // again reads what the list shows after the ignore was cancelled: the failed upload with its
    // code and message in place of the ignored state.
    row.Release();
    list->GetItemElement(1, &row);
    EXPECT_EQ(TextOf(Child<IVeldElement>(row, L"FileStatusStatic")), L"上传失败 [1234]denied");
  });
}

TEST_F(HistoryTest, WithoutADocumentOrAMainWindowTheWindowSaysSo) {
  frontendtest::RunOnUiLoop([&] {
    mgr_->ShowView(L"HistoryPatch@SyncHistoryWnd", 5, nullptr, nullptr);
    auto* wnd = dynamic_cast<CSyncHistoryWnd*>(mgr_->FindView(L"HistoryPatch@SyncHistoryWnd").get());
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"EmptyStatic")), L"历史记录为空");
    EXPECT_TRUE(root->IsHidden());  // no main window: not shown
  });
}

// ---- mass change ----------------------------------------------------------------------------

VurUrar::GUI::DiffInfoMsg Diff(char from, char option, const std::string& path,
                               const std::string& original = "", const std::string& present = "",
                               int type = 'F', int64_t size = 0) {
  // The original and present paths matter for '~', where comparing them tells a rename from a
  // move. The other operations in these tests leave them empty.
  VurUrar::GUI::DiffInfoMsg d;
  d.from = from;
  d.option = option;
  d.path = path;
  d.originalPath = original;
  d.presentPath = present;
  d.type = type;
  d.size = size;
  return d;
}

TEST_F(DecideTest, TheMassChangeGoesOnOnlyWithTheTypedCode) {
  using VurUrar::GUI::CFluctuateWnd;
  using VurUrar::GUI::CSyncWarningListView;
  EXPECT_EQ(CSyncWarningListView::GetChangeText(Diff('R', '-', "docs", "", "", 'D')), L"云端删除");
  // The folders a and A count as the same, so only the file name changed and this is a rename. In
  // the next check the name stays and the folder changes from b to a, which makes it a move. With
  // a side of 0 the wording loses its local or cloud prefix.
  EXPECT_EQ(CSyncWarningListView::GetChangeText(Diff('L', '~', "x", "a\\old.txt", "A\\new.txt")),
            L"本地重命名");
  EXPECT_EQ(CSyncWarningListView::GetChangeText(Diff('L', '~', "x", "b\\old.txt", "a\\old.txt")),
            L"本地移动");
  EXPECT_EQ(CSyncWarningListView::GetChangeText(Diff(0, '+', "x")), L"新增");
  // The LL suffix is needed because 3 shifted by 30 does not fit in a 32-bit int. The result is
  // three times 1024 cubed, shown as 3.0GB. A size of zero gives an empty text.
  EXPECT_EQ(CSyncWarningListView::SizeText(3LL << 30), L"3.0GB");
  EXPECT_EQ(CSyncWarningListView::SizeText(0), L"");

  // A fixed source makes the code predictable. From 10042 the window shows the last four digits
  // with their leading zeros, 0042. The source is shared by the class, so it is put back at the
  // end of the test.
  CFluctuateWnd::SetCodeSourceForTesting([] { return 10042; });
  frontendtest::RunOnUiLoop([&] {
    // Runs the window once and returns the answer it left in the bag. The changes and the bag must
    // be set before Show, and the given script has to end the modal run, as everything before it
    // leaves the window open.
    auto run = [&](const std::wstring& script) {
      DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@FluctuateWnd", nullptr, nullptr);
      auto* wnd = dynamic_cast<CFluctuateWnd*>(view.get());
      CZentComPtr<IZentData> bag = VurUrar::GUI::decide::NewBag();
      wnd->SetChanges({Diff('R', '-', "docs", "", "", 'D'), Diff('L', '+', "big.iso", "", "", 'F', 3LL << 30)},
                      bag);
      CZentComPtr<IVeldElement> root;
      wnd->GetRootElement(&root);
      EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"RndStatic")), L"0042");
      EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"ContentStatic")), L"2");
      std::vector<std::wstring> seen;
      veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
        // The edit keeps digits only and at most four of them: the letter and the space are
        // dropped, and the 5 no longer fits, leaving 1234.
        veld::testing::RunScript(w, L"type RndEdit 12a3 45");
        seen.push_back(TextOf(Child<IVeldElement>(w, L"RndEdit")));
        // An empty code and a wrong code each leave a different warning and keep the window open,
        // which is why the hook can go on with further steps.
        veld::testing::RunScript(w, L"type RndEdit ; click ContinueButton");
        seen.push_back(TextOf(Child<IVeldElement>(w, L"warningstatic")));
        veld::testing::RunScript(w, L"type RndEdit 1234; click ContinueButton");
        seen.push_back(TextOf(Child<IVeldElement>(w, L"warningstatic")));
        RECT before{}, after{};
        w->GetRect(&before);
        // The first click opens the details, whose rows can then be read. The second click folds
        // them again, and the height must return to its starting value, so the recorded difference
        // is 0.
        veld::testing::RunScript(w, L"click DetailStatic");
        auto list = Child<IVeldListView>(w, L"warninglistview");
        CZentComPtr<IVeldElement> row;
        list->GetItemElement(1, &row);
        seen.push_back(row ? TextOf(Child<IVeldElement>(row, L"SizeStatic")) : L"<none>");
        seen.push_back(row ? TextOf(Child<IVeldElement>(row, L"StatusStatic")) : L"<none>");
        veld::testing::RunScript(w, L"click DetailStatic");
        w->GetRect(&after);
        seen.push_back(std::to_wstring(after.bottom - before.bottom));
        veld::testing::RunScript(w, script);
      });
      view->Show(1);
      // Starting from FALSE means that an answer missing from the bag counts as not confirmed.
      BOOL ok = FALSE;
      bag->GetBool(L"NotifyViewOKRst", &ok);
      view->Close(1);
      EXPECT_EQ(seen, (std::vector<std::wstring>{L"1234", L"请输入验证码", L"输入错误，请重新输入",
                                                 L"3.0GB", L"本地新增", L"0"}));
      return ok != FALSE;
    };
    EXPECT_TRUE(run(L"type RndEdit 0042; click ContinueButton"));
    EXPECT_FALSE(run(L"click CancelButton"));
  });
  CFluctuateWnd::SetCodeSourceForTesting(nullptr);
}

// ---- conflicts ------------------------------------------------------------------------------

TEST_F(DecideTest, ConfirmedConflictsMoveTheUnkeptFilesToTheTrashAndRefuseForeignPaths) {
  using VurUrar::GUI::CConflictWnd;
  using VurUrar::GUI::ConflictListView;
  // Sends the desktop trash into the temporary home, so the test can look at its contents and the
  // user's own trash is left alone. It must be set before any file is deleted.
  setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  mkdir((sync_ + "/docs").c_str(), 0700);
  std::ofstream(sync_ + "/docs/a.txt") << "local";
  std::ofstream(sync_ + "/docs/a(1).txt") << "cloud";
  std::ofstream(sync_ + "/b.txt") << "b";
  std::ofstream(sync_ + "/b(1).txt") << "b1";
  // This file lies beside the sync folder and is reached from it by the third pair with "..". It
  // must survive the test.
  const std::string victim = home_ + "/x-" + std::to_string(uin_);
  std::ofstream(victim) << "keep me";
  std::vector<ipc::ConflictItemPair> pairs(3);
  pairs[0].left.path = "docs\\a.txt";
  pairs[0].right.path = "docs\\a(1).txt";
  pairs[1].left.path = "b.txt";
  pairs[1].right.path = "b(1).txt";
  pairs[2].left.path = "../x-" + std::to_string(uin_);
  pairs[2].right.path = "b(1).txt";
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@ConflictWnd", nullptr, nullptr);
    auto* wnd = dynamic_cast<CConflictWnd*>(view.get());
    ASSERT_NE(wnd, nullptr);
    std::vector<ipc::ConflictItemPair> two(pairs.begin(), pairs.begin() + 2);
    wnd->SetConflicts(ConflictListView::FromPairs(two), nullptr);
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    EXPECT_EQ(veld::NodeOf(root)->title(), L"发现 2 组冲突文件");
    // The hook is only stored here. Its body runs inside RunModal below, while the window is open,
    // and its last click is what finishes the modal run.
    veld::testing::SetModalHook(L"VurUrarMain@ConflictWnd", [&](IVeldStandardWin*) {
    auto list = Child<IVeldListView>(root, L"ConflictListview");
    CZentComPtr<IVeldElement> row;
    list->GetItemElement(0, &row);
    ASSERT_TRUE(row);
    EXPECT_EQ(TextOf(Child<IVeldElement>(row, L"FilePathStatic")), WideSync() + L"/docs");
    EXPECT_EQ(TextOf(Child<IVeldElement>(row, L"LFileNameStatic")), L"a.txt");
    CZentComPtr<IVeldMessageSupporter> box;
    // QueryInterface gives box a reference of its own, so it stays usable after the temporary
    // pointer returned by Child is gone.
    Child<IVeldElement>(row, L"LCheckBox")
        ->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&box));
    auto local = Child<IVeldCheckBox>(root, L"FromLocalCheckBox");
    EXPECT_TRUE(local->GetCheck());
    // The box in the header reflects its whole column: one unticked left file is enough to clear
    // it, though pair 2 is still ticked. The column for the other side is unaffected.
    box->SendVeldMessage(VeldMsg::kClick, 0, 0);  // untick the left of pair 1
    EXPECT_FALSE(local->GetCheck());
    EXPECT_TRUE(Child<IVeldCheckBox>(root, L"FromTavlenCheckBox")->GetCheck());

    // The first click deletes nothing. It moves to a confirming step in which the two buttons
    // change their texts, and only a second click there acts.
    veld::testing::RunScript(root, L"click ContinueButton");
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"CancelButton")), L"返回");
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"ContinueButton")), L"确认");
    EXPECT_EQ(Style(Child<IVeldElement>(root, L"TipStatic")), L"RedStatic");
    veld::testing::RunScript(root, L"click CancelButton");  // back, ticks unchanged
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"ContinueButton")), L"继续");
    EXPECT_FALSE(local->GetCheck());
    veld::testing::RunScript(root, L"click ContinueButton");

    std::wstring notice;
    // The notice opens as a modal window during the confirming click, so its hook has to be in
    // place first. It also presses OK, without which that click would not return.
    veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* w) {
      notice = TextOf(Child<IVeldElement>(w, L"WndTips"));
      veld::testing::RunScript(w, L"click OKBtn");
    });
    veld::testing::RunScript(root, L"click ContinueButton");
    EXPECT_EQ(notice, L"1个文件已被删除。");
    });
    wnd->RunModal();
    EXPECT_TRUE(root->IsHidden());
  });
  EXPECT_FALSE(Exists(sync_ + "/docs/a.txt"));
  EXPECT_EQ(ReadFile(home_ + "/data/Trash/files/a.txt"), "local");
  // The trash keeps the file under files and a description under info. The description records the
  // full original path, from which the desktop can restore the file.
  EXPECT_NE(ReadFile(home_ + "/data/Trash/info/a.txt.trashinfo").find("Path=" + sync_ + "/docs/a.txt\n"),
            std::string::npos);
  EXPECT_TRUE(Exists(sync_ + "/docs/a(1).txt"));

  // A pair path that leaves the sync folder is refused and not counted.
  VurUrar::GUI::ConflictListView list;
  list.SetItems(ConflictListView::FromPairs({pairs[2]}));
  // Neither side is to be kept, so both would be candidates for deletion. The result is 0 even
  // though b(1).txt exists inside the sync folder, so one bad path rules out its whole pair.
  list.SetAllKept(0, false);
  EXPECT_EQ(list.DeleteUnkept(), 0);
  EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(DecideTest, TheTrayHandsItsPairsToTheConflictWindowWhichRunsOverTheMainWindow) {
  using VurUrar::GUI::CConflictWnd;
  std::vector<ipc::ConflictItemPair> pairs(3);
  for (int i = 0; i < 3; ++i) {
    pairs[i].left.path = "f" + std::to_string(i) + ".txt";
    pairs[i].right.path = "f" + std::to_string(i) + "(1).txt";
  }
  frontendtest::RunOnUiLoop([&] {
    // As the tray makes it: the pairs also in the creation bag, then through its interface.
    CZentComPtr<IZentData> bag = VurUrar::GUI::decide::NewBag();
    // The window receives the same three pairs twice, from the creation bag and from
    // SetConflictItems. The second delivery must replace or repeat the first without adding to it,
    // so the list ends with three rows and not six.
    VurUrar::GUI::PutConflictItems(bag, pairs);
    DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@ConflictWnd", nullptr, bag.p());
    auto* target = dynamic_cast<VurUrar::GUI::ITrayConflictTarget*>(view.get());
    ASSERT_NE(target, nullptr);
    target->SetConflictItems(pairs, bag.p());
    CZentComPtr<IVeldElement> root;
    dynamic_cast<CConflictWnd*>(view.get())->GetRootElement(&root);
    int runs = 0;
    ULONG rows = 0;
    veld::testing::SetModalHook(L"VurUrarMain@ConflictWnd", [&](IVeldStandardWin* w) {
      ++runs;
      rows = Child<IVeldListView>(root, L"ConflictListview")->GetItemCount();
      // Cancelling from inside the hook ends the modal run and lets ShowOverMainWnd return. The
      // counter then shows that the window ran exactly once.
      veld::testing::RunScript(w, L"click CancelButton");
    });
    target->ShowOverMainWnd();
    EXPECT_EQ(1, runs);
    EXPECT_EQ(3u, rows);
    EXPECT_EQ(veld::NodeOf(root)->title(), L"发现 3 组冲突文件");
  });
}

// A pair the UI refuses (absolute, "..", a NUL, leaving the sync folder) is not listed, nor
// counted in the title; the pairs beside it are.
TEST_F(DecideTest, RefusedConflictPairsAreNotListed) {
  using VurUrar::GUI::CConflictWnd;
  using VurUrar::GUI::ConflictListView;
  const std::string uin = std::to_string(uin_);
  const struct {
    const char* left;
    // The right side is a std::string because one entry holds a NUL: its length of 9 is given so
    // that the part after the NUL is kept. Each entry has one bad side and one harmless side,
    // placed on the left in some and on the right in others, so both sides have to be checked.
    std::string right;
  } kRefused[] = {
      {"/etc/passwd", "passwd(1)"},
      {"10001\\..\\..", "x(1).txt"},
      {"..\\outside.txt", "outside(1).txt"},
      {"a.txt", "docs\\..\\..\\a(1).txt"},
      {"b.txt", std::string("b\0(1).txt", 9)},
      {"c.txt", "\\c(1).txt"},
  };
  // Eight pairs go in, two good and six refused, and two must remain. The good b.txt shares its
  // left name with a refused pair, so a refusal must not spread to other pairs with the same name.
  std::vector<ipc::ConflictItemPair> pairs(2);
  pairs[0].left.path = "docs\\a.txt";
  pairs[0].right.path = "docs\\a(1).txt";
  for (const auto& r : kRefused) {
    ipc::ConflictItemPair pair;
    pair.left.path = r.left;
    pair.right.path = r.right;
    pairs.push_back(pair);
  }
  pairs[1].left.path = "b.txt";
  pairs[1].right.path = "b(1).txt";
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@ConflictWnd", nullptr, nullptr);
    auto* wnd = dynamic_cast<CConflictWnd*>(view.get());
    ASSERT_NE(wnd, nullptr);
    wnd->SetConflicts(ConflictListView::FromPairs(pairs), nullptr);
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    EXPECT_EQ(veld::NodeOf(root)->title(), L"发现 2 组冲突文件");
    auto list = Child<IVeldListView>(root, L"ConflictListview");
    ASSERT_EQ(2u, list->GetItemCount());
    const std::wstring names[][2] = {{L"a.txt", L"a(1).txt"}, {L"b.txt", L"b(1).txt"}};
    for (ULONG i = 0; i < 2; ++i) {
      CZentComPtr<IVeldElement> row;
      list->GetItemElement(i, &row);
      ASSERT_TRUE(row);
      EXPECT_EQ(names[i][0], TextOf(Child<IVeldElement>(row, L"LFileNameStatic")));
      EXPECT_EQ(names[i][1], TextOf(Child<IVeldElement>(row, L"RFileNameStatic")));
      EXPECT_EQ(std::wstring::npos,
                TextOf(Child<IVeldElement>(row, L"FilePathStatic")).find(L".."));
    }
  });
}

// The choose-folder dialog opens over the main window wherever that is, inside the screen, and
// keeps its place when shown again.
TEST_F(DecideTest, TheChooseFolderDialogLiesInsideTheScreenOverTheMainWindow) {
  using frontendtest::InsideArea;
  // The test runs once for each simulated screen. Use must come before any window is made, since
  // placement depends on the screen size, and the source is reset after the loop for the tests
  // that follow.
  for (const frontendtest::TestScreen& s : frontendtest::TestScreens()) {
    SCOPED_TRACE(s.Name());
    s.Use();
    frontendtest::RunOnUiLoop([&] {
      // The main window is 420 by 600, so the second position puts it flush in the lower right
      // corner. There and in the upper left corner, a dialog that merely followed the main window
      // could stick out of the screen.
      for (POINT at : {POINT{0, 0}, POINT{s.width - 420, s.height - 600}, POINT{300, 50}}) {
        ShowMain(RECT{at.x, at.y, at.x + 420, at.y + 600});
        mgr_->ShowView(L"SyncDirTree@SyncDirTree", 5, nullptr, nullptr);
        auto* tree = dynamic_cast<VurUrar::GUI::CVeldView*>(
            mgr_->FindView(L"SyncDirTree@SyncDirTree").get());
        ASSERT_NE(tree, nullptr);
        CZentComPtr<IVeldElement> root;
        tree->GetRootElement(&root);
        RECT shown{};
        root->GetWindowRect(&shown);
        EXPECT_TRUE(InsideArea(shown, s.Available())) << "main window at " << at.x << "," << at.y;
        tree->Show(5);  // a later action shows it again
        RECT again{};
        root->GetWindowRect(&again);
        EXPECT_EQ(shown.left, again.left);
        EXPECT_EQ(shown.top, again.top);
        // Both windows are destroyed after each round. Otherwise the dialog would keep its place
        // from the previous position, and the next round would not test a first opening.
        mgr_->DestroyView(L"SyncDirTree@SyncDirTree");
        mgr_->DestroyView(L"MainWindow@VurUrarMain");
      }
    });
  }
  veld::SetScreenSource(nullptr);
}

// ---- ignore confirmation --------------------------------------------------------------------

TEST_F(DecideTest, TheIgnoreDialogAnswersOneOnlyWhenConfirmed) {
  frontendtest::RunOnUiLoop([&] {
    for (const auto& c : {std::make_pair(L"click confirmBtn", 1), std::make_pair(L"click cancelBtn", 0),
                          std::make_pair(L"close", 0)}) {
      // Each round gets a new bag, so an answer from an earlier round can't pass for the current
      // one.
      CZentComPtr<IZentData> bag = VurUrar::GUI::decide::NewBag();
      bag->PutInt(L"IgnoreType", 3);
      bag->PutString(L"IgnoreMessage", L"忽略该文件的错误？");
      std::wstring shown;
      veld::testing::SetModalHook(L"IgnoreConfirmWnd", [&](IVeldStandardWin* w) {
        shown = TextOf(Child<IVeldElement>(w, L"message"));
        veld::testing::RunScript(w, c.first);
      });
      DiskViewPtr view = mgr_->CreateView(L"IgnoreDialog@IgnoreDialog", nullptr, bag.p());
      ASSERT_TRUE(view);
      view->Show(1);
      // The default of -1 separates a missing answer from a refusal. Cancelling and closing must
      // both write 0 themselves, and only confirming writes 1. The value can be read here because
      // Show returns after the dialog has been answered.
      EXPECT_EQ(bag->GetIntOr(L"IgnoreResult", -1), c.second) << c.first;
      EXPECT_EQ(shown, L"忽略该文件的错误？");
      view->Close(1);
    }
  });
}

}  // namespace

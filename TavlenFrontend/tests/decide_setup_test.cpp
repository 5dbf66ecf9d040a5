// Choosing what and where to sync, over real files in a temporary home: the selective-sync
// window with listings from a stand-in daemon (the stored choice, the restart request, errors,
// refused names, closed windows), the pickers of the UI, and the first-run view.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "DecideTestSupport.h"
#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "TavlenFetch/tests/tls_authority.h"
#include "TavlenFrontend/decide/BeginnerView.h"
#include "TavlenFrontend/decide/CloudDirTree.h"
#include "TavlenFrontend/decide/FolderSelectDlg.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentText.h"

namespace {

using decidetest::DecideTest;
using decidetest::RunSteps;
using VurUrar::GUI::CBeginnerView;
using VurUrar::GUI::CCloudDirTree;
using VurUrar::GUI::CServerFilterPathDB;
using VurUrar::GUI::DiskViewPtr;
using VurUrar::GUI::tag_TreeNodeInfo;

std::wstring TextOf(IVeldElement* e) { return VurUrar::GUI::decide::TextOf(e); }

// Builds a daemon reply by hand. These tests pair an empty path with type 1 for the top of the
// drive and a folder path with type 0 for one below it, the same pair that sent_.queries records
// as "path|type". A nonzero code makes the reply an error.
ipc::CNotifySubDirInfoReq Listing(const std::string& path, std::vector<std::string> dirs,
                                  int type, int code = 0, const std::string& message = "") {
  ipc::CNotifySubDirInfoReq req;
  req.path_name = path;
  req.sub_dirs = std::move(dirs);
  req.req_type = type;
  req.errcode = code;
  req.errMsg = message;
  return req;
}

// Drives a real selective-sync window. Opening sends the query, the test answers it through
// OnQueryDirInfoComplete, and the results are read from the tree, the buttons, sent_ and the
// store. A successful listing is applied by a later turn of the loop, so a test delivers it in one
// step and checks it in the next.
class TreeTest : public DecideTest {
 protected:
  void SetUp() override {
    DecideTest::SetUp();
    store_.reset(new CServerFilterPathDB);
    // Answers each notice as it appears. The text has to be read before the click, because OKBtn
    // ends the notice.
    veld::testing::SetModalHook(L"VurUrarMain@notifyView", [this](IVeldStandardWin* w) {
      notices_.push_back(TextOf(Child<IVeldElement>(w, L"WndTips")));
      veld::testing::RunScript(w, L"click OKBtn");
    });
  }
  void TearDown() override {
    wnd_ = nullptr;
    store_.reset();
    DecideTest::TearDown();
  }
  // Starts the window as the UI does, through the manager, and takes the pointers the other
  // helpers need. A test that opens the window twice must call this again, since the earlier
  // pointers belong to the closed window.
  void Open() {
    mgr_->ShowView(L"SyncDirTree@SyncDirTree", 5, nullptr, nullptr);
    wnd_ = dynamic_cast<CCloudDirTree*>(mgr_->FindView(L"SyncDirTree@SyncDirTree").get());
    ASSERT_NE(wnd_, nullptr);
    wnd_->GetRootElement(&root_);
  }
  // Looks a path up in the cloud tree. The empty path is the root, and levels are joined with a
  // backslash, as in "A\Sub". A missing path fails the test but does not stop it.
  HVELDITEM Item(const std::wstring& path) {
    HVELDITEM item = 0;
    EXPECT_TRUE(wnd_->FindItemByPath(path, &item)) << std::string(path.begin(), path.end());
    return item;
  }
  // Flips the tick through the selection helper, then rebuilds the preview so that lookups there
  // see the new choice.
  void Toggle(const std::wstring& path) {
    wnd_->CloudTree()->GetSelectionHelper()->ToggleCheck(Item(path));
    wnd_->RebuildPreview();
  }
  bool Enabled(const wchar_t* name) { return Child<IVeldElement>(root_, name)->IsEnabled() != FALSE; }
  std::unique_ptr<CServerFilterPathDB> store_;
  // Borrowed from the manager, not owned. After a click that closes the window, ask mgr_->FindView
  // instead of using this pointer.
  CCloudDirTree* wnd_ = nullptr;
  CZentComPtr<IVeldElement> root_;
  std::vector<std::wstring> notices_;
};

// Rows of the stored choice as "name|parent|expand|check|type", sorted.
std::vector<std::string> StoredRows(CServerFilterPathDB& store) {
  // In these rows a check of 1 is ticked and 2 is partly ticked. With A, B and C listed and B off,
  // the root gives "Tavlen||0|2|0", A gives "A||1|1|0", and B appears only as "unchecked B".
  std::vector<std::string> rows;
  std::vector<tag_TreeNodeInfo> selected;
  store.GetSelectedNodes(selected);
  std::vector<std::wstring> unchecked;
  // The result is ignored on purpose: it is false when nothing is filtered out, which here just
  // means no "unchecked" rows.
  store.GetFilterPaths(unchecked);
  auto narrow = [](const std::wstring& w) { return Util::Convert::Utf8FromWS(w).Std(); };
  // The root is stored with an empty name, so it is printed as "Tavlen" to keep its row readable.
  for (const auto& n : selected)
    rows.push_back(narrow(n.Name.empty() ? L"Tavlen" : n.Name) + "|" + narrow(n.ParentPath) + "|" +
                   std::to_string(n.ExpandType) + "|" + std::to_string(n.CheckType) + "|" +
                   std::to_string(n.Type));
  for (const auto& p : unchecked) rows.push_back("unchecked " + narrow(p));
  // Sorting frees the expected lists from the store's own order. It goes by byte, so "*" comes
  // before the capitals and "unchecked" comes last.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(TreeTest, UncheckingOneFolderStoresTheChoiceAndAsksTheDaemonToStartAgainOnce) {
  RunSteps({
      [&] {
        Open();
        // An empty path with type 1 asks for the top level. OK stays off until that listing has
        // been applied, so a choice cannot be stored from an empty tree.
        EXPECT_EQ(sent_.queries, std::vector<std::string>{"|1"});
        EXPECT_FALSE(Enabled(L"OkBtn"));
        wnd_->OnQueryDirInfoComplete(Listing("", {"A", "B", "C"}, 1));
      },
      [&] {
        EXPECT_TRUE(Enabled(L"OkBtn"));
        EXPECT_EQ(wnd_->PendingCount(), 0u);
        HVELDITEM files = 0;
        // Walks to the last child of the root, because the node for loose files is placed after
        // the folders.
        for (HVELDITEM c = wnd_->CloudTree()->GetChildItem(Item(L"")); c;
             c = wnd_->CloudTree()->GetNextSiblingItem(c))
          files = c;
        EXPECT_EQ(wnd_->ReadNodeRecord(files).Name, CCloudDirTree::kFilesNodeName);
        EXPECT_EQ(wnd_->ReadNodeRecord(files).Path, L"*");
        // Nothing was chosen yet: everything is ticked.  B off.
        EXPECT_EQ(wnd_->CloudTree()->GetSelectionHelper()->GetCheckState(Item(L"")), 1);
        Toggle(L"B");
        // 2 means partly ticked: A, C and the files node are still on while B is off.
        EXPECT_EQ(wnd_->CloudTree()->GetSelectionHelper()->GetCheckState(Item(L"")), 2);
        // The preview holds the checked folders under the local folder.
        HVELDITEM localA = 0, localB = 0;
        // The last argument switches the lookup from the cloud tree to the preview tree.
        EXPECT_TRUE(wnd_->FindItemByPath(L"A", &localA, true));
        EXPECT_FALSE(wnd_->FindItemByPath(L"B", &localB, true));
        veld::testing::RunScript(root_, L"click OkBtn");
      },
      [&] {
        // The store has changed, so OK asks the daemon to quit once and raises the changed flag,
        // which the second round below sees cleared.
        EXPECT_EQ(sent_.quits, 1);
        EXPECT_EQ(VurUrar::CConfigCenter::GetSingletonPtr()->GetServerSyncPathChanged(), 1);
        EXPECT_TRUE(notices_.empty());
        EXPECT_FALSE(mgr_->FindView(L"SyncDirTree@SyncDirTree"));
      },
  });
  // The partly ticked root is stored along with each ticked child, while B is kept only as an
  // unchecked path. The files node is the row named "*" with type 1.
  EXPECT_EQ(StoredRows(*store_),
            (std::vector<std::string>{"*||1|1|1", "A||1|1|0", "C||1|1|0", "Tavlen||0|2|0",
                                      "unchecked B"}));
  // What the start-up request's filter_files is made from.
  std::vector<std::wstring> filter;
  store_->GetFilterPaths(filter);
  EXPECT_EQ(filter, std::vector<std::wstring>{L"B"});

  // Opening again restores the choice; OK without a change sends nothing and clears the flag.
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(Listing("", {"A", "B", "C"}, 1));
      },
      [&] {
        EXPECT_EQ(wnd_->CloudTree()->GetSelectionHelper()->GetCheckState(Item(L"A")), 1);
        EXPECT_EQ(wnd_->CloudTree()->GetSelectionHelper()->GetCheckState(Item(L"B")), 0);
        veld::testing::RunScript(root_, L"click OkBtn");
      },
  });
  // The count runs over both rounds, so staying at 1 shows that the second OK sent nothing.
  EXPECT_EQ(sent_.quits, 1);
  EXPECT_EQ(VurUrar::CConfigCenter::GetSingletonPtr()->GetServerSyncPathChanged(), 0);
}

// Mend: the listing stored every new folder as unticked before the user chose anything, so a
// Cancel stopped the sync of every folder; with the whole drive syncing the tree started all
// unticked, and OK after a change of the local folder alone answered that nothing was chosen.
TEST_F(TreeTest, WithNothingChosenEveryFolderIsTickedAndOnlyOkStores) {
  const std::string folder = home_ + "/elsewhere";
  mkdir(folder.c_str(), 0700);
  auto firstListing = [] {
    ipc::CNotifySubDirInfoReq root = Listing("", {"A", "B"}, 1);
    root.extra_dirs = {"A", "B"};  // the daemon's first listing: every folder is new
    return root;
  };
  auto state = [&](const std::wstring& path) {
    return wnd_->CloudTree()->GetSelectionHelper()->GetCheckState(Item(path));
  };
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(firstListing());
      },
      [&] {
        for (const wchar_t* path : {L"", L"A", L"B"}) EXPECT_EQ(state(path), 1) << path;
        // Delivered only now because the item for A must exist before a listing can be hung below
        // it.
        wnd_->OnQueryDirInfoComplete(Listing("A", {"Deep"}, 0));
      },
      [&] {
        EXPECT_EQ(state(L"A\\Deep"), 1);  // a folder listed later inherits the tick
        // The listing named both folders as new, yet the table is still empty: a listing alone
        // does not write the choice.
        EXPECT_TRUE(StoredRows(*store_).empty());
        veld::testing::RunScript(root_, L"click CancelBtn");
      },
  });
  EXPECT_TRUE(StoredRows(*store_).empty());
  EXPECT_EQ(sent_.quits, 0);
  // Again, and only the local folder changes: OK stores the whole drive and the folder.
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(firstListing());
      },
      [&] {
        // The picker runs inside the click on LocalDirChangeBtn, so its script has to be in place
        // before that click.
        veld::testing::SetModalScript(
            L"FolderPicker",
            Util::Convert::Utf8ToWS("type PathEdit " + folder + "; click OKBtn").Std());
        veld::testing::RunScript(root_, L"click LocalDirChangeBtn");
        veld::testing::RunScript(root_, L"click OkBtn");
      },
      [&] { EXPECT_FALSE(mgr_->FindView(L"SyncDirTree@SyncDirTree")); },
  });
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(notices_.empty()) << Util::Convert::Utf8FromWS(notices_.front()).Std();
  EXPECT_EQ(VurUrar::GUI::decide::StoredSyncPath(), Util::Convert::Utf8ToWS(folder).Std());
  // The whole drive: the root ticked stands for everything below it.
  EXPECT_EQ(StoredRows(*store_), std::vector<std::string>{"Tavlen||0|1|0"});
  std::vector<std::wstring> filter;
  // With nothing unticked there is no filter to report, and the call says so by returning false.
  EXPECT_FALSE(store_->GetFilterPaths(filter));
  // Cancel left the count at 0, so this single request comes from the second round, where the
  // local folder was the only change.
  EXPECT_EQ(sent_.quits, 1);
}

TEST_F(TreeTest, OkWithNothingCheckedKeepsTheWindowAndTheTable) {
  // A stored choice that does not name A makes A start unticked, unlike an empty table, where
  // everything starts ticked. Two toggles therefore end at unticked. The row also shows whether a
  // refused OK leaves the table alone.
  tag_TreeNodeInfo kept;
  kept.Name = L"Keep";
  kept.CheckType = 1;
  ASSERT_TRUE(store_->SaveNodes({kept}));
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(Listing("", {"A"}, 1));
      },
      [&] {
        Toggle(L"A");
        Toggle(L"A");  // on and off again: nothing is checked
        veld::testing::RunScript(root_, L"click OkBtn");
        // The notice is shown within the click itself, so it can be checked in the same step. The
        // window must still be open for the user to correct the choice.
        EXPECT_EQ(notices_, std::vector<std::wstring>{L"选择的同步目录为空,请至少选择一个同步目录。"});
        EXPECT_TRUE(mgr_->FindView(L"SyncDirTree@SyncDirTree"));
      },
  });
  EXPECT_EQ(StoredRows(*store_), std::vector<std::string>{"Keep||1|1|0"});
  EXPECT_EQ(sent_.quits, 0);
}

TEST_F(TreeTest, ListingErrorsRefusedNamesAndUnknownTypes) {
  RunSteps({
      [&] {
        Open();
        // One name of five is usable. The two dot names and the name holding the tree's own
        // separator are refused, and so is the one with an embedded NUL. That string is given its
        // length of 4, since a plain literal would end at the NUL and arrive as "n".
        wnd_->OnQueryDirInfoComplete(Listing("", {"..", "a\\b", "ok", ".", std::string("n\0ul", 4)}, 1));
        // Type 2 is neither of the two types the tree asks for, so X must not show up among the
        // names below.
        wnd_->OnQueryDirInfoComplete(Listing("", {"X"}, 2));  // ignored
      },
      [&] {
        HVELDITEM root = Item(L"");
        std::vector<std::wstring> names;
        for (HVELDITEM c = wnd_->CloudTree()->GetChildItem(root); c;
             c = wnd_->CloudTree()->GetNextSiblingItem(c))
          names.push_back(wnd_->ReadNodeRecord(c).Name);
        // Only "ok" came through, followed by the files node, which is added even when names were
        // refused.
        EXPECT_EQ(names, (std::vector<std::wstring>{L"ok", CCloudDirTree::kFilesNodeName}));
        // A folder expanded: its listing fails with no text as the last one outstanding.
        wnd_->OnExpand(Item(L"ok"));
        // Expanding a folder asks for that folder alone, with type 0, and turns OK off again while
        // the answer is outstanding.
        EXPECT_EQ(sent_.queries.back(), "ok|0");
        EXPECT_FALSE(Enabled(L"OkBtn"));
        // An error is handled at once rather than on a later turn, so its effects are checked in
        // the same step. The code 5 leads the notice as "[5]", and the empty message is replaced
        // by a built-in text.
        wnd_->OnQueryDirInfoComplete(Listing("ok", {}, 0, 5, ""));
        EXPECT_EQ(notices_, std::vector<std::wstring>{L"[5]拉取目录失败，请刷新重试。"});
        // A failed listing leaves the tree incomplete, so OK stays off and the refresh button is
        // the way on.
        EXPECT_FALSE(Enabled(L"OkBtn"));
        EXPECT_TRUE(Enabled(L"ServerDirFreshBtn"));
        // Expanding again sends nothing until a refresh.
        const size_t sent = sent_.queries.size();
        wnd_->OnExpand(Item(L"ok"));
        EXPECT_EQ(sent_.queries.size(), sent);
      },
  });
}

// The daemon spells a folder below the top with '/': the tree asks for "A/Sub" and applies the
// answer for "A/Sub" to its item "A\Sub"; the stored choice reaches the daemon the same way.
TEST_F(TreeTest, FoldersBelowTheTopTravelToAndFromTheDaemonWithSlashes) {
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(Listing("", {"A"}, 1));
      },
      [&] {
        // No expansion asked for this listing; it is applied all the same and gives the next step
        // its item A\Sub.
        wnd_->OnQueryDirInfoComplete(Listing("A", {"Sub"}, 0));
      },
      [&] {
        wnd_->OnExpand(Item(L"A\\Sub"));
        // The item is "A\Sub" in the tree, but the query carries "A/Sub". The reply on the next
        // lines uses the slash too and must be mapped back to find the item.
        EXPECT_EQ(sent_.queries.back(), "A/Sub|0");
        EXPECT_FALSE(Enabled(L"OkBtn"));
        wnd_->OnQueryDirInfoComplete(Listing("A/Sub", {"Deep", "Keep"}, 0));
      },
      [&] {
        EXPECT_EQ(wnd_->PendingCount(), 0u);
        EXPECT_TRUE(Enabled(L"OkBtn"));
        HVELDITEM deep = 0;
        EXPECT_TRUE(wnd_->FindItemByPath(L"A\\Sub\\Deep", &deep));
        // Nothing was chosen yet: everything is ticked.  A\Sub\Deep off.
        Toggle(L"A\\Sub\\Deep");
        veld::testing::RunScript(root_, L"click OkBtn");
      },
  });
  // Turning Deep off while Keep stays on makes A\Sub, A and the root partly ticked. Keep appears
  // in neither list because it is ticked.
  std::vector<std::wstring> unchecked, partly;
  store_->GetUnchecked(unchecked);
  store_->GetPartlyChecked(partly);
  std::vector<std::string> sent;
  for (const auto& p : unchecked) sent.push_back("unchecked " + CServerFilterPathDB::DaemonPath(p));
  for (const auto& p : partly) sent.push_back("partly " + CServerFilterPathDB::DaemonPath(p));
  std::sort(sent.begin(), sent.end());
  // DaemonPath turns each backslash into a slash, so A\Sub\Deep becomes "A/Sub/Deep". The root
  // appears under the name "Tavlen".
  EXPECT_EQ(sent, (std::vector<std::string>{"partly A", "partly A/Sub", "partly Tavlen",
                                            "unchecked A/Sub/Deep"}));
  // The way back: slashes become backslashes, and the "*" of the files node passes through
  // unchanged.
  EXPECT_EQ(CServerFilterPathDB::TreePath("A/Sub/*"), L"A\\Sub\\*");
}

TEST_F(TreeTest, AListingForAClosedWindowOrAVanishedFolderReleasesItsWait) {
  RunSteps({
      [&] {
        // The window goes while its listing's task still waits on the loop.
        auto gone = std::make_shared<CCloudDirTree>(CZentStringW(L"SyncDirTree@SyncDirTree"));
        gone->Create(nullptr, nullptr);
        gone->OnQueryDirInfoComplete(Listing("", {"A"}, 1));
        // Dropped before the loop turns, so the queued task runs after its window has gone and
        // must cope with that. The steps that follow show that a new window then works normally.
        gone.reset();
      },
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(Listing("", {"A"}, 1));
      },
      [&] {
        wnd_->OnExpand(Item(L"A"));
        // Each listing asked for counts as one wait, and OK is off while the count is above zero.
        EXPECT_EQ(wnd_->PendingCount(), 1u);
        // The folder goes before its listing arrives (a refresh would do the same).
        wnd_->CloudTree()->DeleteItem(Item(L"A"));
        wnd_->OnQueryDirInfoComplete(Listing("A", {"x"}, 0));
      },
      [&] {
        // The reply found no item to fill, but its wait still has to be released. If it were not,
        // the count would stay at 1 and OK could not be used again.
        EXPECT_EQ(wnd_->PendingCount(), 0u);
        EXPECT_TRUE(Enabled(L"OkBtn"));
      },
  });
}

TEST_F(TreeTest, ALongListingIsAppliedInBatchesOverSeveralTurns) {
  // 2345 names need three batches of at most 1000: 1000, 1000 and 345.
  std::vector<std::string> names;
  for (int i = 0; i < 2345; ++i) names.push_back("d" + std::to_string(i));
  auto children = [&] {
    size_t n = 0;
    for (HVELDITEM c = wnd_->CloudTree()->GetChildItem(Item(L"")); c;
         c = wnd_->CloudTree()->GetNextSiblingItem(c))
      ++n;
    return n;
  };
  RunSteps({
      [&] {
        Open();
        wnd_->OnQueryDirInfoComplete(Listing("", names, 1));
      },
      [&] {
        EXPECT_EQ(children(), 1000u);  // one batch: the loop turned in between
        // The listing counts as outstanding until its last batch is in, so OK cannot store a
        // choice made from part of the folders.
        EXPECT_EQ(wnd_->PendingCount(), 1u);
        EXPECT_FALSE(Enabled(L"OkBtn"));
      },
      [&] {},
      [&] {
        // The empty step before this one gives the loop time for the remaining batches. 1000 +
        // 1000 + 345 folders and the files node make 2346.
        EXPECT_EQ(children(), 2346u);  // every folder and the files node
        EXPECT_EQ(wnd_->PendingCount(), 0u);
        EXPECT_TRUE(Enabled(L"OkBtn"));
      },
  });
}

TEST_F(TreeTest, ADriveRootOrAFileChosenAsTheLocalFolderFallsBackToTheDefault) {
  const std::string file = home_ + "/plain-file";
  std::ofstream(file) << "x";
  const std::string folder = home_ + "/chosen";
  mkdir(folder.c_str(), 0700);
  RunSteps({
      [&] {
        Open();
        const std::wstring fallback = config_->GetDefaultFolderPath(0).Std();
        // Both choices name something that exists but cannot serve as the local folder: the root
        // of the file system and a plain file.
        for (const std::string& chosen : {std::string("/"), file}) {
          veld::testing::SetModalScript(L"FolderPicker",
                                        Util::Convert::Utf8ToWS("type PathEdit " + chosen + "; click OKBtn").Std());
          veld::testing::RunScript(root_, L"click LocalDirChangeBtn");
          EXPECT_EQ(wnd_->LocalPath(), fallback);
        }
        // One notice for each refused choice; only the text for the root is checked here.
        EXPECT_EQ(notices_.size(), 2u);
        EXPECT_EQ(notices_[0], L"不支持设置根目录，请重新选择。");
        veld::testing::SetModalScript(L"FolderPicker",
                                      Util::Convert::Utf8ToWS("type PathEdit " + folder + "; click OKBtn").Std());
        // After two refusals a proper folder is still accepted, and the label on the page follows
        // the stored path.
        veld::testing::RunScript(root_, L"click LocalDirChangeBtn");
        EXPECT_EQ(wnd_->LocalPath(), Util::Convert::Utf8ToWS(folder).Std());
        EXPECT_EQ(TextOf(Child<IVeldElement>(root_, L"SelectSyncDirLocalPath")),
                  Util::Convert::Utf8ToWS(folder).Std());
      },
  });
}

// ---- pickers --------------------------------------------------------------------------------

TEST_F(DecideTest, TheFilePickerReturnsNamesOfOneFolderAndRefusesMissingOnes) {
  const std::string folder = home_ + "/pick";
  mkdir(folder.c_str(), 0700);
  mkdir((folder + "/sub").c_str(), 0700);
  std::ofstream(folder + "/a.txt") << "a";
  frontendtest::RunOnUiLoop([&] {
    const std::wstring wide = Util::Convert::Utf8ToWS(folder).Std();
    VurUrar::GUI::CFileSelectDlg dlg;
    // Several names are typed as the picker shows them, each in quotes and separated by a space.
    veld::testing::SetModalScript(L"FilePicker", L"type PathEdit \"a.txt\" \"sub\"; click OKBtn");
    // The last argument allows folders in the result. With 1 both the file and the folder are
    // returned as bare names, while their common folder goes to m_folder.
    EXPECT_EQ(dlg.OpenDlg(nullptr, wide.c_str(), L"t", 1), 1);
    ASSERT_EQ(dlg.m_names.size(), 2u);
    EXPECT_EQ(dlg.m_names[1].Std(), L"sub");
    EXPECT_EQ(dlg.m_folder.Std(), wide);
    EXPECT_EQ(dlg.OpenDlg(nullptr, wide.c_str(), L"t", 0), 0);  // a folder without folders allowed
    veld::testing::SetModalScript(L"FilePicker", L"type PathEdit \"missing\"; click OKBtn");
    EXPECT_EQ(dlg.OpenFolderDlg(nullptr, wide.c_str(), L"t", 1), 0);
    // A refused pick must leave the list empty, so a caller cannot take up names from an earlier
    // pick.
    EXPECT_TRUE(dlg.m_names.empty());
    // The root is refused in both spellings, and so is a relative path; an absolute folder below
    // the root is accepted.
    EXPECT_FALSE(VurUrar::GUI::IsAcceptableSyncFolder(L"/"));
    EXPECT_FALSE(VurUrar::GUI::IsAcceptableSyncFolder(L"//"));
    EXPECT_FALSE(VurUrar::GUI::IsAcceptableSyncFolder(L"relative"));
    EXPECT_TRUE(VurUrar::GUI::IsAcceptableSyncFolder(wide));
  });
}

// ---- the first-run view ---------------------------------------------------------------------

TEST_F(DecideTest, TheFirstRunViewStoresTheDefaultFolderStartsTheSyncAndRefusesTheRoot) {
  // Empties the sync path first, so the folder found after Create is the default that the view
  // itself stored.
  config_->SetSyncPath(CZentStringW(L""));
  config_->SetSyncPath();
  std::vector<std::wstring> notices;
  veld::testing::SetModalHook(L"VurUrarMain@notifyView", [&](IVeldStandardWin* w) {
    notices.push_back(TextOf(Child<IVeldElement>(w, L"WndTips")));
    veld::testing::RunScript(w, L"click OKBtn");
  });
  frontendtest::RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> container;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &container);
    CZentComPtr<IVeldStandardWin> window;
    container->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    window->ShowWindow(5);
    CBeginnerView view;
    view.Create(container, nullptr);
    // The default is the home folder, then the SyncRootPath text from the resources, then the
    // account number, which keeps the folders of two accounts apart.
    const std::wstring expected = Util::Convert::Utf8ToWS(
        home_ + "/" + Util::Convert::Utf8FromWS(ZentLoadString(L"SyncRootPath").Std()).Std() + "/" +
        std::to_string(uin_)).Std();
    // Stored by Create already, before anything is clicked.
    EXPECT_EQ(VurUrar::GUI::decide::StoredSyncPath(), expected);
    EXPECT_TRUE(Logged(L"read reg: sycnpath:" + expected));
    IVeldElement* root = view.Root();
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"SelectedLocalPathStatic")), expected);

    veld::testing::RunScript(container, L"click SettingStatic");
    EXPECT_FALSE(Child<IVeldElement>(root, L"SettingFrame")->IsHidden());
    // The picker opens in the folder the page shows.
    std::filesystem::create_directories(Util::Convert::Utf8FromWS(expected).Std());
    std::wstring pickerStart;
    // A hook rather than a script, because the start folder has to be read from the picker before
    // "/" is typed and the picker closes.
    veld::testing::SetModalHook(L"FolderPicker", [&](IVeldStandardWin* w) {
      pickerStart = TextOf(Child<IVeldElement>(w, L"FolderEdit"));
      veld::testing::RunScript(w, L"type PathEdit /; click OKBtn");
    });
    veld::testing::RunScript(container, L"click AlterLocalPath");
    EXPECT_EQ(pickerStart, expected);
    EXPECT_EQ(notices, std::vector<std::wstring>{L"不支持设置根目录，请重新选择。"});
    // The refused root changes neither the stored folder nor the label, so the default is still
    // what StartSyncBtn works with.
    EXPECT_EQ(VurUrar::GUI::decide::StoredSyncPath(), expected);
    EXPECT_EQ(TextOf(Child<IVeldElement>(root, L"SelectedLocalPathStatic")), expected);
    veld::testing::RunScript(container, L"click SettingbackStatic");
    EXPECT_FALSE(Child<IVeldElement>(root, L"BeginFrame")->IsHidden());

    veld::testing::RunScript(container, L"click StartSyncBtn");
    EXPECT_EQ(sent_.quits, 1);  // 22221 with a stored folder
    EXPECT_EQ(sent_.syncPathChanges, 0);
    EXPECT_TRUE(root->IsHidden());
    container->Destroy();
  });
}

// In the main window, both pages of the first-run view lie inside the window, below its header
// and the notice strip and above its status line; nothing of them is hidden under those.
TEST_F(DecideTest, TheFirstRunViewsPagesFitTheMainWindowBelowTheNoticeStrip) {
  frontendtest::RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> main, strip;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:MainFrame.xml|SyncMainWnd", &main);
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:MainFrame.xml|YellowBar", &strip);
    ASSERT_TRUE(main && strip);
    main->AddChild(strip);
    // The strip is shown on purpose: it takes room at the top, so this is the tighter case for the
    // pages.
    strip->SetHidden(FALSE);
    CZentComPtr<IVeldStandardWin> window;
    main->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    window->ShowWindow(5);
    CBeginnerView view;
    view.Create(main, nullptr);
    // Turns window coordinates into ones relative to the main window. With the window at left 100,
    // an element from 130 to 180 becomes 30 to 80, and the limits hold wherever the window is
    // placed.
    auto rectOf = [&](IVeldElement* e) {
      RECT r{}, w{};
      e->GetWindowRect(&r);
      main->GetWindowRect(&w);
      return RECT{r.left - w.left, r.top - w.top, r.right - w.left, r.bottom - w.top};
    };
    SIZE size{};
    main->GetSize(&size);
    const LONG top = rectOf(strip).bottom;
    const LONG header = rectOf(Child<IVeldElement>(main, L"SyncStatusFrame")).bottom;
    const LONG bottom = rectOf(Child<IVeldElement>(main, L"StatusBar")).top;
    // Once the strip is known to end at or below the header, a single upper limit covers both.
    ASSERT_GE(top, header);
    for (const wchar_t* page : {L"BeginFrame", L"SettingFrame"}) {
      // The view opens on BeginFrame; the settings page has to be brought up first, or its nodes
      // would be skipped as not visible.
      if (std::wstring(page) == L"SettingFrame") view.ShowSettingsPage();
      std::vector<veld::CVeldNode*> pending{veld::NodeOf(Child<IVeldElement>(view.Root(), page))};
      int checked = 0;
      // Visits the page and everything below it with a stack instead of recursion. Children are
      // pushed before the visibility test, so each node is judged by its own IsVisible.
      while (!pending.empty()) {
        veld::CVeldNode* node = pending.back();
        pending.pop_back();
        for (veld::CVeldNode* c : node->children()) pending.push_back(c);
        if (!node->IsVisible()) continue;
        const RECT r = rectOf(node->Element());
        const std::wstring name = node->name();
        EXPECT_GE(r.left, 0) << name;
        EXPECT_LE(r.right, size.cx) << name;
        EXPECT_GE(r.top, top) << name << " lies under the notice strip or the header";
        EXPECT_LE(r.bottom, bottom) << name << " lies under the status line";
        ++checked;
      }
      // Guards against an empty pass: if the page were hidden, no node would be measured and the
      // checks above would all hold for nothing.
      EXPECT_GT(checked, 5) << page;
    }
    // The change link of the settings page is there to be clicked.
    const RECT change = rectOf(Child<IVeldElement>(view.Root(), L"AlterLocalPath"));
    EXPECT_LE(change.right, size.cx);
    EXPECT_GT(change.right - change.left, 20);
    // The first page's column is centred in the window.
    view.Root()->SetHidden(FALSE);
    veld::testing::RunScript(main, L"click SettingbackStatic");
    for (const wchar_t* centred : {L"UserHeadImg", L"StartSyncBtn", L"WelcomeStatic"}) {
      const RECT r = rectOf(Child<IVeldElement>(view.Root(), centred));
      // left + right is twice the element's centre, so the difference is twice the distance from
      // the window's centre. The limit of 2 allows one unit: an element from 400 to 502 in a width
      // of 900 gives 2 and passes.
      EXPECT_LE(std::abs((r.left + r.right) - size.cx), 2) << centred;
    }
    main->Destroy();
  });
}

// The account's picture and membership badge: fetched over https from the user-information
// reply's addresses into the account pictures' folder, the avatar made round; a later fill shows
// the kept files without a transfer; a plain http address or a user who is no member fetches
// nothing.
TEST_F(DecideTest, TheFirstRunViewShowsTheAvatarAndTheBadgeFetchedOverHttps) {
  const std::string caFile = home_ + "/decide-ca.pem";
  tlstest::Authority authority("decide test CA", caFile);
  tlstest::ServerTls tls = authority.Server();
  const std::string avatar = decidetest::AvatarPng(), badge = decidetest::BadgePng();
  ASSERT_FALSE(avatar.empty());
  ASSERT_FALSE(badge.empty());
  std::atomic<int> requests{0};
  // Every request is counted, including those answered with 404, so a transfer that should not
  // have been started shows up in the count.
  fetchtest::HttpTestServer server(
      [&](const fetchtest::Request& r) {
        ++requests;
        if (r.target == "/head/10.png") return fetchtest::Respond(200, avatar);
        if (r.target == "/badge/vip.png") return fetchtest::Respond(200, badge);
        return fetchtest::Respond(404, "");
      },
      tls.get());
  const std::wstring folder = VurUrar::GUI::GetAvatarCacheDir().Std();
  // GetImage hands over a BSTR that the caller must free, so the text is copied before
  // SysFreeString.
  auto imageOf = [](IVeldElement* element) {
    CZentComPtr<IVeldImage> image;
    element->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&image));
    BSTR text = nullptr;
    image->GetImage(&text);
    std::wstring s = veld::TextOf(text);
    SysFreeString(text);
    return s;
  };
  // The order matters. The second case relies on the files the first one left, and its addresses
  // would only give 404. The third covers two separate reasons to fetch nothing: the avatar's
  // address is plain http, and the badge's https address belongs to an account that is no member.
  const struct {
    const char* what;
    std::string head, badge;
    bool member;
    int requests;
    bool shown;
  } cases[] = {
      {"both fetched", server.Url("/head/10.png"), server.Url("/badge/vip.png"), true, 2, true},
      {"both kept from before", server.Url("/head/none.png"), server.Url("/badge/none.png"), true,
       0, true},
      {"plain http and no member",
       "http://127.0.0.1:" + std::to_string(server.Port()) + "/head/10.png",
       server.Url("/badge/vip.png"), false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new number gives the third case file names of its own; under the old one the pictures kept
    // from the first case would be shown.
    if (!c.shown) Util::Contact::SetSelfUin(++uin_);  // an account with no pictures kept
    const std::wstring account = std::to_wstring(uin_);
    const std::wstring round =
        VurUrar::GUI::AvatarFilePath(CZentStringW(folder), CZentStringW(account), true).Std();
    const std::wstring level = folder + L"/Level_" + account + L".png";
    tavlen::mobox::__tag_user_info_get_rsp info;
    info.user_info.head_img_url = c.head;
    info.tavlen_vip_info.tavlen_vip = c.member;
    info.tavlen_vip_info.tavlen_vip_img_url = c.badge;
    center_->SetDiskUserInfo(info);
    center_->SetVip(c.member ? 1 : 0);
    requests = 0;
    frontendtest::RunOnUiLoop([&] {
      TavlenFetchStartup();  // as the host does, on the UI thread
      ZentSetCaFile(caFile.c_str());
      CZentComPtr<IVeldElement> container;
      Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &container);
      {
        // The inner block ends the view before its container is destroyed and before
        // TavlenFetchCleanup, so no view outlives the fetch library it uses.
        CBeginnerView view;
        view.Create(container, nullptr);
        decidetest::TurnUntil([&] { return !view.PicturesLoading(); });
        // Tells a finished load from a wait that was given up, since the image checks below mean
        // nothing while pictures are still loading.
        EXPECT_FALSE(view.PicturesLoading());
        IVeldElement* root = view.Root();
        EXPECT_EQ(c.member, !Child<IVeldElement>(root, L"VipBeginImg")->IsHidden());
        if (c.shown) {
          EXPECT_EQ(imageOf(Child<IVeldElement>(root, L"UserHeadImg")), L"OSRoot:" + round);
          EXPECT_EQ(imageOf(Child<IVeldElement>(root, L"VipImg")), L"OSRoot:" + level);
        } else {
          EXPECT_EQ(imageOf(Child<IVeldElement>(root, L"UserHeadImg")),
                    L"platformtheme:Beginner\\default_head.png");
          EXPECT_EQ(imageOf(Child<IVeldElement>(root, L"VipImg")), L"");
          EXPECT_TRUE(view.LevelIconPath().empty());  // no badge download started
        }
      }
      container->Destroy();
      ZentSetCaFile(nullptr);
      TavlenFetchCleanup();
    });
    // Compared after the loop has ended: 2 for the first case, 0 for the others.
    EXPECT_EQ(c.requests, requests.load());
    // The files on disk must agree with what was shown: present for the first two cases, absent
    // for the new account.
    EXPECT_EQ(c.shown, decidetest::Exists(Util::Convert::Utf8FromWS(round).Std()));
    EXPECT_EQ(c.shown, decidetest::Exists(Util::Convert::Utf8FromWS(level).Std()));
  }
}

}  // namespace

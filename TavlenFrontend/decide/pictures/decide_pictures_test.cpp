// Pictures of the deciding windows, drawn offscreen: the folder tree, the conflict window, the
// mass-change question, the first-run view with the account's downloaded pictures and the
// history window with 1,000 rows, written as PNGs into the build folder for a person to look at.
#include <unistd.h>

#include "../../tests/DecideTestSupport.h"
#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFetch/tests/http_test_server.h"
#include "TavlenFetch/tests/tls_authority.h"
#include "TavlenFrontend/decide/BeginnerView.h"
#include "TavlenFrontend/decide/CloudDirTree.h"
#include "TavlenFrontend/decide/ConflictWnd.h"
#include "TavlenFrontend/decide/FluctuateWnd.h"
#include "TavlenFrontend/decide/SyncHistoryWnd.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "platform/veld/qt/VeldQt.h"

namespace {

using decidetest::DecideTest;
using decidetest::RunSteps;
using namespace VurUrar::GUI;

// Where the PNGs go: the folder named by TAVLEN_TEST_BINARY_DIR, or the current directory when the
// variable is unset. The pictures stay there after the run, and a later run uses the same names
// again.
std::string PictureFolder() {
  const char* dir = std::getenv("TAVLEN_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

// Pumps the Qt backend twice so that pending work is handled before the window is rendered, then
// checks the file on disk as well as the renderer's answer. The size must exceed 2000 bytes, so a
// file of exactly 2000 fails. This proves that something was written, not that it looks right;
// that is left to the person looking.
bool Drawn(IVeldElement* window, const std::string& name) {
  veld::qt::PumpOnce();
  veld::qt::PumpOnce();
  const std::string path = PictureFolder() + "/" + name;
  if (!veld::qt::RenderToPng(window, path)) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 2000;
}

class PicturesTest : public DecideTest {
 protected:
  // The order matters: Qt reads QT_QPA_PLATFORM when its application object is constructed, so the
  // variable has to be set before the backend is installed. If Install fails, the fatal assertion
  // skips the test body, but TearDown still runs.
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    DecideTest::SetUp();
    ASSERT_TRUE(veld::qt::Install());
  }
  // Undoes SetUp in reverse: the drawing backend goes first, while what the base fixture built is
  // still there.
  void TearDown() override {
    veld::qt::Uninstall();
    DecideTest::TearDown();
  }
};

TEST_F(PicturesTest, TheDecidingWindowsAreDrawn) {
  CServerFilterPathDB store;
  // Declared outside the steps because the first one sets it and the later ones use it through
  // their reference captures.
  CCloudDirTree* tree = nullptr;
  RunSteps({
      [&] {
        mgr_->ShowView(L"SyncDirTree@SyncDirTree", 5, nullptr, nullptr);
        tree = dynamic_cast<CCloudDirTree*>(mgr_->FindView(L"SyncDirTree@SyncDirTree").get());
        ipc::CNotifySubDirInfoReq req;
        // This answer leaves path_name unset and supplies the top level of the tree; the next
        // step's answer has req_type 0 and names the parent folder.
        req.req_type = 1;
        req.sub_dirs = {"文档", "照片", "工作资料", "音乐", "Projects", "备份"};
        tree->OnQueryDirInfoComplete(req);
      },
      [&] {
        // The item is looked up at the moment of the call, and the expansion comes before the
        // answer with its subfolders, as when a user opens a folder and the names arrive
        // afterwards.
        tree->OnExpand([&] {
          HVELDITEM item = 0;
          tree->FindItemByPath(L"照片", &item);
          return item;
        }());
        ipc::CNotifySubDirInfoReq req;
        req.req_type = 0;
        req.path_name = "照片";
        // Sixteen subfolders, 2010 to 2025. The next step ticks the last two, so the loop's upper
        // bound must stay above 2025.
        for (int i = 2010; i < 2026; ++i) req.sub_dirs.push_back(std::to_string(i));
        tree->OnQueryDirInfoComplete(req);
      },
      [&] {
        HVELDITEM item = 0;
        tree->FindItemByPath(L"文档", &item);
        tree->CloudTree()->GetSelectionHelper()->ToggleCheck(item);
        tree->FindItemByPath(L"照片\\2024", &item);
        tree->CloudTree()->GetSelectionHelper()->ToggleCheck(item);
        tree->FindItemByPath(L"照片\\2025", &item);
        tree->CloudTree()->GetSelectionHelper()->ToggleCheck(item);
        // The ticks are applied and the preview rebuilt by hand within this step, in that order,
        // so that the picture shows both.
        tree->CloudTree()->ApplyQueuedChecks();
        tree->RebuildPreview();
        CZentComPtr<IVeldElement> root;
        tree->GetRootElement(&root);
        EXPECT_TRUE(Drawn(root, "decide_folder_tree.png"));
        tree->Close(1);
      },
  });

  // Conflicts: two pairs, the left of the first unticked, in the confirming stage.
  std::ofstream(sync_ + "/report.docx") << "x";
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@ConflictWnd", nullptr, nullptr);
    auto* wnd = dynamic_cast<CConflictWnd*>(view.get());
    // The last field of each side is its tick: false for items[0].left, true for the other three.
    std::vector<ConflictListItem> items(2);
    items[0].left = {"文档\\report.docx", 48213, 1796112550000, "", false};
    items[0].right = {"文档\\report(冲突副本).docx", 50110, 1796116150000, "", true};
    // A name longer than its box ends in an ellipsis.
    items[1].left = {"2026年度部门项目计划与预算汇总表_第三次修订_最终确认版本.xlsx", 1200000,
                     1796000000000, "", true};
    items[1].right = {"2026年度部门项目计划与预算汇总表_第三次修订_最终确认版本(冲突副本).xlsx",
                      1250000, 1796100000000, "", true};
    wnd->SetConflicts(items, nullptr);
    // RunModal returns only when the window has closed, so the hook has to be set first; it draws
    // from inside the modal run and then ends it with Close(2).
    veld::testing::SetModalHook(L"VurUrarMain@ConflictWnd", [&](IVeldStandardWin* w) {
      wnd->SetStage(1);
      EXPECT_TRUE(Drawn(w, "decide_conflict.png"));
      w->Close(2);
    });
    wnd->RunModal();
    view->Close(1);
  });

  // The mass-change question, expanded.
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = mgr_->CreateView(L"VurUrarMain@FluctuateWnd", nullptr, nullptr);
    auto* wnd = dynamic_cast<CFluctuateWnd*>(view.get());
    std::vector<DiffInfoMsg> changes;
    for (int i = 0; i < 30; ++i) {
      // The remainders mix the kinds of row: of 30 changes, 10 come from 'R' and 20 from 'L', and
      // 8 have option '~' and 22 '-'. Rows 0, 12 and 24 are both 'R' and '~'.
      DiffInfoMsg d;
      d.from = i % 3 ? 'L' : 'R';
      d.option = i % 4 == 0 ? '~' : '-';
      d.path = "工作资料\\季度报告_" + std::to_string(i) + ".pdf";
      d.originalPath = d.path;
      d.presentPath = "归档\\季度报告_" + std::to_string(i) + ".pdf";
      // Sizes grow in steps of 37 MiB, from 37 MiB to 1110 MiB. Row 26 has 999 MiB and row 27 has
      // 1036 MiB, so the last three lie above 1 GiB.
      d.size = (i + 1) * 1048576LL * 37;
      changes.push_back(d);
    }
    CZentComPtr<IZentData> bag = decide::NewBag();
    wnd->SetChanges(changes, bag);
    veld::testing::SetModalHook(L"VurUrarMain@FluctuateWnd", [&](IVeldStandardWin* w) {
      // The script runs before the drawing: the click on DetailStatic is what expands the window
      // for the picture.
      veld::testing::RunScript(w, L"type RndEdit 12; click DetailStatic");
      EXPECT_TRUE(Drawn(w, "decide_mass_change.png"));
      w->Close(2);
    });
    view->Show(1);
    view->Close(1);
  });

  // The first-run view in the main window, with the account's picture and membership
  // badge fetched from a loopback HTTPS server, and the ignore question.
  const std::string caFile = home_ + "/pictures-ca.pem";
  tlstest::Authority authority("pictures test CA", caFile);
  tlstest::ServerTls tls = authority.Server();
  const std::string avatar = decidetest::AvatarPng(), badge = decidetest::BadgePng();
  // Declared after the pictures and the TLS object that it uses, so it is destroyed before them.
  // Its handler holds the pictures by reference.
  fetchtest::HttpTestServer server(
      [&](const fetchtest::Request& r) {
        if (r.target == "/head.png") return fetchtest::Respond(200, avatar);
        if (r.target == "/vip.png") return fetchtest::Respond(200, badge);
        return fetchtest::Respond(404, "");
      },
      tls.get());
  tavlen::mobox::__tag_user_info_get_rsp info;
  // The address comes from the running server, so the user info can be filled in only after the
  // server exists.
  info.user_info.head_img_url = server.Url("/head.png");
  info.tavlen_vip_info.tavlen_vip = true;
  info.tavlen_vip_info.tavlen_vip_img_url = server.Url("/vip.png");
  center_->SetDiskUserInfo(info);
  frontendtest::RunOnUiLoop([&] {
    TavlenFetchStartup();
    // Names the test authority's file so that the loopback server's certificate can be verified;
    // it has to be set before the view starts fetching.
    ZentSetCaFile(caFile.c_str());
    // In the main window's layout, with the notice strip shown above it, as the main window
    // holds it.
    CZentComPtr<IVeldElement> frame, strip;
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:MainFrame.xml|SyncMainWnd", &frame);
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:MainFrame.xml|YellowBar", &strip);
    ASSERT_TRUE(frame && strip);
    frame->AddChild(strip);
    strip->SetHidden(FALSE);
    decide::Child<IVeldElement>(strip, L"TipsDesStatic")->SetText(L"开通会员，享受更快的同步速度");
    decide::Child<IVeldElement>(strip, L"TipsJumpStatic")->SetText(L"立即开通");
    CZentComPtr<IVeldStandardWin> window;
    frame->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    CBeginnerView view;
    view.Create(frame, nullptr);
    // Turns the loop until neither picture is still loading; drawn earlier, the window could lack
    // the avatar or the badge.
    decidetest::TurnUntil([&] { return !view.PicturesLoading(); });
    window->ShowWindow(5);
    EXPECT_TRUE(Drawn(frame, "decide_first_run.png"));
    view.ShowSettingsPage();
    EXPECT_TRUE(Drawn(frame, "decide_first_run_settings.png"));
    window->ShowWindow(0);
    CZentComPtr<IZentData> bag = decide::NewBag();
    bag->PutString(L"IgnoreMessage", L"忽略后，该文件的同步错误将不再提示。");
    // This hook goes by IgnoreConfirmWnd although the view is created as
    // IgnoreDialog@IgnoreDialog; for the two windows above, both strings are the same.
    veld::testing::SetModalHook(L"IgnoreConfirmWnd", [&](IVeldStandardWin* w) {
      EXPECT_TRUE(Drawn(w, "decide_ignore.png"));
      w->Close(2);
    });
    DiskViewPtr ignore = mgr_->CreateView(L"IgnoreDialog@IgnoreDialog", nullptr, bag.p());
    ignore->Show(1);
    ignore->Close(1);
    frame->Destroy();
    ZentSetCaFile(nullptr);
    TavlenFetchCleanup();
  });

  // The history window with 1,000 rows.
  const std::string folder = sync_ + "/.kalder/" + std::to_string(uin_) + "/.kalder";
  // An ofstream creates no directories, so both .kalder levels must exist before the file is
  // opened.
  std::system(("mkdir -p '" + folder + "'").c_str());
  {
    // The enclosing block closes the stream, and so flushes the file, before the window reads it.
    std::ofstream out(folder + "/synchist.db");
    out << "[";
    for (int i = 0; i < 1000; ++i) {
      // Fifty rows to a run, newest first: rows 0 to 49 get run 20, row 50 starts run 19 and row
      // 999 falls in run 1.
      const int run = 20 - i / 50;
      // The comma goes before every row but the first, which keeps the array valid JSON. The
      // numbers 76 and 82 are the character codes of 'L' and 'R', 126 and 43 those of '~' and '+'.
      // Each row is 60,000 ms older than the one before, and the fourth row of each run carries
      // error 1104 with its text.
      out << (i ? ",\n" : "\n") << "{\"sync_id\": " << run << ", \"sync_time\": 0, \"from\": "
          << (i % 2 ? 76 : 82) << ", \"op\": " << (i % 7 == 0 ? 126 : 43)
          << ", \"path\": \"资料\\\\文件_" << i << ".txt\", \"path_2nd\": \"资料\\\\重命名_" << i
          << ".txt\", \"type\": 70, \"size\": 100, \"patched_time\": "
          << (1796112550000LL - i * 60000LL) << ", \"err_code\": " << (i % 50 == 3 ? 1104 : 0)
          << ", \"err_msg\": \"" << (i % 50 == 3 ? "磁盘空间不足" : "") << "\"}";
    }
    out << "\n]";
  }
  frontendtest::RunOnUiLoop([&] {
    // The main window, 800 by 600, is shown before the history view.
    ShowMain(RECT{100, 50, 900, 650});
    mgr_->ShowView(L"HistoryPatch@SyncHistoryWnd", 5, nullptr, nullptr);
    auto* wnd = dynamic_cast<HistoryPatch::CSyncHistoryWnd*>(
        mgr_->FindView(L"HistoryPatch@SyncHistoryWnd").get());
    CZentComPtr<IVeldElement> root;
    wnd->GetRootElement(&root);
    auto list = Child<IVeldListView>(root, L"HistoryListView");
    // 1000 file rows plus one head row for each of the 20 runs; changing the row count or the 50
    // rows per run changes this sum.
    EXPECT_EQ(list->GetItemCount(), 1020u);
    EXPECT_TRUE(Drawn(root, "decide_history.png"));
    wnd->Close(1);
  });
}

}  // namespace

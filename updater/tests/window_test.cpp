// The main window through whole updates against a loopback server: its states and texts, the
// script answering its dialogs, refused packages and urls, forced and silent modes, and the
// install progress message.
#include "updater_fixture.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "TavlenFetch/tests/http_test_server.h"
#include "base/MessageLoop.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldTesting.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/ini_file.h"
#include "platform/win/named_sync.h"
#include "platform/win/process.h"
#include "platform/zentcommon/ZentFS.h"
#include "updater/MainDlg.h"
#include "updater/UpdaterInstance.h"
#include "updater/UpdaterTexts.h"
#ifdef TAVLEN_UPGRADER_WITH_QT
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>

#include "platform/veld/qt/VeldQt.h"
#include "platform/veld/qt/tests/OffscreenScreen.h"
#endif

namespace {

using namespace VurUrar::Update;
using updatertest::Fields;

struct FunctionTask : VurUrar::CTask {
  explicit FunctionTask(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

// Runs a step on a later turn of the window's loop, as a user acting after what was shown.
constexpr UINT kRunLater = WM_APP + 7;
// Takes back ownership of the function that Later put on the heap before calling it, so it is
// freed once the step returns or throws. Other messages get the default handling.
LRESULT LaterProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kRunLater) return DefWindowProcW(hwnd, message, wParam, lParam);
  std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lParam));
  (*fn)();
  return 0;
}
// The helper window is made on the first call and belongs to that call's thread, whose message
// loop then runs the steps. Posting returns at once, so whatever fn captures by reference must
// still exist on the later turn; the tests call this from the window's observer and capture things
// that outlive the modal run.
void Later(std::function<void()> fn) {
  static HWND window = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = &LaterProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"UpdaterTestLater";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, L"UpdaterTestLater", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, nullptr);
  }();
  PostMessageW(window, kRunLater, 0,
               reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
}

// The string that GetText hands out belongs to the caller and is freed here after the copy. A null
// string gives an empty result.
std::wstring TextOf(IVeldElement* element) {
  BSTR text = nullptr;
  element->GetText(&text);
  std::wstring result = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
  SysFreeString(text);
  return result;
}

CZentComPtr<IVeldElement> Element(CMainDlg& dlg, const wchar_t* name) {
  CZentComPtr<IVeldElement> child;
  dlg.root()->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
  return child;
}

// What the window showed, one entry per change of state or status line.
struct Step {
  // Showed() looks for the state and the text as a pair, so a right text in the wrong state does
  // not count.
  CMainDlg::State state;
  std::wstring status;
  bool operator==(const Step& o) const { return state == o.state && status == o.status; }
};

class WindowTest : public updatertest::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    Util::Veld::Initialize();
    FS::AddFileSystem(FS::kFolderFileSystem, L"" TAVLEN_UPGRADER_LAYOUTS, L"platformxtml:");
    // Scripts are set by dialog name outside this fixture's members, so they are cleared before
    // and after a test to keep one test's answers from reaching the next test's dialogs.
    veld::testing::ClearModalScripts();
    // 40000 filler bytes and the 12 of "package body" make 40012 bytes, the size that Offer()
    // announces.
    package_ = std::string(40000, 'k') + "package body";
    WriteFile(root_ + "/served.deb", package_);
    ASSERT_TRUE(SignFile(root_ + "/served.deb", signer_));
    signature_ = ReadFile(root_ + "/served.deb.sig");
    // The handler compares only the start of the target, so a query such as "?ticket=secret" does
    // not matter. The signature's test comes first, because its target also starts with the
    // package's path and would otherwise be answered with the package. The lock is there because
    // targets_ is also read from the test's own thread.
    server_.reset(new fetchtest::HttpTestServer([this](const fetchtest::Request& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(r.target);
      if (r.target.find("/p/TavlenDesk.deb.sig") == 0) return fetchtest::Respond(200, signature_);
      if (r.target.find("/p/TavlenDesk.deb") == 0)
        return fetchtest::Respond(200, served_.empty() ? package_ : served_);
      return fetchtest::Respond(404, "");
    }));
  }
  void TearDown() override {
    veld::testing::ClearModalScripts();
    // The server goes first because its handler uses mutex_ and targets_. They are declared after
    // server_, so plain member destruction would take them away while the server still existed.
    server_.reset();
    UpdaterTest::TearDown();
  }

  // Digest and size are computed from package_, so a test that serves other bytes through served_
  // must set the digest anew if it is to match.
  Fields Offer() {
    Fields f;
    f.Set("url", server_->Url("/p/TavlenDesk.deb?ticket=secret"))
        .Set("filemd5", updatertest::Md5Hex(package_))
        .Set("filesize", std::to_string(package_.size()));
    return f;
  }

  // Runs the window on a UI loop; react sees it after every message.
  int Run(std::vector<std::wstring> args, std::function<void(CMainDlg&)> react = nullptr,
          CShowRequests* requests = nullptr) {
    // Stays -99 if the modal run is not reached, which keeps that case apart from a real result.
    int code = -99;
    VurUrar::CMessageLoopUI loop;
    loop.PostTask(new FunctionTask([&] {
                    {
                      // The inner block destroys the dialog before the quit task is posted, so the
                      // loop is still there while the window is torn down.
                      CMainDlg dlg(config_, &system_, args);
                      dlg.SetShowRequests(requests);
                      dlg.SetObserver([&](CMainDlg& d) {
                        // The observer is called more often than the window changes, so a step is
                        // added only when state or text differs from the last one. The record is
                        // updated before react runs, so react can already rely on steps_.
                        std::wstring status = TextOf(Element(d, L"Status"));
                        if (steps_.empty() || !(steps_.back() == Step{d.state(), status}))
                          steps_.push_back({d.state(), status});
                        if (react) react(d);
                      });
                      code = dlg.DoModal();
                      // With no step recorded, final_ becomes a default Step instead of the one
                      // left from an earlier run.
                      final_ = steps_.empty() ? Step{} : steps_.back();
                    }
                    VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask,
                                                               0);
                  }),
                  0);
    loop.Run();
    return code;
  }

  bool Showed(CMainDlg::State state, int text) const {
    for (const Step& s : steps_)
      if (s.state == state && s.status == UpdaterText(text)) return true;
    return false;
  }
  // Takes mutex_ itself, so it must not be called while the test already holds that lock.
  size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_.size();
  }

  std::string package_, signature_, served_;
  std::unique_ptr<fetchtest::HttpTestServer> server_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  updatertest::FakeSystem system_;
  std::vector<Step> steps_;
  Step final_;
};

// Clicks Install once the download has ended.
std::function<void(CMainDlg&)> InstallWhenDownloaded() {
  // Copies of a std::function copy their captures. The flag is shared through a pointer so that
  // all copies of this reaction agree that the click was made.
  auto clicked = std::make_shared<bool>(false);
  return [clicked](CMainDlg& d) {
    if (*clicked || d.state() != CMainDlg::kDownloading) return;
    if (TextOf(Element(d, L"Status")) != UpdaterText(Text::kDownloaded)) return;
    *clicked = true;
    IVeldElement* root = d.root();
    // The click waits for a later turn because this runs inside the window's own observer call;
    // clicking here would start the install before that call had returned.
    Later([root] { veld::testing::RunScript(root, L"click UpgradeBtn"); });
  };
}

TEST_F(WindowTest, AnOptionalUpdateGoesThroughTheWindowsStatesToTheInstaller) {
  WriteDescriptor(Offer());
  // The script's click on UpgradeBtn starts the download. The same button is clicked a second time
  // by InstallWhenDownloaded, and that click starts the install.
  veld::testing::SetModalScript(L"UpdaterMainDlg", L"click UpgradeBtn");
  std::string installed;
  // The package is read during the launch, as the installer would read it, and its path is the
  // last argument. The comparison with package_ below then covers what was really handed over.
  system_.onRun = [&](const std::vector<std::string>& argv) { installed = ReadFile(argv.back()); };
  int code = Run({L"update", L"-tavlen"}, InstallWhenDownloaded());
  EXPECT_EQ(kQuitCode, code);
  ASSERT_FALSE(steps_.empty());
  EXPECT_EQ((Step{CMainDlg::kIdle, UpdaterText(Text::kOffer)}), steps_.front());
  EXPECT_TRUE(Showed(CMainDlg::kDownloading, Text::kDownloaded));
  // Looks for the downloading text with 0 percent, which shows that the number is put into the
  // status line before the download has ended.
  bool sawPercent = false;
  for (const Step& s : steps_) sawPercent |= s.status == UpdaterTextNumber(Text::kDownloading, 0);
  EXPECT_TRUE(sawPercent);
  ASSERT_EQ(1u, system_.launches.size());
  EXPECT_EQ("pkexec", system_.launches[0][0]);
  EXPECT_EQ(package_, installed);
  // The offer's date was kept; the query went to the server, the signature came beside it.
  winplat::IniFile ini;
  // The fixture's fixed date of 7 March 2026 is stored as year, month and day with leading zeros:
  // 20260307.
  ini.Load(config_.VersionIniPath());
  EXPECT_EQ(L"20260307", ini.GetString(L"versioninfo", L"LastTime", L""));
  std::lock_guard<std::mutex> lock(mutex_);
  // Two requests in this order mean that the package was fetched once and the signature after it.
  // The ".sig" goes before the "?", so the query stays whole in both.
  ASSERT_EQ(2u, targets_.size());
  EXPECT_EQ("/p/TavlenDesk.deb?ticket=secret", targets_[0]);
  EXPECT_EQ("/p/TavlenDesk.deb.sig?ticket=secret", targets_[1]);
}

// On screens of three sizes the window opens centred inside the screen's available area and,
// once the user moved it, stays where it was put through every later state.
TEST_F(WindowTest, TheWindowOpensCentredOnItsScreenAndKeepsTheUsersPlaceThroughItsStates) {
  // Each entry holds the full screen and the part left for windows. The first loses 40 pixels at
  // the bottom and the third 32 at the top, so centring on the full screen would miss the
  // tolerance below on those two.
  const veld::ScreenArea kScreens[] = {
      {RECT{0, 0, 1000, 700}, RECT{0, 0, 1000, 660}},
      {RECT{0, 0, 1600, 1000}, RECT{0, 0, 1600, 1000}},
      {RECT{0, 0, 1920, 1080}, RECT{0, 32, 1920, 1080}},
  };
  for (const veld::ScreenArea& screen : kScreens) {
    SCOPED_TRACE(std::to_string(screen.geometry.right) + "x" +
                 std::to_string(screen.geometry.bottom));
    veld::SetScreenSource([screen] { return std::vector<veld::ScreenArea>{screen}; });
    const RECT area = screen.available;
    // On the third screen this gives 10 and 52, since the available area starts at 32 there.
    const POINT moved{area.left + 10, area.top + 20};
    WriteDescriptor(Offer());
    veld::testing::SetModalScript(L"UpdaterMainDlg", L"click UpgradeBtn");
    // Steps left from the previous screen would otherwise satisfy the Showed() check at the end of
    // this round.
    steps_.clear();
    std::vector<RECT> places;
    auto install = InstallWhenDownloaded();
    Run({L"update", L"-tavlen"}, [&](CMainDlg& d) {
      RECT r{};
      // The rectangle is read before the move, so the first entry is the place where the window
      // opened and the later ones must show the user's place.
      d.root()->GetWindowRect(&r);
      if (places.empty()) veld::NodeOf(d.root())->UserMoved(moved.x, moved.y);  // the user
      places.push_back(r);
      install(d);
    });
    // More than three entries are needed for the loop below to compare several observer calls
    // after the move.
    ASSERT_GT(places.size(), 3u);
    const RECT& first = places.front();
    EXPECT_GE(first.left, area.left);
    EXPECT_GE(first.top, area.top);
    EXPECT_LE(first.right, area.right) << "the buttons show";
    EXPECT_LE(first.bottom, area.bottom) << "the buttons show";
    // The margins may differ by one pixel, because an odd rest cannot be halved: 399 free pixels
    // split into 199 and 200.
    EXPECT_LE(std::abs((first.left - area.left) - (area.right - first.right)), 1);
    EXPECT_LE(std::abs((first.top - area.top) - (area.bottom - first.bottom)), 1);
    for (size_t i = 1; i < places.size(); ++i) {
      EXPECT_EQ(moved.x, places[i].left) << "step " << i;
      EXPECT_EQ(moved.y, places[i].top) << "step " << i;
    }
    EXPECT_TRUE(Showed(CMainDlg::kDownloading, Text::kDownloaded));
  }
  // The screen source outlives the test unless it is put back, and later tests would then open on
  // the last size tried here.
  veld::SetScreenSource(nullptr);
}

TEST_F(WindowTest, ARefusedPackageShowsTheFailureAndLaunchesNothing) {
  struct Case {
    const char* what;
    // The tampered case must stay first: it relies on the signature made in SetUp, which the other
    // case replaces.
    bool tamper;
    const char* signerName;
  } cases[] = {
      {"tampered on the way, descriptor digest to match", true, nullptr},
      {"signed by another company", false, "Someone Else Ltd."},
  };
  for (const Case& c : cases) {
    steps_.clear();
    // A fresh fake empties the launch record, so the check at the end speaks for this case alone.
    system_ = updatertest::FakeSystem();
    Fields f = Offer();
    served_.clear();
    if (c.tamper) {
      // One byte changes and the length does not, so the announced size still fits, and the digest
      // is set to match. The signature still belongs to the original bytes and is what gives the
      // change away.
      served_ = package_;
      served_[7] = 'X';
      f.Set("filemd5", updatertest::Md5Hex(served_));
    } else {
      TestCert other;
      // The other company's certificate comes from the same authority and signs the untouched
      // package, so the signer's name is the one thing that differs from an accepted update.
      MakeCert(other, c.signerName, &ca_, false);
      ASSERT_TRUE(SignFile(root_ + "/served.deb", other));
      signature_ = ReadFile(root_ + "/served.deb.sig");
    }
    WriteDescriptor(f);
    veld::testing::SetModalScript(L"UpdaterMainDlg", L"click UpgradeBtn");
    auto install = InstallWhenDownloaded();
    // The observer can see the failed state several times, and the flag keeps the window from
    // getting a second cancel click.
    bool cancelled = false;
    int code = Run({L"update", L"-tavlen"}, [install, &cancelled](CMainDlg& d) {
      install(d);
      if (d.state() == CMainDlg::kInstallFailed && !cancelled) {
        cancelled = true;
        IVeldElement* root = d.root();
        Later([root] { veld::testing::RunScript(root, L"click CancelBtn"); });
      }
    });
    EXPECT_EQ(kCancelButton, code) << c.what;
    EXPECT_EQ(CMainDlg::kInstallFailed, final_.state) << c.what;
    EXPECT_EQ(UpdaterText(Text::kFailed), final_.status) << c.what;
    EXPECT_TRUE(system_.launches.empty()) << c.what;
  }
}

// The installer's outcome is the program's exit code, whichever command then ends the window.
TEST_F(WindowTest, AnInstallerThatFailsShowsTheFailureAndEndsTheProgramWithItsCode) {
  struct Case {
    const char* what;
    // status is what the fake installer run returns and code what the program must end with. A run
    // that was not started and a status of 126 both count as a failed launch, while 100 counts as
    // a failed install.
    int status, code;
  } cases[] = {
      {"the elevation program is missing", kNotStarted, kResultLaunchFailed},
      {"the elevation was refused", 126, kResultLaunchFailed},
      {"the package tool failed", 100, kResultInstallFailed},
  };
  for (const Case& c : cases) {
    steps_.clear();
    system_ = updatertest::FakeSystem();
    // Set after the fake was replaced, because a new one starts with status 0, which stands for
    // success.
    system_.status = c.status;
    served_.clear();
    WriteDescriptor(Offer());
    veld::testing::SetModalScript(L"UpdaterMainDlg", L"click UpgradeBtn");
    auto install = InstallWhenDownloaded();
    bool closed = false;
    int code = Run({L"update", L"-tavlen"}, [install, &closed](CMainDlg& d) {
      install(d);
      if (d.state() == CMainDlg::kInstallFailed && !closed) {
        closed = true;
        IVeldElement* root = d.root();
        Later([root] { veld::testing::RunScript(root, L"click CancelBtn"); });
      }
    });
    // The window is closed with CancelBtn here too, yet the result is not kCancelButton as it is
    // after a refused package: once an installer was launched, its outcome wins.
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_EQ(CMainDlg::kInstallFailed, final_.state) << c.what;
    EXPECT_EQ(UpdaterText(Text::kFailed), final_.status) << c.what;
    // The single launch shows that the package was accepted and the failure came from the
    // installer, not from the checks before it.
    EXPECT_EQ(1u, system_.launches.size()) << c.what;
  }
}

// Two instances: this one holds the session's lock as the program does, and the real program
// started a second time ends at once and brings this one's hidden window forward.
TEST_F(WindowTest, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  const std::string run = root_ + "/run";
  std::filesystem::create_directories(run);
  chmod(run.c_str(), 0700);
  const char* oldRun = std::getenv("XDG_RUNTIME_DIR");
  // The old value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string savedRun = oldRun ? oldRun : "";
  // Set before the mutex is created and the second program is spawned, so that both work with this
  // test's folder and not with the real session's.
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  HANDLE lock = CreateMutexW(nullptr, TRUE, kInstanceMutex);
  ASSERT_TRUE(lock);
  // CreateMutexW also returns a handle when the mutex exists already. The last error is what tells
  // the two apart, so it is read before any other system call can change it.
  ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  WriteDescriptor(Offer());

  // Declared outside Run because the window uses it for as long as it is open.
  CShowRequests requests;
  std::mutex m;
  std::condition_variable cv;
  // shown is shared with the starter thread and guarded by m. starting and hidden are touched on
  // the window's thread alone and need no lock.
  bool starting = false, hidden = false, shown = false;
  // Keeps 99 if the program could not be spawned, so the check for 0 fails in that case.
  DWORD second = 99;
  std::thread starter;
  // The person puts the window away and starts the program again; the request reaches the
  // window after that start ended, and without it the window is ended here.
  auto startAgain = [&](IVeldElement* root, HWND dialog) {
    CZentComPtr<IVeldStandardWin> window;
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    // Hidden before the flag is set, so an observer call made during the hiding does not count as
    // the window coming back.
    window->ShowWindow(0);
    hidden = true;
    // Waiting for the second program happens on its own thread, because the window's loop must
    // stay free to handle the request. dialog is copied since it is a parameter that ends with
    // this call.
    starter = std::thread([&, dialog] {
      HANDLE process = winplat::SpawnProcess({TAVLEN_UPGRADER_PROGRAM, "-tavlen"});
      if (process) {
        WaitForSingleObject(process, 30000);
        GetExitCodeProcess(process, &second);
        CloseHandle(process);
      }
      std::unique_lock<std::mutex> g(m);
      // The predicate covers a window that was already shown before the wait began. After ten
      // seconds without it the window is told to close, so the test fails by its checks instead of
      // hanging.
      if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return shown; }))
        PostMessageW(dialog, WM_COMMAND, kCancelButton, 0);
    });
  };
  int code = Run(
      {L"update", L"-tavlen"},
      [&](CMainDlg& d) {
        IVeldElement* root = d.root();
        if (!starting) {
          // Once the modal run has shown the window.
          starting = true;
          HWND dialog = d.handle();
          Later([&, root, dialog] { startAgain(root, dialog); });
          return;
        }
        CZentComPtr<IVeldStandardWin> window;
        root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
        // All three must hold: the window was put away earlier, it is shown again, and it is the
        // active one. Being visible behind others would not be enough.
        if (!hidden || window->GetShowState() != 1 || !window->IsActive()) return;
        std::lock_guard<std::mutex> g(m);
        if (shown) return;
        shown = true;
        cv.notify_all();
        Later([root] { veld::testing::RunScript(root, L"click CancelBtn"); });
      },
      &requests);
  // The thread writes second and uses locals of this test by reference, so it must have ended
  // before they are read or go away.
  starter.join();
  CloseHandle(lock);
  if (savedRun.empty())
    unsetenv("XDG_RUNTIME_DIR");
  else
    setenv("XDG_RUNTIME_DIR", savedRun.c_str(), 1);
  EXPECT_EQ(0u, second) << "the second start ends with 0";
  EXPECT_TRUE(shown) << "the running window came forward";
  EXPECT_EQ(kCancelButton, code);
}

TEST_F(WindowTest, AHostileUrlDownloadsNothingAndLaunchesNothing) {
  // The three paths are a name with backslashes and parent steps, a bare parent step, and a path
  // that ends without any file name.
  for (const char* path : {"/p/a\\..\\..\\evil.deb", "/p/..", "/p/"}) {
    steps_.clear();
    WriteDescriptor(Offer().Set("url", server_->Url(path)));
    // Both clicks are in one script, because a refused url leaves the window open and idle with
    // the failure text, and something has to close it.
    veld::testing::SetModalScript(L"UpdaterMainDlg", L"click UpgradeBtn; click CancelBtn");
    EXPECT_EQ(kCancelButton, Run({L"update", L"-tavlen"})) << path;
    EXPECT_EQ(CMainDlg::kIdle, final_.state) << path;
    EXPECT_EQ(UpdaterText(Text::kFailed), final_.status) << path;
  }
  // No request at all, for any of the three paths, shows that the url is refused before the server
  // is contacted.
  EXPECT_EQ(0u, Requests());
  EXPECT_TRUE(system_.launches.empty());
  std::error_code ec;
  // Taken from the base folder .../Zenvoro/TavlenDesk/, the first path would go into a, up twice
  // and end here, one level above the folder.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/data/Zenvoro/evil.deb", ec));
}

TEST_F(WindowTest, AForcedUpdateAsksBeforeEndingTheClientAndEndsTheWindowWhenDeclined) {
  WriteDescriptor(Offer().Set("updatetype", "2"));
  system_.running[L"tavlendesk"] = 77;
  // Notes how many processes had been ended at the moment of each question. The expected single
  // entry of 0 means one question, asked before anything was ended.
  std::vector<size_t> endedWhenAsked;
  veld::testing::SetModalHook(L"UpdaterTipsDlg", [&](IVeldStandardWin* window) {
    endedWhenAsked.push_back(system_.ended.size());
    veld::testing::RunScript(window, L"click TipsCancelBtn");
  });
  EXPECT_EQ(kCancelButton, Run({L"update", L"-tavlen"}));
  EXPECT_EQ(std::vector<size_t>{0}, endedWhenAsked);
  EXPECT_TRUE(system_.ended.empty()) << "declined: the client keeps running";
  EXPECT_EQ(0u, Requests());
}

TEST_F(WindowTest, AConfirmedForcedUpdateDownloadsAndInstallsByItself) {
  WriteDescriptor(
      Offer().Set("updatetype", "2").Set("forcekill", "1").Set("procname", "tavlendesk.exe"));
  // Both names carry pid 77, one for the client and one for the process the descriptor names.
  // Ending 77 for the first also removes the second, which is why the pid is expected once.
  system_.running[L"tavlendesk"] = 77;
  system_.running[L"tavlendesk.exe"] = 77;
  std::vector<std::wstring> questions;
  veld::testing::SetModalHook(L"UpdaterTipsDlg", [&](IVeldStandardWin* window) {
    CZentComPtr<IVeldElement> message;
    window->GetChildByName(L"TipsMessage", __uuidof(IVeldElement),
                           reinterpret_cast<void**>(&message));
    questions.push_back(TextOf(message));
    veld::testing::RunScript(window, L"click ConfirmBtn");
  });
  bool cancelDisabled = false;
  // This reaction only watches and there is no script for the main window, so the download and the
  // install must start without a click.
  int code = Run({L"update", L"-tavlen"}, [&](CMainDlg& d) {
    if (d.state() == CMainDlg::kDownloading)
      cancelDisabled |= !Element(d, L"CancelBtn")->IsEnabled();
  });
  EXPECT_EQ(kQuitCode, code);
  // One question before the client is ended; the named process was ended with it.
  EXPECT_EQ(std::vector<std::wstring>{UpdaterText(Text::kForcedQuestion)}, questions);
  EXPECT_EQ(std::vector<DWORD>{77}, system_.ended);
  EXPECT_TRUE(cancelDisabled);
  EXPECT_EQ(1u, system_.launches.size());
}

TEST_F(WindowTest, SilentModeInstallsWithoutElevationAndRecordsIt) {
  WriteDescriptor(Offer().Set("silence", "1"));
  bool hidden = false;
  // Without "-tavlen" and without any script or click, the descriptor's silence value alone
  // carries the update through to the installer.
  EXPECT_EQ(kQuitCode, Run({L"update"}, [&](CMainDlg& d) {
              CZentComPtr<IVeldStandardWin> window;
              d.root()->QueryInterface(__uuidof(IVeldStandardWin),
                                       reinterpret_cast<void**>(&window));
              // The window exists in this mode but must be hidden, so its show state is checked
              // while the download is under way.
              hidden |= d.state() == CMainDlg::kDownloading && window->GetShowState() == 0;
            }));
  EXPECT_TRUE(hidden);
  ASSERT_EQ(1u, system_.launches.size());
  EXPECT_EQ("/bin/sh", system_.launches[0][0]) << "the package tool, not elevated";
  winplat::IniFile ini;
  ini.Load(config_.VersionIniPath());
  EXPECT_EQ(L"1", ini.GetString(L"versioninfo", L"HasSiUpdated", L""));

  // An install that fails (the package tool without root) is no update.
  std::remove(config_.VersionIniPath().c_str());
  // The new fake drops the first launch, so the count of one below belongs to the failing run. The
  // version file was removed just before, so the first run's mark cannot be read again.
  system_ = updatertest::FakeSystem();
  system_.status = 100;
  WriteDescriptor(Offer().Set("silence", "1"));
  // The program ends with the same code as after a successful silent install. The difference lies
  // in HasSiUpdated, which must be missing here.
  EXPECT_EQ(kQuitCode, Run({L"update"}, [](CMainDlg&) {}));
  ASSERT_EQ(1u, system_.launches.size());
  winplat::IniFile failed;
  failed.Load(config_.VersionIniPath());
  EXPECT_EQ(L"", failed.GetString(L"versioninfo", L"HasSiUpdated", L""));
}

TEST_F(WindowTest, EnterUpgradesOnlyWhileTheButtonOffersIt) {
  WriteDescriptor(Offer());
  bool done = false;
  // The missing "-tavlen" makes the arguments unacceptable: the status says so and UpgradeBtn is
  // disabled, which is the condition this test needs.
  int code = Run({L"update"}, [&](CMainDlg& d) {
    if (done) return;
    done = true;
    HWND h = d.handle();
    Later([h, &d] {
      EXPECT_EQ(UpdaterText(Text::kBadArguments), TextOf(Element(d, L"Status")));
      EXPECT_FALSE(Element(d, L"UpgradeBtn")->IsEnabled());
      // Enter reaches the window as the kIdOk command. SendMessageW returns after the command was
      // handled, so the unchanged state can be checked on the next line.
      SendMessageW(h, WM_COMMAND, kIdOk, 0);
      EXPECT_EQ(CMainDlg::kIdle, d.state());
      // Escape's command ends the window with its own id, which is why kIdCancel is expected below
      // and not kCancelButton.
      SendMessageW(h, WM_COMMAND, kIdCancel, 0);
    });
  });
  EXPECT_EQ(kIdCancel, code);
  EXPECT_EQ(0u, Requests());
}

TEST_F(WindowTest, TimersInstallProgressAndTheLink) {
  // The server answers this path with 404, so no package arrives and nothing but the messages sent
  // below can lead to the installed view.
  WriteDescriptor(Offer().Set("url", server_->Url("/missing/TavlenDesk.deb")));
  bool started = false;
  int code = Run({L"update", L"-tavlen"}, [&](CMainDlg& d) {
    // Waits until the offer is shown, because the upgrade command has no offer to act on before
    // that.
    if (started || TextOf(Element(d, L"Status")) != UpdaterText(Text::kOffer)) return;
    started = true;
    HWND h = d.handle();
    Later([h, &d, this] {
      SendMessageW(h, WM_COMMAND, kUpgradeButton, 0);
      ASSERT_EQ(CMainDlg::kDownloading, d.state());
      UINT period = 0;
      // Shows that the download started the timer, and period receives the interval it was set to.
      EXPECT_TRUE(winplat::QueryTimer(h, kTimerSpeedCheck, &period));
      EXPECT_EQ(kSpeedCheckMs, period);
      // No speed measured yet: the slow-transfer link.
      SendMessageW(h, WM_TIMER, kTimerSpeedCheck, 0);
      EXPECT_EQ(UpdaterText(Text::kSlowLinkText), TextOf(Element(d, L"DirectLink")));
      veld::testing::RunScript(d.root(), L"link DirectLink 0");
      EXPECT_EQ(std::vector<std::wstring>{UpdaterText(Text::kPortal)}, system_.pages);
      // Install progress: a flag other than 0 changes nothing, 100 shows the installed view.
      int32_t values[2] = {40, 1};
      COPYDATASTRUCT data{kInstallProgressData, sizeof(values), values};
      // The message is answered with TRUE even though its flag makes the window ignore the
      // percentage.
      EXPECT_EQ(TRUE, SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)));
      EXPECT_NE(UpdaterTextNumber(Text::kInstalling, 40), TextOf(Element(d, L"Status")));
      values[0] = 100;
      values[1] = 0;
      SendMessageW(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
      EXPECT_EQ(CMainDlg::kInstalled, d.state());
      EXPECT_EQ(UpdaterText(Text::kInstalled), TextOf(Element(d, L"Status")));
      // The cancel button now carries the text for done, but clicking it still ends the window
      // with kCancelButton.
      EXPECT_EQ(UpdaterText(Text::kDone), TextOf(Element(d, L"CancelBtn")));
      veld::testing::RunScript(d.root(), L"click CancelBtn");
    });
  });
  EXPECT_EQ(kCancelButton, code);
  EXPECT_TRUE(system_.launches.empty());
}

TEST_F(WindowTest, ProgressShowsItsPercentageAndAFastTransferKeepsTheLink) {
  WriteDescriptor(Offer().Set("url", server_->Url("/missing/TavlenDesk.deb")));
  bool started = false;
  // A clock under the test's control, in milliseconds, makes the measured speed exact.
  uint32_t now = 1000;
  int code = Run({L"update", L"-tavlen"}, [&](CMainDlg& d) {
    if (started || TextOf(Element(d, L"Status")) != UpdaterText(Text::kOffer)) return;
    started = true;
    // Set before the upgrade command, so that the download's times come from this clock from the
    // start.
    d.SetTickSource([&now] { return now; });
    HWND h = d.handle();
    Later([h, &d, &now] {
      SendMessageW(h, WM_COMMAND, kUpgradeButton, 0);
      auto report = [h](int64_t bytes, uint32_t thousandths) {
        auto* record = new DownloadProgress;
        record->downloaded = bytes;
        record->thousandths = thousandths;
        SendMessageW(h, WM_DOWNTASK_EVENT, 0, reinterpret_cast<LPARAM>(record));
      };
      report(1000, 5);  // the first report is the sample
      now = 3000;
      // 456 thousandths show as 45 percent, cut off and not rounded up to 46. Since the sample,
      // 200000 bytes came in 2000 milliseconds, which is 100000 bytes a second.
      report(201000, 456);
      EXPECT_EQ(UpdaterTextNumber(Text::kDownloading, 45), TextOf(Element(d, L"Status")));
      CZentComPtr<IVeldProgressBar> bar;
      d.root()->GetChildByName(L"Progress", __uuidof(IVeldProgressBar),
                               reinterpret_cast<void**>(&bar));
      EXPECT_EQ(45, bar->GetPos());
      // The check finds the transfer fast enough, so the link keeps its usual text and not the one
      // for slow transfers.
      SendMessageW(h, WM_TIMER, kTimerSpeedCheck, 0);
      EXPECT_EQ(UpdaterText(Text::kLinkText), TextOf(Element(d, L"DirectLink")))
          << "100000 bytes a second";
      SendMessageW(h, WM_COMMAND, kIdCancel, 0);
    });
  });
  EXPECT_EQ(kIdCancel, code);
  EXPECT_EQ(ProgressThousandths(0, 500), 0u) << "an unknown total reports 0";
  // The total comes first: 500 of 2000 bytes are 250 thousandths. With a total of 0 there is
  // nothing to divide by.
  EXPECT_EQ(ProgressThousandths(2000, 500), 250u);
}

#ifdef TAVLEN_UPGRADER_WITH_QT
// Draws the offer once offscreen; $TAVLEN_UPDATER_PNG names where the picture goes.
// Draws the offer with fifteen lines of notes and the forced update's question offscreen;
// $TAVLEN_UPDATER_PNG names where the offer's picture goes (the question's beside it).
TEST_F(WindowTest, TheOfferAndTheForcedQuestionDrawOffscreen) {
  // Offscreen on a small screen, which the window must fit (a display given from outside stays).
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!platform || std::string(platform) == "offscreen")
    veldqttest::UseOffscreenScreen(1000, 700, root_);
  std::string notes;
  // Fifteen lines are meant to be more than the notes box can show at once, which the scroll range
  // checks at the end.
  for (int i = 1; i <= 15; ++i) notes += "第" + std::to_string(i) + "条：同步更快，修复了若干问题\r\n";
  std::string png =
      std::getenv("TAVLEN_UPDATER_PNG") ? std::getenv("TAVLEN_UPDATER_PNG") : root_ + "/offer.png";
  // Cuts the last four characters, so the picture's name must end in an extension like ".png":
  // offer.png gives offer-forced.png.
  std::string question = png.substr(0, png.size() - 4) + "-forced.png";
  bool offerDrawn = false, questionDrawn = false;
  int scrollMax = 0;
  VurUrar::CMessageLoopUI loop;
  loop.PostTask(new FunctionTask([&] {
                  ASSERT_TRUE(veld::qt::Install());
                  WriteDescriptor(Offer().Set("description", notes));
                  {
                    // Each dialog lives in its own block, so the first is gone before the second
                    // opens and both are gone before Qt's side is uninstalled.
                    CMainDlg dlg(config_, &system_, {L"update", L"-tavlen"});
                    veld::testing::SetModalHook(L"UpdaterMainDlg", [&](IVeldStandardWin* window) {
                      // Qt gets a turn to handle its waiting events before the picture is taken
                      // and the position is read.
                      veld::qt::PumpOnce();
                      offerDrawn = veld::qt::RenderToPng(window, png);
                      QWidget* drawn = veld::qt::WidgetOf(window);
                      const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
                      // The frame is compared as well as the contents, so a title bar or border
                      // outside the available area fails too.
                      EXPECT_TRUE(drawn && screen.contains(drawn->frameGeometry()))
                          << "the window and its buttons lie on the screen";
                      CZentComPtr<IVeldElement> box;
                      window->GetChildByName(L"Description", __uuidof(IVeldElement),
                                             reinterpret_cast<void**>(&box));
                      // If the box is not drawn by a text edit the cast gives null, scrollMax
                      // stays 0 and the scroll check at the end fails.
                      if (auto* edit = qobject_cast<QPlainTextEdit*>(veld::qt::WidgetOf(box)))
                        scrollMax = edit->verticalScrollBar()->maximum();
                      // The hook has to close the window itself, or DoModal would not return.
                      window->Close(kIdCancel);
                    });
                    dlg.DoModal();
                  }
                  // A new descriptor is written for the second dialog, since a window removes the
                  // file once it has read the offer.
                  WriteDescriptor(Offer().Set("updatetype", "2"));
                  {
                    CMainDlg dlg(config_, &system_, {L"update", L"-tavlen"});
                    veld::testing::SetModalHook(L"UpdaterTipsDlg", [&](IVeldStandardWin* window) {
                      veld::qt::PumpOnce();
                      questionDrawn = veld::qt::RenderToPng(window, question);
                      // Declining the question also ends the main window, so this DoModal returns
                      // without another click.
                      veld::testing::RunScript(window, L"click TipsCancelBtn");
                    });
                    dlg.DoModal();
                  }
                  veld::qt::Uninstall();
                  VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask,
                                                             0);
                }),
                0);
  loop.Run();
  EXPECT_TRUE(offerDrawn);
  EXPECT_TRUE(questionDrawn);
  EXPECT_GT(scrollMax, 0) << "fifteen lines of notes scroll";
  // A size above 1000 bytes rules out an empty picture file, and a missing file makes file_size
  // throw.
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}
#endif

}  // namespace

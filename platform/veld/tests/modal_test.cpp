// Modal runs: nested loops on the UI loop, answered by scripts, with tasks and timers going on,
// ended unanswered by the application's quit.
#include "VeldTestSupport.h"

#include <atomic>
#include <thread>

#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldPicker.h"
#include "platform/zentcommon/ZentTimer.h"

namespace {

using veldtest::FunctionTask;
using veldtest::RunOnUiLoop;
using veldtest::VeldTest;

// A dialog view: OK closes with 1, Cancel with 2.
struct DialogView {
  // The view looks up its buttons here, so the tree must be fully built. The listeners call back
  // into this object, which therefore has to stay alive for the whole modal run.
  explicit DialogView(IVeldElement* root) : root(root) {
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    CZentComPtr<IVeldButton> ok, cancel;
    root->GetChildByName(L"OKBtn", __uuidof(IVeldButton), reinterpret_cast<void**>(&ok));
    root->GetChildByName(L"CancelBtn", __uuidof(IVeldButton), reinterpret_cast<void**>(&cancel));
    events.AddListener(ok, VeldEvent::kClick, &DialogView::OnOk);
    events.AddListener(cancel, VeldEvent::kClick, &DialogView::OnCancel);
  }
  HRESULT OnOk(IZentData*) { return window->Close(1); }
  HRESULT OnCancel(IZentData*) { return window->Close(2); }
  void OnTimer(UINT id) {
    // Read before the click, because the click runs OnOk, which closes the window and would end
    // the state being recorded.
    timerFired = window->IsModal();
    veld::testing::RunScript(root, L"click OKBtn");
  }

  CZentComPtr<IVeldElement> root;
  CZentComPtr<IVeldStandardWin> window;
  // Members are destroyed in reverse order, so the listener helper goes before the window and root
  // references.
  CVeldEventListenerHelper<DialogView> events{this};
  bool timerFired = false;
};

class ModalTest : public VeldTest {};

TEST_F(ModalTest, AScriptAnswersTheDialogAndTheCallerReadsTheAnswer) {
  // The first three rows name the same dialog by tree name, by full reference and by its viewid
  // attribute. A bare "close" gives 2, the same as Cancel; a script that cannot find its button
  // ends the run with -1.
  struct Case {
    const wchar_t* key;
    const wchar_t* script;
    int code;
    BOOL checked;
  } cases[] = {
      {L"Dialog", L"check Remember 1; click OKBtn", 1, TRUE},
      {L"platformxtml:Sample.xml|Dialog", L"click CancelBtn", 2, FALSE},
      {L"the-view-id", L"type Account abc\nclose", 2, FALSE},
      {L"Dialog", L"click NoSuchButton", -1, FALSE},  // a broken script shows instead of hanging
  };
  for (const Case& c : cases) {
    // Each row uses its own key for the same dialog, so a script left from the row before could
    // still match and answer in its place.
    veld::testing::ClearModalScripts();
    veld::testing::SetModalScript(c.key, c.script);
    int code = 0;
    BOOL checked = FALSE;
    RunOnUiLoop([&] {
      CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
      // Set before ShowModal, so that the third row's key can match this dialog.
      root->SetAttribute(L"viewid", L"the-view-id");
      DialogView view(root);
      // A failed ASSERT leaves just this lambda. The code then does not match the row, since no
      // row expects 0, and the check after the loop reports it too.
      ASSERT_EQ(S_OK, view.window->ShowModal(nullptr, 0, &code));
      // Closing the dialog does not destroy its tree, so the answer can be read until Destroy is
      // called.
      checked = Child<IVeldCheckBox>(root, L"Remember")->GetCheck();
      root->Destroy();
    });
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.checked, checked);
    EXPECT_EQ(1u, veld::testing::ModalRunsForTesting().size());
  }
}

TEST_F(ModalTest, PostedTasksAndTimersRunWhileADialogIsOpen) {
  // This script has no closing step: the dialog stays open until the timer clicks OK.
  veld::testing::SetModalScript(L"Dialog", L"check Remember 1");
  std::atomic<bool> taskRanInside{false};
  bool timerFiredInside = false;
  int code = 0;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
    DialogView view(root);
    CZentTimerCallback<DialogView> timer(&view);
    // Another thread posts to the UI loop; the task runs inside the dialog's nested loop and
    // sets a timer, whose tick answers the dialog.
    VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
    // The loop is fetched before the thread starts, because Current() in the new thread would not
    // ask about the UI thread's loop.
    std::thread poster([&] {
      loop->PostTask(new FunctionTask([&] {
                       taskRanInside = view.window->IsModal() != FALSE;
                       ZentTimer::SetTimeout(1, &timer, 7);
                     }),
                     0);
    });
    // The task is already queued here but cannot run while this thread is busy. The nested loop
    // inside ShowModal is the first to pick it up, which is what taskRanInside proves.
    poster.join();
    view.window->ShowModal(nullptr, 0, &code);
    // Copied out because the view is gone once this lambda returns.
    timerFiredInside = view.timerFired;
    EXPECT_TRUE(Child<IVeldCheckBox>(root, L"Remember")->GetCheck());
    root->Destroy();
  });
  EXPECT_TRUE(taskRanInside);
  EXPECT_TRUE(timerFiredInside);
  EXPECT_EQ(1, code);
}

TEST_F(ModalTest, TheOwnerIsDisabledDuringTheRunAndNestedRunsUnwindInOrder) {
  std::vector<std::string> order;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> owner = Build(L"platformxtml:Sample.xml|Rows");
    CZentComPtr<IVeldStandardWin> ownerWindow;
    owner->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&ownerWindow));
    ownerWindow->ShowWindow(5);
    CZentComPtr<IVeldElement> outer = Build(L"platformxtml:Sample.xml|Dialog");
    DialogView outerView(outer);
    // The first dialog opens a second from its script; the second's answer comes first.
    veld::testing::SetModalHook(L"Dialog", [&](IVeldStandardWin* window) {
      // The hook is registered by tree name, so a different window built from Dialog would reach
      // it as well.
      if (window != outerView.window.p()) return;
      order.push_back(owner->IsEnabled() ? "owner enabled" : "owner disabled");
      CZentComPtr<IVeldElement> inner = Build(L"platformxtml:Sample.xml|Folders");
      CZentComPtr<IVeldStandardWin> innerWindow;
      inner->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&innerWindow));
      int innerCode = 0;
      // This call blocks inside the outer dialog's hook until the Folders script closes the inner
      // window with 5. The outer dialog's OK is clicked after that, which puts "inner 5" ahead of
      // "outer 1".
      innerWindow->ShowModal(outer->GetHWND(), 0, &innerCode);
      order.push_back("inner " + std::to_string(innerCode));
      veld::testing::RunScript(outer, L"click OKBtn");
    });
    // Must be in place before the outer ShowModal, because the inner window is opened and answered
    // during that call.
    veld::testing::SetModalScript(L"Folders", L"close 5");
    int code = 0;
    outerView.window->ShowModal(owner->GetHWND(), 0, &code);
    order.push_back("outer " + std::to_string(code));
    order.push_back(owner->IsEnabled() ? "owner enabled" : "owner disabled");
    EXPECT_TRUE(ownerWindow->IsActive());
  });
  EXPECT_EQ((std::vector<std::string>{"owner disabled", "inner 5", "outer 1", "owner enabled"}),
            order);
}

// Closes the two windows of the quit test when the quit missed them, so that the test fails
// instead of hanging.
std::vector<IVeldStandardWin*> g_closeAtBound;
// A timer callback receives no pointer of the test's own, so the windows come from the global
// list. Code 9 would show up as "answered 9", which matches no expected line.
void CloseAtBound(HWND, UINT, UINT_PTR id, DWORD) {
  // A SetTimer timer repeats until it is killed.
  KillTimer(nullptr, id);
  for (IVeldStandardWin* window : g_closeAtBound) window->Close(9);
}

// Folds a run's outcome into one line: S_FALSE with code 0 and a hidden root gives "inner
// unanswered 0 hidden". S_FALSE and S_OK are compared exactly, since both count as success.
std::string Ending(const char* name, HRESULT hr, int code, IVeldElement* root) {
  const char* how = hr == S_FALSE ? " unanswered " : hr == S_OK ? " answered " : " failed ";
  return std::string(name) + how + std::to_string(code) + (root->IsHidden() ? " hidden" : " shown");
}

// The application quits (its UI loop's quit task) while two dialogs are open, one over the
// other: each run ends at once, innermost first, unanswered (S_FALSE, code 0) and hidden; the
// owner is enabled again, and the UI loop ends.
TEST_F(ModalTest, TheApplicationsQuitEndsEveryOpenRunUnansweredInnermostFirst) {
  std::vector<std::string> order;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> owner = Build(L"platformxtml:Sample.xml|Rows");
    CZentComPtr<IVeldStandardWin> ownerWindow;
    owner->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&ownerWindow));
    ownerWindow->ShowWindow(5);
    CZentComPtr<IVeldElement> outer = Build(L"platformxtml:Sample.xml|Dialog");
    CZentComPtr<IVeldElement> inner = Build(L"platformxtml:Sample.xml|Folders");
    CZentComPtr<IVeldStandardWin> outerWindow, innerWindow;
    outer->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&outerWindow));
    inner->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&innerWindow));
    // These are bare pointers without references of their own, so the list is cleared below before
    // the smart pointers let go.
    g_closeAtBound = {innerWindow.p(), outerWindow.p()};
    // With no window the id passed in is ignored; the returned one is what KillTimer needs.
    const UINT_PTR bound = SetTimer(nullptr, 0, 10000, &CloseAtBound);
    veld::testing::SetModalHook(L"Dialog", [&](IVeldStandardWin*) {
      // Starts at -1, so the expected 0 can only come from ShowModal writing it.
      int innerCode = -1;
      const HRESULT hr = innerWindow->ShowModal(outer->GetHWND(), 0, &innerCode);
      order.push_back(Ending("inner", hr, innerCode, inner));
    });
    veld::testing::SetModalHook(L"Folders", [](IVeldStandardWin*) {
      // Posted from the innermost dialog, so its nested loop is the one that meets the quit first.
      // The outer run must then end too, without a second quit.
      VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    });
    int code = -1;
    const HRESULT hr = outerWindow->ShowModal(owner->GetHWND(), 0, &code);
    order.push_back(Ending("outer", hr, code, outer));
    order.push_back(owner->IsEnabled() ? "owner enabled" : "owner disabled");
    KillTimer(nullptr, bound);
    g_closeAtBound.clear();
  });
  EXPECT_EQ((std::vector<std::string>{"inner unanswered 0 hidden", "outer unanswered 0 hidden",
                                      "owner enabled"}),
            order);
}

// A custom window in the manner of a message box: it builds its buttons in code, remembers which
// one closed it, and lets the inner standard window run the modal loop.
class CQuestionBox : public TVeldCustomStandardWin<CQuestionBox> {
 public:
  explicit CQuestionBox(IUnknown* outer) : TVeldCustomStandardWin(outer), m_events(this) {}
  HRESULT Build() {
    // The modal script finds the box under this name.
    SetName(L"QuestionBox");
    SetSize(200, 100);
    for (int id : {6, 7}) {
      CZentComPtr<IVeldButton> button;
      Util::Veld::CreateObject(veld::ClsidButton(), &button);
      button->SetName(id == 6 ? L"Yes" : L"No");
      CZentComPtr<IZentData> data;
      data.Attach(Util::Data::CreateZentData());
      data->PutInt(L"returnValue", id);
      // Each button carries its own number, so the same handler serves both: clicking No reads 7
      // back from the button that sent the event.
      button->SetCreateData(data);
      AddChild(button);
      m_events.AddFunction(button, VeldEvent::kClick, [this](IUnknown* sender, UINT, IZentData*) {
        CZentComPtr<IVeldElement> clicked;
        sender->QueryInterface(__uuidof(IVeldElement), reinterpret_cast<void**>(&clicked));
        CZentComPtr<IZentData> data;
        clicked->GetCreateData(&data);
        // Falls back to 2 if the button's data lacks the value, the same result as when no button
        // was clicked.
        result = data->GetIntOr(L"returnValue", 2);
        // The modal code is 0 for either button; the real answer travels in result.
        return Close(0);
      });
    }
    return S_OK;
  }
  int result = 2;

 private:
  CVeldEventListenerHelper<CQuestionBox> m_events;
};

TEST_F(ModalTest, ACustomWindowRunsModallyThroughItsInnerWindow) {
  veld::testing::SetModalScript(L"QuestionBox", L"click No");
  int result = 0;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldStandardWin> box;
    auto* impl = new CQuestionBox(nullptr);
    // Attach takes over the reference the new object starts with. The plain impl pointer is valid
    // only as long as box holds it.
    box.Attach(impl);
    impl->Build();
    EXPECT_TRUE(box->GetHWND() != nullptr);
    EXPECT_EQ(2u, box->GetChildCount());
    int code = -1;
    ASSERT_EQ(S_OK, box->ShowModal(nullptr, 1, &code));
    EXPECT_EQ(0, code);
    // Read through impl while the box is still alive.
    result = impl->result;
    box->Destroy();
  });
  EXPECT_EQ(7, result);
}

TEST_F(ModalTest, WindowsCentreOverTheirOwnerOrTheScreen) {
  CZentComPtr<IVeldElement> owner = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldElement> child = Build(L"platformxtml:Sample.xml|Rows");
  CZentComPtr<IVeldStandardWin> ownerWindow, childWindow;
  owner->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&ownerWindow));
  child->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&childWindow));
  RECT at{100, 50, 400, 250};
  owner->SetRect(&at);
  // The child is 200 x 100 and the owner 300 x 200 at (100, 50), so left is 100 + (300 - 200) / 2
  // = 150 and top is 50 + (200 - 100) / 2 = 100.
  childWindow->CenterWindow(owner->GetHWND());
  RECT r = Rect(child);
  EXPECT_EQ(150, r.left);
  EXPECT_EQ(100, r.top);
  EXPECT_EQ(350, r.right);
  // Without an owner the box is centred on a 1920 x 1080 screen, at (860, 490).
  childWindow->CenterWindow(nullptr);
  r = Rect(child);
  EXPECT_EQ((1920 - 200) / 2, r.left);
  EXPECT_EQ((1080 - 100) / 2, r.top);
}

}  // namespace

// ---- pickers ---------------------------------------------------------------------------------

// Headless pickers are answered by the script of their window; without one nobody can answer
// and the pick is cancelled; a backend answers when no script waits.
TEST_F(ModalTest, PickersAreAnsweredByTheirScriptOrTheBackendAndCancelledWithoutEither) {
  RunOnUiLoop([] {
    std::wstring chosen = L"unchanged";
    // Runs before any script or backend is set. A cancelled pick returns 0 and leaves the caller's
    // string as it was.
    EXPECT_EQ(veld::PickFolder(nullptr, L"t", L"/start", &chosen), 0);
    EXPECT_EQ(chosen, L"unchanged");

    // Typed text runs up to the semicolon, so the space in the path needs no quotes.
    veld::testing::SetModalScript(L"FolderPicker", L"type PathEdit /srv/a b; click OKBtn");
    EXPECT_EQ(veld::PickFolder(nullptr, L"t", L"/start", &chosen), 1);
    EXPECT_EQ(chosen, L"/srv/a b");
    veld::testing::SetModalScript(L"FolderPicker", L"type PathEdit /srv/x; click CancelBtn");
    // The pick before wrote its path here, so the marker is put back to show that Cancel writes
    // nothing.
    chosen = L"unchanged";
    EXPECT_EQ(veld::PickFolder(nullptr, L"t", L"/start", &chosen), 0);
    EXPECT_EQ(chosen, L"unchanged");

    // For several files, quotes separate the names, and one name may contain a space. The folder
    // in the result comes from the request's initial path.
    veld::testing::SetModalScript(L"FilePicker", L"type PathEdit \"a.txt\" \"sub dir\"; click OKBtn");
    veld::PickRequest files;
    files.kind = veld::PickKind::kFiles;
    files.initial = L"/data";
    veld::PickResult result;
    EXPECT_EQ(veld::Pick(files, &result), 1);
    EXPECT_EQ(result.folder, L"/data");
    EXPECT_EQ(result.names, (std::vector<std::wstring>{L"a.txt", L"sub dir"}));

    veld::SetPickerBackend([](const veld::PickRequest& r, veld::PickResult* out) {
      out->path = r.initial + L"/from-dialog";
      return 1;
    });
    // The cancelling FolderPicker script is still registered, and a script takes precedence over
    // the backend, as the last pick shows.
    veld::testing::ClearModalScripts();
    EXPECT_EQ(veld::PickFolder(nullptr, L"t", L"/start", &chosen), 1);
    EXPECT_EQ(chosen, L"/start/from-dialog");
    veld::testing::SetModalScript(L"FolderPicker", L"type PathEdit /scripted; click OKBtn");
    EXPECT_EQ(veld::PickFolder(nullptr, L"t", L"/start", &chosen), 1);
    EXPECT_EQ(chosen, L"/scripted");
    // The backend is set for the whole process, so leaving it would let it answer picks in later
    // tests.
    veld::SetPickerBackend(nullptr);
  });
  // Text without quotes is a single name, spaces included, while an empty pair of quotes yields no
  // name at all.
  EXPECT_EQ(veld::SplitPickedNames(L"plain name"), std::vector<std::wstring>{L"plain name"});
  EXPECT_TRUE(veld::SplitPickedNames(L"\"\"").empty());
}

// Page builders, the welcome page's views, the user's clicks, the install page.
#include "setup/Pages.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "platform/nsis/nsis_host.h"
#include "platform/veld/VeldEvents.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "setup/PathHelpers.h"
#include "setup/PluginFrame.h"
#include "setup/Skin.h"

namespace setup {
namespace {

// The controls whose state lives in PageData::checks. The same ids key checkHandles and are
// registered with each page that shows options.
constexpr int kCheckIds[] = {ctl::kLicenceCheck, ctl::kOption1, ctl::kOption2, ctl::kOption3};
constexpr size_t kMaxInstallPath = 260;
// Full length of the progress bar in its own units; DrawProgress sets the range to 0..460, so a
// width is also a position.
constexpr int kProgressWidth = 460;
// The timer ids tie three places together: start_instfilespage_timer sets them,
// InstallPageTimerProc tells the ticks apart by them, and kill_instfilespage_timer stops them.
constexpr UINT_PTR kPictureTimer = 2;
constexpr UINT_PTR kProgressTimer = 4;
constexpr UINT kProgressTimerMs = 300;
constexpr UINT kMinPictureMs = 200;
constexpr UINT kGetRange = 1031;   // PBM_GETRANGE
constexpr UINT kGetPos = 1032;     // PBM_GETPOS
constexpr UINT kGetText = 0x000D;  // WM_GETTEXT
constexpr wchar_t kAborted[] = L"安装己中止";

// Filled in directly by PBM_GETRANGE, so the two ints must keep this order and size.
struct Range {
  int low;
  int high;
};

// State shared by the page builders, the click handler, the timers and the script's query
// functions. It outlives the single page: the path and the ticks set on one page are read on later
// ones.
struct PageData {
  std::map<int, int> checks = {
      {ctl::kLicenceCheck, 1}, {ctl::kOption1, 1}, {ctl::kOption2, 1}, {ctl::kOption3, 1}};
  std::map<int, HWND> checkHandles;  // the check buttons' window handles, for GetCheck
  std::wstring installPath;
  std::wstring browseTitle;
  // Set by the finish page's close button and reported to the script by GetClose.
  int closed = 0;
  long updateMode = 0;
  std::unique_ptr<CVeldEventListenerHelper<PageData>> events;
  IVeldElement* wiredWindow = nullptr;  // the skin window the listeners belong to
  // Install page.
  std::vector<std::wstring> pictures;
  // Picture to show next, before the modulo in PictureTick. Starting at 1, a list of three is
  // shown in the order 1, 2, 0.
  unsigned counter = 1;
  // Stays -1 until the first picture tick.
  int shown = -1;
  HWND progress = nullptr;
  Range range{0, 0};
  // Last position drawn. Once it equals range.high, ProgressTick draws no more, which is how
  // SetFinish freezes the display.
  int lastPos = 0;
  // Window whose timers are killed. The script passes it separately from the window the timers are
  // set on, and nothing is killed unless guard is nonzero too.
  HWND stopHandle = nullptr;
  long guard = 0;
  HWND bitmapCtrl = nullptr;
  // While this is null, a click on the browse button does nothing.
  std::wstring (*chooser)(const std::wstring&) = nullptr;
};

// Created on first use and never deleted, so no destructor runs on it, or on its listeners, during
// static destruction at exit.
PageData& Data() {
  static PageData* data = new PageData;
  return *data;
}

LRESULT ControlProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Makes a window of zero size whose handle stands for a skin element on the script's side, because
// those elements are not windows themselves. The window class is registered on the first call
// only.
HWND NewControlHandle(HWND page) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ControlProc;
    wc.lpszClassName = L"TavlenSetupControl";
    RegisterClassExW(&wc);
    registered = true;
  }
  return CreateWindowExW(0, L"TavlenSetupControl", L"", 0, 0, 0, 0, 0, page, nullptr, nullptr,
                         nullptr);
}

void Show(int id, bool shown) {
  if (IVeldElement* e = ControlOf(id)) e->SetHidden(shown ? FALSE : TRUE);
}

void ShowNamed(const wchar_t* name, bool shown) {
  IVeldElement* window = SkinWindow();
  if (!window) return;
  CZentComPtr<IVeldElement> e;
  window->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&e));
  if (e) e->SetHidden(shown ? FALSE : TRUE);
}

bool Visible(int id) {
  IVeldElement* e = ControlOf(id);
  return e && e->IsVisible();
}

void SetText(int id, const std::wstring& text) {
  if (IVeldElement* e = ControlOf(id)) e->SetText(text.c_str());
}

// Reads an element's text; a missing element or a failed read gives an empty string. The BSTR
// belongs to the caller, so it is copied and then freed.
std::wstring TextOf(int id) {
  IVeldElement* e = ControlOf(id);
  BSTR text = nullptr;
  if (!e || FAILED(e->GetText(&text))) return L"";
  std::wstring out = text ? text : L"";
  SysFreeString(text);
  return out;
}

// Pushes the stored state into the check box. The stored value leads, so a change event raised by
// this call would only write the same value back.
void SyncCheck(int id) {
  IVeldElement* e = ControlOf(id);
  CZentComPtr<IVeldCheckBox> box;
  if (e) e->QueryInterface(__uuidof(IVeldCheckBox), reinterpret_cast<void**>(&box));
  if (box) box->SetCheck(Data().checks[id] ? TRUE : FALSE);
}

// Brings the skin window to a blank state, so each page builder only has to show what it needs. A
// new control or picture must be added to these lists, or it stays visible on the following pages.
void HideAll() {
  IVeldElement* window = SkinWindow();
  if (!window) return;
  for (int id : {ctl::kTitle,          ctl::kMinimize,      ctl::kClose,          ctl::kInstall,
                 ctl::kOptionsLink,    ctl::kLicenceCheck,  ctl::kAgree,          ctl::kLicenceLink,
                 ctl::kWarning,        ctl::kHidden,        ctl::kLicenceBack,    ctl::kOptionsBack,
                 ctl::kOptionsInstall, ctl::kFolderHeading, ctl::kOptionsHeading, ctl::kOption1,
                 ctl::kOptionLabel1,   ctl::kOption2,       ctl::kOptionLabel2,   ctl::kOption3,
                 ctl::kOptionLabel3,   ctl::kBrowse,        ctl::kPathEdit,       ctl::kPercent,
                 ctl::kLicenceText,    ctl::kFinish,        ctl::kFinishClose}) {
    Show(id, false);
  }
  for (const wchar_t* name : {L"WelcomePicture", L"FinishPicture", L"CarouselPicture",
                              L"ArrowPicture", L"TipBubble", L"ProgressBar"}) {
    ShowNamed(name, false);
  }
}

// Controls common to the options view of the welcome page and the separate custom page. The
// install and back buttons are left out because the custom page does not show them.
const std::vector<int>& OptionControls() {
  static const std::vector<int> ids = {
      ctl::kFolderHeading, ctl::kOptionsHeading, ctl::kOption1, ctl::kOptionLabel1,
      ctl::kOption2,       ctl::kOptionLabel2,   ctl::kOption3, ctl::kOptionLabel3,
      ctl::kBrowse,        ctl::kPathEdit};
  return ids;
}

// The warning and its bubble show only on the welcome view with the licence unticked. The answer
// depends on the page state, so that must be set before this is called.
void UpdateWarning() {
  bool unchecked = Data().checks[ctl::kLicenceCheck] == 0;
  bool welcome = CurrentPageState() == kWelcome;
  Show(ctl::kWarning, welcome && unchecked);
  ShowNamed(L"TipBubble", welcome && unchecked);
}

// Tells ShowWelcomeView where the user comes from, and so which controls it has to hide.
enum class From { kInstall, kLicenceBack, kOptionsBack };

void ShowWelcomeView(From from) {
  for (int id :
       {ctl::kLicenceCheck, ctl::kAgree, ctl::kLicenceLink, ctl::kInstall, ctl::kOptionsLink})
    Show(id, true);
  if (from == From::kOptionsBack) {
    for (int id : {ctl::kOptionsInstall, ctl::kOptionsBack}) Show(id, false);
    for (int id : OptionControls()) Show(id, false);
  } else {
    Show(ctl::kLicenceBack, false);
    Show(ctl::kLicenceText, false);
    if (from == From::kInstall) {
      Show(ctl::kOptionsBack, false);
      Show(ctl::kOptionsInstall, false);
    }
  }
  ShowNamed(L"WelcomePicture", true);
  ShowNamed(L"ArrowPicture", true);
  // The state goes first: UpdateWarning reads it and would otherwise judge by the view being left,
  // keeping the warning hidden with the licence unticked.
  SetPageState(kWelcome);
  UpdateWarning();
  if (IVeldElement* e = ControlOf(ctl::kInstall)) e->SetFocus();
}

// Hides what ShowWelcomeView and UpdateWarning may have shown, before the licence or options view
// takes the same window.
void HideWelcomeControls() {
  for (int id : {ctl::kLicenceCheck, ctl::kAgree, ctl::kLicenceLink, ctl::kWarning, ctl::kInstall,
                 ctl::kOptionsLink}) {
    Show(id, false);
  }
  ShowNamed(L"TipBubble", false);
  ShowNamed(L"WelcomePicture", false);
  ShowNamed(L"ArrowPicture", false);
}

void ShowLicenceView() {
  HideWelcomeControls();
  Show(ctl::kLicenceBack, true);
  Show(ctl::kLicenceText, true);
  SetPageState(kLicence);
}

void ShowOptionsView() {
  HideWelcomeControls();
  for (int id : OptionControls()) Show(id, true);
  Show(ctl::kOptionsInstall, true);
  Show(ctl::kOptionsBack, true);
  SetPageState(kOptions);
}

// Used for clicks that do not change the box by themselves, such as those on its label: the stored
// state is turned over first and the box then follows.
void Flip(int id) {
  Data().checks[id] = Data().checks[id] ? 0 : 1;
  SyncCheck(id);
  if (id == ctl::kLicenceCheck) UpdateWarning();
}

// SendMessageW returns only after the outer window has handled the change, so whatever the next
// page reads must be stored before this call.
void NextPage() { SendMessageW(OuterWindow(), kNextPageMessage, 1, 0); }

void HideWindow() {
  CZentComPtr<IVeldStandardWin> window;
  if (SkinWindow())
    SkinWindow()->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  // 0 is SW_HIDE; ShowWindowNow passes 5, SW_SHOW.
  if (window) window->ShowWindow(0);
}

void ShowWindowNow() {
  CZentComPtr<IVeldStandardWin> window;
  if (SkinWindow())
    SkinWindow()->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  if (window) window->ShowWindow(5);
}

// The user's clicks arrive from the toolkit as clicks of elements; each maps to its control id.
void WireEvents() {
  PageData& d = Data();
  // Each page builder comes through here, but one skin window is wired once. A second set of
  // listeners would run ClickControl twice per click, and a label's tick would flip back at once.
  if (!SkinWindow() || d.wiredWindow == SkinWindow()) return;
  // A new skin window (InitSkin again): the listeners of the old one go with it.
  d.events.reset(new CVeldEventListenerHelper<PageData>(nullptr));
  d.wiredWindow = SkinWindow();
  for (int id : {ctl::kMinimize, ctl::kClose, ctl::kInstall, ctl::kOptionsLink, ctl::kAgree,
                 ctl::kLicenceLink, ctl::kLicenceBack, ctl::kOptionsBack, ctl::kOptionsInstall,
                 ctl::kOptionLabel1, ctl::kOptionLabel2, ctl::kOptionLabel3, ctl::kBrowse,
                 ctl::kFinish, ctl::kFinishClose}) {
    IVeldElement* e = ControlOf(id);
    // Elements that offer IVeldButton report kClick; an element without it reports its clicks as
    // kLinkClick.
    UINT event = VeldEvent::kClick;
    CZentComPtr<IVeldButton> button;
    if (e && FAILED(e->QueryInterface(__uuidof(IVeldButton), reinterpret_cast<void**>(&button)))) {
      event = VeldEvent::kLinkClick;
    }
    // The id is captured by value because the listener runs long after the loop variable is gone.
    d.events->AddFunction(e, event, [id](IUnknown*, UINT, IZentData*) {
      ClickControl(id);
      return S_OK;
    });
  }
  // A check box has already changed itself: the page's state follows it.
  for (int id : kCheckIds) {
    d.events->AddFunction(ControlOf(id), VeldEvent::kCheckChanged,
                          [id](IUnknown*, UINT, IZentData* data) {
                            Data().checks[id] = data->GetIntOr(L"bChecked") ? 1 : 0;
                            if (id == ctl::kLicenceCheck) UpdateWarning();
                            return S_OK;
                          });
  }
}

// Takes a position and a size, while SetRect wants the right and bottom edges.
void PlaceAt(IVeldElement* e, int x, int y, int width, int height) {
  if (!e) return;
  RECT r{x, y, x + width, y + height};
  e->SetRect(&r);
}

IVeldElement* Named(const wchar_t* name) {
  CZentComPtr<IVeldElement> e;
  if (SkinWindow())
    SkinWindow()->GetChildByName(name, __uuidof(IVeldElement), reinterpret_cast<void**>(&e));
  return e;
}

// Controls sized by the skin's images (a missing image gives a size of 0).
void PlaceControls() {
  // The constants are edges within a 520 wide layout, and the image sizes fill in the rest. A
  // finish button 200 wide is centred at (520 - 200) / 2 = 160. A back button 80 wide starts at
  // 410 to end at 490, and the options' install button, 80 wide as well, runs from 320 to 400,
  // leaving a gap of 10.
  SkinImage large = SkinImageOf(L"\\btn_l_normal.png"), small = SkinImageOf(L"\\btn_s_normal.png");
  SkinImage white = SkinImageOf(L"\\btn_s_white_normal.png"),
            browse = SkinImageOf(L"\\btn_white_rightangle.png");
  PlaceAt(ControlOf(ctl::kInstall), 140, 316, large.width, large.height);
  PlaceAt(ControlOf(ctl::kFinish), (520 - large.width) / 2, 380 - large.height, large.width,
          large.height);
  PlaceAt(ControlOf(ctl::kLicenceBack), 490 - small.width, 420 - small.height, small.width,
          small.height);
  PlaceAt(ControlOf(ctl::kOptionsBack), 490 - white.width, 420 - white.height, white.width,
          white.height);
  PlaceAt(ControlOf(ctl::kOptionsInstall), 480 - 2 * small.width, 420 - small.height, small.width,
          small.height);
  PlaceAt(ControlOf(ctl::kBrowse), 351, 166, browse.width, 32);
  for (auto picture : {std::make_pair(L"WelcomePicture", L"\\setting_1.png"),
                       std::make_pair(L"FinishPicture", L"\\setting_4.png")}) {
    SkinImage image = SkinImageOf(picture.second);
    PlaceAt(Named(picture.first), (520 - image.width) / 2, 30, image.width, image.height);
  }
  SkinImage arrow = SkinImageOf(L"\\arrow_right.png");
  PlaceAt(Named(L"ArrowPicture"), 490, 419 - arrow.height, arrow.width, arrow.height);
}

// The common start of every page builder; false when the page is not a window.
bool BeginPage(const char* name, HWND* page) {
  *page = reinterpret_cast<HWND>(static_cast<intptr_t>(PopInt(Group::kPages)));
  if (std::string(name) != "CreateCustomPage") {
    std::wstring format =
        winplat::Utf8ToWide(name) +
        L" begin, parent window handle %lx, current window handle %lx, setsize %dx%d";
    CFuncHelper::WriteLog(kInstallLog, format.c_str(),
                          reinterpret_cast<unsigned long>(OuterWindow()),
                          reinterpret_cast<unsigned long>(*page), 520, 440);
  }
  // SkinWindow is tested as well because the steps below work on the skin's elements.
  if (!*page || !IsWindow(*page) || !SkinWindow()) return false;
  // Everything is hidden and placed before the window is shown; the builders then reveal their own
  // controls.
  WireEvents();
  HideAll();
  PlaceControls();
  SetText(ctl::kTitle, WindowTitle());
  ShowWindowNow();
  return true;
}

// Texts of the page: each taken right before the control that shows it.
void TakeText(int id) { SetText(id, PopString(Group::kPages)); }

// The options view's texts, in the order both pages pass them; the two options start ticked.
void TakeOptionsTexts() {
  // The order of these calls is the order of the script's arguments. Option 3 gets its label here
  // but no new tick, so it keeps the state from before.
  PageData& d = Data();
  TakeText(ctl::kFolderHeading);
  TakeText(ctl::kOptionsHeading);
  d.checks[ctl::kOption1] = 1;
  TakeText(ctl::kOptionLabel1);
  d.checks[ctl::kOption2] = 1;
  TakeText(ctl::kOptionLabel2);
  TakeText(ctl::kOptionLabel3);
  TakeText(ctl::kBrowse);
}

void RegisterChecks(HWND page) {
  for (int id : kCheckIds) {
    HWND& handle = Data().checkHandles[id];
    // A handle that is still a window is used again, so a handle the script got earlier stays
    // valid for GetCheck. Otherwise a new one is made for this page.
    if (!handle || !IsWindow(handle)) handle = NewControlHandle(page);
    nsis::SetDlgItem(page, id, handle);
  }
}

CZentComPtr<IVeldProgressBar> ProgressBarElement() {
  CZentComPtr<IVeldProgressBar> bar;
  if (SkinWindow())
    SkinWindow()->GetChildByName(L"ProgressBar", __uuidof(IVeldProgressBar),
                                 reinterpret_cast<void**>(&bar));
  return bar;
}

// Draws a width from 0 to kProgressWidth; without the bar in the skin it does nothing.
void DrawProgress(int width) {
  CZentComPtr<IVeldProgressBar> bar = ProgressBarElement();
  if (!bar) return;
  bar->SetRange(0, kProgressWidth);
  bar->SetPos(width);
}

// Runs every 300 ms during installation. It first looks for an abort in the installer's status
// text, then copies the hidden native progress bar's position to the skin's bar and percent text.
void ProgressTick() {
  PageData& d = Data();
  if (HWND status = nsis::GetDlgItem(OuterWindow(), ctl::kStatusText)) {
    // Room for 256 characters and the terminator; the size passed with WM_GETTEXT includes the
    // terminator.
    wchar_t text[257] = {};
    SendMessageW(status, kGetText, 257, reinterpret_cast<LPARAM>(text));
    // WM_COMMAND with 2 is IDCANCEL, as if the user had pressed Cancel. The text must equal
    // kAborted exactly.
    if (std::wstring(text) == kAborted) SendMessageW(OuterWindow(), WM_COMMAND, 2, 0);
  }
  if (d.lastPos == d.range.high || !d.progress || !IsWindow(d.progress)) return;
  int pos = static_cast<int>(SendMessageW(d.progress, kGetPos, 0, 0));
  // The display only moves forward; an equal or smaller position is neither drawn nor logged.
  if (pos <= d.lastPos) return;
  d.lastPos = pos;
  // Protects the two divisions below.
  if (d.range.high == 0) return;
  // Position 15000 of 30000 gives a width of 230 and 50 percent. The product is formed in 64 bits,
  // since with 32 a position above about 4.6 million would overflow.
  int width = static_cast<int>(static_cast<long long>(pos) * kProgressWidth / d.range.high);
  int percent = static_cast<int>(static_cast<long long>(pos) * 100 / d.range.high);
  wchar_t text[64];
  std::swprintf(text, 64, L"安装中...%d%%", percent);
  CFuncHelper::WriteLog(kInstallLog, L"InstallPage process %ls!", text);
  CFuncHelper::WriteLog(kInstallLog, L" %d %d %d %d ", 30, 380, 110, 400);
  SetText(ctl::kPercent, text);
  CFuncHelper::WriteLog(kInstallLog, L"draw progress:%d\n", width);
  DrawProgress(width);
}

void PictureTick() {
  PageData& d = Data();
  // The same lock is held by free_instfilespage_bitmap, so the list is not emptied between the
  // test for empty and the use of the index.
  std::lock_guard<std::mutex> lock(PictureLock());
  if (d.pictures.empty()) return;
  // With three pictures a counter of 3 wraps to index 0. The test above keeps the modulo from
  // dividing by zero.
  unsigned index = d.counter % static_cast<unsigned>(d.pictures.size());
  d.counter = index;
  CZentComPtr<IVeldImage> picture;
  if (SkinWindow()) {
    SkinWindow()->GetChildByName(L"CarouselPicture", __uuidof(IVeldImage),
                                 reinterpret_cast<void**>(&picture));
  }
  if (picture) picture->SetImage((L"OSRoot:" + d.pictures[index]).c_str());
  d.shown = static_cast<int>(index);
  d.counter = index + 1;
}

}  // namespace

// Single entry point for the user's actions, called by the listeners of WireEvents with a control
// id. It changes the shared state, switches between the views of the welcome page or sends
// messages to the outer window.
void ClickControl(int id) {
  PageData& d = Data();
  switch (id) {
    case ctl::kInstall:
      // While the button is visible, it moves on only with the licence ticked. When it is hidden,
      // the call leads back to the welcome view instead.
      if (Visible(ctl::kInstall)) {
        if (d.checks[ctl::kLicenceCheck]) NextPage();
      } else {
        ShowWelcomeView(From::kInstall);
      }
      return;
    case ctl::kLicenceCheck:
    // The box itself reports through kCheckChanged and is not wired to this function, so these box
    // cases serve direct calls, while the labels arrive here by click.
    case ctl::kAgree: Flip(ctl::kLicenceCheck); return;
    case ctl::kOption1:
    case ctl::kOption2:
    case ctl::kOption3: Flip(id); return;
    case ctl::kOptionLabel1:
    case ctl::kOptionLabel2:
    // Needs the option ids and the label ids to run in step: the second label is one above the
    // first, so it flips kOption1 + 1.
    case ctl::kOptionLabel3: Flip(ctl::kOption1 + (id - ctl::kOptionLabel1)); return;
    case ctl::kOptionsLink: ShowOptionsView(); return;
    case ctl::kLicenceLink: ShowLicenceView(); return;
    case ctl::kOptionsInstall:
      // Text typed into the edit is stored only here. A folder picked with the browse button is
      // stored at once.
      d.installPath = CutToUnits(TextOf(ctl::kPathEdit), kMaxInstallPath);
      NextPage();
      return;
    case ctl::kOptionsBack: ShowWelcomeView(From::kOptionsBack); return;
    case ctl::kLicenceBack: ShowWelcomeView(From::kLicenceBack); return;
    case ctl::kBrowse:
      if (d.chooser) {
        std::wstring folder = d.chooser(d.browseTitle);
        // An empty result leaves the earlier path and the edit as they were.
        if (!folder.empty()) {
          d.installPath = CutToUnits(folder, kMaxInstallPath);
          SetText(ctl::kPathEdit, d.installPath);
        }
      }
      return;
    case ctl::kMinimize: SendMessageW(OuterWindow(), kWmSysCommand, kScMinimize, 0); return;
    case ctl::kClose:
      // While installing, the close button does nothing: the installation cannot be left half done.
      if (CurrentPageState() != kInstalling) SendMessageW(OuterWindow(), WM_CLOSE, 0, 0);
      return;
    case ctl::kFinish:
      HideWindow();
      // Posted rather than sent, so this handler returns before the outer window changes the page.
      PostMessageW(OuterWindow(), kNextPageMessage, 1, 0);
      return;
    case ctl::kFinishClose:
      // Set before NextPage, because the script may ask GetClose while the page change is still
      // being handled.
      d.closed = 1;
      HideWindow();
      NextPage();
      return;
    default: return;
  }
}

void InstallPageTimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  // A tick that arrives before the install page is ready or after it was left is ignored.
  if (CurrentPageState() != kInstalling) return;
  if (id == kProgressTimer)
    ProgressTick();
  else if (id == kPictureTimer)
    PictureTick();
}

// Drops the listeners together with the remembered window. Clearing the pointer matters because a
// new skin window could get the same address, and WireEvents would then take it for already wired.
void ForgetPageListeners() {
  Data().events.reset();
  Data().wiredWindow = nullptr;
}

int ShownPictureIndex() { return Data().shown; }
std::wstring InstallPath() { return Data().installPath; }
void SetFolderChooserForTesting(std::wstring (*choose)(const std::wstring&)) {
  Data().chooser = choose;
}

}  // namespace setup

using namespace setup;

namespace {

void TimerThunk(HWND hwnd, UINT message, UINT_PTR id, DWORD time) {
  InstallPageTimerProc(hwnd, message, id, time);
}

}  // namespace

SETUP_EXPORT(CreateWelcomePage) {
  // The context has to be stored first, as the pops and pushes of this group work on it. The other
  // exports that take arguments start the same way.
  StoreContext(Group::kPages, SETUP_CONTEXT);
  HWND page = nullptr;
  if (!BeginPage("CreateWelcomePage", &page)) return;
  PageData& d = Data();
  for (int id : {ctl::kMinimize, ctl::kClose}) Show(id, true);
  // From here to the browse title, the order of the pops is the contract with the script. Leaving
  // one out or swapping two would put each later text into the wrong control.
  TakeText(ctl::kInstall);
  TakeText(ctl::kOptionsLink);
  d.checks[ctl::kLicenceCheck] = 1;
  TakeText(ctl::kAgree);
  TakeText(ctl::kLicenceLink);
  TakeText(ctl::kWarning);
  // This text is taken to keep the order, while the control itself stays hidden.
  TakeText(ctl::kHidden);
  TakeText(ctl::kLicenceBack);
  TakeText(ctl::kOptionsBack);
  TakeText(ctl::kOptionsInstall);
  TakeOptionsTexts();
  d.installPath = CutToUnits(PopString(Group::kPages), kMaxInstallPath);
  SetText(ctl::kPathEdit, d.installPath);
  d.browseTitle = PopString(Group::kPages);
  // The stored ticks were reset above, so the boxes are brought into line before the view is
  // shown.
  for (int id : kCheckIds) SyncCheck(id);
  RegisterChecks(page);
  // Comes last, since it sets the page state and decides from the licence tick whether the warning
  // shows.
  ShowWelcomeView(From::kInstall);
}

SETUP_EXPORT(CreateCustomPage) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  HWND page = nullptr;
  if (!BeginPage("CreateCustomPage", &page)) return;
  PageData& d = Data();
  for (int id : {ctl::kMinimize, ctl::kClose}) Show(id, true);
  TakeOptionsTexts();
  for (int id : OptionControls()) Show(id, true);
  for (int id : kCheckIds) SyncCheck(id);
  // No path is passed to this page; it shows the one kept from earlier.
  SetText(ctl::kPathEdit, d.installPath);
  RegisterChecks(page);
  SetPageState(kOptions);
}

SETUP_EXPORT(CreateInstallPage) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  HWND page = nullptr;
  if (!BeginPage("CreateInstallPage", &page)) return;
  // The close button stays hidden as BeginPage left it.
  Show(ctl::kMinimize, true);
  PopString(Group::kPages);  // the page's one text is not shown
  SetText(ctl::kPercent, L"");
  Show(ctl::kPercent, true);
  ShowNamed(L"ProgressBar", true);
  ShowNamed(L"CarouselPicture", true);
  DrawProgress(0);
  // From this state on the timer ticks are acted on and ClickControl ignores the close button.
  SetPageState(kInstalling);
}

SETUP_EXPORT(CreateFinishPage) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  HWND page = nullptr;
  if (!BeginPage("CreateFinishPage", &page)) return;
  Show(ctl::kMinimize, true);
  // This page has its own close button, which also sets the flag for GetClose.
  Show(ctl::kFinishClose, true);
  TakeText(ctl::kFinish);
  Show(ctl::kFinish, true);
  ShowNamed(L"FinishPicture", true);
  SetPageState(kFinished);
  CFuncHelper::WriteLog(kInstallLog, L"CreateFinishPage finish, size %dx%d", 520, 440);
}

SETUP_EXPORT(MoveWindowRect) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  // All five arguments still have to leave the stack, or the script's next pop would get one of
  // them.
  for (int i = 0; i < 5; ++i) PopInt(Group::kPages);
  // Controls are placed by the skin's layout here; the rectangle is taken and not applied.
}

SETUP_EXPORT(GetCheck) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  HWND handle = reinterpret_cast<HWND>(static_cast<intptr_t>(PopInt(Group::kPages)));
  // Stays 0 for a null, dead or unknown handle. The state is looked up by control id and not asked
  // from the window, which holds none.
  int result = 0;
  if (handle && IsWindow(handle)) {
    for (const auto& entry : Data().checkHandles) {
      if (entry.second == handle) result = Data().checks[entry.first];
    }
  }
  PushString(Group::kPages, result ? L"1" : L"0");
}

SETUP_EXPORT(GetClose) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  // The argument is taken from the stack and not used.
  PopString(Group::kPages);
  PushString(Group::kPages, Data().closed ? L"1" : L"0");
}

SETUP_EXPORT(GetInstallPath) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  PushString(Group::kPages, Data().installPath);
}

SETUP_EXPORT(IsValidPath) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  std::wstring path = PopString(Group::kPages);
  std::string bytes = winplat::WideToUtf8(path);
  bool valid = false;
  struct stat st;
  // The limit counts UTF-8 bytes, not characters: 70 Chinese characters of three bytes each make
  // 210 and still pass.
  if (bytes.size() > 210)
    valid = false;
  else if (stat(bytes.c_str(), &st) == 0)
    valid = S_ISDIR(st.st_mode);
  else
    valid = CreateFolderPath(bytes);
  PushString(Group::kPages, valid ? L"1" : L"0");
}

SETUP_EXPORT(SetUpdate) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  Data().updateMode = PopInt(Group::kPages);
}

SETUP_EXPORT(CreateBitmapCtrl) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  // Each declarator is complete before the next begins, so the four pops happen from left to
  // right.
  long dialogA = PopInt(Group::kPages), idA = PopInt(Group::kPages);
  long dialogB = PopInt(Group::kPages), idB = PopInt(Group::kPages);
  if (!dialogA || !idA || !dialogB || !idB) {
    SetUserVariableR0(Group::kPages, L"");
    return;
  }
  PageData& d = Data();
  HWND pageB = reinterpret_cast<HWND>(static_cast<intptr_t>(dialogB));
  HWND a = nsis::GetDlgItem(reinterpret_cast<HWND>(static_cast<intptr_t>(dialogA)),
                            static_cast<int>(idA));
  HWND b = nsis::GetDlgItem(pageB, static_cast<int>(idB));
  // The bar is remembered even if the first control is missing; only the new handle needs both.
  d.progress = b;
  d.lastPos = 0;
  // Fetches both limits into range, with the value 1 choosing the low limit as return value. The
  // range is read once here, so a later change of the bar's limits is not noticed.
  if (b) SendMessageW(b, kGetRange, 1, reinterpret_cast<LPARAM>(&d.range));
  d.bitmapCtrl = a && b ? NewControlHandle(pageB) : nullptr;
  SetUserVariableR0(Group::kPages,
                    d.bitmapCtrl ? std::to_wstring(reinterpret_cast<intptr_t>(d.bitmapCtrl)) : L"");
}

SETUP_EXPORT(start_instfilespage_timer) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  PageData& d = Data();
  HWND timerWindow = reinterpret_cast<HWND>(static_cast<intptr_t>(PopInt(Group::kPages)));
  long count = PopInt(Group::kPages);
  d.pictures.clear();
  // The count comes from the script: no more paths are taken than the stack holds.
  for (long i = 0; i < count && HasArgument(Group::kPages); ++i) {
    std::wstring path = PopString(Group::kPages);
    struct stat st;
    // Only files that exist enter the list, so PictureTick never has to step over a gap.
    if (!path.empty() && stat(winplat::WideToUtf8(path).c_str(), &st) == 0)
      d.pictures.push_back(path);
  }
  // R0 gets the address of the list's first string as decimal text, or nothing for an empty list.
  // The address holds only until the list is cleared or refilled.
  SetUserVariableR0(
      Group::kPages,
      d.pictures.empty() ? L"" : std::to_wstring(reinterpret_cast<intptr_t>(&d.pictures[0])));
  d.stopHandle = reinterpret_cast<HWND>(static_cast<intptr_t>(PopInt(Group::kPages)));
  d.guard = PopInt(Group::kPages);
  // This value is not used but lies before the interval on the stack.
  PopInt(Group::kPages);
  long interval = PopInt(Group::kPages);
  // The comparison is made on the signed value, so 50 and -1 both become 200, while 3000 is kept.
  UINT pictureMs =
      interval <= static_cast<long>(kMinPictureMs) ? kMinPictureMs : static_cast<UINT>(interval);
  if (timerWindow && IsWindow(timerWindow)) {
    SetTimer(timerWindow, kPictureTimer, pictureMs, TimerThunk);
    SetTimer(timerWindow, kProgressTimer, kProgressTimerMs, TimerThunk);
  }
}

SETUP_EXPORT(kill_instfilespage_timer) {
  PageData& d = Data();
  // Takes no arguments and relies on the values kept by start_instfilespage_timer.
  if (d.stopHandle && d.guard) {
    KillTimer(d.stopHandle, kPictureTimer);
    KillTimer(d.stopHandle, kProgressTimer);
  }
}

SETUP_EXPORT(free_instfilespage_bitmap) {
  std::lock_guard<std::mutex> lock(PictureLock());
  // A picture tick that still arrives finds the list empty and returns.
  Data().pictures.clear();
}

SETUP_EXPORT(SetFinish) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  CFuncHelper::WriteLog(kInstallLog, L"Set 100%% finish");
  PageData& d = Data();
  // Marks the bar as complete, so a late ProgressTick returns before drawing and cannot replace
  // the 100% with a smaller number. Its check for an abort comes earlier and still runs.
  d.lastPos = d.range.high;
  DrawProgress(kProgressWidth);
  SetText(ctl::kPercent, L"100%");
}

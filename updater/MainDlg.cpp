/*
 * Runs the upgrade window: it loads the update descriptor, offers or forces the update, follows
 * the download and hands the package to the installer. A message-only window receives commands,
 * timers, download events and install progress, while the toolkit window shows the result; button
 * clicks and the Enter key are turned into commands for the former. m_state steers the flow:
 * OnUpgrade starts the download when idle and installs when called again after it. Silent updates
 * take the same path without a person, and every outcome that ends them closes the window.
 */
#include "updater/MainDlg.h"

#include <algorithm>
#include <cstring>

#include "platform/veld/VeldUtil.h"
#include "platform/win/clock.h"
#include "updater/UpdaterTexts.h"

namespace VurUrar {
namespace Update {

namespace {

const wchar_t kDialogClass[] = L"TavlenUpgraderDialog";
// Posted to end the program after the install hand-off.
constexpr UINT kQuitMessage = WM_APP + 1;
// Posted by the show requests of a second start: the window comes forward.
constexpr UINT kShowMessage = WM_APP + 2;
constexpr int SW_HIDE_ = 0;
constexpr int SW_SHOWNORMAL_ = 1;
// Marks m_sampleBytes as not yet taken, until the first progress report fills it.
constexpr uint32_t kNoSample = 0xFFFFFFFFu;
// The description box keeps at most this many units of the version name.
constexpr size_t kVersionNameUnits = 127;
constexpr double kLineHeight = 16.0;  // the toolkit's text metric

LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* dialog = reinterpret_cast<CMainDlg*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages sent while the window is being created arrive before the user data is set, so they
  // get the default handling.
  if (!dialog || message == WM_DESTROY || message == WM_NCDESTROY)
    return DefWindowProcW(hwnd, message, wParam, lParam);
  return dialog->ProcessWindowMessage(message, wParam, lParam);
}

void RegisterDialogClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &DialogProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kDialogClass;
  // A failed registration leaves the flag false, and the next call tries again.
  registered = RegisterClassExW(&wc) != 0;
}

template <class I>
CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop.
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

CMainDlg::CMainDlg(const UpdaterConfig& config, IUpdaterSystem* system,
                   std::vector<std::wstring> arguments)
    : m_config(config),
      m_system(system),
      m_arguments(std::move(arguments)),
      m_tick(&GetTickCount) {}

CMainDlg::~CMainDlg() {
  // Listeners and message hooks are detached before the tree they point into is destroyed.
  m_events.RemoveAllListeners();
  m_messages.RemoveAll();
  if (m_root) m_root->Destroy();
  if (m_hwnd) {
    DrainDownloadEvents();
    DestroyWindow(m_hwnd);
  }
}

// Progress records still queued for the window belong to it: free them before it goes.
void CMainDlg::DrainDownloadEvents() {
  MSG msg;
  while (PeekMessageW(&msg, m_hwnd, WM_DOWNTASK_EVENT, WM_DOWNTASK_EVENT, PM_REMOVE))
    if (msg.wParam == 0) delete reinterpret_cast<DownloadProgress*>(msg.lParam);
}

int CMainDlg::DoModal() {
  RegisterDialogClass();
  // HWND_MESSAGE makes this an invisible window that only receives messages; what the user sees is
  // m_window.
  m_hwnd = CreateWindowExW(0, kDialogClass, UpdaterText(Text::kCaption).c_str(), 0, 0, 0, 0, 0,
                           HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!m_hwnd) return -1;
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  if (FAILED(Util::Veld::RawCreateVeldElementByXtml(kMainLayout, &m_root)) || !m_root) return -1;
  m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&m_window));
  if (!m_window) return -1;
  if (m_showRequests) m_showRequests->Listen(m_hwnd, kShowMessage);
  // This runs before the modal loop, so where it decides to give up it posts a cancel command,
  // which is handled once the loop runs.
  OnInitDialog();
  if (m_observer) m_observer(*this);
  int code = 0;
  m_window->ShowModal(nullptr, 0, &code);
  // After the installer failed to start or to install, the window stays for the person to read;
  // whatever ends it, the program reports that outcome's own code (a refused package keeps the
  // command's id).
  if (m_state == kInstallFailed &&
      (m_installResult == kResultLaunchFailed || m_installResult == kResultInstallFailed))
    return m_installResult;
  return code;
}

LRESULT CMainDlg::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  switch (message) {
    case WM_COPYDATA:
      OnCopyData(reinterpret_cast<const COPYDATASTRUCT*>(lParam));
      result = TRUE;
      break;
    case WM_COMMAND: {
      // The low word of wParam carries the command id.
      int id = static_cast<int>(wParam & 0xFFFF);
      // The default command installs only while the Upgrade button offers it.
      if ((id == kIdOk || id == kUpgradeButton) && m_upgrade && m_upgrade->IsEnabled()) OnUpgrade();
      if (id == kIdCancel || id == kCancelButton) EndDialog(id);
      break;
    }
    case WM_TIMER: OnTimer(static_cast<UINT_PTR>(wParam)); break;
    case WM_CLOSE: EndDialog(kIdCancel); break;
    case WM_DOWNTASK_EVENT: OnDownloadEvent(wParam, lParam); break;
    case kQuitMessage: EndDialog(kQuitCode); break;
    case kShowMessage:
      m_window->ShowWindow(SW_SHOWNORMAL_);
      m_window->ActivateWindow();
      break;
    default: return DefWindowProcW(m_hwnd, message, wParam, lParam);
  }
  // The observer sees the state after each handled message; messages left to the default procedure
  // return earlier and skip it.
  if (m_observer) m_observer(*this);
  return result;
}

void CMainDlg::EndDialog(int code) {
  // Closing the toolkit window ends ShowModal, and the code becomes its result.
  if (m_window) m_window->Close(code);
}

void CMainDlg::EnsureController() {
  // Callers may come before or after a load: a missing manager is created, and one that is not
  // loaded is loaded again.
  if (!m_mgr) m_mgr.reset(new CUpdateMgr(m_config, m_system));
  if (!m_mgr->IsLoaded()) m_mgr->Load(m_hwnd);
}

bool CMainDlg::IsForced() {
  EnsureController();
  return m_mgr->Descriptor().updateType == kForcedUpdate;
}

bool CMainDlg::IsSilent() {
  EnsureController();
  return m_mgr->Descriptor().silence;
}

void CMainDlg::OnInitDialog() {
  m_window->SetTitle(UpdaterText(Text::kCaption).c_str());
  m_window->CenterWindow(nullptr);
  InitControls();
  m_sampleTime = 0;
  m_sampleBytes = 0;
  m_speed = 0;
  m_state = kIdle;
  m_mgr.reset(new CUpdateMgr(m_config, m_system));
  m_mgr->Load(m_hwnd);  // a failed read shows as no update
  if (IsSilent()) {
    m_window->ShowWindow(SW_HIDE_);
    // ShowModal runs after this hide, so a timer hides the window once more when messages are
    // being handled.
    SetTimer(m_hwnd, kTimerHide, 1, nullptr);
    StartSilent();
    return;
  }
  // Declining the forced update ends the program through the posted cancel command.
  if (!CheckForced()) {
    PostMessageW(m_hwnd, WM_COMMAND, kCancelButton, 0);
    return;
  }
  if (std::find(m_arguments.begin(), m_arguments.end(), L"-tavlen") != m_arguments.end()) {
    ShowInfo();
  } else {
    // Without the expected argument nothing is offered; the user can only cancel.
    SetStatus(UpdaterText(Text::kBadArguments));
    m_cancel->SetEnabled(TRUE);
    m_upgrade->SetEnabled(FALSE);
  }
}

void CMainDlg::InitControls() {
  m_status = Child<IVeldElement>(m_root, L"Status");
  m_description = Child<IVeldElement>(m_root, L"Description");
  m_link = Child<IVeldElement>(m_root, L"DirectLink");
  m_progress = Child<IVeldProgressBar>(m_root, L"Progress");
  m_upgrade = Child<IVeldButton>(m_root, L"UpgradeBtn");
  m_cancel = Child<IVeldButton>(m_root, L"CancelBtn");
  SetStatus(UpdaterText(Text::kCollecting));
  m_status->SetHidden(FALSE);
  m_progress->SetHidden(TRUE);
  m_progress->SetRange(0, 100);
  m_upgrade->SetText(UpdaterText(Text::kUpgrade).c_str());
  m_upgrade->SetEnabled(FALSE);
  m_cancel->SetText(UpdaterText(Text::kCancel).c_str());
  m_link->SetText(UpdaterText(Text::kLinkText).c_str());
  m_events.AddListener(m_upgrade, VeldEvent::kClick, &CMainDlg::OnUpgradeClick);
  m_events.AddListener(m_cancel, VeldEvent::kClick, &CMainDlg::OnCancelClick);
  m_events.AddListener(m_link, VeldEvent::kRichLinkClick, &CMainDlg::OnLinkClick);
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &CMainDlg::OnCloseRequest);
  m_messages.AddTo(m_root);
}

void CMainDlg::SetStatus(const std::wstring& text) { m_status->SetText(text.c_str()); }

bool CMainDlg::CheckForced() {
  if (!IsForced()) return true;
  // The user is asked before the client is ended, and the client gets the chance to end itself.
  if (!Ask(UpdaterText(Text::kForcedQuestion))) return false;
  // A zero id means the client is not running, and there is nothing to end.
  if (DWORD client = m_system->FindProcess(kClientProgram)) m_system->EndProcess(client);
  return true;
}

bool CMainDlg::Ask(const std::wstring& message) {
  CDialogTips tips;
  tips.SetInfo(message);
  return tips.DoModal(m_root);
}

void CMainDlg::ShowInfo() {
  const CUpdateDescriptor& d = m_mgr->Descriptor();
  if (d.updateType == kNoUpdate) {
    SetStatus(Replace(UpdaterText(Text::kUpToDate), L"$Ver$", m_mgr->GetInstalledVersionText()));
    m_upgrade->SetEnabled(FALSE);
    m_upgrade->SetText(UpdaterText(Text::kUpgrade).c_str());
    m_description->SetText(UpdaterText(Text::kUpToDateNotes).c_str());
  } else {
    SetStatus(UpdaterText(Text::kOffer));
    m_upgrade->SetText(UpdaterText(Text::kUpgrade).c_str());
    m_upgrade->SetEnabled(TRUE);
    std::wstring text = UpdaterText(Text::kNewestVersion) +
                        d.versionName.substr(0, kVersionNameUnits) + L"\r\n" +
                        UpdaterText(Text::kNewFeatures) + L"\r\n" + d.description;
    m_description->SetText(text.c_str());
    AdjustScrollBar();
    // A forced update starts without a click; the user has already agreed in CheckForced.
    if (d.updateType == kForcedUpdate) OnUpgrade();
  }
  // The time is recorded for an offer and for "up to date", but not for a forced update.
  if (d.updateType != kForcedUpdate) m_mgr->WriteLastTime();
}

int CMainDlg::StartDownload(int kind) {
  EnsureController();
  m_mgr->SetDownloadKind(kind);
  // Other update types start nothing and still return 0, so a zero result alone does not mean that
  // a transfer runs; StartSilent checks the type for this reason.
  switch (m_mgr->Descriptor().updateType) {
    case kOptionalUpdate: return m_mgr->StartOptional();
    case kForcedUpdate:
      return m_mgr->StartForced([this](const std::wstring& message) { return Ask(message); });
    default: return 0;
  }
}

// Called twice in a normal update: first to download, then to install. m_state stays kDownloading
// after the transfer has ended, so the disabled Upgrade button is what keeps a click or the Enter
// key from installing too early; OnDownloadDone enables it again.
void CMainDlg::OnUpgrade() {
  m_progress->SetHidden(FALSE);
  m_upgrade->SetEnabled(FALSE);
  if (IsForced()) {
    // A forced update cannot be cancelled or closed from here on, until ShowError or a finished
    // install gives both back.
    m_cancel->SetEnabled(FALSE);
    SetCloseEnabled(false);
  }
  if (m_state == kIdle) {
    SetStatus(UpdaterTextNumber(Text::kDownloading, 0));
    m_progress->SetPos(0);
    int result = StartDownload(kDownloadKindBigFile);
    if (result == 0) {
      m_state = kDownloading;
      SetTimer(m_hwnd, kTimerSpeedCheck, kSpeedCheckMs, nullptr);
      m_sampleTime = m_tick();
      // The first report sets the baseline, so the time spent connecting does not lower the
      // measured speed.
      m_sampleBytes = kNoSample;
    } else if (IsSilent()) {
      PostMessageW(m_hwnd, WM_COMMAND, kCancelButton, 0);
    } else {
      // The state is still kIdle, so enabling the button lets the user try the download again.
      ShowError(result);
      m_progress->SetHidden(TRUE);
      m_upgrade->SetEnabled(TRUE);
    }
  } else if (m_state == kDownloading) {
    int result = m_mgr->Install();
    if (!IsSilent()) {
      if (result != 0) {
        // This state matches neither branch of OnUpgrade, so a later call starts nothing; DoModal
        // uses it to choose the exit code.
        m_state = kInstallFailed;
        m_installResult = result;
        ShowError(result);
      } else {
        PostMessageW(m_hwnd, kQuitMessage, 0, 0);
      }
    } else {
      // The silent update is recorded only after a successful install, but the program quits
      // either way.
      if (result == 0) m_mgr->WriteHasSiUpdated();
      PostMessageW(m_hwnd, kQuitMessage, 0, 0);
    }
  }
}

void CMainDlg::StartSilent() {
  if (m_state != kIdle) return;
  SetStatus(UpdaterTextNumber(Text::kDownloading, 0));
  m_progress->SetPos(0);
  if (StartDownload(kDownloadKindBigFile) != 0) {
    PostMessageW(m_hwnd, WM_COMMAND, kCancelButton, 0);
  } else {
    // OnDownloadDone calls OnUpgrade for a silent update, and this state makes that call install
    // instead of downloading again.
    m_state = kDownloading;
    // A silent descriptor that offers no update has nothing to wait for.
    if (m_mgr->Descriptor().updateType != kOptionalUpdate &&
        m_mgr->Descriptor().updateType != kForcedUpdate)
      PostMessageW(m_hwnd, WM_COMMAND, kCancelButton, 0);
  }
}

void CMainDlg::OnDownloadEvent(WPARAM wParam, LPARAM lParam) {
  if (wParam == 0) {
    // The window owns the record from here, and it is freed on every way out.
    std::unique_ptr<DownloadProgress> record(reinterpret_cast<DownloadProgress*>(lParam));
    if (record) OnDownloadProgress(record->thousandths, static_cast<uint32_t>(record->downloaded));
  } else if (wParam == 1) {
    OnDownloadDone(static_cast<int>(lParam));
  }
}

void CMainDlg::OnDownloadProgress(uint32_t thousandths, uint32_t bytes) {
  std::wstring text;
  if (m_state == kDownloading) {
    // Thousandths become whole percent, rounded down: 456 * 100 / 1000 = 45.
    text = UpdaterTextNumber(Text::kDownloading, thousandths * 100 / 1000);
    uint32_t now = m_tick();
    if (m_sampleBytes == kNoSample) {
      m_sampleTime = now;
      // Baseline for the speed. With 1000 bytes here and 5000 bytes 2500 ms later, the speed is
      // 4000 / 2 = 2000 bytes per second, as the time is cut to whole seconds. Waiting for more
      // than 999 ms keeps that divisor at least 1, and the unsigned difference survives a wrap of
      // the tick counter.
      m_sampleBytes = bytes;
    } else if (now - m_sampleTime > 999) {
      // The average since the first report: the sample is taken once.
      m_speed = (bytes - m_sampleBytes) / ((now - m_sampleTime) / 1000);
    }
  }
  m_progress->SetPos(static_cast<LONG>(thousandths * 100 / 1000));
  SetStatus(text);
}

void CMainDlg::OnDownloadDone(int code) {
  if (code != 0) {
    if (IsSilent()) {
      // Nobody is there to read an error, so a silent update simply ends.
      EndDialog(kIdCancel);
      return;
    }
    ShowError(kResultNotStarted);
    m_progress->SetHidden(TRUE);
    // After a failed transfer the button stays off: m_state is still kDownloading, and a click
    // would install.
    m_upgrade->SetEnabled(FALSE);
    return;
  }
  SetStatus(UpdaterText(Text::kDownloaded));
  m_upgrade->SetText(UpdaterText(Text::kInstall).c_str());
  m_upgrade->SetEnabled(TRUE);
  m_progress->SetPos(100);
  KillTimer(m_hwnd, kTimerSpeedCheck);
  // Forced and silent updates go on to the install without a click; others wait for the button,
  // which now reads as install.
  if (IsForced() || IsSilent()) OnUpgrade();
}

void CMainDlg::OnTimer(UINT_PTR id) {
  if (id == kTimerSpeedCheck) {
    // m_speed is 0 until it has been measured, so a download that reports nothing also counts as
    // slow and brings up the link.
    if (m_speed < kSlowBytesPerSecond) {
      m_link->SetText(UpdaterText(Text::kSlowLinkText).c_str());
      m_link->SetHidden(FALSE);
    }
  } else if (id == kTimerHide) {
    // One hide is enough, so the timer stops itself.
    KillTimer(m_hwnd, kTimerHide);
    m_window->ShowWindow(SW_HIDE_);
  }
}

HRESULT CMainDlg::OnLinkClick(IZentData*) {
  m_system->OpenPage(UpdaterText(Text::kPortal));
  return S_OK;
}

void CMainDlg::OnCopyData(const COPYDATASTRUCT* data) {
  // Accepts a block of at least two 32-bit integers with the expected tag; anything else is
  // ignored.
  if (!data || data->dwData != kInstallProgressData || !data->lpData ||
      data->cbData < 2 * sizeof(int32_t))
    return;
  int32_t values[2];
  // The block is copied out, so its alignment does not matter. The first value is the percentage
  // and the second must be 0: {40, 0} moves the bar to 40, and {100, 0} goes on to the finished
  // state below.
  std::memcpy(values, data->lpData, sizeof(values));
  if (values[1] != 0) return;
  uint32_t percent = static_cast<uint32_t>(values[0]);
  SetStatus(UpdaterTextNumber(Text::kInstalling, percent));
  m_progress->SetPos(values[0]);
  if (values[0] != 100) return;
  m_state = kInstalled;
  // The version text below needs a loaded descriptor.
  EnsureController();
  std::wstring text = UpdaterText(Text::kCurrentVersion) +
                      m_mgr->Descriptor().versionName.substr(0, kVersionNameUnits) + L"\r\n\r\n" +
                      UpdaterText(Text::kUpToDateNotes);
  m_description->SetText(text.c_str());
  SetStatus(UpdaterText(Text::kInstalled));
  m_upgrade->SetEnabled(FALSE);
  m_cancel->SetText(UpdaterText(Text::kDone).c_str());
  m_cancel->SetEnabled(TRUE);
  SetCloseEnabled(true);
}

// Codes outside the two groups leave the texts unchanged, but every call gives Cancel and the
// close box back, so that an error during a forced update does not trap the user.
void CMainDlg::ShowError(int code) {
  if (code == kResultUserDeclined) {
    SetStatus(UpdaterText(Text::kMustUpgrade));
  } else if ((code >= 1 && code <= 8) || code == kResultLaunchFailed || code == kResultInstallFailed) {
    SetStatus(UpdaterText(Text::kFailed));
    m_description->SetText(UpdaterText(Text::kOfficialLink).c_str());
  }
  m_cancel->SetEnabled(TRUE);
  SetCloseEnabled(true);
}

// The description shows a scroll bar exactly when it holds more lines than fit.
void CMainDlg::AdjustScrollBar() {
  SIZE size{};
  m_description->GetSize(&size);
  // Each line takes 16 - 1.5 = 14.5 units, so a box 145 high shows 10 lines; a text with 10 line
  // breaks has 11 lines and gets the scroll bar.
  long visible = static_cast<long>(size.cy / (kLineHeight - 1.5));
  BSTR text = nullptr;
  m_description->GetText(&text);
  long lines = 1;
  for (UINT i = 0; text && i < SysStringLen(text); ++i)
    if (text[i] == L'\n') ++lines;
  // GetText hands over the string, and freeing a null one is allowed.
  SysFreeString(text);
  m_description->SetAttribute(L"vscroll", lines > visible ? L"1" : L"0");
}

HRESULT CMainDlg::OnUpgradeClick(IZentData*) {
  // Going through WM_COMMAND gives a click the same enabled check as the Enter key; SendMessageW
  // returns after the command has been handled.
  SendMessageW(m_hwnd, WM_COMMAND, kUpgradeButton, 0);
  return S_OK;
}

HRESULT CMainDlg::OnCancelClick(IZentData*) {
  SendMessageW(m_hwnd, WM_COMMAND, kCancelButton, 0);
  return S_OK;
}

// The close box follows the window menu's Close item: disabled during a forced update.
HRESULT CMainDlg::OnCloseRequest(IZentData* data) {
  if (!m_closeEnabled && data) data->PutInt(L"bCancelClose", 1);
  return S_OK;
}

LRESULT CMainDlg::OnRootMessage(IVeldElement*, UINT message, WPARAM wParam, LPARAM, BOOL& handled) {
  // Key 13 is Enter. It sends the default command, which does nothing while the Upgrade button is
  // disabled.
  if (message == VeldMsg::kKeyDown && wParam == 13) {
    handled = TRUE;
    SendMessageW(m_hwnd, WM_COMMAND, kIdOk, 0);
  }
  return 0;
}

}  // namespace Update
}  // namespace VurUrar

#pragma once
// The updater's main window: shows the offered update, downloads the package when the user asks
// (at once for a forced update, hidden in silent mode), checks it and starts the installer.
//
// The window is the toolkit window "UpdaterMainDlg" of layouts/Updater.xml; its messages
// (commands, timers, download events, install progress) arrive at a message-only window of the
// dialog's own, whose procedure is ProcessWindowMessage.  Buttons send their commands there:
// Upgrade 1008, Cancel 1009, Enter IDOK.
//
//   state        entered when                          left when
//   idle         the window is made                    a download started
//   downloading  a download started (stays after it    the install hand-off failed
//                ended, until the install hand-off)
//   installed    install progress reported 100         never
//   install failed  the install hand-off failed       (install progress 100)
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "updater/DialogTips.h"
#include "updater/UpdateMgr.h"
#include "updater/UpdaterInstance.h"

namespace VurUrar {
namespace Update {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kUpgradeButton = 1008;
constexpr int kCancelButton = 1009;
constexpr UINT_PTR kTimerSpeedCheck = 257;
constexpr UINT_PTR kTimerHide = 258;
constexpr UINT kSpeedCheckMs = 5000;
constexpr uint32_t kSlowBytesPerSecond = 50;
constexpr ULONG_PTR kInstallProgressData = 10001;
constexpr wchar_t kMainLayout[] = L"platformxtml:Updater.xml|UpdaterMainDlg";
constexpr wchar_t kClientProgram[] = L"tavlendesk";
// The dialog ends with this code when the updater quits after the install hand-off.
constexpr int kQuitCode = 0;

class CMainDlg {
 public:
  enum State { kIdle, kDownloading, kInstalled, kInstallFailed };

  CMainDlg(const UpdaterConfig& config, IUpdaterSystem* system,
           std::vector<std::wstring> arguments);
  ~CMainDlg();
  CMainDlg(const CMainDlg&) = delete;
  CMainDlg& operator=(const CMainDlg&) = delete;

  // Builds the window, initialises it and runs it modally; the code that ended it.
  int DoModal();

  // The message map.
  LRESULT ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam);

  bool IsForced();
  bool IsSilent();
  bool CheckForced();

  // For tests and diagnostics.
  State state() const { return m_state; }
  HWND handle() const { return m_hwnd; }
  IVeldElement* root() const { return m_root.p(); }
  CUpdateMgr* controller() { return m_mgr.get(); }
  // Called after the window starts and after every message it handled.
  void SetObserver(std::function<void(CMainDlg&)> observer) { m_observer = std::move(observer); }
  void SetTickSource(std::function<uint32_t()> tick) { m_tick = std::move(tick); }
  // The window listens to them while it runs: a second start brings it forward.
  void SetShowRequests(CShowRequests* requests) { m_showRequests = requests; }

 private:
  void OnInitDialog();
  void InitControls();
  void ShowInfo();
  void OnUpgrade();
  void StartSilent();
  int StartDownload(int kind);
  void OnDownloadEvent(WPARAM wParam, LPARAM lParam);
  void OnDownloadProgress(uint32_t thousandths, uint32_t bytes);
  void OnDownloadDone(int code);
  void OnTimer(UINT_PTR id);
  void OnCopyData(const COPYDATASTRUCT* data);
  void ShowError(int code);
  void AdjustScrollBar();
  void EndDialog(int code);
  bool Ask(const std::wstring& message);
  void EnsureController();
  void DrainDownloadEvents();

  HRESULT OnUpgradeClick(IZentData*);
  HRESULT OnCancelClick(IZentData*);
  HRESULT OnLinkClick(IZentData*);
  HRESULT OnCloseRequest(IZentData* data);
  LRESULT OnRootMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                        BOOL& handled);

  void SetStatus(const std::wstring& text);
  void SetCloseEnabled(bool enabled) { m_closeEnabled = enabled; }

  UpdaterConfig m_config;
  IUpdaterSystem* m_system;
  std::vector<std::wstring> m_arguments;
  HWND m_hwnd = nullptr;

  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IVeldStandardWin> m_window;
  CZentComPtr<IVeldElement> m_status, m_description, m_link;
  CZentComPtr<IVeldProgressBar> m_progress;
  CZentComPtr<IVeldButton> m_upgrade, m_cancel;

  uint32_t m_sampleTime = 0;
  uint32_t m_sampleBytes = 0;
  uint32_t m_speed = 0;
  State m_state = kIdle;
  int m_installResult = 0;  // CUpdateMgr::Install's result in the state install failed
  std::unique_ptr<CUpdateMgr> m_mgr;
  bool m_closeEnabled = true;
  std::function<void(CMainDlg&)> m_observer;
  std::function<uint32_t()> m_tick;
  CShowRequests* m_showRequests = nullptr;
  CVeldEventListenerHelper<CMainDlg> m_events{this};
  veld::CVeldMessageListener<CMainDlg> m_messages{this, &CMainDlg::OnRootMessage};
};

}  // namespace Update
}  // namespace VurUrar

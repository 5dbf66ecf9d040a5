#pragma once
// The settings window of a signed-in user ("VurUrarSetting@VurUrarSetting", layout
// "MainFrame.xml|SettingWnd"): start with the desktop, the sync folder's place in the file
// manager, what closing the main window does, which tray balloons show, the proxy (with a
// connection test on a worker: the test button waits for its answer, the window goes on),
// automatic updates, the mass-change prompt; it leads to the selective-sync
// tree, the wildcard editor and the reset of the sync state.
//
// Options go to the account's option store ("bShowBubbleTips", "bCloseExit", "bAutoUpgrade",
// "bFluctuateWarning"), the proxy to CProxyConfig and to the daemon (22201).  An apply that the
// proxy refuses writes nothing, keeps the window open and keeps the changed flag, so that the
// user's edits are not lost.  UI thread only.
#include <functional>

#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CVurUrarSetting : public CVeldView {
 public:
  // Start with the desktop: a reader and writer in place of the login manager's (tests).
  static void SetAutoRunHooks(std::function<int()> get, std::function<void(int)> set);

  explicit CVurUrarSetting(const CZentStringW& id);
  ~CVurUrarSetting() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void OnClose() override;
  void GetRootElement(IVeldElement** root) override;

  // True when everything was written; false when the proxy was refused (nothing written).
  bool ApplySettings();
  int IsChanged() const { return m_changed; }

 private:
  void LoadControls();
  void BindEvents();
  void FillProxyEdits(int type);
  void MarkChanged();
  void CloseAndDestroy(IZentData* data);

  void OnCloseRequest(IZentData* data);
  void OnOk(IZentData* data);
  void OnCancel(IZentData* data);
  void OnApply(IZentData* data);
  void OnProxyTest(IZentData* data);
  void OnProxyTestDone(int result);
  void EnableProxyTest();
  void OnCheckUpdate(IZentData* data);
  void OnAddressChanged(IZentData* data);
  void OnProxyTypeChanged(IZentData* data);
  void OnSyncDir(IZentData* data);
  void OnResetSync(IZentData* data);
  void OnWildcards(IZentData* data);
  void OnOptionChanged(IZentData* data);
  void OnLinkChanged(IZentData* data);
  void OnExitApp(IZentData* data);
  void OnNotExitApp(IZentData* data);
  void ChooseBubbleMode(IZentData* data, int mode);
  void OnBubbleAll(IZentData* data);
  void OnBubbleErrors(IZentData* data);
  void OnBubbleNone(IZentData* data);

  int m_bubbleMode = 0;
  CZentComPtr<IVeldElement> m_window;
  CZentComPtr<IVeldButton> m_ok, m_cancel, m_apply, m_reset, m_proxyTest, m_syncDir,
      m_checkUpdate, m_wildcards;
  CZentComPtr<IVeldCheckBox> m_autoRun, m_createLink, m_exitApp, m_notExitApp, m_bubbleAll,
      m_bubbleErrors, m_bubbleNone, m_bigChange, m_autoUpdate;
  CZentComPtr<IVeldElement> m_exitGroup;
  CZentComPtr<IVeldComboBox> m_proxyType;
  CZentComPtr<IVeldEdit> m_address, m_port, m_user, m_password;
  CZentComPtr<IVeldText> m_version;
  veld::CVeldEventListenerHelper<CVurUrarSetting> m_events{this};
  int m_changed = 0;
  int m_linkChanged = 0;
  int m_selectedProxyType = 0;
  bool m_proxyChecking = false;  // a connection test runs on a worker
  LifetimeToken m_lifetime;      // last: answers that come after the window are dropped
};

}  // namespace GUI
}  // namespace VurUrar

#pragma once
// The first-run view: the page the main window shows in its own frame the first time an account
// starts syncing, and again when the user changes the sync folder (layout
// "MainFrame.xml|SyncDirSetFrame").  The first page shows the avatar, the membership badge and
// the start button; the settings page shows the local sync folder (with a picker) and the kind
// of cloud sync (with the selective-sync window).  Not a registry view: the main window owns it,
// calls Create with the container it goes into and shows or hides it.
//
//   auto view = std::make_shared<CBeginnerView>();
//   view->Create(container, nullptr);
//   view->Show(TRUE);
//
// A chosen folder that is the file system's root or no folder is refused with a notice and the
// page keeps its folder.  UI thread only.
#include <memory>

#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/mainwnd/MainViewHooks.h"
#include "platform/zentcommon/ZentTimer.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CBeginnerView : public IBeginnerPanel {
 public:
  static constexpr UINT kAlterServerTimer = 1001;
  static constexpr UINT kAlterServerBlockMs = 2000;

  CBeginnerView();
  ~CBeginnerView() override;
  CBeginnerView(const CBeginnerView&) = delete;
  CBeginnerView& operator=(const CBeginnerView&) = delete;

  int Create(IVeldElement* container, void* unused);
  void Show(BOOL show);
  // The main window's panel calls.
  void Create(IVeldElement* parent, int) override { Create(parent, static_cast<void*>(nullptr)); }
  void Show(bool visible) override { Show(visible ? TRUE : FALSE); }
  void Refresh() override { InitViews(); }
  void ShowSettingsPage();
  void InitViews();
  IVeldElement* Root() const { return m_root; }
  int IsFinished() const { return m_finished; }

  void OnAlterLocalSyncPathClick(IZentData* = nullptr);
  void OnAlterServerPathClick(IZentData* = nullptr);
  void OnSettingClick(IZentData* = nullptr);
  void OnSettingBackClick(IZentData* = nullptr);
  void OnStartSyncClick(IZentData* = nullptr);
  void OnOpenLocalClick(IZentData* = nullptr);
  void OnTimer(UINT id);

 private:
  CZentComPtr<IVeldElement> m_root, m_beginFrame, m_userHead, m_vip, m_vipBegin, m_setting,
      m_settingFrame, m_localPathText, m_alterLocal, m_serverPath, m_alterServer, m_settingBack,
      m_start;
  veld::CVeldEventListenerHelper<CBeginnerView> m_events{this};
  std::wstring m_localPath;
  HWND m_owner = nullptr;
  CZentTimerCallback<CBeginnerView> m_timer{this};
  int m_hiddenAtSettings = 0;
  int m_finished = 1;
};

}  // namespace GUI
}  // namespace VurUrar

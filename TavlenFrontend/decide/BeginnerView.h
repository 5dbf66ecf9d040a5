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
// The avatar and the membership badge are the pictures kept in the account pictures' folder
// (loginui/AvatarDownload.h); a missing one is downloaded from the user-information reply's
// address (https only), one transfer per picture at a time, and shown when it arrives: the
// avatar made round, the badge as it is when it is a bounded PNG.  A completion after the view
// is gone does nothing.  The process's HTTP library must be started (the host does it).
//
// A chosen folder that is the file system's root or no folder is refused with a notice and the
// page keeps its folder.  UI thread only.
#include <memory>
#include <string>

#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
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
  bool IsShown() const override { return m_root && m_root->IsHidden() == FALSE; }
  void Start() override { OnStartSyncClick(); }
  void ShowSettingsPage();
  void InitViews();
  IVeldElement* Root() const { return m_root; }
  int IsFinished() const { return m_finished; }
  // The files the avatar and the badge are downloaded into (empty until a download started).
  const std::wstring& HeadImagePath() const { return m_headPath; }
  const std::wstring& LevelIconPath() const { return m_levelPath; }
  bool PicturesLoading() const { return m_headDownload.running || m_levelDownload.running; }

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
  // One picture's transfer, kept while it runs.
  struct PictureDownload {
    std::unique_ptr<CAvatarHttpDownload> transfer;
    bool running = false;
  };
  void Download(PictureDownload& picture, CAvatarHttpDownload::Form form, IVeldElement* image,
                const std::string& address, const std::wstring& path);

  veld::CVeldEventListenerHelper<CBeginnerView> m_events{this};
  std::wstring m_levelPath;
  std::wstring m_headPath;
  PictureDownload m_levelDownload, m_headDownload;
  std::wstring m_localPath;
  HWND m_owner = nullptr;
  CZentTimerCallback<CBeginnerView> m_timer{this};
  int m_hiddenAtSettings = 0;
  int m_finished = 1;
};

}  // namespace GUI
}  // namespace VurUrar

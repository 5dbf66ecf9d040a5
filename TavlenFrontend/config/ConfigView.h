#pragma once
// The configuration panel ("ConfigWnd@ConfigView", layout "MainFrame.xml|ConfigWnd"): the
// account's nickname, membership and expiry, the space used as a bar and a text, the sync
// action, the version, and a column of entries (web drive, settings, local folder, history,
// feedback, updates, main window, log out, quit).  The main window makes it hidden as its child
// and shows it with ShowNearTray (mode 0); the tray shows it in mode 1.  It hides itself after
// every entry click, and on message 908 unless the pointer is on the main window's toggle
// square.  UI thread only.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/src/ViewVeld.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "platform/veld/VeldEvents.h"

namespace VurUrar {
namespace GUI {

class CAvatarHttpDownload;

class TAVLEN_FRONTEND_EXPORT CConfigView : public CVeldView, public ITrayAnchoredPanel {
 public:
  // What the entries ask of the login manager and the sync list manager comes through
  // configui::SetLoginActions (ConfigUi.h).
  // Where the pointer is on the screen (the toggle square test of message 908).
  static void SetCursorSource(std::function<POINT()> source);
  // The desktop's work area for the tray placement; the toolkit's screen when not set.
  static void SetWorkAreaSource(std::function<RECT()> source);

  explicit CConfigView(const CZentStringW& id);
  ~CConfigView() override;

  void Show(int) override {}  // shown only by ShowNearTray
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;

  void InitViews();
  void InitViewsForTray();
  void ShowNearTray(BOOL show, int mode, const POINT& anchor) override;
  BOOL IsVisible();
  int Mode() const { return m_mode; }  // 1 while placed by the tray
  void SetPanelVisibility(BOOL panelVisible, BOOL mainEntryVisible);
  void UpdateSpaceInfo(uint64_t used, uint64_t total);
  void OnNetStatusChanged(int status) { m_netStatus = status; }
  void OnSyncStatusChanged(const CZentStringW& icon, const CZentStringW& text);

  // The bar position for a share of the space: 50 when the total is 0, never below 50.
  static long SpacePosition(uint64_t used, uint64_t total);
  // Whether the membership icon's download is under way.
  bool LevelIconLoadingForTesting() const { return m_levelIconLoading; }

  boost::signals2::signal<void()> m_firstSignal;
  boost::signals2::signal<void()> m_secondSignal;

 private:
  void Fill(int mode);
  void UpdateUserInfoViews();
  void DownloadLevelIcon(const CZentStringW& url);
  void SetBackground(IVeldElement* element, const wchar_t* themePath);
  void SetBarImage(long position, bool lowerKeepsImage);
  LRESULT OnPreMessage(IVeldElement* sender, UINT message, WPARAM wParam, LPARAM lParam,
                       BOOL& handled);
  void RunEntry(IVeldElement* entry);
  void OnBuySpaceClick(IZentData* data);
  void OnBuyVipClick(IZentData* data);
  bool IsEntry(IVeldElement* element, IVeldElement** entry);

  CZentComPtr<IVeldElement> m_root, m_background;
  CZentComPtr<IVeldElement> m_padding;
  CZentComPtr<IVeldElement> m_vipFrame, m_visitWeb, m_changePath, m_changeMode, m_exit,
      m_showMain, m_syncAction, m_visitLocal, m_visitHistory, m_advice, m_exitProcess, m_update,
      m_versionFrame;
  CZentComPtr<IVeldText> m_nickName, m_vipPeriod, m_usedSpace, m_syncState, m_syncActionText,
      m_buySpace, m_buyVip, m_version;
  CZentComPtr<IVeldProgressBar> m_spaceBar;
  CZentComPtr<IVeldImage> m_syncActionImage, m_vipImage;
  veld::CVeldEventListenerHelper<CConfigView> m_events{this};
  veld::CVeldMessageListener<CConfigView> m_messages{this, &CConfigView::OnPreMessage};
  boost::signals2::scoped_connection m_pushConnection, m_netConnection, m_statusConnection;
  CZentStringW m_levelIconPath;
  std::unique_ptr<CAvatarHttpDownload> m_levelIcon;
  bool m_levelIconLoading = false;
  // Set by a click on the membership link until the UI loop's next turn: the same click then
  // reaching the membership entry runs nothing more.
  std::shared_ptr<bool> m_linkTookClick = std::make_shared<bool>(false);
  int m_mode = 0;
  int m_netStatus = 1;
  CZentStringW m_actionText;
  CZentStringW m_actionIcon;
};

}  // namespace GUI
}  // namespace VurUrar

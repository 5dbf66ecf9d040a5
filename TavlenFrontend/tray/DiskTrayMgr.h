#pragma once
// The tray manager: the one owner of the tray icon.  It turns the daemon's notifications (through
// the delegate) into the icon's picture, tooltip and balloons, reacts to sign-in, pause and
// user-information results, keeps the last conflict list for the conflict balloon, and answers
// the mouse on the icon (DiskTrayMgr.cpp: icon and notifications; TrayMenu.cpp: mouse and menu).
//
//   new CYomoSyncTrayMgr;   // the host, after the delegate, the view registry and the login
//   mgr->Mount();           // the delegate's notifications
//
// CDiskTrayMgr is the process's singleton; the main window forwards conflicts to it.  Views are
// opened by their ids through the view registry; the sign-in and the progress are reached through
// TrayLinks.h.  UI thread only.
#include <memory>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/trackable.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/tray/DiskTrayRecverWnd.h"
#include "common/Singleton.h"
#include "ipc/IpcStructs.h"
#include "ipc/KernelIpcStructs.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"

namespace tavlen {
namespace mobox {
struct __tag_user_info_get_rsp;
}
}  // namespace tavlen

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CDiskTrayMgr : public boost::signals2::trackable,
                                           public Singleton<CDiskTrayMgr> {
 public:
  static const int m_nConfigYInterval = 480;

  CDiskTrayMgr();
  virtual ~CDiskTrayMgr();

  virtual void OnMenuDestroy(IZentData* data);
  virtual void CreateMenuInternal(IVeldMenu* menu) = 0;
  virtual int HasTaskToDo() = 0;
  virtual void GetQuitConfirmWording(CZentStringW& wording) = 0;
  virtual void OnNotifySyncState(const ipc::CNotifySyncStateReq&) {}
  virtual void OnNotifySyncStateChange(const ipc::CNotifySyncStateChangeReq&) {}
  virtual void OnNotifySyncFileInfo(const ipc::CNotifySyncFileInfoReq&) {}
  virtual void OnNotifyMessage(const ipc::CNotifyMessageReq& req);
  virtual void OnShowBubbleTip(const ipc::CNotifyShowBubbleTipReq& req);
  virtual void OnNotifyFailIPC(int code);
  virtual void OnTrayMenuInternal();
  virtual void OnSyncHistorySubMenuInternal(IZentData*) {}
  virtual void OnTrayRecreate() {}

  // The delegate's notification signals.
  void Mount();

  HWND GetTrayWnd() const { return m_wnd.GetHWND(); }
  CDiskTrayRecverWnd& get_TrayRecverWnd() { return m_wnd; }
  void ModifyMouseOverTips(const CZentStringW& text) { m_wnd.SetTipText(text); }
  void ShowBubbleTip(const CZentStringW& title, const CZentStringW& text, UINT timeout,
                     bool force) {
    m_wnd.ShowBalloon(title, text, timeout, force);
  }
  void SubscribeSuspendNotify(std::function<void(bool)> callback) {
    m_wnd.SubscribeSuspendNotify(std::move(callback));
  }
  void OnNotifySyncConflict(const ipc::CNotifySyncConflictReq& req);
  void OnConflictBubbleClick();
  void OnDeviceArrival(unsigned long a, unsigned long b);
  void QuitTavlen();
  void OpenLocal();
  void SyncStartImmediately();
  void PutInTestMode(IZentData* data);
  void PutInNormalMode(IZentData* data);

  // Mouse and menu commands (TrayMenu.cpp).
  void OnTrayDoubleClick();
  void OnTrayMenu(const POINT& point);
  HRESULT OnTrayMenuShowMainWnd(IUnknown*, UINT, IZentData* data);
  HRESULT OnVipDateInfoAction(IUnknown*, UINT, IZentData*) { return S_OK; }
  HRESULT OnSyncAction(IUnknown*, UINT, IZentData* data);
  HRESULT OnShowCloudAction(IUnknown*, UINT, IZentData* data);
  HRESULT OnShowLocalAction(IUnknown*, UINT, IZentData* data);
  HRESULT OnTrayMenuSetting(IUnknown*, UINT, IZentData* data);
  HRESULT OnTrayMenuAdvice(IUnknown*, UINT, IZentData* data);
  HRESULT OnTrayMenuChgAccount(IUnknown*, UINT, IZentData* data);
  HRESULT OnTrayMenuLogin(IUnknown*, UINT, IZentData* data);
  HRESULT OnTrayMenuQuit(IUnknown*, UINT, IZentData* data);
  HRESULT OnMenuDestroyEvent(IUnknown*, UINT, IZentData* data);
  void OnMainWnd();
  void OnTrayMenuConfig();

  // What the tray holds now (tests and the host's probe).
  const std::shared_ptr<std::vector<ipc::ConflictItemPair>>& GetConflictItems() const {
    return m_spConflictItems;
  }
  bool IsMenuShowing() const { return m_bMenuShowing != 0; }

 protected:
  // Item builders: each creates, styles, names, sets text and state, hooks 102 when given a
  // handler, appends and returns the item (empty when the menu made none).
  typedef HRESULT (CDiskTrayMgr::*MenuHandler)(IUnknown*, UINT, IZentData*);
  CZentComPtr<IVeldMenuItem> CreateMenuItem(IVeldMenu* menu, const wchar_t* name,
                                            const wchar_t* textId, const wchar_t* image,
                                            MenuHandler handler, bool enabled);
  CZentComPtr<IVeldMenuItem> CreateMenuItem2(IVeldMenu* menu, const wchar_t* name,
                                             const wchar_t* text, const wchar_t* image,
                                             MenuHandler handler, bool enabled);
  CZentComPtr<IVeldMenuItem> CreateMenuItem3(IVeldMenu* menu, const wchar_t* name,
                                             const wchar_t* text, const wchar_t* image,
                                             bool enabled);
  CZentComPtr<IVeldMenuItem> CreateSubMenuItem(IVeldMenu* menu, const wchar_t* name,
                                               const wchar_t* textId, const wchar_t* image,
                                               MenuHandler handler, bool enabled);
  void CreateMenuDelemiter(IVeldMenu* menu);
  // Shows "LoginError@notifyView" with the text; the caller's follow-up runs either way.
  void ShowLoginErrorNotice(const CZentStringW& text);
  CZentComPtr<IVeldMenu> MakeMenu();
  void PopupMenu(IVeldMenu* menu);

  CDiskTrayRecverWnd m_wnd;
  veld::CVeldEventListenerHelper<CDiskTrayMgr> m_menuListeners{this};
  POINT m_ptMenu{0, 0};
  int m_nSyncState = 0;
  int64_t m_nPatchCount = 0;
  int m_bMenuShowing = 0;
  std::shared_ptr<std::vector<ipc::ConflictItemPair>> m_spConflictItems;
  std::vector<boost::signals2::scoped_connection> m_connections;
};

class TAVLEN_FRONTEND_EXPORT CYomoSyncTrayMgr : public CDiskTrayMgr {
 public:
  CYomoSyncTrayMgr();
  ~CYomoSyncTrayMgr() override;

  void OnMenuDestroy(IZentData* data) override;
  void CreateMenuInternal(IVeldMenu* menu) override;
  int HasTaskToDo() override { return 0; }
  void GetQuitConfirmWording(CZentStringW& wording) override;
  void OnNotifySyncState(const ipc::CNotifySyncStateReq& req) override;
  void OnNotifySyncStateChange(const ipc::CNotifySyncStateChangeReq& req) override;
  void OnTrayMenuInternal() override;
  virtual void OnNotifySyncTaskEnd(const ipc::CNotifySyncTaskEndReq& req);

  void OnLoginComplete(unsigned long code);
  void OnSyncIsPausedGet(const ipc::CIsSyncPausedRsp& rsp);
  void OnUserInfoGet(const tavlen::mobox::__tag_user_info_get_rsp& rsp);
  void OnSyncTotalProgressGetComplete(int64_t transfers);
  void OnSyncComplete();

 protected:
  CZentStringW GetSyncConflictTip(const ipc::CNotifySyncStateReq& req);
  void ModifyTrayIf(int flag, const wchar_t* log, int type, const wchar_t* tipId, bool clearBalloon);
  void RebuildOpenMenu();

  CZentComPtr<IVeldMenu> m_spMenu;
  CZentComPtr<IVeldMenuItem> m_spItemVipDate;
  CZentComPtr<IVeldMenuItem> m_spItemShowMainWnd;
  CZentComPtr<IVeldMenuItem> m_spItemSyncStatus;
  CZentComPtr<IVeldMenuItem> m_spItemSyncAction;
  CZentComPtr<IVeldMenuItem> m_spItemCloudFile;
  ipc::CNotifySyncStateChangeReq m_lastStateChange;
  bool m_clearTipPending = false;
};

class TAVLEN_FRONTEND_EXPORT COmbrixTrayMgr : public CDiskTrayMgr {
 public:
  COmbrixTrayMgr();
  void CreateMenuInternal(IVeldMenu*) override {}
  int HasTaskToDo() override;
  void GetQuitConfirmWording(CZentStringW& wording) override;
  void AddNIM();
};

}  // namespace GUI
}  // namespace VurUrar

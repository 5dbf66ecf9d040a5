// The mouse on the tray icon, the tray menu and its commands, and the tray's links to the parts
// of the UI that are not its own (TrayLinks.h).
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "common/ConfigCenter.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

// ---- links -------------------------------------------------------------------------------------

namespace {
// Both links are raw pointers, so the host has to set them to null before it destroys an adapter.
ITrayLogin* g_login = nullptr;
ITrayProgress* g_progress = nullptr;

// Gives an empty pointer when the view manager does not exist, so callers test the result before
// using it.
DiskViewPtr Find(const wchar_t* id) {
  CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr();
  return views ? views->FindView(id) : DiskViewPtr();
}

void Show(const wchar_t* id, int command) {
  if (CDiskViewMgr* views = CDiskViewMgr::GetSingletonPtr())
    views->ShowView(id, command, nullptr, nullptr);
}

// The text goes in as an argument of "%ls" and not as the format itself, so a percent sign in it
// is printed as it stands.
void Log(const wchar_t* text) {
  Tavkit::FrontendLog(1, L"DiskTrayMgr", L"VurUrar::GUI::CDiskTrayMgr", L"%ls", text);
}
}  // namespace

void SetTrayLogin(ITrayLogin* login) { g_login = login; }
ITrayLogin* GetTrayLogin() { return g_login; }
void SetTrayProgress(ITrayProgress* progress) { g_progress = progress; }
ITrayProgress* GetTrayProgress() { return g_progress; }

// Writes each pair as a bag of eight values whose keys are built from side plus field, for example
// "Left" + "Path" gives "LeftPath". GetConflictItems builds the same keys to read them back, so a
// changed name must change in both functions.
void PutConflictItems(IZentData* bag, const std::vector<ipc::ConflictItemPair>& pairs) {
  if (!bag) return;
  CZentComPtr<IZentArray> list;
  if (FAILED(Util::Data::CreateZentArray(&list)) || !list) return;
  for (const ipc::ConflictItemPair& p : pairs) {
    CZentComPtr<IZentData> item;
    // Attach takes over the reference that CreateZentData returns, without adding a second one.
    item.Attach(Util::Data::CreateZentData());
    // A pair whose bag cannot be created is left out, so the stored list may be shorter than the
    // input.
    if (!item) continue;
    const struct {
      const wchar_t* side;
      const ipc::CConflictItem* value;
    } sides[] = {{L"Left", &p.left}, {L"Right", &p.right}};
    for (const auto& s : sides) {
      const std::wstring side = s.side;
      item->PutString((side + L"Path").c_str(), CZentStringW(s.value->path.c_str()).GetString());
      item->PutInt64((side + L"Size").c_str(), s.value->size);
      item->PutInt64((side + L"Mtime").c_str(), s.value->mtime);
      item->PutString((side + L"Sha1").c_str(), CZentStringW(s.value->sha1.c_str()).GetString());
    }
    list->AddInterface(item);
  }
  // The list is stored last, once it is filled. Empty input still stores an empty array, while a
  // failed array creation above leaves the bag untouched.
  bag->PutInterface(L"ConflictItems", list);
}

// Reads back what PutConflictItems stored. A null bag, or one without the list, gives an empty
// vector.
std::vector<ipc::ConflictItemPair> GetConflictItems(IZentData* bag) {
  std::vector<ipc::ConflictItemPair> pairs;
  CZentComPtr<IZentArray> list;
  if (!bag || FAILED(bag->GetInterface(L"ConflictItems", __uuidof(IZentArray),
                                       reinterpret_cast<void**>(&list))) ||
      !list)
    return pairs;
  // Returns the value as UTF-8, or an empty string when the key is missing. The BSTR belongs to
  // the caller of GetString, so it is freed here on both paths; SysFreeString accepts null.
  auto text = [](IZentData* item, const std::wstring& key) {
    BSTR value = nullptr;
    std::string result;
    if (SUCCEEDED(item->GetString(key.c_str(), &value)) && value)
      result = Util::Convert::Utf8FromWS(CZentStringW(value)).GetString();
    SysFreeString(value);
    return result;
  };
  for (ULONG i = 0; i < list->GetCount(); ++i) {
    CZentComPtr<IZentData> item;
    // Entries that are not bags are skipped, so positions in the result can differ from positions
    // in the array.
    if (FAILED(list->GetInterface(i, __uuidof(IZentData), reinterpret_cast<void**>(&item))) ||
        !item)
      continue;
    ipc::ConflictItemPair p;
    // These pointers lead into p, so the loop below fills p itself before it is copied into the
    // result.
    ipc::CConflictItem* sides[] = {&p.left, &p.right};
    const wchar_t* names[] = {L"Left", L"Right"};
    for (int s = 0; s < 2; ++s) {
      const std::wstring side = names[s];
      sides[s]->path = text(item, side + L"Path");
      item->GetInt64((side + L"Size").c_str(), &sides[s]->size);
      item->GetInt64((side + L"Mtime").c_str(), &sides[s]->mtime);
      sides[s]->sha1 = text(item, side + L"Sha1");
    }
    pairs.push_back(p);
  }
  return pairs;
}

// ---- mouse ------------------------------------------------------------------------------------

void CDiskTrayMgr::OnTrayDoubleClick() {
  // Picks the window that matches how far the sign-in has come: main window, second password page,
  // then account page. The most advanced state is tested first, because the account step is also
  // done once the whole sign-in is complete.
  ITrayLogin* login = GetTrayLogin();
  if (login && login->HasLogin()) {
    if (DiskViewPtr main = Find(L"MainWindow@VurUrarMain")) main->Show(1);
    // Returns even when the main window was not found, so a signed-in user never falls through to
    // the sign-in pages.
    return;
  }
  if (login && login->HasAccountLogin()) {
    if (DiskViewPtr view = Find(L"LoginView@Query2ndPwdPanel")) {
      Log(L"在独立密码登陆页面");
      view->Show(1);
    }
    return;
  }
  if (DiskViewPtr view = Find(L"LoginPanel@LoginViewPanel")) {
    Log(L"在账号登陆页面");
    view->Show(1);
    return;
  }
  Log(L"双击托盘，登陆遇到问题，导致登陆页不显示，重新启动程序");
  // Reached only when the account step is not done and its page does not exist, so there is
  // nothing to show and the sign-in is started over.
  if (login) login->ReLoginWhenUpdateTGTError();
}

// Opens the panel for a signed-in user and the popup menu for everyone else. The point is saved
// first because PopupMenu reads it from m_ptMenu.
void CDiskTrayMgr::OnTrayMenu(const POINT& point) {
  m_ptMenu = point;
  ITrayLogin* login = GetTrayLogin();
  if (login && login->HasLogin()) {
    DiskViewPtr view = Find(L"ConfigWnd@ConfigView");
    if (!view) return;
    // Screen y grows downwards, so subtracting moves the anchor up: with point.y 1000 and a scaled
    // interval of 15 the anchor lies at 985.
    const POINT anchor{point.x, point.y - Util::Veld::DPI::ScaleX(m_nConfigYInterval)};
    // The view is known here only by its id, so the cast finds out whether it can be anchored; a
    // view without that interface is shown plainly.
    if (auto* panel = dynamic_cast<ITrayAnchoredPanel*>(view.get()))
      panel->ShowNearTray(1, 1, anchor);
    else
      view->Show(1);
    return;
  }
  OnTrayMenuInternal();
}

// ---- menu ---------------------------------------------------------------------------------------

CZentComPtr<IVeldMenu> CDiskTrayMgr::MakeMenu() {
  // Creates an empty, styled menu, or returns null, which callers must test before adding items.
  CZentComPtr<IVeldMenu> menu;
  if (FAILED(Util::Core::CreateObject(veld::ClsidMenu(), reinterpret_cast<void**>(&menu))))
    menu.Release();
  if (!menu) return menu;
  // Drops the hooks of the previous menu. Listeners for the new menu must therefore be added after
  // MakeMenu returns, or they would be removed here.
  m_menuListeners.RemoveAllListeners();
  menu->Initialize(nullptr, nullptr);
  menu->SetName(L"TrayMenu");
  menu->SetStyle(L"Tk_TrayMenu");
  return menu;
}

void CDiskTrayMgr::PopupMenu(IVeldMenu* menu) {
  // The tray's window comes to the foreground before the popup opens. The position is the one
  // OnTrayMenu saved, so a rebuilt menu appears where the old one was.
  m_wnd.BringToForeground();
  menu->Popup(m_ptMenu.x, m_ptMenu.y);
}

void CDiskTrayMgr::OnTrayMenuInternal() {
  CZentComPtr<IVeldMenu> menu = MakeMenu();
  if (!menu) return;
  CreateMenuInternal(menu);
  PopupMenu(menu);
}

// Does the same as the base version and also tracks that the menu is open, which RebuildOpenMenu
// depends on. The mark is set only once a menu exists, and the destroy hook leads to
// OnMenuDestroy, which clears it.
void CYomoSyncTrayMgr::OnTrayMenuInternal() {
  CZentComPtr<IVeldMenu> menu = MakeMenu();
  if (!menu) return;
  m_bMenuShowing = 1;
  CreateMenuInternal(menu);
  m_menuListeners.AddListener(menu.p(), VeldEvent::kMenuDestroyed,
                              &CDiskTrayMgr::OnMenuDestroyEvent);
  PopupMenu(menu);
}

// Adapts the event signature to OnMenuDestroy, where the actual cleanup is done.
HRESULT CDiskTrayMgr::OnMenuDestroyEvent(IUnknown*, UINT, IZentData* data) {
  OnMenuDestroy(data);
  return S_OK;
}

namespace {
// Ids start at 1 and keep counting across menus, so items of a rebuilt menu do not reuse the ids
// of the menu it replaces. The counter has no lock and relies on the UI thread.
UINT NextItemId() {
  static UINT id = 0;
  return ++id;
}
}  // namespace

// Takes a string id, which is looked up in the "platform" strings, and an image name under
// "platformtheme:". The item is appended after its properties and listener are set. Returns null
// when the menu is null or the item cannot be created.
CZentComPtr<IVeldMenuItem> CDiskTrayMgr::CreateMenuItem(IVeldMenu* menu, const wchar_t* name,
                                                        const wchar_t* textId,
                                                        const wchar_t* image, MenuHandler handler,
                                                        bool enabled) {
  CZentComPtr<IVeldMenuItem> item;
  if (!menu || FAILED(menu->CreateItem(&item)) || !item) return CZentComPtr<IVeldMenuItem>();
  item->SetStyle(L"Tk_TrayMenuItem");
  item->SetName(name);
  item->SetID(NextItemId());
  item->SetText(ZentLoadString(textId, L"platform").GetString());
  item->SetEnabled(enabled ? TRUE : FALSE);
  if (image && *image) item->SetImage((std::wstring(L"platformtheme:") + image).c_str());
  // A null handler registers no listener, so choosing such an item runs no command.
  if (handler) m_menuListeners.AddListener(item.p(), VeldEvent::kMenuItemChosen, handler);
  menu->AppendMenuItem(item);
  return item;
}

// Unlike CreateMenuItem, this takes the finished text instead of a string id and looks for images
// under "platformres:".
CZentComPtr<IVeldMenuItem> CDiskTrayMgr::CreateMenuItem2(IVeldMenu* menu, const wchar_t* name,
                                                         const wchar_t* text,
                                                         const wchar_t* image,
                                                         MenuHandler handler, bool enabled) {
  CZentComPtr<IVeldMenuItem> item;
  if (!menu || FAILED(menu->CreateItem(&item)) || !item) return CZentComPtr<IVeldMenuItem>();
  item->SetStyle(L"Tk_TrayMenuItem");
  item->SetName(name);
  item->SetID(NextItemId());
  item->SetText(text);
  item->SetEnabled(enabled ? TRUE : FALSE);
  if (image && *image) item->SetImage((std::wstring(L"platformres:") + image).c_str());
  if (handler) m_menuListeners.AddListener(item.p(), VeldEvent::kMenuItemChosen, handler);
  menu->AppendMenuItem(item);
  return item;
}

// Makes a row without a handler and in a style of its own; the sync status line uses it, since
// that line only informs.
CZentComPtr<IVeldMenuItem> CDiskTrayMgr::CreateMenuItem3(IVeldMenu* menu, const wchar_t* name,
                                                         const wchar_t* text,
                                                         const wchar_t* image, bool enabled) {
  CZentComPtr<IVeldMenuItem> item;
  if (!menu || FAILED(menu->CreateItem(&item)) || !item) return CZentComPtr<IVeldMenuItem>();
  item->SetStyle(L"Tk_TrayEnableMenuItem");
  item->SetName(name);
  item->SetID(NextItemId());
  item->SetText(text);
  item->SetEnabled(enabled ? TRUE : FALSE);
  if (image && *image) item->SetImage((std::wstring(L"platformres:") + image).c_str());
  menu->AppendMenuItem(item);
  return item;
}

CZentComPtr<IVeldMenuItem> CDiskTrayMgr::CreateSubMenuItem(IVeldMenu* menu, const wchar_t* name,
                                                           const wchar_t* textId,
                                                           const wchar_t* image,
                                                           MenuHandler handler, bool enabled) {
  CZentComPtr<IVeldMenuItem> item = CreateMenuItem(menu, name, textId, image, handler, enabled);
  // CreateMenuItem has already set the ordinary style, so the submenu style has to be set after it
  // to take effect.
  if (item) item->SetStyle(L"Tk_TraySubMenuItem");
  return item;
}

void CDiskTrayMgr::CreateMenuDelemiter(IVeldMenu* menu) {
  CZentComPtr<IVeldMenuItem> item;
  if (!menu || FAILED(menu->CreateItem(&item)) || !item) return;
  item->SetSeparator(TRUE);
  menu->AppendMenuItem(item);
}

// Fills the menu for one of three states: signed in, sign-in under way, or signed out. The state
// is read once while building, so a later change shows only when the menu is built again.
void CYomoSyncTrayMgr::CreateMenuInternal(IVeldMenu* menu) {
  m_spMenu = menu;
  ITrayLogin* login = GetTrayLogin();
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  // Without a configuration centre this is false, and the logout item of the signed-in menu is
  // then shown disabled.
  const bool initComplete = centre && centre->IsInitComplete();
  if (login && login->HasLogin()) {
    m_spItemVipDate = CreateMenuItem2(menu, L"MenuItemVipDate", L"会员状态", nullptr,
                                      &CDiskTrayMgr::OnVipDateInfoAction, true);
    CreateMenuDelemiter(menu);
    m_spItemShowMainWnd = CreateMenuItem2(menu, L"MenuItemShowMainWnd", L"显示主界面", nullptr,
                                          &CDiskTrayMgr::OnTrayMenuShowMainWnd, true);
    CreateMenuDelemiter(menu);
    CZentStringW image, action;
    if (ITrayProgress* progress = GetTrayProgress()) progress->GetStatusImageAndText(image, action);
    // The status row and its action come as a pair: if either string is empty, as it is without a
    // progress link, both rows and their separator are left out.
    if (!image.IsEmpty() && !action.IsEmpty()) {
      // The first string from the progress link serves as the label of this row. The item is kept
      // because RebuildOpenMenu uses it to find the open menu.
      m_spItemSyncStatus = CreateMenuItem3(menu, L"MenuItemSyncStatus", image, nullptr, false);
      m_spItemSyncAction = CreateMenuItem2(menu, L"MenuItemSyncAction", action, nullptr,
                                           &CDiskTrayMgr::OnSyncAction, true);
      CreateMenuDelemiter(menu);
    }
    m_spItemCloudFile = CreateMenuItem2(menu, L"ShowCloudFile", L"查看云端文件", nullptr,
                                        &CDiskTrayMgr::OnShowCloudAction, true);
    CreateMenuItem2(menu, L"MenuItemAdvice", L"查看本地文件", nullptr,
                    &CDiskTrayMgr::OnShowLocalAction, true);
    CreateMenuDelemiter(menu);
    CreateMenuItem2(menu, L"MenuItemSettings", L"设置", nullptr, &CDiskTrayMgr::OnTrayMenuSetting,
                    true);
    CreateMenuItem(menu, L"MenuItemAdvice", L"SyncTavlenAdvice", nullptr,
                   &CDiskTrayMgr::OnTrayMenuAdvice, true);
    CreateMenuDelemiter(menu);
    CreateMenuItem(menu, L"MenuItemLogout", L"LogoutSyncTavlen", L"MainFrame\\ic_exit.png",
                   &CDiskTrayMgr::OnTrayMenuChgAccount, initComplete);
  } else if (login && login->IsLoginInProgress()) {
    CreateMenuItem(menu, L"MenuItemChangeAccount", L"LogoutSyncTavlen", nullptr,
                   &CDiskTrayMgr::OnTrayMenuChgAccount, true);
  } else {
    CreateMenuItem(menu, L"MenuItemLogin", L"LoginSyncTavlen", nullptr,
                   &CDiskTrayMgr::OnTrayMenuLogin, true);
  }
  // Quit is added in all three states, after the state's own items.
  CreateMenuItem(menu, L"MenuItemQuit", L"QuitSyncTavlen", nullptr, &CDiskTrayMgr::OnTrayMenuQuit,
                 true);
}

// Clears the open mark and lets go of the sync items, so a later RebuildOpenMenu returns at once
// instead of working on a destroyed menu.
void CYomoSyncTrayMgr::OnMenuDestroy(IZentData*) {
  m_bMenuShowing = 0;
  m_spItemSyncAction.Release();
  m_spItemSyncStatus.Release();
  m_menuListeners.RemoveAllListeners();
}

void CYomoSyncTrayMgr::RebuildOpenMenu() {
  // A menu without the status row shows no sync state, so there is nothing to refresh.
  if (!m_bMenuShowing || !m_spItemSyncStatus) return;
  CZentComPtr<IVeldElement> parent;
  // The open menu is found through the status item's parent, which must happen before the item is
  // released below.
  m_spItemSyncStatus->GetParent(&parent);
  CZentComPtr<IVeldMenu> open;
  if (parent) parent->QueryInterface(__uuidof(IVeldMenu), reinterpret_cast<void**>(&open));
  m_spItemSyncAction.Release();
  m_spItemSyncStatus.Release();
  // The menu's destruction would clear the showing mark: the hooks go first.
  m_menuListeners.RemoveAllListeners();
  if (open) open->CloseMenu();
  // Builds the menu from the current state and pops it up at the point still held in m_ptMenu.
  OnTrayMenuInternal();
}

// Both sync notifications lead to the same rebuild, because the status and action texts are
// fetched only while the menu is being built.
void CYomoSyncTrayMgr::OnSyncComplete() { RebuildOpenMenu(); }
void CYomoSyncTrayMgr::OnNotifySyncTaskEnd(const ipc::CNotifySyncTaskEndReq&) { RebuildOpenMenu(); }

// ---- commands --------------------------------------------------------------------------------------

HRESULT CDiskTrayMgr::OnTrayMenuShowMainWnd(IUnknown*, UINT, IZentData*) {
  ITrayLogin* login = GetTrayLogin();
  if (login && login->HasLogin())
    if (DiskViewPtr main = Find(L"MainWindow@VurUrarMain")) main->Show(1);
  return S_OK;
}

HRESULT CDiskTrayMgr::OnSyncAction(IUnknown*, UINT, IZentData*) {
  if (ITrayProgress* progress = GetTrayProgress()) progress->DoSyncAction();
  return S_OK;
}

HRESULT CDiskTrayMgr::OnShowCloudAction(IUnknown*, UINT, IZentData*) {
  CFmtString fmt;
  Url::GetSignFmt(fmt);
  // Values must be in the formatter before DoFormat, which fills them into the TAVLEN_URL
  // template; WHERE is written as a decimal number.
  fmt.PropertyDWord(L"WHERE", 1002, L"%lu");
  const CZentStringW url = fmt.DoFormat(Url::LoadURLString(L"TAVLEN_URL"));
  Url::OpenUrl(url.GetString(), 15);
  return S_OK;
}

HRESULT CDiskTrayMgr::OnShowLocalAction(IUnknown*, UINT, IZentData*) {
  OpenLocal();
  return S_OK;
}

HRESULT CDiskTrayMgr::OnTrayMenuSetting(IUnknown*, UINT, IZentData*) {
  Show(L"VurUrarSetting@VurUrarSetting", 5);
  return S_OK;
}

HRESULT CDiskTrayMgr::OnTrayMenuAdvice(IUnknown*, UINT, IZentData*) {
  Show(L"AdviceSupport@AdviceSupport", 5);
  return S_OK;
}

HRESULT CDiskTrayMgr::OnTrayMenuChgAccount(IUnknown*, UINT, IZentData* data) {
  // An event without data is ignored, so it can't bring up the logout confirmation.
  if (!data) return S_OK;
  if (ITrayLogin* login = GetTrayLogin()) login->LogoutWithConfirm();
  return S_OK;
}

HRESULT CDiskTrayMgr::OnTrayMenuLogin(IUnknown*, UINT, IZentData* data) {
  if (!data) return S_OK;
  ITrayLogin* login = GetTrayLogin();
  // Both flags are false without a login link. The branches below therefore may use login
  // unchecked wherever account is true, while the last branch has to test it.
  const bool signedIn = login && login->HasLogin();
  const bool account = login && login->HasAccountLogin();
  // Only the second password is outstanding, so its page is shown; if that page does not exist,
  // the sign-in starts over.
  if (!signedIn && account) {
    if (DiskViewPtr view = Find(L"LoginView@Query2ndPwdPanel")) {
      Log(L"托盘登陆，在独立密码登陆页面");
      view->Show(1);
    } else {
      Log(L"托盘登陆，SSO已经登陆完成，但是独立密码页没有初始化，重新启动程序");
      login->ReLoginWhenUpdateTGTError();
    }
  } else if (account) {
    Log(L"托盘登陆的其他情况，重新启动程序");
    // Signed in although the menu offered sign-in: the menu was built for an earlier state, and
    // the sign-in is started over.
    login->ReLoginWhenUpdateTGTError();
  } else if (DiskViewPtr view = Find(L"LoginPanel@LoginViewPanel")) {
    Log(L"托盘登陆，在账号登陆页面");
    view->Show(1);
  } else {
    Log(L"托盘菜单登陆问题，导致登陆页不显示，重新启动程序");
    if (login) login->ReLoginWhenUpdateTGTError();
  }
  return S_OK;
}

HRESULT CDiskTrayMgr::OnTrayMenuQuit(IUnknown*, UINT, IZentData*) {
  // The click is reported before QuitTavlen starts the quit.
  CDataReportSupport::ReportClickQuit();
  QuitTavlen();
  return S_OK;
}

void CDiskTrayMgr::OnMainWnd() {
  ITrayLogin* login = GetTrayLogin();
  if (login && login->HasLogin()) Show(L"MainWindow@VurUrarMain", 5);
}

void CDiskTrayMgr::OnTrayMenuConfig() { Show(L"LoginPanel@ProxySetting", 1); }

}  // namespace GUI
}  // namespace VurUrar

// Popup menus and web controls.
//
// A menu lives for one popup: choosing an item fires 102 and closes it, and a closed menu is
// destroyed, which fires 4098, so that its owner can drop the item hooks.  A web control keeps
// the page's address, cookies and registered external names; page calls arrive through
// InvokeFromPage and go to the script host, calls into the page are recorded (a backend opens
// the page in the user's browser, where no script bridge reaches).
#include <algorithm>
#include <cwctype>

#include "platform/veld/VeldBackend.h"
#include "platform/veld/VeldMetrics.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldTesting.h"
#include "platform/win/shell.h"

namespace veld {

namespace {
// The menu that popped up last and is still open (not counted: a menu clears it as it goes).
CVeldNode* g_openMenu = nullptr;
// A menu's rows by the fixed metric: text with room for an icon and a sub-menu arrow.
constexpr LONG kMenuItemHeight = 24;
constexpr LONG kMenuSeparatorHeight = 9;
constexpr LONG kMenuBorder = 4;
constexpr LONG kMenuTextPadding = 64;
constexpr LONG kMenuMinWidth = 120;
}  // namespace

void ForgetOpenMenu(CVeldNode* menu) {
  if (g_openMenu == menu) g_openMenu = nullptr;
}

namespace testing {
IVeldMenu* OpenMenu() {
  return g_openMenu && g_openMenu->IsOpen() ? static_cast<IVeldMenu*>(g_openMenu) : nullptr;
}
}  // namespace testing

HRESULT CVeldNode::Initialize(IVeldElement* parent, IUnknown*) {
  m_menuParent = parent;
  return S_OK;
}

HRESULT CVeldNode::CreateItem(IVeldMenuItem** item) {
  if (!item) return E_POINTER;
  *item = nullptr;
  if (m_kind != Kind::kMenu || m_destroyed) return E_FAIL;
  *item = CVeldNode::Create(Kind::kMenuItem);
  return S_OK;
}

HRESULT CVeldNode::AppendMenuItem(IVeldMenuItem* item) {
  CVeldNode* node = NodeOf(item);
  if (m_kind != Kind::kMenu || !node || node->m_kind != Kind::kMenuItem) return E_INVALIDARG;
  return AddChild(item);
}

HRESULT CVeldNode::AppendItem(const wchar_t* itemTemplate, const wchar_t* text, UINT id,
                              IVeldMenuItem** item) {
  CZentComPtr<IVeldMenuItem> created;
  HRESULT hr = CreateItem(&created);
  if (FAILED(hr)) return hr;
  created->SetStyle(itemTemplate);
  created->SetText(text);
  created->SetID(id);
  hr = AppendMenuItem(created);
  if (SUCCEEDED(hr) && item) return created.CopyTo(item);
  return hr;
}

HRESULT CVeldNode::SetSeparator(BOOL separator) {
  m_separator = separator ? TRUE : FALSE;
  Changed();
  return S_OK;
}

// The menu's size by the fixed metric (its widest item, a row per item) opened at the point and
// kept on the point's screen; a backend that measures its own menu pops it at the point.
HRESULT CVeldNode::Popup(LONG x, LONG y) {
  if (m_kind != Kind::kMenu || m_destroyed) return E_FAIL;
  LONG width = kMenuMinWidth, height = 2 * kMenuBorder;
  for (CVeldNode* c : m_childNodes) {
    if (c->m_kind != Kind::kMenuItem || c->m_hidden) continue;
    LONG textWidth = 0, textHeight = 0;
    MeasureText(c->m_text, &textWidth, &textHeight);
    width = std::max(width, textWidth + kMenuTextPadding);
    height += c->m_separator ? kMenuSeparatorHeight : kMenuItemHeight;
  }
  m_popupAt = POINT{x, y};
  m_rect = PopupAt(m_popupAt, width, height, ScreenAt(m_popupAt).available);
  m_menuOpen = true;
  m_hidden = FALSE;
  g_openMenu = this;
  if (Backend()) Backend()->OnWindowShown(this);
  return S_OK;
}

HRESULT CVeldNode::ChooseMenuItem(UINT id) {
  if (m_kind != Kind::kMenu || !m_menuOpen) return E_FAIL;
  CZentComPtr<IUnknown> keep(Identity());
  for (CVeldNode* c : m_childNodes) {
    if (c->m_kind != Kind::kMenuItem || c->m_menuId != id || c->m_separator) continue;
    if (!c->m_enabled || c->m_hidden) return S_FALSE;
    CZentComPtr<IUnknown> keepItem(c->Identity());
    CZentComPtr<IZentData> data;
    data.Attach(Util::Data::CreateZentData());
    data->PutInt(L"nID", static_cast<int32_t>(id));
    data->PutInterface(L"pItem", c->Identity());
    c->FireEvent(VeldEvent::kMenuItemChosen, data);
    FireEvent(VeldEvent::kMenuItemChosen, data);
    CloseMenu();
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CVeldNode::CloseMenu() {
  if (m_kind != Kind::kMenu || m_destroyed) return S_FALSE;
  m_menuOpen = false;
  m_hidden = TRUE;
  ForgetOpenMenu(this);
  if (Backend()) Backend()->OnWindowHidden(this);
  return Destroy();
}

HRESULT CVeldNode::SetID(UINT id) {
  m_menuId = id;
  return S_OK;
}

HRESULT CVeldNode::SetSubMenu(IVeldMenu* menu) {
  m_subMenu = menu;
  return S_OK;
}

HRESULT CVeldNode::GetSubMenu(IVeldMenu** menu) {
  if (!menu) return E_POINTER;
  *menu = nullptr;
  if (!m_subMenu) return S_FALSE;
  return m_subMenu.CopyTo(menu);
}

// ---- web control

namespace {

std::wstring ArgumentText(const VARIANT& v) {
  com::Variant value(v);
  std::wstring text;
  bool flag = false;
  int64_t number = 0;
  if (value.Type() == VT_BSTR && value.GetText(&text)) return L"\"" + text + L"\"";
  if (value.Type() == VT_BOOL && value.GetBool(&flag)) return flag ? L"true" : L"false";
  if (value.GetInt64(&number)) return std::to_wstring(number);
  return L"undefined";
}

}  // namespace

HRESULT CVeldNode::Navigate(const wchar_t* url) {
  std::wstring address = url ? url : L"";
  if (!winplat::IsWebAddress(address)) return E_INVALIDARG;
  m_location = address;
  if (Backend()) Backend()->OnNavigate(this, address);
  Changed();
  return S_OK;
}

HRESULT CVeldNode::GetLocation(BSTR* url) { return PutText(m_location, url); }

HRESULT CVeldNode::SetCookie(const wchar_t* url, const wchar_t* name, const wchar_t* value) {
  if (!url || !name || !*name) return E_INVALIDARG;
  m_cookies[std::wstring(url) + L"\n" + name] = value ? value : L"";
  return S_OK;
}

HRESULT CVeldNode::GetCookie(const wchar_t* url, const wchar_t* name, BSTR* value) {
  if (!url || !name || !value) return E_INVALIDARG;
  *value = nullptr;
  auto it = m_cookies.find(std::wstring(url) + L"\n" + name);
  if (it == m_cookies.end()) return S_FALSE;
  return PutText(it->second, value);
}

HRESULT CVeldNode::SetScriptHost(IVeldWebHost* host) {
  m_scriptHost = host;
  return S_OK;
}

HRESULT CVeldNode::RegisterExternalName(const wchar_t* name) {
  if (!name || !*name) return E_INVALIDARG;
  if (IsExternalName(name)) return S_FALSE;
  m_externalNames.emplace_back(name);
  return S_OK;
}

BOOL CVeldNode::IsExternalName(const wchar_t* name) {
  return name &&
         std::find(m_externalNames.begin(), m_externalNames.end(), name) != m_externalNames.end();
}

HRESULT CVeldNode::InvokeFromPage(const wchar_t* name, DISPPARAMS* params, VARIANT* result) {
  if (!IsExternalName(name)) return DISP_E_UNKNOWNNAME;
  if (!m_scriptHost) return E_FAIL;
  CZentComPtr<IVeldWebHost> host = m_scriptHost;
  DISPPARAMS none{};
  return host->Invoke(name, params ? params : &none, result);
}

HRESULT CVeldNode::CallScript(const wchar_t* function, DISPPARAMS* params) {
  if (!function || !*function) return E_INVALIDARG;
  std::wstring call = std::wstring(function) + L"(";
  for (UINT i = 0; params && i < params->cArgs; ++i) {
    if (i) call += L",";
    call += ArgumentText(*com::ScriptArgument(params, i));
  }
  m_scriptCalls.push_back(call + L")");
  return S_OK;
}

}  // namespace veld

// The embedded-page bridge: the callback table, the built-in functions and the trust checks.
#include "TavlenFrontend/CommonCtrls/WebCtrl/JSHandler.h"

#include <json/json.h>

#include <cwctype>

#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "common/AccountFacts.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentText.h"

namespace {

const wchar_t kModule[] = L"JSHandler";
const char kOriginsSection[] = "platform";
const char kOriginsValue[] = "PageBridgeOrigins";
// This text enters the list without passing through OriginOf, so it must already have that
// function's form: lower case, no default port, no trailing slash.
const wchar_t kDefaultOrigin[] = L"https://tavlen.zenvoro.com";
constexpr UINT kMessageBoxType = 0x41;  // OK and Cancel with the information icon

// A string argument, or empty for another kind.
std::wstring TextArgument(const DISPPARAMS* params, UINT index) {
  const VARIANT* value = com::ScriptArgument(params, index);
  if (!value || value->vt != VT_BSTR || !value->bstrVal) return std::wstring();
  return std::wstring(value->bstrVal, SysStringLen(value->bstrVal));
}

// Clears what the variant held, so a handler may set true first and false later. The variant must
// be initialised, since VariantClear reads its type.
void SetBool(VARIANT* result, bool value) {
  if (!result) return;
  VariantClear(result);
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

UINT ArgumentCount(const DISPPARAMS* params) { return params ? params->cArgs : 0; }

// "scheme://host[:port]" of an absolute http or https address, lower case; empty otherwise.
std::wstring OriginOf(const std::wstring& address) {
  size_t colon = address.find(L"://");
  if (colon == std::wstring::npos) return std::wstring();
  std::wstring scheme = address.substr(0, colon);
  for (wchar_t& ch : scheme) ch = static_cast<wchar_t>(towlower(ch));
  if (scheme != L"http" && scheme != L"https") return std::wstring();
  size_t start = colon + 3;
  // The host ends at the first slash, question mark or hash, so a host name written later in a
  // path or query does not count.
  size_t end = address.find_first_of(L"/?#", start);
  std::wstring authority =
      address.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
  // Credentials before "@" would let "https://trusted@evil" pass as the trusted host.
  if (authority.empty() || authority.find(L'@') != std::wstring::npos) return std::wstring();
  for (wchar_t& ch : authority) ch = static_cast<wchar_t>(towlower(ch));
  // The default port is dropped so that equal origins compare equal as text: "Shop:443" in an
  // https address becomes "shop", while "shop:80" there keeps its port. The size test keeps a bare
  // ":443" from shrinking to an empty host.
  if (scheme == L"https" && authority.size() > 4 &&
      authority.compare(authority.size() - 4, 4, L":443") == 0) {
    authority.resize(authority.size() - 4);
  } else if (scheme == L"http" && authority.size() > 3 &&
             authority.compare(authority.size() - 3, 3, L":80") == 0) {
    authority.resize(authority.size() - 3);
  }
  return scheme + L"://" + authority;
}

std::wstring FromBstr(BSTR text) {
  return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

}  // namespace

JSHandler::JSHandler() {
  m_host.Attach(new CWebJSHostSink<JSHandler>(this, &JSHandler::JSInvoke));
  m_observer.Attach(new CEventObserver<JSHandler>(this, &JSHandler::OnEvent));
  // The built-ins enter the table before an owner can call AddCallback, so an owner's callback of
  // the same name replaces the built-in.
  AddCallback(L"Test", &JSHandler::OnTest, this);
  AddCallback(L"GetCkey", &JSHandler::OnGetCkey, this);
  AddCallback(L"GetKyxToken", &JSHandler::OnGetKyxToken, this);
  AddCallback(L"RefreshSkey", &JSHandler::OnRefreshSkey, this);
  AddCallback(L"MessageBox", &JSHandler::OnMessageBox, this);
  AddCallback(L"OpenURL", &JSHandler::OnOpenURL, this);
  AddCallback(L"KyxLoginFin", &JSHandler::OnKyxLoginFin, this);
  // Every bridge hears the key refreshes of the others through the toolkit's event service.
  CZentComPtr<IVeldEventService> events;
  if (SUCCEEDED(
          Tavkit::FindService(__uuidof(IVeldEventService), reinterpret_cast<void**>(&events))) &&
      events) {
    events->AddEventListener(kRefreshSkeyEvent, m_observer);
  }
}

// Both sinks hold a plain pointer to this object and may outlive it in the web control or the
// event service. They are cut off first, so that a late call does not reach a table being torn
// down.
JSHandler::~JSHandler() {
  m_host->ClearTarget();
  m_observer->ClearCallback();
  CZentComPtr<IVeldEventService> events;
  if (SUCCEEDED(
          Tavkit::FindService(__uuidof(IVeldEventService), reinterpret_cast<void**>(&events))) &&
      events) {
    events->RemoveEventListener(kRefreshSkeyEvent, m_observer);
  }
  m_callbacks.clear();
  m_web.Release();
}

void JSHandler::SetContextWebkit(IVeldWebCtrl* control) {
  if (!control) return;
  if (control != m_web.p()) m_web = control;
  // This also runs when the control is unchanged. AddCallback alters just the table, so a second
  // call with the same control is what hands over names added since the first.
  m_web->SetScriptHost(m_host);
  RegExternalFunc();
}

// Dropping the returned connection does not disconnect the slot. A subscriber that goes before the
// bridge must disconnect it, or hold it in a scoped_connection.
boost::signals2::connection JSHandler::SubscribeOnJSKyxLoginFin(
    const std::function<void(const std::string&)>& slot) {
  return m_loginFinished.connect(slot);
}

// The callback must not be null, as JSInvoke calls it unchecked. One made by the template overload
// holds a plain owner pointer, so the owner must live as long as the entry can be called.
int JSHandler::AddCallback(const CZentBSTR& name, std::shared_ptr<IJSCallback> callback) {
  m_callbacks[name] = std::move(callback);
  return 1;
}

// The text must not point into the variant itself, which is cleared before the copy. A null text
// becomes an empty string.
void JSHandler::SetVariant(VARIANT* variant, const wchar_t* text) {
  if (!variant) return;
  VariantClear(variant);
  variant->vt = VT_BSTR;
  variant->bstrVal = SysAllocString(text ? text : L"");
}

void JSHandler::RegExternalFunc() {
  if (!m_web || m_callbacks.empty()) return;
  for (const auto& entry : m_callbacks) m_web->RegisterExternalName(entry.first);
}

// A null name is looked up as the empty name, and a name without an entry gives E_FAIL. The
// built-ins return S_OK even when they refuse, and tell the page through the result.
HRESULT JSHandler::JSInvoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result) {
  Tavkit::FrontendLog(2, kModule, L"JSHandler::JSInvoke", L"Web调用JS函数:%ls", name ? name : L"");
  auto it = m_callbacks.find(CZentBSTR(name ? name : L""));
  if (it == m_callbacks.end()) return E_FAIL;
  std::shared_ptr<IJSCallback> callback = it->second;  // the call may replace its own entry
  return (*callback)(params, result);
}

HRESULT JSHandler::OnEvent(UINT id, IZentData* data) {
  // The event also comes back to the bridge that fired it. There m_refreshing is set, so the page
  // that supplied the key is not called with it again.
  if (id != kRefreshSkeyEvent || m_refreshing || !data) return S_OK;
  CZentStringW key = data->GetStringOr(L"bstrSKey");
  Tavkit::FrontendLog(1, kModule, L"JSHandler::OnEvent", L"通知web刷新skey:%ls",
                      Tavkit::MaskSecretForLog(key).GetString());
  // The key is a secret: only pages of trusted origins get it.
  if (!m_web || !PageIsTrusted()) return S_OK;
  // The parameter block points into this variant, so it must live until CallScript returns.
  com::Variant argument(key.Std());
  DISPPARAMS params{argument.Get(), nullptr, 1, 0};
  m_web->CallScript(L"refresh_skey_by_client", &params);
  return S_OK;
}

std::vector<std::wstring> JSHandler::TrustedOrigins() {
  std::vector<std::wstring> origins;
  CZentComPtr<IZentSettingService> settings;
  CZentComPtr<IZentRegistryKey> section;
  CZentComPtr<IZentArray> list;
  if (SUCCEEDED(Util::Core::GetService(ZentSettingServiceId(), &settings)) && settings &&
      SUCCEEDED(settings->OpenSection(kOriginsSection, FALSE, &section)) && section &&
      SUCCEEDED(section->GetStringArray(kOriginsValue, &list)) && list) {
    for (ULONG i = 0; i < list->GetCount(); ++i) {
      BSTR text = nullptr;
      if (SUCCEEDED(list->GetString(i, &text))) {
        // Entries are normalised like page addresses, so one written with capitals, a path or the
        // default port still matches. One without an http or https origin is left out.
        std::wstring origin = OriginOf(FromBstr(text));
        if (!origin.empty()) origins.push_back(origin);
      }
      SysFreeString(text);
    }
    // A list that could be read replaces the default completely: if it is empty or holds no valid
    // origin, no page is trusted.
    return origins;
  }
  origins.push_back(kDefaultOrigin);
  return origins;
}

bool JSHandler::IsTrustedAddress(const std::wstring& address) {
  const std::wstring origin = OriginOf(address);
  if (origin.empty()) return false;
  for (const std::wstring& trusted : TrustedOrigins()) {
    // Whole origins are compared, so a subdomain, another port, or http in place of https does not
    // match.
    if (trusted == origin) return true;
  }
  return false;
}

// The location is asked for at each call because the control may have moved to another page since
// the last one. If none comes back, the BSTR stays null, the origin is empty and the answer is
// false.
bool JSHandler::PageIsTrusted() {
  if (!m_web) return false;
  BSTR location = nullptr;
  m_web->GetLocation(&location);
  std::wstring page = FromBstr(location);
  SysFreeString(location);
  if (IsTrustedAddress(page)) return true;
  Tavkit::FrontendLog(1, kModule, L"JSHandler::PageIsTrusted", L"secret refused to page of %ls",
                      OriginOf(page).c_str());
  return false;
}

HRESULT JSHandler::OnTest(DISPPARAMS*, VARIANT*) { return S_OK; }

HRESULT JSHandler::OnGetCkey(DISPPARAMS*, VARIANT* result) {
  SetVariant(result, PageIsTrusted() ? Tavkit::GetClientKey().GetString() : L"");
  return S_OK;
}

HRESULT JSHandler::OnGetKyxToken(DISPPARAMS*, VARIANT* result) {
  if (!PageIsTrusted()) {
    SetVariant(result, L"");
    return S_OK;
  }
  const Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo();
  // Without login data both members are still present, so the page gets
  // {"access_token":"","kyx_login_ticket":""} and not the empty text of a refused page.
  Json::Value token(Json::objectValue);
  token["access_token"] = info ? info->access_token : std::string();
  token["kyx_login_ticket"] = info ? info->ticket : std::string();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  SetVariant(result, Util::Convert::Utf8ToWS(Json::writeString(writer, token)));
  return S_OK;
}

HRESULT JSHandler::OnRefreshSkey(DISPPARAMS* params, VARIANT* result) {
  SetBool(result, true);
  if (ArgumentCount(params) != 1) {
    SetBool(result, false);
    Tavkit::FrontendLog(3, kModule, L"JSHandler::OnRefreshSkey", L"参数错误");
    return S_OK;
  }
  // Only a page of a trusted origin may hand every bridge a new key, as only it may read one.
  if (!PageIsTrusted()) {
    SetBool(result, false);
    return S_OK;
  }
  CZentStringW key = TextArgument(params, 0);
  Tavkit::FrontendLog(1, kModule, L"JSHandler::OnRefreshSkey", L"刷新SKey:%ls",
                      Tavkit::MaskSecretForLog(key).GetString());
  CZentComPtr<IVeldEventService> events;
  if (FAILED(Tavkit::FindService(__uuidof(IVeldEventService), reinterpret_cast<void**>(&events))) ||
      !events)
    return S_OK;
  CZentComPtr<IZentData> data;
  data.Attach(Util::Data::CreateZentData());
  data->PutString(L"bstrSKey", key);
  // Set just around the event, so that this bridge's own OnEvent skips it. This relies on
  // FireEvent calling the listeners before it returns.
  m_refreshing = 1;
  events->FireEvent(kRefreshSkeyEvent, data);
  m_refreshing = 0;
  return S_OK;
}

HRESULT JSHandler::OnMessageBox(DISPPARAMS* params, VARIANT* result) {
  SetBool(result, true);
  CZentStringW caption = ZentLoadString(L"IDS_MESSAGE_BOX_TITLE", L"platform");
  const UINT count = ArgumentCount(params);
  if (count == 0) {
    SetBool(result, false);
    Tavkit::FrontendLog(3, kModule, L"JSHandler::OnMessageBox", L"参数错误");
    return S_OK;
  }
  // With two arguments the page writes (caption, text); the text is the last one.
  CZentStringW text = TextArgument(params, count - 1);
  // With one argument the loaded title stays. With three, the first is the caption, the third the
  // text, and the second is unused.
  if (count >= 2) caption = TextArgument(params, 0);
  CZentComPtr<IVeldFrame> parent;
  if (m_web) m_web->QueryInterface(__uuidof(IVeldFrame), reinterpret_cast<void**>(&parent));
  Tavkit::MessageBoxW(parent, text, caption, kMessageBoxType, nullptr, nullptr, 2, nullptr);
  return S_OK;
}

HRESULT JSHandler::OnOpenURL(DISPPARAMS* params, VARIANT* result) {
  SetBool(result, true);
  if (ArgumentCount(params) != 1) {
    SetBool(result, false);
    Tavkit::FrontendLog(3, kModule, L"JSHandler::OnOpenURL", L"参数错误");
    return S_OK;
  }
  const CZentStringW templ = TextArgument(params, 0);
  Tavkit::FrontendLog(1, kModule, L"JSHandler::OnOpenURL", L"打开URL:%ls",
                      Tavkit::MaskUrlForLog(templ).GetString());
  // The first expansion leaves out the signing values and serves to find where the address leads.
  // Placeholders are filled before the check because they could alter the host.
  CFmtString plain;
  Url::GetVersionAndUinFmt(plain);
  plain.PropertyDWord(L"LANG", ZentI18N::GetLCID(), L"%lu");
  CZentStringW address = plain.DoFormat(templ);
  // The account's credentials go only to the service's own pages.
  if (IsTrustedAddress(address.Std())) {
    CFmtString signing;
    Url::GetSignFmt(signing);
    Url::GetVersionAndUinFmt(signing);
    address = signing.DoFormat(templ);
  }
  if (OriginOf(address.Std()).empty()) {
    SetBool(result, false);
    Tavkit::FrontendLog(1, kModule, L"JSHandler::OnOpenURL", L"refused to open %ls",
                        Tavkit::MaskUrlForLog(address).GetString());
    return S_OK;
  }
  Url::OpenUrl(address, 0);
  return S_OK;
}

HRESULT JSHandler::OnKyxLoginFin(DISPPARAMS* params, VARIANT* result) {
  SetBool(result, true);
  if (ArgumentCount(params) != 1) {
    SetBool(result, false);
    Tavkit::FrontendLog(3, kModule, L"JSHandler::OnKyxLoginFin", L"参数错误");
    return S_OK;
  }
  CZentStringW text = TextArgument(params, 0);
  Tavkit::FrontendLog(1, kModule, L"JSHandler::OnKyxLoginFin", L"刷新SKey:%ls",
                      Tavkit::MaskSecretForLog(text).GetString());
  const std::string utf8 = Util::Convert::Utf8FromWS(text.Std()).Std();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // A text that does not parse, or has no string "code", ends quietly: the subscribers are not
  // called and the result stays true.
  if (!reader->parse(utf8.data(), utf8.data() + utf8.size(), &root, &errors)) return S_OK;
  // The object test comes first because JsonCpp's lookup by name does not accept an array or a
  // number. A missing "code" reads as null and fails isString.
  if (!root.isObject() || !root["code"].isString()) return S_OK;
  m_loginFinished(root["code"].asString());
  return S_OK;
}

// The sign-in control's manager: creation and initialisation of the control, the ticket
// requests, the event handler, the account records and lists, log-out and the login trace file.
#include "TavlenFrontend/login/MgrSSOLogin.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/settings/SettingsSection.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/DiskLog.h"
#include "platform/com/object.h"
#include "platform/gatewise/AxHost.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentFS.h"

namespace VurUrar {
namespace GUI {

namespace {

const char kPlatformSection[] = "platform";
const char kRememberUin[] = "rememberUin";
// Together with kServiceId this picks the account list in the store. Loading and saving must use
// the same pair, or a saved list would not be found again.
constexpr DWORD kAccountGroup = 3;
constexpr DWORD kAppClientVer = 256;
// The size of the password digest sent to the control and also the exact size OnTicket demands of
// a ticket's key.
constexpr size_t kDigestBytes = 16;
const wchar_t kOtherErrorText[] =
    L"非常抱歉，本次登录发生了错误（错误码：%d）。\n您可以尝试以下方式来解决问题：\n— "
    L"稍后重新登录；\n— 升级应用至最新版本；\n— 使用Yomo / Kyxapp扫描二维码登录；";

using gatewise::ReadBytes;
using gatewise::ReadDWord;
using gatewise::ReadString;

// Text made only of blanks becomes empty, which lets OnTicket replace it with the uin.
std::wstring Trimmed(const std::wstring& text) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return std::wstring();
  const size_t last = text.find_last_not_of(L" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A null record and a failed read both give the fallback, so a caller can't tell a missing value
// from a stored one that equals it.
int32_t ReadInt(IZentSSOData* data, const wchar_t* key, int32_t fallback = 0) {
  int32_t value = fallback;
  if (data == nullptr || FAILED(data->GetInt(key, &value))) return fallback;
  return value;
}

// A missing key reads as false, so a record without bSavedPwd counts as having no saved password.
bool ReadBool(IZentSSOData* data, const wchar_t* key) {
  BOOL value = FALSE;
  return data != nullptr && SUCCEEDED(data->GetBool(key, &value)) && value;
}

BYTE ReadByte(IZentSSOData* data, const wchar_t* key) {
  BYTE value = 0;
  if (data == nullptr || FAILED(data->GetByte(key, &value))) return 0;
  return value;
}

// The result is null when the record or the key is missing; callers have to test it before use.
CZentComPtr<IZentSSOData> ReadData(IZentSSOData* data, const wchar_t* key) {
  CZentComPtr<IZentSSOData> child;
  if (data != nullptr) data->GetData(key, &child);
  return child;
}

// The leading decimal digits of a port text (0 without any).
WORD PortOf(const std::wstring& text) {
  // "8080x" gives 8080. "70000" reaches 70000 at its last digit, exceeds 65535 and gives 0.
  // Testing inside the loop also keeps a long run of digits from overflowing the sum.
  unsigned long value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    value = value * 10 + static_cast<unsigned long>(c - L'0');
    if (value > 0xFFFF) return 0;
  }
  return static_cast<WORD>(value);
}

struct timespec RealTime() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// The clock of the login trace's time stamps.
std::function<struct timespec()>& TraceClock() {
  // Kept inside the function so it is built on first use; SetLoginTraceClock replaces it through
  // the returned reference.
  static std::function<struct timespec()> clock = &RealTime;
  return clock;
}

}  // namespace

// The control's event sink: dispatch id 1 with one record.
class CMgrSSOLogin::EventSink : public com::TComObject<EventSink, IDispatch> {
 public:
  // The owner is a plain pointer that keeps nothing alive, so the manager has to call Detach
  // before it goes away.
  explicit EventSink(CMgrSSOLogin* owner) : m_owner(owner) {}
  void Detach() { m_owner = nullptr; }
  // No type information or names are offered: the control must call Invoke directly with the fixed
  // dispatch id.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                 UINT*) override {
    // Exactly one argument holding an object is accepted; everything else is turned away before
    // the union member pdispVal is read.
    if (id != gatewise::kDispidLuiEvent || params == nullptr || params->cArgs != 1 ||
        params->rgvarg[0].vt != VT_DISPATCH)
      return E_INVALIDARG;
    // The control may hold the sink longer than the manager lives; after Detach, a late event gets
    // E_FAIL instead of reaching a destroyed object.
    return m_owner != nullptr ? m_owner->OnLUIEvent(params->rgvarg[0].pdispVal) : E_FAIL;
  }

 private:
  CMgrSSOLogin* m_owner;
};

// Only the hidden login window is prepared here. The control is made later by InitData, which must
// run before sign-in requests can have any effect.
CMgrSSOLogin::CMgrSSOLogin() {
  gatewise::AxWinInit();
  InitWnd();
}

CMgrSSOLogin::~CMgrSSOLogin() {
  // Events are cut off first, so none can arrive while the members below are being released.
  StopEventAdvise();
  // StopEventAdvise returns early without a control, and a host window may still be left from a
  // creation that got no further.
  DestroyHostWnd();
  m_spPVAList.Release();
  m_spAccountList.Release();
  m_spLoginWnd.Release();  // its window goes with it
  m_hLoginWnd = nullptr;
}

// ---- the hidden windows -----------------------------------------------------------------------

int CMgrSSOLogin::InitWnd() {
  // The method can be called again: the window object is kept, and a window is created only when
  // no live one exists.
  if (!m_spLoginWnd) {
    if (FAILED(Util::Core::CreateObject(veld::ClsidMessageWindow(),
                                        reinterpret_cast<void**>(&m_spLoginWnd))) ||
        !m_spLoginWnd)
      return 0;
    m_spLoginWnd->SetName(L"CLoginMgrWnd");
  }
  HWND hwnd = nullptr;
  if (m_spLoginWnd->GetHWND(&hwnd) != S_OK || !IsWindow(hwnd)) {
    m_spLoginWnd->Create(nullptr, L"", 0, 0, 0, 0, 0, 0);
    hwnd = nullptr;
    m_spLoginWnd->GetHWND(&hwnd);
  }
  if (!hwnd || !IsWindow(hwnd)) return 0;
  // Stored only once the handle has proved to be a live window, since the host window is created
  // with it as owner.
  m_hLoginWnd = hwnd;
  return 1;
}

void CMgrSSOLogin::DestroyHostWnd() {
  // The window may already be gone, because destroying an owner window destroys the windows it
  // owns.
  if (m_wndAxHost && IsWindow(m_wndAxHost)) DestroyWindow(m_wndAxHost);
  m_wndAxHost = nullptr;
}

// ---- the control ----------------------------------------------------------------------------

int CMgrSSOLogin::EnsureLUICreated() {
  // There are two ways to the control. It is first created by class id and attached to an empty
  // host window. If the object or that window can't be had, a host window is asked to create the
  // control by its ProgID, and the interface is fetched from there.
  if (m_spLUICtrl) return 1;
  gatewise::RegisterClasses();
  GUID clsid{};
  if (com::IdFromText(gatewise::kClsidGatewiseUiCtrl, &clsid) &&
      (FAILED(CoCreateInstance(clsid, nullptr, 1, __uuidof(IGatewiseUiCtrl),
                               reinterpret_cast<void**>(&m_spLUICtrl))) ||
       !m_spLUICtrl))
    m_spLUICtrl.Release();
  // The sink outlives a failed attempt and is reused by the next; StopEventAdvise gives up the
  // manager's reference.
  if (m_sink == nullptr) m_sink = new EventSink(this);
  // Removes a host window left by an earlier attempt that ended without a control.
  DestroyHostWnd();
  if (m_spLUICtrl) {
    // The invisible host window, owned by the login window; the control's events come
    // through it.
    m_wndAxHost = CreateWindowExW(0, gatewise::kAxHostClass, L"", 0, 0, 0, 0, 0, m_hLoginWnd,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (m_wndAxHost) {
      gatewise::AxAttachControl(m_spLUICtrl, m_wndAxHost);
      // Cookie 0 stands for "not subscribed", and StopEventAdvise then skips Unadvise. The control
      // still counts as created, though no events come through this sink.
      if (FAILED(m_spLUICtrl->Advise(m_sink, &m_cookie))) m_cookie = 0;
    }
  }
  if (!m_wndAxHost) {
    // The host makes the registered control by its ProgID.
    m_wndAxHost = CreateWindowExW(0, gatewise::kAxHostClass, gatewise::kProgIdGatewiseUiCtrl, 0,
                                  0, 0, 0, 0, m_hLoginWnd, nullptr, GetModuleHandleW(nullptr),
                                  nullptr);
    if (!m_wndAxHost) return 0;
    CZentComPtr<IUnknown> control;
    // Whatever the first way left must be let go before QueryInterface writes a new pointer into
    // the same member.
    m_spLUICtrl.Release();
    if (gatewise::AxGetControl(m_wndAxHost, &control) == S_OK && control)
      control->QueryInterface(__uuidof(IGatewiseUiCtrl), reinterpret_cast<void**>(&m_spLUICtrl));
    if (m_spLUICtrl && FAILED(m_spLUICtrl->Advise(m_sink, &m_cookie))) m_cookie = 0;
  }
  return m_spLUICtrl ? 1 : 0;
}

int CMgrSSOLogin::InitLUIAx() {
  if (!m_spLUICtrl) return 0;
  // The control is initialised once; later callers such as LoadPVAList and the password sign-in
  // pass straight through.
  if (m_bLUIInited) return 1;
  CZentComPtr<IZentSSOData> init;
  if (FAILED(m_spLUICtrl->CreateData(&init)) || !init) return 0;
  init->PutString(L"strGatewiseUiCtrl_Init_strAppName", L"tavlendesk");
  init->PutDWord(L"dwGatewiseUiCtrl_Init_dwServiceID", kServiceId);
  init->PutDWord(L"dwGatewiseUiCtrl_Init_dwServicePL", kServicePL);
  init->PutDWord(L"dwGatewiseUiCtrl_Init_dwAppClientVer", kAppClientVer);
  init->PutBool(L"bGatewiseUiCtrl_DoOpt_bNeedUIPopupNotify", TRUE);
  m_spLUICtrl->Option(gatewise::kOptionInitData, init, nullptr);
  // Only this result decides. The flag is set after success, so a failed initialisation is tried
  // again by the next caller.
  if (FAILED(m_spLUICtrl->Initialize(0, init))) return 0;
  m_bLUIInited = 1;
  return 1;
}

void CMgrSSOLogin::InitData() {
  // The order matters: LoadSSOConfig gets the account store from the control, so the control has
  // to exist first. When it can't be created or initialised, nothing below runs and the remembered
  // uin is not loaded either.
  if (!EnsureLUICreated() || !InitLUIAx()) return;
  Tavkit::InitGlobalDataFileSystems();
  LoadAppConfig();
  LoadSSOConfig();
  InitProxy();
}

void CMgrSSOLogin::StopEventAdvise() {
  if (!m_spLUICtrl) return;
  // Taking down goes from the outside in: the subscription ends, the sink forgets its owner and is
  // released, and only then do the control and its host window go.
  if (m_cookie != 0) m_spLUICtrl->Unadvise(m_cookie);
  m_cookie = 0;
  if (m_sink != nullptr) {
    m_sink->Detach();
    m_sink->Release();
    m_sink = nullptr;
  }
  m_spLUICtrl.Release();
  // The host window holds the control too; with it goes the control.
  DestroyHostWnd();
}

// ---- the remembered account -------------------------------------------------------------------

void CMgrSSOLogin::LoadAppConfig() {
  // 0 means that no account is remembered; every early return below leaves it so.
  m_dwRememberUin = 0;
  CZentComPtr<IZentRegistryKey> section;
  // Attach takes over the reference that OpenSettingsKey returns without adding another, so the
  // key is released exactly once.
  section.Attach(settings::OpenSettingsKey(kPlatformSection, FALSE));
  if (!section) return;
  // On a first start the value is written as 0 and flushed, so the key exists from then on.
  if (!section->HasValue(kRememberUin)) {
    if (FAILED(section->SetDWord(kRememberUin, 0))) return;
    settings::FlushSettingsSection(kPlatformSection, FALSE);
  }
  DWORD value = 0;
  if (SUCCEEDED(section->GetDWord(kRememberUin, &value))) m_dwRememberUin = value;
}

// Writes whatever m_dwRememberUin holds at this moment, so callers set it first. Logout stores 0
// this way to forget the account.
void CMgrSSOLogin::SaveAppConfig() {
  CZentComPtr<IZentRegistryKey> section;
  section.Attach(settings::OpenSettingsKey(kPlatformSection, FALSE));
  if (!section) return;
  if (FAILED(section->SetDWord(kRememberUin, m_dwRememberUin))) return;
  settings::FlushSettingsSection(kPlatformSection, FALSE);
}

void CMgrSSOLogin::InitProxy() {
  using namespace ProxyConfig;
  // The singleton is created on demand, and Initialize has to come before its settings are applied
  // to the network layer.
  if (CProxyConfig::GetSingletonPtr() == nullptr) new CProxyConfig;
  CProxyConfig::GetSingleton().Initialize();
  CProxyConfig::GetSingleton().SetOmbrixNetProxy();
}

void CMgrSSOLogin::SetProxy(const ProxyConfig::_STPROXYOPTION& option) {
  // Translates the option's numbering into the control's: 1 becomes 4, 2 becomes 1 and everything
  // else 0. LoginMgr_RequestST adds proxy data only for 1 and 4, so 0 sends none.
  m_nProxyType = option.nType == 1 ? 4 : option.nType == 2 ? 1 : 0;
  m_strProxyAddr = option.strAddress;
  m_strProxyPort = option.strPort;
  m_strProxyUser = option.strUser;
  m_strProxyPassword = option.strPassword;
}

// ---- requests ---------------------------------------------------------------------------------

void CMgrSSOLogin::LoginMgr_RequestST(const CZentStringW& account, uint8_t mode,
                                      IZentSSOBuffer* buffer, IZentSSOData* data) {
  // All sign-in methods end here. The result of the request is not returned: it comes later as an
  // event to OnLUIEvent.
  if (!m_spLUICtrl) return;
  // A record passed by the caller is extended with the proxy data; for a null one a new record is
  // made.
  CZentComPtr<IZentSSOData> request(data);
  if (!request) m_spLUICtrl->CreateData(&request);
  // The proxy is read anew for each request, so a changed setting applies from the next sign-in
  // on. Without a proxy manager the default option is used.
  ProxyConfig::_STPROXYOPTION option;
  if (ProxyConfig::CProxyConfig* proxy = ProxyConfig::CProxyConfig::GetSingletonPtr())
    proxy->GetProxyOption(static_cast<ProxyConfig::ProxyType>(proxy->m_nCurrentProxyType),
                          option);
  SetProxy(option);
  if (request && (m_nProxyType == 1 || m_nProxyType == 4)) {
    CZentComPtr<IZentSSOData> proxyData;
    m_spLUICtrl->CreateData(&proxyData);
    if (proxyData) {
      proxyData->PutByte(L"cProxy_Type", static_cast<BYTE>(m_nProxyType));
      proxyData->PutString(L"strProxy_Addr", m_strProxyAddr.GetString());
      proxyData->PutWord(L"wProxy_Port", PortOf(m_strProxyPort.Std()));
      // A password is sent only along with a user name; a proxy without a user gets neither.
      if (!m_strProxyUser.IsEmpty()) {
        proxyData->PutString(L"strProxy_UserName", m_strProxyUser.GetString());
        proxyData->PutString(L"strProxy_Password", m_strProxyPassword.GetString());
      }
      proxyData->PutBool(L"bOnlyUserProxy", TRUE);
      request->PutData(L"dataProxyData", proxyData);
    }
  }
  m_spLUICtrl->RequestST(account.GetString(), mode, buffer, request);
}

int CMgrSSOLogin::LoginAccount(const CZentStringW& account) {
  if (!m_spLUICtrl) return -1;
  // Set before the request because OnTicket reads it to decide whether only the remembered uin is
  // saved or a whole account record.
  m_bAccountOnlyLogin = 1;
  m_strLoginAccount = account;
  TAVLOG(1, L"TavlenFrontend, SSO", L"RequestST");
  LoginMgr_RequestST(account, gatewise::kModeAccountOnly, nullptr, nullptr);
  LogLoginInfo(L"11111");
  // 0 says only that the request was handed to the control, not that the sign-in succeeded.
  return 0;
}

int CMgrSSOLogin::LoginAccount(uint32_t uin) {
  CZentStringW text;
  text.Format(L"%u", uin);
  return LoginAccount(text);
}

int CMgrSSOLogin::LoginAccount(const CZentStringW& account, const unsigned char* digest16) {
  // Each missing precondition has its own result: -1 no account, -2 no digest, -3 control not
  // initialised, -4 no control. The state is still untouched in all four cases.
  if (account.IsEmpty()) return -1;
  if (digest16 == nullptr) return -2;
  if (!InitLUIAx()) return -3;
  if (!m_spLUICtrl) return -4;
  unsigned char copy[kDigestBytes];
  std::memcpy(copy, digest16, kDigestBytes);
  m_bAccountOnlyLogin = 0;
  m_strLoginAccount = account;
  CZentComPtr<IZentSSOBuffer> buffer;
  m_spLUICtrl->CreateBuffer(&buffer);
  if (buffer) buffer->SetBuffer(copy, kDigestBytes);
  // The wipe goes through a volatile pointer because a plain memset of an array that is not read
  // again may be optimised away.
  volatile unsigned char* wipe = copy;
  for (size_t i = 0; i < kDigestBytes; ++i) wipe[i] = 0;
  CZentComPtr<IZentSSOData> request, specify;
  m_spLUICtrl->CreateData(&request);
  m_spLUICtrl->CreateData(&specify);
  // If either record could not be made, the request goes out without the remember-password wish;
  // LoginMgr_RequestST makes a record when it gets null.
  if (request && specify) {
    specify->PutBool(L"bRememberPwdLogin", m_bRememberPwd != 0 ? TRUE : FALSE);
    request->PutData(L"dataSpecifyLoginData", specify);
  }
  LoginMgr_RequestST(account, gatewise::kModePassword, buffer, request);
  LogLoginInfo(L"22222");
  return 0;
}

// Signs in with the credential stored in the account's record, not with a password. The result is
// 1 once a request is sent and 0 when the record is missing or unusable, in which case the user
// has to type the password.
int CMgrSSOLogin::LoginByRememberedPassword(uint32_t uin, int autoLogin) {
  if (!m_spAccountList) LoadSSOConfig();
  if (!m_spAccountList || uin == 0 || !m_spLUICtrl) return 0;
  const DWORD count = m_spAccountList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> record;
    if (FAILED(m_spAccountList->GetAt(i, &record)) || !record) continue;
    if (ReadDWord(record, L"dwAccoutUin") != uin) continue;
    const bool saved = ReadBool(record, L"bSavedPwd");
    const bool autoSaved = ReadBool(record, L"bAutoLogin");
    // An automatic sign-in needs both stored flags, while one started by hand needs only the saved
    // password. m_bAutoLogin is set so that the record written after success keeps the automatic
    // sign-in.
    if (autoLogin) {
      if (!saved || !autoSaved) return 0;
      m_bAutoLogin = 1;
    } else if (!saved) {
      return 0;
    }
    const BYTE type = ReadByte(record, L"cSCT");
    CZentComPtr<IZentSSOBuffer> credential;
    record->GetBuffer(L"pSC", &credential);
    // Type 0 is what ReadByte gives for a missing key. ForgetRememberedCredential removes both
    // type and credential, so a logged-out account ends here.
    if (type == 0 || !credential || credential->GetLength() == 0) return 0;
    CZentComPtr<IZentSSOData> request;
    if (m_bRememberPwd) {
      CZentComPtr<IZentSSOData> specify;
      m_spLUICtrl->CreateData(&request);
      m_spLUICtrl->CreateData(&specify);
      if (request && specify) {
        specify->PutBool(L"bRememberPwdLogin", TRUE);
        request->PutData(L"dataSpecifyLoginData", specify);
      }
    }
    // The account text comes from the record, so the request uses the name stored at the earlier
    // sign-in; the stored type serves as the request's mode.
    m_strLoginAccount = ReadString(record, L"strAccountValue");
    LoginMgr_RequestST(m_strLoginAccount, type, credential, request);
    LogLoginInfo(L"33333");
    m_bAccountOnlyLogin = 0;
    return 1;
  }
  return 0;
}

int CMgrSSOLogin::Logout(int flag) {
  int result = 0;
  // Flag 1 is a real log-out: the control revokes the sign-in, the stored credential is cleared
  // and the remembered uin is saved as 0. Other flags only reset the state in memory, so the
  // settings and the account record still allow a later sign-in.
  if (flag == 1) {
    if (!m_spLUICtrl) return -1;
    CZentComPtr<IZentSSOData> data;
    m_spLUICtrl->CreateData(&data);
    if (!data) {
      // After -3 or -2 the signed-in state and the stored records stay as they were.
      result = -3;
    } else {
      data->PutString(L"strSSO_In_Params_strInAccountValue", m_strLoginAccount.GetString());
      if (FAILED(m_spLUICtrl->Option(gatewise::kOptionLogout, data, nullptr))) {
        result = -2;
      } else {
        // Has to run before m_strLoginAccount is emptied below, since that text is one of the two
        // ways to find the record.
        ForgetRememberedCredential(m_strLoginAccount,
                                   static_cast<uint32_t>(Util::Contact::GetSelfUin()));
        m_bHasSSOLogin = 0;
        m_strLoginAccount.Empty();
        m_dwRememberUin = 0;
        SaveAppConfig();
      }
    }
  } else {
    m_bHasSSOLogin = 0;
    m_strLoginAccount.Empty();
    m_dwRememberUin = 0;
  }
  // Raised before returning for flag 0 and also after -3 or -2; only the early return of -1 skips
  // it.
  m_SSOLogoutComplete(static_cast<uint32_t>(Util::Contact::GetSelfUin()));
  return result;
}

// The platform's log-out revoked the account's remembered credential: its record (found by the
// account text logged out, or the signed-in uin) keeps neither the credential nor the saved
// password and automatic sign-in that rest on it, so the next login panel offers an empty
// password box instead of one that can no longer sign in.
void CMgrSSOLogin::ForgetRememberedCredential(const CZentStringW& account, uint32_t uin) {
  if (!m_spAccountList) LoadSSOConfig();
  if (!m_spAccountList || !m_spLUICtrl) return;
  bool changed = false;
  const DWORD count = m_spAccountList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> record;
    if (FAILED(m_spAccountList->GetAt(i, &record)) || !record) continue;
    // Either match is enough. The tests for 0 and for empty text keep an unknown uin or account
    // from matching a record that lacks that value.
    const bool same = (uin != 0 && ReadDWord(record, L"dwAccoutUin") == uin) ||
                      (!account.IsEmpty() && ReadString(record, L"strAccountValue") == account.Std());
    if (!same) continue;
    // The record is changed in place in m_spAccountList. There is no break, so further records of
    // the same account are cleared too.
    record->PutBool(L"bSavedPwd", FALSE);
    record->PutBool(L"bAutoLogin", FALSE);
    record->RemoveKey(L"pSC");
    record->RemoveKey(L"cSCT");
    changed = true;
  }
  // Without a match the store is not written.
  if (!changed) return;
  CZentComPtr<IGatewiseAccountStore> store;
  if (SUCCEEDED(m_spLUICtrl->GetAccountStore(&store)) && store)
    store->SaveAccountList(kAccountGroup, kServiceId, m_spAccountList);
}

// ---- the control's events -------------------------------------------------------------------

HRESULT CMgrSSOLogin::OnLUIEvent(IDispatch* event) {
  if (event == nullptr) return E_FAIL;
  CZentComPtr<IZentSSOData> data;
  if (FAILED(event->QueryInterface(__uuidof(IZentSSOData), reinterpret_cast<void**>(&data))) ||
      !data)
    return E_FAIL;
  int32_t code = 0;
  if (FAILED(data->GetInt(L"nGatewiseUi_EventSink_nEVENTCode", &code))) return E_FAIL;
  // Accepts -3 to 6 except 0: 7 is refused with E_FAIL, while -3 passes and falls to the default
  // case.
  if (code < -3 || code > 6 || code == 0) return E_FAIL;
  switch (code) {
    case gatewise::kEventTicket:
      OnTicket(data);
      break;
    case gatewise::kEventTicketWanted: {
      const uint32_t uin = ReadDWord(data, L"dwSSO_Account_dwAccountUin");
      // Requests for other services are ignored. For ours, listeners are told first, then an
      // account-only request is sent, whose ticket comes back through OnTicket.
      if (ReadDWord(data, L"dwSSO_In_Params_dwInServiceID") == kServiceId) {
        m_SSOLoginTicketUpdate(uin);
        LoginAccount(uin);
      }
      break;
    }
    case gatewise::kEventNotice:
      OnNotice(data);
      break;
    case gatewise::kEventPvaChanged:
      // The list is loaded before the signal, so listeners calling GetPVAList get the new entries.
      LoadPVAList();
      m_SSOPVAUpdate();
      break;
    case gatewise::kEventTimeout:
      m_SSOLoginTimeout(ReadDWord(data, L"dwSSO_Account_dwAccountUin"));
      break;
    case gatewise::kEventFinalFailure: {
      const uint32_t uin = ReadDWord(data, L"dwSSO_Account_dwAccountUin");
      // The failure event is sorted by the error type that OnNotice stored earlier. It is cleared
      // before the signals, so a listener that starts a new sign-in does not have that one judged
      // by the old error. With nothing stored, the general signal carries 0.
      const int last = m_nLastErrorType;
      m_nLastErrorType = 0;
      if (last == 4 || last == 8)
        m_SSOLoginFailNoPwdSet(uin);
      else if (last == gatewise::kErrorCredentialExpired)
        m_SSOLoginFailWrongTgtgt(uin);
      else
        m_SSOLoginFailOther(uin, static_cast<uint32_t>(last));
      break;
    }
    default:  // -3, -1, 1: nothing to do
      break;
  }
  return S_OK;
}

void CMgrSSOLogin::OnTicket(IZentSSOData* event) {
  // The account text and nickname come from the event; blank ones are replaced by the uin in
  // decimal, so listeners get a name to show.
  std::wstring account = Trimmed(ReadString(event, L"strSSO_In_Params_strInAccountValue"));
  const uint32_t uin = ReadDWord(event, L"dwSSO_Account_dwAccountUin");
  const uint8_t accountType = ReadByte(event, L"cSSO_Account_cAccountType");
  const uint32_t serviceId = ReadDWord(event, L"dwSSO_In_Params_dwInServiceID");
  std::wstring nickname = Trimmed(ReadString(event, L"strSSO_Account_strNickName"));
  CZentStringW uinText;
  uinText.Format(L"%u", uin);
  if (account.empty()) account = uinText.Std();
  if (nickname.empty()) nickname = uinText.Std();

  // A ticket event without its service facts, key or ticket is a failed ticket: nothing of it is
  // used and the request ends as failed.
  CZentComPtr<IZentSSOData> serviceInfo = ReadData(event, L"SSO_Account_ServiceInfo");
  CZentComPtr<IZentSSOBuffer> keyBuffer, ticketBuffer;
  event->GetBuffer(L"buf16bytesGTKey_ST", &keyBuffer);
  event->GetBuffer(L"bufServiceTicket", &ticketBuffer);
  const std::string key = ReadBytes(event, L"buf16bytesGTKey_ST");
  const std::string ticket = ReadBytes(event, L"bufServiceTicket");
  // The buffers are tested as well as the bytes, and the key must be exactly 16 bytes long. No
  // member has been changed at this point, so a failed ticket leaves an existing sign-in as it
  // was.
  if (!serviceInfo || !keyBuffer || !ticketBuffer || ticket.empty() ||
      key.size() != kDigestBytes) {
    TAVLOG(1, L"TavlenFrontend, SSO", L"Extract signature, incomplete ticket event");
    // Reports the stored error type and then clears it, so that it can't colour the next failure.
    m_SSOLoginFailOther(uin, static_cast<uint32_t>(m_nLastErrorType));
    m_nLastErrorType = 0;
    return;
  }

  m_dwRememberUin = uin;
  // A renewed ticket saves only the remembered uin. After a password sign-in the account record is
  // written too, and there the uin is saved only if the password is to be remembered.
  if (m_bAccountOnlyLogin)
    SaveAppConfig();
  else
    SaveSSOInfoWhenGetSTOK(event, account, uin, accountType, serviceId);

  // The web ticket is optional: without it the client key is left alone and the sign-in still
  // succeeds.
  if (ReadByte(serviceInfo, L"bAllowPtlogin") != 0) {
    const std::string httpTicket = ReadBytes(serviceInfo, L"bufServiceTicketHttp");
    if (!httpTicket.empty())
      Tavkit::SetClientKey(DiskUtil::Encode16(httpTicket.data(), httpTicket.size()));
  }
  TAVLOG(1, L"TavlenFrontend, SSO", L"Extract signature, GetNativeBuf return (%d)", 0);
  // Own uin, names and the signed-in flag are set before m_SSOLoginComplete, because its listeners
  // may read them.
  m_bHasSSOLogin = 1;
  Util::Contact::SetSelfUin(uin);
  Util::Contact::SetPublicName(uin, nickname);
  Util::Contact::SetShownAccount(uin, account);
  // Lengths only: the ticket and its key never reach a log line.
  TAVLOG(1, L"TavlenFrontend, SSO", L"Extract signature, org(%u), strKeyA(%u), m_strSig(%u)",
         static_cast<unsigned>(ticket.size()), static_cast<unsigned>(ticket.size() * 2),
         static_cast<unsigned>(ticket.size() * 2));
  m_SSOLoginComplete(uin, CZentStringW(nickname), ticket, key);
}

void CMgrSSOLogin::OnNotice(IZentSSOData* event) {
  // Notices with another event code are ignored, and the control's own handling of them is not
  // changed.
  if (ReadInt(event, L"nGatewiseUi_Event_UIPopup_nEventCode") != 4) return;
  const int32_t type = ReadInt(event, L"nSSO_Result_nErrorType");
  // This key is the answer to the control, written back into the event's record: TRUE keeps the
  // control from showing its own popup because a signal reports the error instead. It is set
  // before the signal, so it stands whatever the listeners do.
  const wchar_t* dontPopup = L"bGatewiseUi_Event_UIPopup_Return_bDontPopup";
  switch (type) {
    case gatewise::kErrorNetwork:
      event->PutBool(dontPopup, TRUE);
      m_SSOLoginNotifyFailNetwork();
      return;
    case 3:
      // The one type for which the control is told to show its own popup; no signal is raised.
      event->PutBool(dontPopup, FALSE);
      return;
    case gatewise::kErrorReason:
      event->PutBool(dontPopup, TRUE);
      m_SSOLoginNotifyOtherError(CZentStringW(ReadString(event, L"strSSO_Result_Failed_strReason")));
      return;
    case 9:
      // Leaves only a trace mark; the popup answer stays as the control set it.
      LogLoginInfo(L"55555");
      return;
    case 51:
    case 53:
    case 54:
      event->PutBool(dontPopup, TRUE);
      m_SSOLoginNotifyLimit();
      return;
    case gatewise::kErrorCredentialExpired:
      // Kept for the final-failure event, which reports the expired credential through
      // m_SSOLoginFailWrongTgtgt.
      m_nLastErrorType = type;
      event->PutBool(dontPopup, TRUE);
      m_SSOLoginNotifyWrongTgtgt();
      return;
    case gatewise::kErrorNoAccount:
      event->PutBool(dontPopup, TRUE);
      m_SSOLoginNotifyAccountError();
      return;
    default: {
      CZentStringW reason(ReadString(event, L"strSSO_Result_Failed_strReason"));
      event->PutBool(dontPopup, TRUE);
      // The server's reason is shown when there is one; otherwise the general text gets the error
      // number, so type 12 shows 12 in place of %d.
      if (reason.IsEmpty()) reason.Format(kOtherErrorText, type);
      m_SSOLoginNotifyOther(reason, m_bAccountOnlyLogin, type);
      TAVLOG(1, L"DiskLogin", L"[HasSSOLogin:%d] - [LoginError] - [ServerMsg:%ls]",
             m_bHasSSOLogin, reason.GetString());
      // Stored only while an account is signed in. For a first sign-in the signal above has
      // already told listeners the type, and a following final failure does not repeat it.
      if (m_bHasSSOLogin == 1) m_nLastErrorType = type;
      return;
    }
  }
}

// ---- account records and lists ----------------------------------------------------------------

void CMgrSSOLogin::LoadSSOConfig() {
  if (!m_spLUICtrl) return;
  CZentComPtr<IGatewiseAccountStore> store;
  if (FAILED(m_spLUICtrl->GetAccountStore(&store)) || !store) return;
  CZentComPtr<IZentSSOData> info;
  store->QueryInfo(kAccountGroup, kServiceId, &info);
  CZentComPtr<IZentSSOData> list;
  // A failed load keeps the list already in memory, and the pointer test avoids assigning the same
  // list to itself.
  if (SUCCEEDED(store->LoadAccountList(kAccountGroup, kServiceId, &list)) && list &&
      static_cast<IZentSSOData*>(list) != static_cast<IZentSSOData*>(m_spAccountList))
    m_spAccountList = list;
}

// Returns ~0u when the uin is not found. Unreadable records are skipped but still counted, so the
// result is a true list position. It holds only until the list is next changed.
unsigned CMgrSSOLogin::GetLoginItemIndex(uint32_t uin) {
  if (!m_spAccountList) return ~0u;
  const DWORD count = m_spAccountList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> record;
    if (FAILED(m_spAccountList->GetAt(i, &record)) || !record) continue;
    if (ReadDWord(record, L"dwAccoutUin") == uin) return i;
  }
  return ~0u;
}

void CMgrSSOLogin::SaveSSOInfoWhenGetSTOK(IZentSSOData* event, const CZentStringW& account,
                                          uint32_t uin, uint8_t accountType, uint32_t serviceId) {
  (void)serviceId;
  // Uin 0 is never stored, since the lookups treat it as no account.
  if (event == nullptr || uin == 0 || !m_spLUICtrl) return;
  const std::wstring nickname = ReadString(event, L"strSSO_Account_strNickName");
  CZentComPtr<IGatewiseAccountStore> store;
  if (FAILED(m_spLUICtrl->GetAccountStore(&store)) || !store) return;
  CZentComPtr<IZentSSOBuffer> credential;
  event->GetBuffer(L"bufSSO_Account_S2SC", &credential);
  const BYTE credentialType = ReadByte(event, L"cSSO_Account_S2SCType");
  CZentComPtr<IZentSSOData> record;
  // The record is built afresh instead of updating the old one. When the password is not to be
  // remembered, the new record has no credential, and replacing the old record drops the one
  // stored before.
  if (FAILED(m_spLUICtrl->CreateData(&record)) || !record) return;
  record->PutByte(L"cSSO_Account_cAccountType", accountType);
  record->PutString(L"strSSO_Account_strNickName", nickname.c_str());
  record->PutString(L"strAccountValue", account.GetString());
  record->PutDWord(L"dwAccoutUin", uin);
  record->PutBool(L"bSavedPwd", m_bRememberPwd ? TRUE : FALSE);
  record->PutBool(L"bAutoLogin", m_bAutoLogin ? TRUE : FALSE);
  if (m_bRememberPwd) {
    record->PutByte(L"cSCT", credentialType);
    if (credential) record->PutBuffer(L"pSC", credential);
    // The uin is written to the settings only with a remembered password; otherwise it stays in
    // memory for this run.
    SaveAppConfig();
  }
  const unsigned index = GetLoginItemIndex(uin);
  if (index == ~0u) {
    if (!m_spAccountList) m_spLUICtrl->CreateList(&m_spAccountList);
    if (!m_spAccountList) return;
    HRESULT hr = m_spAccountList->InsertAt(0, record);
    TAVLOG(2, L"LoginResult", L"UpdateAccount - InsertData 1: %d", static_cast<int>(hr));
  } else {
    // The old record is removed and the new one put in front, so the list runs from the latest
    // sign-in to the oldest: with A, B, C stored, signing in as C gives C, A, B.
    // AutoLogoutBeforeSleep builds on this order.
    m_spAccountList->RemoveAt(index);
    HRESULT hr = m_spAccountList->InsertAt(0, record);
    TAVLOG(2, L"LoginResult", L"UpdateAccount - InsertData 2: %d", static_cast<int>(hr));
  }
  store->SaveAccountList(kAccountGroup, kServiceId, m_spAccountList);
}

// Items are appended and the vector is not cleared, so the caller passes an empty one if it wants
// only these accounts.
void CMgrSSOLogin::GetLoginAccList(std::vector<tagYomoAccountItem>& accounts) {
  if (!m_spAccountList) return;
  const DWORD count = m_spAccountList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> record;
    if (FAILED(m_spAccountList->GetAt(i, &record)) || !record) continue;
    tagYomoAccountItem item;
    item.uin = ReadDWord(record, L"dwAccoutUin");
    item.account = ReadString(record, L"strAccountValue");
    item.nickname = ReadString(record, L"strSSO_Account_strNickName");
    item.savedPassword = ReadBool(record, L"bSavedPwd") ? 1 : 0;
    item.autoLogin = ReadBool(record, L"bAutoLogin") ? 1 : 0;
    accounts.push_back(item);
  }
}

void CMgrSSOLogin::GetPVAList(std::vector<tagYomoAccountItem>& accounts) {
  if (!m_spPVAList) return;
  const DWORD count = m_spPVAList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> entry;
    if (FAILED(m_spPVAList->GetAt(i, &entry)) || !entry) continue;
    tagYomoAccountItem item;
    item.uin = ReadDWord(entry, L"dwSSO_Account_dwAccountUin");
    // An entry without a uin can't be used for a sign-in and is left out.
    if (item.uin == 0) continue;
    CZentComPtr<IZentSSOData> values = ReadData(entry, L"SSO_Account_AccountValueList");
    // An entry may carry several account names; the first is shown. Without one the account text
    // stays empty while the uin is still filled in.
    if (values && values->GetCount() > 0) {
      CZentBSTR first;
      if (SUCCEEDED(values->GetStringAt(0, &first)) && static_cast<BSTR>(first) != nullptr)
        item.account = CZentStringW(static_cast<BSTR>(first));
    }
    item.nickname = ReadString(entry, L"strSSO_Account_strNickName");
    accounts.push_back(item);
  }
}

int CMgrSSOLogin::LoadPVAList() {
  if (!InitLUIAx() || !m_spLUICtrl) return 0;
  // The old list is dropped first, so after a failure or an empty answer there is no list and
  // GetPVAList adds nothing.
  m_spPVAList.Release();
  CZentComPtr<IZentSSOData> out;
  if (FAILED(m_spLUICtrl->CreateData(&out)) || !out) return 0;
  // The result is not checked; a failed call shows itself by the missing PVALIST record below.
  m_spLUICtrl->Option(gatewise::kOptionPvaList, nullptr, out);
  CZentComPtr<IZentSSOData> list = ReadData(out, L"PVALIST");
  if (!list || list->GetCount() == 0) return 0;
  m_spPVAList = list;
  return 1;
}

int CMgrSSOLogin::IsYomoInPVAList(uint32_t uin) {
  // The list is fetched again on each call, so the answer reflects the control's present state. A
  // result of 1 also guarantees that m_spPVAList is set for the loop.
  if (LoadPVAList() != 1) return 0;
  const DWORD count = m_spPVAList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> entry;
    if (FAILED(m_spPVAList->GetAt(i, &entry)) || !entry) continue;
    if (ReadDWord(entry, L"dwSSO_Account_dwAccountUin") == uin) return 1;
  }
  return 0;
}

int CMgrSSOLogin::GetSavePasswordStatus(uint32_t uin) {
  // The account list is loaded on demand, so this may be asked before a sign-in. Returns 0 for an
  // unknown account as well as for one without a saved password.
  if (!m_spAccountList) LoadSSOConfig();
  if (!m_spAccountList || uin == 0 || !m_spLUICtrl) return 0;
  const unsigned index = GetLoginItemIndex(uin);
  if (index == ~0u) return 0;
  CZentComPtr<IZentSSOData> record;
  if (FAILED(m_spAccountList->GetAt(index, &record)) || !record) return 0;
  return ReadBool(record, L"bSavedPwd") ? 1 : 0;
}

void CMgrSSOLogin::DeleteAccount(uint32_t uin) {
  if (!m_spLUICtrl || !m_spAccountList) return;
  CZentComPtr<IGatewiseAccountStore> store;
  // The store is fetched before the record is removed, so when it is not available the list in
  // memory still matches the stored one.
  if (FAILED(m_spLUICtrl->GetAccountStore(&store)) || !store) return;
  const unsigned index = GetLoginItemIndex(uin);
  if (index == ~0u) return;
  m_spAccountList->RemoveAt(index);
  store->SaveAccountList(kAccountGroup, kServiceId, m_spAccountList);
}

int CMgrSSOLogin::AutoLogoutBeforeSleep() {
  if (!m_spAccountList) return 1;
  const DWORD count = m_spAccountList->GetCount();
  for (DWORD i = 0; i < count; ++i) {
    CZentComPtr<IZentSSOData> record;
    if (FAILED(m_spAccountList->GetAt(i, &record)) || !record) continue;
    // The first readable record is the latest password sign-in. Its uin is saved as the remembered
    // one, so a restart after waking finds it in LoadAppConfig. Nothing is logged out here.
    m_dwRememberUin = ReadDWord(record, L"dwAccoutUin");
    SaveAppConfig();
    break;
  }
  return 1;
}

// ---- the login trace file ---------------------------------------------------------------------

void CMgrSSOLogin::LogLoginInfo(const CZentStringW& marker) {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  if (folder.empty()) return;
  const std::string path = folder + "/stLog.dat";
  // Something other than a file in its place (a FIFO would hold the UI thread) is left alone.
  const int fd = FS::OpenRegularForWriting(path.c_str(), O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  // From here the stream owns the descriptor: fclose closes both, and only a failed fdopen leaves
  // it to be closed by hand.
  FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    close(fd);
    return;
  }
  // The stamp is in UTC: month, day, hour, minute, second and milliseconds, without a year. Months
  // count from 0 in struct tm, hence the + 1, and 42500000 ns is written as 042.
  const struct timespec now = TraceClock()();
  struct tm utc {};
  gmtime_r(&now.tv_sec, &utc);
  // The trace keeps its stored form: every line ends in CR LF.
  fprintf(file, "%02d-%02d-%02d-%02d-%02d-%03d\r\n%s\r\n\r\n", utc.tm_mon + 1, utc.tm_mday,
          utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
          Util::Convert::Utf8FromWS(marker.Std()).GetString());
  fclose(file);
}

void CMgrSSOLogin::SetLoginTraceClock(const std::function<struct timespec()>& clock) {
  // An empty function restores the real clock; stored as it is, it would throw at the next trace
  // line.
  TraceClock() = clock ? clock : std::function<struct timespec()>(&RealTime);
}

}  // namespace GUI
}  // namespace VurUrar

/*
 * Runs sign-in requests against the drive service's credentials and reports their outcomes as
 * event records to the advised sinks. A request is checked, then either takes the next scripted
 * outcome or goes to the service, whose answer is posted back to the thread that created the
 * control. There it becomes a ticket event, or a notice whose handling posts the final failure. A
 * control's own maps and queues have no lock and belong to that thread, while scripts, the PVA
 * list and the register of live controls are shared by the process under one mutex. Posted work
 * holds a link instead of the control, so it does nothing once the control is gone. Initialize has
 * to come before the first request.
 */
#include "platform/gatewise/GatewiseView.h"

#include <deque>
#include <map>
#include <mutex>

#include "platform/com/object.h"
#include "platform/com/registry.h"
#include "platform/gatewise/AxHost.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/gatewise/Gatewise.h"
#include "platform/gatewise/GatewiseFiles.h"
#include "platform/gatewise/GatewiseLoop.h"
#include "platform/win/codepage.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace gatewise {
namespace {

// The limit itself is allowed: group 1000 is accepted and 1001 gets E_INVALIDARG.
constexpr DWORD kAccountGroupLimit = 1000;

// One scripted outcome, used up by one request. The error type and reason are read for kNotice
// alone.
struct Script {
  enum Kind { kNotice, kTimeout, kSilence } kind = kNotice;
  int32_t errorType = 0;
  std::wstring reason;
};

class CGatewiseUiCtrl;

// What a late answer finds of its control: cleared when the control goes.  Read and cleared
// only on the control's thread, where every answer is delivered.
struct Link {
  CGatewiseUiCtrl* control = nullptr;
  uint32_t thread = 0;
};

// State common to the controls of the process; take the mutex for any access to it. The live list
// holds weak pointers, so it does not keep a link in memory after its control and the posted tasks
// have let go of it.
struct Shared {
  std::mutex mutex;
  std::deque<Script> scripts;
  std::vector<PvaAccount> pva;
  std::vector<std::weak_ptr<Link>> live;
  // -1 means the last notice handler wrote no answer; 0 and 1 are the written false and true.
  int lastDontPopup = -1;
};

Shared& State() {
  static Shared* shared = new Shared;  // outlives every control, also at exit
  return *shared;
}

std::string Utf8(const std::wstring& text) { return winplat::WideToUtf8(text); }

// The account number a text names when it is one.
uint32_t UinOf(const std::wstring& text) {
  // At most ten digits get through, so the conversion below can neither throw nor overflow.
  // "4294967295" yields that number, "4294967296" passes here but yields 0 from the range check,
  // and "10a" yields 0 at once. Callers read 0 as no account number.
  if (text.empty() || text.size() > 10 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
    return 0;
  unsigned long long v = std::stoull(text);
  return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}

// Attach takes over the single reference that CreateData hands to its caller, instead of adding
// another.
CZentComPtr<IZentSSOData> NewData() {
  CZentComPtr<IZentSSOData> d;
  d.Attach(CreateData());
  return d;
}

// What the user is told for a refused request (the texts the control's notices carry).
void Describe(int32_t code, BYTE mode, int32_t* errorType, std::wstring* reason) {
  *reason = std::wstring();
  // The mode matters for one code only, the unknown credential. Codes without a text leave the
  // reason empty, and a code not listed here is reported as a network error.
  switch (code) {
    case drivesvc::kErrNotSignedIn: *errorType = kErrorNoAccount; return;
    case drivesvc::kErrWrongPassword:
      *errorType = kErrorWrongPassword;
      *reason = L"账号或密码不正确，请重新输入。";
      return;
    case drivesvc::kErrNoPassword:
      *errorType = kErrorReason;
      *reason = L"该账号尚未设置登录密码，请先在终端运行 tavlenctl passwd 设置密码。";
      return;
    case drivesvc::kErrUnknownCredential:
      // A remembered credential gets its own error type, 55, with no text. The same code for a
      // renewed ticket, in mode 6 or 0, becomes type 6 with a text asking for the password.
      if (mode == kSavedCredentialType) {
        *errorType = kErrorCredentialExpired;
        return;
      }
      *errorType = kErrorReason;
      *reason = L"登录凭据已失效，请输入密码重新登录。";
      return;
    case drivesvc::kErrCredentialStore:
      *errorType = kErrorReason;
      *reason = L"账号凭据无法读取，请在终端运行 tavlenctl passwd 重新设置密码。";
      return;
    default: *errorType = kErrorNetwork; return;
  }
}

// Reads and writes the account file on each call and keeps nothing in between, so separate store
// objects for the same group and service id see the same lists.
class CAccountStore : public com::TComObject<CAccountStore, IGatewiseAccountStore> {
 public:
  HRESULT LoadAccountList(DWORD group, DWORD serviceId, IZentSSOData** list) override {
    if (!list) return E_POINTER;
    *list = nullptr;
    if (group > kAccountGroupLimit) return E_INVALIDARG;
    CZentComPtr<IZentSSOData> file = LoadRecordFile(AccountStorePath(group, serviceId));
    // A file that is missing, damaged or without a "list" entry counts as an empty list, so a
    // first run gets S_OK and a count of 0 and not an error.
    if (file && file->GetData(L"list", list) == S_OK) return S_OK;
    *list = CreateData();
    return S_OK;
  }
  HRESULT SaveAccountList(DWORD group, DWORD serviceId, IZentSSOData* list) override {
    if (!list) return E_POINTER;
    if (group > kAccountGroupLimit) return E_INVALIDARG;
    // A file holds a record at its root, so the list is wrapped under the key that LoadAccountList
    // looks up; change both together.
    CZentComPtr<IZentSSOData> file = NewData();
    file->PutData(L"list", list);
    return SaveRecordFile(AccountStorePath(group, serviceId), file) ? S_OK : E_FAIL;
  }
  HRESULT QueryInfo(DWORD group, DWORD serviceId, IZentSSOData** info) override {
    if (!info) return E_POINTER;
    CZentComPtr<IZentSSOData> list;
    // Going through the load applies the same group limit and reads the file again, so the count
    // is that of the saved list.
    HRESULT hr = LoadAccountList(group, serviceId, &list);
    if (FAILED(hr)) return hr;
    *info = CreateData();
    (*info)->PutDWord(L"dwCount", list->GetCount());
    return S_OK;
  }
};

// The message a hosted control posts to its host window for each event it raises.
constexpr UINT kHostEventMessage = WM_USER + 0x3A1;

// The control itself. RequestST starts the work; Granted, Fail and RaiseCode build the event on a
// later turn; Raise picks the way out, through the host window or directly; Deliver calls the
// sinks. Its members are used on the creating thread without a lock, so an answer from elsewhere
// must come in through PostTo.
class CGatewiseUiCtrl
    : public com::TComObject<CGatewiseUiCtrl, IGatewiseUiCtrl, IGatewiseHostedControl> {
 public:
  explicit CGatewiseUiCtrl(IUnknown* outer) : m_link(std::make_shared<Link>()) {
    m_link->control = this;
    // The creating thread is fixed here as the one where events are delivered. If it has no
    // message loop when an answer is posted, PostTo drops that answer.
    m_link->thread = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(State().mutex);
    State().live.push_back(m_link);
  }
  // Tasks already queued still hold the link; the null pointer tells them to do nothing.
  ~CGatewiseUiCtrl() override { m_link->control = nullptr; }

  // IDispatch: the control is driven through its own interface only.
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  HRESULT CreateData(IZentSSOData** data) override {
    if (!data) return E_POINTER;
    *data = gatewise::CreateData();
    return S_OK;
  }
  HRESULT CreateBuffer(IZentSSOBuffer** buffer) override {
    if (!buffer) return E_POINTER;
    *buffer = gatewise::CreateBuffer();
    return S_OK;
  }
  // A list is an ordinary record used through its list methods, so one factory serves both.
  HRESULT CreateList(IZentSSOData** list) override { return CreateData(list); }
  HRESULT Initialize(DWORD, IZentSSOData* init) override {
    if (!init) return E_INVALIDARG;
    // The current value is the fallback: a service id given earlier through option 5 survives an
    // Initialize whose data lacks the key.
    m_serviceId = ReadDWord(init, L"dwGatewiseUiCtrl_Init_dwServiceID", m_serviceId);
    m_initialized = true;
    return S_OK;
  }
  HRESULT Option(DWORD code, IZentSSOData* in, IZentSSOData* out) override {
    switch (code) {
      case kOptionInitData:
        // This sets the service id but does not mark the control initialised, so RequestST still
        // answers E_FAIL until Initialize is called.
        if (in) m_serviceId = ReadDWord(in, L"dwGatewiseUiCtrl_Init_dwServiceID", m_serviceId);
        return S_OK;
      case kOptionPvaList: return out ? PutPvaList(out) : E_POINTER;
      case kOptionLogout: return in ? LogOut(ReadString(in, L"strSSO_In_Params_strInAccountValue"))
                                    : E_INVALIDARG;
      default: return E_NOTIMPL;
    }
  }
  HRESULT RequestST(const wchar_t* account, BYTE mode, IZentSSOBuffer* buffer,
                    IZentSSOData* data) override;
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT GetAccountStore(IGatewiseAccountStore** store) override {
    if (!store) return E_POINTER;
    *store = new CAccountStore;
    return S_OK;
  }
  HRESULT Advise(IDispatch* sink, DWORD* cookie) override {
    // The counter is raised before use, so the first cookie is 1 and a caller can keep 0 for "not
    // advised".
    if (!sink || !cookie) return E_POINTER;
    *cookie = ++m_nextCookie;
    m_sinks[*cookie] = sink;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override { return m_sinks.erase(cookie) ? S_OK : E_INVALIDARG; }

  // IGatewiseHostedControl: in a host window, events go out through that window's queue.
  HRESULT SetHostWindow(HWND host) override {
    m_host = host;
    if (!host) {
      // Events already on their way through the old window go out through the loop instead.
      std::shared_ptr<Link> link = m_link;
      // The tasks are posted in queue order, and each holds its own reference to its event, which
      // therefore outlives the clearing of the queue.
      for (auto& e : m_pending) {
        CZentComPtr<IZentSSOData> event = e;
        PostTo(link->thread, [link, event] {
          if (link->control) link->control->Deliver(event);
        });
      }
      // Messages still waiting in the old window now find an empty queue and get S_FALSE; without
      // this the same events would go out twice.
      m_pending.clear();
    }
    return S_OK;
  }
  HRESULT OnHostMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override {
    // The message carries no event of its own. Raise queues one event per message, so the front of
    // the queue is the one that is due.
    if (message != kHostEventMessage || m_pending.empty()) return S_FALSE;
    CZentComPtr<IZentSSOData> event = m_pending.front();
    // Taken off before delivery: a handler that runs a message loop would otherwise meet the same
    // event again at the front.
    m_pending.pop_front();
    Deliver(event);
    if (result) *result = 0;
    return S_OK;
  }

  // ----- on the control's thread, a later turn than the request -----
  // Hosted: the event waits for its message in the host window's queue; else it goes out now.
  void Raise(IZentSSOData* event) {
    if (m_host && IsWindow(m_host)) {
      // Queued before posting, so the event is there when its message arrives. If the post fails,
      // the entry is taken back and the event is delivered directly.
      m_pending.push_back(CZentComPtr<IZentSSOData>(event));
      if (PostMessageW(m_host, kHostEventMessage, 0, 0)) return;
      m_pending.pop_back();
    }
    Deliver(event);
  }
  void Deliver(IZentSSOData* event) {
    // A copy with its own references, because a handler may call Advise or Unadvise and change
    // m_sinks during the loop. A sink removed by an earlier handler still gets this event.
    std::vector<CZentComPtr<IDispatch>> sinks;
    for (auto& s : m_sinks) sinks.push_back(s.second);
    for (auto& sink : sinks) {
      VARIANT argument;
      argument.vt = VT_DISPATCH;
      argument.pdispVal = event;
      DISPPARAMS params = {&argument, nullptr, 1, 0};
      VARIANT result;
      result.vt = VT_EMPTY;
      sink->Invoke(kDispidLuiEvent, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                   nullptr);
    }
    // Checked after the last sink has returned, so Noticed sees what the handlers wrote into the
    // record. With several sinks, the last one to write the answer wins.
    int32_t code = 0;
    if (event->GetInt(L"nGatewiseUi_EventSink_nEVENTCode", &code) == S_OK && code == kEventNotice)
      Noticed(event);
  }
  void RaiseCode(int32_t code, uint32_t uin) {
    CZentComPtr<IZentSSOData> e = NewData();
    e->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", code);
    e->PutDWord(L"dwSSO_Account_dwAccountUin", uin);
    e->PutDWord(L"dwSSO_In_Params_dwInServiceID", m_serviceId);
    Raise(e);
  }
  // A notice, then the final failure on the turn after.
  void Fail(uint32_t uin, int32_t errorType, const std::wstring& reason) {
    // Only the notice is raised here. Deliver recognises its code and calls Noticed, which posts
    // the final failure, so in a host window the failure cannot overtake a notice that is still
    // queued.
    CZentComPtr<IZentSSOData> e = NewData();
    e->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", kEventNotice);
    e->PutInt(L"nGatewiseUi_Event_UIPopup_nEventCode", 4);
    e->PutInt(L"nSSO_Result_nErrorType", errorType);
    e->PutString(L"strSSO_Result_Failed_strReason", reason.c_str());
    e->PutDWord(L"dwSSO_Account_dwAccountUin", uin);
    Raise(e);
  }
  // After a notice was handled: what the handler answered, then the final failure.
  void Noticed(IZentSSOData* e) {
    BOOL dontPopup = FALSE;
    {
      // The lock covers only the reading and recording of the answer. A missing or wrongly typed
      // value gives a result other than S_OK and is stored as -1.
      std::lock_guard<std::mutex> lock(State().mutex);
      State().lastDontPopup =
          e->GetBool(L"bGatewiseUi_Event_UIPopup_Return_bDontPopup", &dontPopup) == S_OK
              ? (dontPopup ? 1 : 0)
              : -1;
    }
    const uint32_t uin = ReadDWord(e, L"dwSSO_Account_dwAccountUin", 0);
    // Posted rather than raised here, so the final failure comes on its own turn. It carries the
    // notice's account number: a notice (4) for 10001 is followed by -2 for 10001.
    std::shared_ptr<Link> link = m_link;
    PostTo(link->thread, [link, uin] {
      if (link->control) link->control->RaiseCode(kEventFinalFailure, uin);
    });
  }
  void Granted(const std::wstring& account, BYTE mode, const drivesvc::Grant& g, uint32_t uin) {
    if (g.code != 0) {
      int32_t type = 0;
      std::wstring reason;
      Describe(g.code, mode, &type, &reason);
      // The service's number is preferred when it gives one, because an account text that is not a
      // number and was not granted before resolves to 0.
      Fail(g.account.uin ? static_cast<uint32_t>(g.account.uin) : uin, type, reason);
      return;
    }
    uint32_t granted = static_cast<uint32_t>(g.account.uin);
    // Stored before the event is raised, so a handler that at once asks for a fresh ticket in mode
    // 0 finds this one.
    m_tickets[granted] = g.ticket;
    CZentComPtr<IZentSSOData> e = NewData();
    e->PutInt(L"nGatewiseUi_EventSink_nEVENTCode", kEventTicket);
    e->PutString(L"strSSO_In_Params_strInAccountValue", account.c_str());
    e->PutDWord(L"dwSSO_Account_dwAccountUin", granted);
    e->PutByte(L"cSSO_Account_cAccountType", 0);
    e->PutDWord(L"dwSSO_In_Params_dwInServiceID", m_serviceId);
    e->PutString(L"strSSO_Account_strNickName", winplat::Utf8ToWide(g.account.nick).c_str());
    PutBytes(e, L"buf16bytesGTKey_ST", g.key);
    PutBytes(e, L"bufServiceTicket", g.ticket);
    CZentComPtr<IZentSSOData> info = NewData();
    info->PutByte(L"bAllowPtlogin", 0);
    e->PutData(L"SSO_Account_ServiceInfo", info);
    // Both fields appear together or not at all. The type equals the request mode under which the
    // caller can later hand these bytes back.
    if (!g.token.empty()) {
      PutBytes(e, L"bufSSO_Account_S2SC", g.token);
      e->PutByte(L"cSSO_Account_S2SCType", kSavedCredentialType);
    }
    Raise(e);
  }

 private:
  HRESULT PutPvaList(IZentSSOData* out) {
    std::vector<PvaAccount> pva;
    {
      // The list is copied so that the records below are built without holding the mutex.
      std::lock_guard<std::mutex> lock(State().mutex);
      pva = State().pva;
    }
    CZentComPtr<IZentSSOData> list = NewData();
    for (const PvaAccount& a : pva) {
      CZentComPtr<IZentSSOData> item = NewData();
      item->PutDWord(L"dwSSO_Account_dwAccountUin", a.uin);
      item->PutString(L"strSSO_Account_strNickName", a.nickname.c_str());
      CZentComPtr<IZentSSOData> values = NewData();
      for (const std::wstring& v : a.accountValues) values->InsertStringAt(values->GetCount(), v.c_str());
      item->PutData(L"SSO_Account_AccountValueList", values);
      list->InsertAt(list->GetCount(), item);
    }
    return out->PutData(L"PVALIST", list);
  }
  bool InPva(uint32_t uin) {
    std::lock_guard<std::mutex> lock(State().mutex);
    for (const PvaAccount& a : State().pva)
      if (a.uin == uin) return true;
    return false;
  }
  HRESULT LogOut(const std::wstring& account) {
    // The number read from the text is only the fallback: a text from a granted request takes the
    // account it was granted for. A name that was never granted here stays 0 and is refused.
    uint32_t uin = UinOf(account);
    for (const auto& t : m_accounts)
      if (t.first == account) uin = t.second;
    if (uin == 0) return E_INVALIDARG;
    auto creds = drivesvc::sharedCredentials();
    // The local ticket is dropped only after the service has accepted the logout. From then on
    // mode 0 for this account needs a PVA entry.
    if (!creds || creds->logOut(uin) != 0) return E_FAIL;
    m_tickets.erase(uin);
    return S_OK;
  }

  // Shared with each posted task; the control clears the pointer inside it and never replaces the
  // link.
  std::shared_ptr<Link> m_link;
  HWND m_host = nullptr;                               // the host window, when in one
  std::deque<CZentComPtr<IZentSSOData>> m_pending;     // events on their way through it
  bool m_initialized = false;
  DWORD m_serviceId = 0;
  DWORD m_nextCookie = 0;
  std::map<DWORD, CZentComPtr<IDispatch>> m_sinks;
  std::map<uint32_t, std::string> m_tickets;          // the live ticket per account, in memory
  std::map<std::wstring, uint32_t> m_accounts;        // account texts of granted requests

 public:
  void NoteAccount(const std::wstring& account, uint32_t uin) { m_accounts[account] = uin; }
  std::string TicketOf(uint32_t uin) {
    auto it = m_tickets.find(uin);
    return it == m_tickets.end() ? std::string() : it->second;
  }
  // A text noted from a granted request comes first, then its value as a number, so a name granted
  // as 10001 resolves to 10001 from then on.
  uint32_t AccountUin(const std::wstring& account) {
    auto it = m_accounts.find(account);
    return it == m_accounts.end() ? UinOf(account) : it->second;
  }
};

// Test and removal happen under one lock, so two controls on different threads cannot take the
// same script. With no script the output is left untouched.
bool TakeScript(Script* out) {
  std::lock_guard<std::mutex> lock(State().mutex);
  if (State().scripts.empty()) return false;
  *out = State().scripts.front();
  State().scripts.pop_front();
  return true;
}

HRESULT CGatewiseUiCtrl::RequestST(const wchar_t* account, BYTE mode, IZentSSOBuffer* buffer,
                                   IZentSSOData* data) {
  // This is the one failure reported by the return value; later outcomes return S_OK and, unless
  // scripted silent, are told by an event.
  if (!m_initialized) return E_FAIL;
  std::shared_ptr<Link> link = m_link;
  // A null account becomes an empty text, and the text and buffer bytes are copied because the
  // answer comes after this call has returned.
  const std::wstring text = account ? account : L"";
  std::string bytes;
  if (buffer && buffer->GetLength())
    bytes.assign(reinterpret_cast<const char*>(buffer->GetBuffer()), buffer->GetLength());
  BOOL remember = FALSE;
  CZentComPtr<IZentSSOData> specify;
  // Without the nested record or its flag, remember stays FALSE and the service is asked not to
  // keep the credential.
  if (data && data->GetData(L"dataSpecifyLoginData", &specify) == S_OK)
    specify->GetBool(L"bRememberPwdLogin", &remember);
  const uint32_t uin = AccountUin(text);

  // Posts even when the failure is already known, so that a sink is never called from inside
  // RequestST.
  auto fail = [link, uin](int32_t type, std::wstring reason) {
    PostTo(link->thread, [link, uin, type, reason] {
      if (link->control) link->control->Fail(uin, type, reason);
    });
  };
  Script script;
  // A script replaces the service call entirely, whatever the mode or buffer. kSilence matches
  // neither test below, so the request ends with S_OK and no event.
  if (TakeScript(&script)) {
    if (script.kind == Script::kNotice) fail(script.errorType, script.reason);
    if (script.kind == Script::kTimeout)
      PostTo(link->thread, [link, uin] {
        if (link->control) link->control->RaiseCode(kEventTimeout, uin);
      });
    return S_OK;
  }
  std::shared_ptr<drivesvc::CredentialService> creds = drivesvc::sharedCredentials();
  if (!creds) {
    fail(kErrorNetwork, std::wstring());
    return S_OK;
  }
  // The answer comes on a service thread and is handed to this control's thread.
  auto answer = [link, text, mode, uin](const drivesvc::Grant& g) {
    PostTo(link->thread, [link, text, mode, uin, g] {
      if (!link->control) return;
      // Noted before the event goes out, so a handler that uses the same account text again
      // already gets the granted number.
      if (g.code == 0) link->control->NoteAccount(text, static_cast<uint32_t>(g.account.uin));
      link->control->Granted(text, mode, g, uin);
    });
  };
  switch (mode) {
    case kModePassword:
      // A digest of the wrong length cannot match, so it is answered as a wrong password without
      // asking the service.
      if (bytes.size() != drivesvc::kPasswordDigestBytes) {
        fail(kErrorWrongPassword, L"账号或密码不正确，请重新输入。");
        break;
      }
      creds->signInWithPassword(Utf8(text), bytes, remember != FALSE, answer);
      break;
    case kSavedCredentialType: creds->signInWithToken(Utf8(text), bytes, remember != FALSE, answer); break;
    case kModeQrTicket: creds->renewTicket(uin, bytes, answer); break;
    case kModeAccountOnly: {
      // A ticket held by this control is renewed first; failing that, an account in the PVA list
      // is granted one without a password. If 10001 has neither, the user gets a type 6 notice
      // asking for the password.
      std::string ticket = TicketOf(uin);
      if (!ticket.empty())
        creds->renewTicket(uin, ticket, answer);
      else if (uin && InPva(uin))
        creds->grantTicket(uin, answer);
      else
        fail(kErrorReason, L"请输入密码后登录。");
      break;
    }
    default: fail(kErrorReason, L"不支持的登录方式。"); break;
  }
  return S_OK;
}

// Every live control's link, for the injector's events.
std::vector<std::shared_ptr<Link>> LiveLinks() {
  // Expired entries are removed during this walk. A link that a queued task still holds can be
  // returned after its control has gone, so users must check its control pointer on its own
  // thread.
  std::lock_guard<std::mutex> lock(State().mutex);
  std::vector<std::shared_ptr<Link>> links;
  auto& live = State().live;
  for (auto it = live.begin(); it != live.end();) {
    if (auto l = it->lock()) {
      links.push_back(l);
      ++it;
    } else {
      it = live.erase(it);
    }
  }
  return links;
}

void RaiseOnEvery(int32_t code, uint32_t uin) {
  // LiveLinks has released the mutex by the time the tasks are posted, and each control raises the
  // event on its own thread.
  for (const auto& link : LiveLinks())
    PostTo(link->thread, [link, code, uin] {
      if (link->control) link->control->RaiseCode(code, uin);
    });
}

}  // namespace

void RegisterClasses() {
  GUID clsid;
  com::IdFromText(kClsidGatewiseUiCtrl, &clsid);
  IClassFactory* factory = new com::TClassFactory<CGatewiseUiCtrl, false>();
  com::RegisterClassFactory(clsid, factory);
  factory->Release();
  com::ClassRow row;
  row.clsid = kClsidGatewiseUiCtrl;
  // Gives "GatewiseView.GatewiseUiCtrl.1" beside the version-independent name without the suffix;
  // both lead to the same class id.
  row.progId = Utf8(kProgIdGatewiseUiCtrl) + ".1";
  row.versionIndependentProgId = Utf8(kProgIdGatewiseUiCtrl);
  com::RegisterClassRows({row});
  RegisterQrPlatformClass();
}

// Scripts are served in the order they were added, to whichever control makes the next request.
void GatewiseInjector::ScriptNotice(int32_t errorType, const std::wstring& reason) {
  std::lock_guard<std::mutex> lock(State().mutex);
  Script s;
  s.kind = Script::kNotice;
  s.errorType = errorType;
  s.reason = reason;
  State().scripts.push_back(s);
}

void GatewiseInjector::ScriptTimeout() {
  std::lock_guard<std::mutex> lock(State().mutex);
  Script s;
  s.kind = Script::kTimeout;
  State().scripts.push_back(s);
}

void GatewiseInjector::ScriptSilence() {
  std::lock_guard<std::mutex> lock(State().mutex);
  Script s;
  s.kind = Script::kSilence;
  State().scripts.push_back(s);
}

void GatewiseInjector::RequestTicketRefresh(uint32_t uin) { RaiseOnEvery(kEventTicketWanted, uin); }

void GatewiseInjector::RaiseTimeout(uint32_t uin) { RaiseOnEvery(kEventTimeout, uin); }

void GatewiseInjector::SetPvaList(const std::vector<PvaAccount>& accounts) {
  {
    std::lock_guard<std::mutex> lock(State().mutex);
    State().pva = accounts;
  }
  // Must stay outside the locked block: LiveLinks takes the same mutex, which is not recursive, so
  // raising under the lock would deadlock.
  RaiseOnEvery(kEventPvaChanged, 0);
}

int GatewiseInjector::LastDontPopup() {
  std::lock_guard<std::mutex> lock(State().mutex);
  return State().lastDontPopup;
}

void GatewiseInjector::Reset() {
  // The register of live controls is kept, and no event 5 is raised for the emptied PVA list.
  // Events already posted still arrive, and tickets held by the controls stay.
  std::lock_guard<std::mutex> lock(State().mutex);
  State().scripts.clear();
  State().pva.clear();
  State().lastDontPopup = -1;
}

}  // namespace gatewise

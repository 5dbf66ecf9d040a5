/*
 * Runs QR sign-in requests for a notify window. Starting a request makes a random code, files it
 * in a process-wide map and asks the credential service about it on a timer; the answer ends up as
 * a record posted to the window. Answers and injected actions both travel through PostTo to the
 * thread that created the request, where a shared link tells them whether the request still
 * exists. One mutex guards the map and the last code. Initialize has to come before
 * CreateQRRequest, since it supplies the window.
 */
#include "platform/gatewise/Gatewise.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/com/object.h"
#include "platform/com/registry.h"
#include "platform/drivesvc/CredentialStore.h"
#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/DriveNames.h"
#include "platform/gatewise/GatewiseLoop.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentTimer.h"

namespace gatewise {
namespace {

constexpr UINT kPollMs = 1000;
constexpr UINT kPollTimer = 1;
constexpr WORD kOnlineStatus = 10;

class CQrRequest;

// Read and cleared on the request's thread only, where every late answer is delivered.
struct QrLink {
  CQrRequest* request = nullptr;
  uint32_t thread = 0;
};

std::mutex g_mutex;
// Callers hold g_mutex. The map is allocated once and never deleted, so a request destroyed during
// process exit can still reach it.
std::map<std::string, std::shared_ptr<QrLink>>& Running() {
  static auto* running = new std::map<std::string, std::shared_ptr<QrLink>>;
  return *running;
}
std::string g_lastCode;

CZentComPtr<IZentSSOData> NewRecord() {
  CZentComPtr<IZentSSOData> r;
  r.Attach(CreateData());
  return r;
}

// Hands the record to the window with the message; the window releases it.
void PostEvent(HWND window, WPARAM type, CZentComPtr<IZentSSOData> record) {
  // Ownership is given up before the post, because the window's thread may release the record
  // before PostMessageW returns. If the post fails, no one will receive the record, so the
  // reference is dropped here.
  IZentSSOData* owned = record.Detach();
  if (!PostMessageW(window, kGatewiseEventMessage, type, reinterpret_cast<LPARAM>(owned)))
    owned->Release();
}

class CQrRequest : public com::TComObject<CQrRequest, IGatewiseQRRequest> {
 public:
  explicit CQrRequest(HWND notify) : m_notify(notify), m_link(std::make_shared<QrLink>()) {
    m_link->request = this;
    // Taken at construction, not in Start, so create the request on the thread whose loop is to
    // deliver its answers.
    m_link->thread = GetCurrentThreadId();
  }
  ~CQrRequest() override {
    StopRunning();
    m_link->request = nullptr;
  }

  HRESULT Start(IZentSSOData* params, DWORD) override {
    if (!params) return E_INVALIDARG;
    // The old code has to be withdrawn before m_code is overwritten, because StopRunning finds the
    // map entry by it.
    StopRunning();
    m_code = drivesvc::toHex(drivesvc::CredentialStore::randomBytes(16));
    std::string png = DrawQrPng(m_code);
    if (m_code.size() != 32 || png.empty()) return E_FAIL;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      Running()[m_code] = m_link;
      g_lastCode = m_code;
    }
    CZentComPtr<IZentSSOData> e = NewRecord();
    PutBytes(e, L"SSO_QR_bufQRPic", png);
    e->PutDWord(L"SSO_QR_dwTimeoutSeconds", kQrTimeoutSeconds);
    e->PutString(L"SSO_QR_strTitleText", L"扫码登录");
    e->PutString(L"SSO_QR_strTitleLogoUrl", L"");
    PutBytes(e, L"SSO_QR_bufTitleLogoMd5", std::string());
    e->PutString(L"SSO_QR_strCode", std::wstring(m_code.begin(), m_code.end()).c_str());
    HWND notify = m_notify;
    // Goes through the loop so that the event is not posted inside Start. The lambda holds the
    // window and the record, not the request, which may be gone by then.
    PostTo(m_link->thread, [notify, e] { PostEvent(notify, kQrNewCode, e); });
    ZentTimer::SetInterval(kPollMs, &m_poll, kPollTimer);
    return S_OK;
  }
  HRESULT Stop(DWORD) override {
    StopRunning();
    return S_OK;
  }

  void Scan() {
    CZentComPtr<IZentSSOData> e = NewRecord();
    e->PutDWord(L"SSO_QR_dwValidateState", 1);
    e->PutString(L"SSO_QR_strValidateText", L"扫描成功，请在设备上确认登录");
    PostEvent(m_notify, kQrScanState, e);
  }
  void Fail(DWORD errorCode, const std::wstring& message) {
    CZentComPtr<IZentSSOData> e = NewRecord();
    e->PutDWord(L"SSO_QR_Fail_dwErrorCode", errorCode);
    e->PutString(L"SSO_QR_Fail_strMessage", message.c_str());
    e->PutWord(L"SSO_QR_Fail_wCsCmd", 0);
    e->PutByte(L"SSO_QR_Fail_cServerReplyCode", 0);
    e->PutDWord(L"SSO_QR_Fail_dwServerErrorCode", 0);
    PostEvent(m_notify, kQrFailure, e);
  }
  // A ticket arrived for the confirmed code: scanned, then confirmed.
  void Confirmed(const drivesvc::Grant& g) {
    // A failed grant leaves the timer and the code in place, so the next tick asks again.
    if (g.code != 0) {
      Fail(static_cast<DWORD>(g.code), L"确认失败，请重新扫码。");
      return;
    }
    // Stopping first clears m_code, so a tick that still comes finds no code and asks nothing.
    // Scan then posts event 21 ahead of event 20.
    StopRunning();
    Scan();
    CZentComPtr<IZentSSOData> e = NewRecord();
    e->PutWord(L"SSO_QR_wOnlineStatus", kOnlineStatus);
    PutBytes(e, L"SSO_QR_bufQRTicket", g.ticket);
    e->PutString(L"SSO_QR_strAccount", std::to_wstring(g.account.uin).c_str());
    PutBytes(e, L"SSO_QR_bufDeviceGuid", drivesvc::CredentialStore::randomBytes(16));
    PostEvent(m_notify, kQrConfirmed, e);
  }
  void Ask(std::function<void(drivesvc::CredentialService&, drivesvc::GrantCallback)> ask) {
    auto creds = drivesvc::sharedCredentials();
    // One question at a time: while an answer is due, further ticks are dropped instead of piling
    // up.
    if (!creds || m_asking) return;
    m_asking = true;
    std::shared_ptr<QrLink> link = m_link;
    // Captures the link rather than this, as the answer can outlive the request. The grant is
    // copied for the second hop, since the reference need not last until the loop runs it.
    ask(*creds, [link](const drivesvc::Grant& g) {
      PostTo(link->thread, [link, g] {
        if (!link->request) return;
        link->request->m_asking = false;
        if (g.code != drivesvc::kErrUnknownCredential) link->request->Confirmed(g);
      });
    });
  }
  void OnPoll(UINT) {
    std::string code = m_code;
    if (code.empty()) return;
    Ask([code](drivesvc::CredentialService& creds, drivesvc::GrantCallback done) {
      creds.takeQrConfirmation(code, done);
    });
  }

 private:
  void StopRunning() {
    ZentTimer::EraseTimerCallback(&m_poll);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Running().find(m_code);
    // Compares the link so that only this request's entry goes; with an empty m_code, as on a
    // second stop, nothing is found.
    if (it != Running().end() && it->second == m_link) Running().erase(it);
    if (g_lastCode == m_code) g_lastCode.clear();
    m_code.clear();
  }

  HWND m_notify;
  std::shared_ptr<QrLink> m_link;
  std::string m_code;
  bool m_asking = false;
  CZentTimerCallback<CQrRequest> m_poll{this, &CQrRequest::OnPoll};
};

class CGatewise : public com::TComObject<CGatewise, IGatewise, IGatewiseQR> {
 public:
  explicit CGatewise(IUnknown*) {}

  DWORD Configure(DWORD, IZentSSOData* config) override { return config ? 0 : 1; }
  HRESULT Terminate() override {
    m_notify = nullptr;
    return S_OK;
  }
  HRESULT Initialize(DWORD, const wchar_t*, HWND notifyWindow, DWORD appId, IZentSSOData*,
                     IZentSSOData** result) override {
    if (!result || !notifyWindow) return E_INVALIDARG;
    m_notify = notifyWindow;
    m_appId = appId;
    m_accessKey = drivesvc::toHex(drivesvc::CredentialStore::randomBytes(16));
    *result = CreateData();
    (*result)->PutDWord(L"dwSSO_Init_hAppHandle", 1);
    (*result)->PutString(L"strSSO_Init_strAccessKey",
                         std::wstring(m_accessKey.begin(), m_accessKey.end()).c_str());
    return S_OK;
  }
  HRESULT Uninitialize(DWORD appId, const wchar_t* accessKey) override {
    std::wstring key(m_accessKey.begin(), m_accessKey.end());
    // A null window marks the platform as not initialized, so a second call fails. The key must be
    // the one Initialize returned.
    if (!m_notify || appId != m_appId || !accessKey || key != accessKey) return E_INVALIDARG;
    m_notify = nullptr;
    return S_OK;
  }
  HRESULT CreateRecord(IZentSSOData** record) override {
    if (!record) return E_POINTER;
    *record = CreateData();
    return S_OK;
  }
  HRESULT CreateQRRequest(DWORD, IGatewiseQRRequest** request) override {
    if (!request) return E_POINTER;
    *request = nullptr;
    if (!m_notify) return E_FAIL;
    *request = new CQrRequest(m_notify);
    return S_OK;
  }

 private:
  HWND m_notify = nullptr;
  DWORD m_appId = 0;
  std::string m_accessKey;
};

// Runs `act` on the thread of the request that shows the code; false when none does.
bool OnRequest(const std::string& code, std::function<void(CQrRequest*)> act) {
  std::shared_ptr<QrLink> link;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Running().find(code);
    if (it == Running().end()) return false;
    link = it->second;
  }
  PostTo(link->thread, [link, act] {
    // The request may have been destroyed between the lookup and this turn. The true returned
    // below means that the action was queued, not that it ran.
    if (link->request) act(link->request);
  });
  return true;
}

}  // namespace

void RegisterQrPlatformClass() {
  GUID clsid;
  com::IdFromText(kClsidGatewise, &clsid);
  IClassFactory* factory = new com::TClassFactory<CGatewise, false>();
  com::RegisterClassFactory(clsid, factory);
  factory->Release();
}

std::string GatewiseQrInjector::CurrentCode() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lastCode;
}

bool GatewiseQrInjector::Scan(const std::string& code) {
  return OnRequest(code, [](CQrRequest* r) { r->Scan(); });
}

bool GatewiseQrInjector::Confirm(const std::string& code, uint32_t uin) {
  return OnRequest(code, [uin](CQrRequest* r) {
    // Takes the same path as a poll, so the window gets the same events; only the question to the
    // service differs.
    r->Ask([uin](drivesvc::CredentialService& creds, drivesvc::GrantCallback done) {
      creds.grantTicket(uin, done);
    });
  });
}

bool GatewiseQrInjector::Fail(const std::string& code, DWORD errorCode,
                              const std::wstring& message) {
  return OnRequest(code, [errorCode, message](CQrRequest* r) { r->Fail(errorCode, message); });
}

}  // namespace gatewise

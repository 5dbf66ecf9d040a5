// The messenger QR sign-in over the QR platform.
#include "TavlenFrontend/loginui/QRCLogin.h"

#include <unistd.h>

#include "TavlenFrontend/helpers/TkLog.h"
#include "platform/com/registry.h"
#include "platform/gatewise/GatewiseView.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

// Signs a person in by a QR code shown in the host's elements. Init creates a hidden message
// window and connects to the platform, and StartQR then asks for a code, with the answers arriving
// as messages to that window. WndProc turns them into records for OnEvent, which shows new codes,
// follows the scan state and hands a confirmed account and ticket to the host. Each new code arms
// a timer that calls StartQR again, until a confirmation or Uninit stops it. Init must succeed
// before StartQR can do anything.
const wchar_t kWindowClass[] = L"TavSSOLogin";
const wchar_t kAppName[] = L"tavlendesk";
constexpr DWORD kDefaultTimeoutSeconds = 120;

CZentComPtr<IZentSSOData> NewRecord() {
  CZentComPtr<IZentSSOData> record;
  record.Attach(gatewise::CreateData());
  return record;
}

void Log(const wchar_t* text) { Tavkit::FrontendLog(1, L"SSOLogin", L"QRCLogin::WndProc", L"%ls", text); }

}  // namespace

QRCLogin::QRCLogin(Host* host) : m_host(host) {}

QRCLogin::~QRCLogin() {
  // Goes first because it needs the window to kill the timer. Unlike Uninit, the destructor only
  // drops the platform reference, without the Uninitialize and Terminate calls.
  StopRenewal();
  m_ticket.Release();
  if (m_request) m_request->Stop(0);
  m_request.Release();
  m_platform.Release();
  if (m_window) {
    // With the pointer cleared, messages sent while the window is being destroyed take the path
    // without an object in WndProc.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
  }
}

// Returns 1 when ready and 0 on failure. The failure paths leave m_platform null, so a non-null
// platform means a finished setup, a repeated call returns at once and a failed one can be tried
// again. The window is kept between tries.
int QRCLogin::Init() {
  if (m_platform) return 1;
  if (!m_window) {
    // The static initialiser registers the window class once per process, however many objects or
    // retries there are.
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof(wc);
      wc.lpfnWndProc = &QRCLogin::WndProc;
      wc.lpszClassName = kWindowClass;
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    m_window = CreateWindowExW(0, kWindowClass, kWindowClass, 0, 0, 0, 0, 0, HWND_MESSAGE,
                               nullptr, nullptr, this);
    if (!m_window) return 0;
  }
  gatewise::RegisterClasses();
  CLSID clsid;
  if (!com::IdFromText(gatewise::kClsidGatewise, &clsid) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IGatewise),
                              reinterpret_cast<void**>(&m_platform))) ||
      !m_platform)
    return 0;
  CZentComPtr<IZentSSOData> config = NewRecord();
  config->PutDWord(L"dwAppHelloLockTimeoutInterval", 100);
  config->PutBool(L"bFlushLog", FALSE);
  config->PutBool(L"bLockShareMemory", TRUE);
  if (m_platform->Configure(0, config) != 0) {
    m_platform.Release();
    return 0;
  }
  CZentComPtr<IZentSSOData> header = NewRecord();
  header->PutByte(L"cAppIMHeaderMainVer", 54);
  header->PutByte(L"cAppIMHeaderSubVer", 43);
  header->PutDWord(L"dwAppIMHeaderClientType", 65793);
  header->PutDWord(L"dwAppIMHeaderPubNo", 26512);
  header->PutByte(L"cAppNonIMHeaderMainVer", 80);
  header->PutByte(L"cAppNonIMHeaderSubVer", 6);
  CZentComPtr<IZentSSOData> result;
  m_platform->Initialize(static_cast<DWORD>(getpid()), kAppName, m_window, kAppId, header,
                         &result);
  // Success is judged by the result record, not by a return code. The access key read from it is
  // needed again in Uninit.
  if (!result) {
    m_platform.Release();
    return 0;
  }
  m_appHandle = gatewise::ReadDWord(result, L"dwSSO_Init_hAppHandle");
  m_accessKey = gatewise::ReadString(result, L"strSSO_Init_strAccessKey");
  return 1;
}

void QRCLogin::StartQR() {
  // The value 2 differs from both 0 and 1, so the first such report for the new code gets past the
  // unchanged test in OnScanState and resets the texts left by the previous code.
  m_scanState = 2;
  if (m_request) {
    m_request->Stop(0);
    m_request.Release();
  }
  CZentComPtr<IGatewiseQR> qr;
  if (!m_platform || FAILED(m_platform->QueryInterface(__uuidof(IGatewiseQR),
                                                       reinterpret_cast<void**>(&qr))) || !qr)
    return;
  CZentComPtr<IZentSSOData> params = NewRecord();
  params->PutString(L"SSO_QR_strAppName", kAppName);
  params->PutDWord(L"SSO_QR_dwAppId", kAppId);
  params->PutDWord(L"SSO_QR_dwAppClientVer", 1);
  params->PutDWord(L"SSO_QR_dwNotifyWndHandle",
                   static_cast<DWORD>(reinterpret_cast<uintptr_t>(m_window)));
  CZentComPtr<IZentSSOData> other = NewRecord();
  other->PutByte(L"cAppIMHeaderMainVer", 0);
  other->PutByte(L"cAppIMHeaderSubVer", 1);
  other->PutByte(L"cAppNonIMHeaderMainVer", 80);
  other->PutByte(L"cAppNonIMHeaderSubVer", 7);
  other->PutDWord(L"dwAppIMHeaderClientType", 65793);
  other->PutDWord(L"dwAppIMHeaderPubNo", 26134);
  if (FAILED(params->PutData(L"SSO_QR_dataOtherRegisterInfo", other))) return;
  CZentComPtr<IZentSSOData> look = NewRecord();
  const struct {
    const wchar_t* key;
    DWORD value;
  } qrParams[] = {
      {L"SSO_QR_dataQRParam_dwQRMicro", 0}, {L"SSO_QR_dataQRParam_dwQRVersion", 5},
      {L"SSO_QR_dataQRParam_dwQRSize", 4},  {L"SSO_QR_dataQRParam_dwQRMargin", 0},
      {L"SSO_QR_dataQRParam_dwQRDpi", 72},  {L"SSO_QR_dataQRParam_dwQREcLevel", 2},
      {L"SSO_QR_dataQRParam_dwQRHint", 2},
  };
  for (const auto& p : qrParams) look->PutDWord(p.key, p.value);
  if (FAILED(params->PutData(L"SSO_QR_dataQRParam", look))) return;
  CZentComPtr<IGatewiseQRRequest> request;
  if (FAILED(qr->CreateQRRequest(0, &request)) || !request) return;
  // The request is kept only if it started. After a failure m_request stays null, and a renewal
  // timer that is already running tries again at its next tick.
  if (SUCCEEDED(request->Start(params, 0))) m_request = request;
}

// Shuts down in dependency order: timer, request, platform session, then the window that receives
// their messages. The members are cleared, so calling it twice is harmless and Init can build
// everything anew.
int QRCLogin::Uninit() {
  StopRenewal();
  if (m_request) {
    m_request->Stop(0);
    m_request.Release();
  }
  if (m_platform) {
    m_platform->Uninitialize(kAppId, m_accessKey.GetString());
    m_platform->Terminate();
    m_platform.Release();
  }
  if (m_window) {
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
    m_window = nullptr;
  }
  return 1;
}

void QRCLogin::StopRenewal() {
  // A non-zero period marks a timer as set.
  if (m_window && m_renewPeriod) KillTimer(m_window, kRenewTimer);
  m_renewPeriod = 0;
}

LRESULT QRCLogin::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return 0;
  }
  // The pointer is null for messages that arrive before WM_CREATE has stored it and after Uninit
  // or the destructor has cleared it.
  auto* self = reinterpret_cast<QRCLogin*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) {
    // A posted event that outlived its window still owns its record.
    if (message == gatewise::kGatewiseEventMessage && lParam)
      reinterpret_cast<IZentSSOData*>(lParam)->Release();
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  switch (message) {
    case WM_COPYDATA: {
      Log(L"WM_COPYDATA");
      auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // Empty data and data over the record limit are dropped before parsing.
      if (!copy || !copy->lpData || copy->cbData == 0 || copy->cbData > gatewise::kMaxRecordBytes)
        return 0;
      CZentComPtr<IZentSSOData> record = NewRecord();
      if (FAILED(record->LoadFromBytes(static_cast<const BYTE*>(copy->lpData), copy->cbData)))
        return 0;
      // The sender's bytes are valid only during this call, so they are copied into a record and
      // posted. The sender can then return without waiting for the event to be handled. The event
      // type travels from dwData to wParam. If posting fails, the smart pointer still owns the
      // record and releases it.
      if (PostMessageW(hwnd, gatewise::kGatewiseEventMessage, copy->dwData,
                       reinterpret_cast<LPARAM>(record.p())))
        record.Detach();  // the posted message owns it now
      return 0;
    }
    case WM_TIMER:
      if (wParam == kRenewTimer) self->StartQR();
      return 0;
    default:
      break;
  }
  if (message == gatewise::kGatewiseEventMessage) {
    CZentComPtr<IZentSSOData> record;
    // Attach takes over the reference that came with the message, so the record is released once
    // OnEvent returns.
    record.Attach(reinterpret_cast<IZentSSOData*>(lParam));
    if (record) self->OnEvent(wParam, record);
    return 0;
  }
  Log(L"ERROR");
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void QRCLogin::OnEvent(WPARAM type, IZentSSOData* record) {
  switch (type) {
    case gatewise::kQrNewCode: OnNewCode(record); break;
    case gatewise::kQrScanState: OnScanState(record); break;
    case gatewise::kQrConfirmed: OnConfirmed(record); break;
    default: break;  // failures wait for the renewal; others are not ours
  }
}

void QRCLogin::OnNewCode(IZentSSOData* record) {
  DWORD seconds = gatewise::ReadDWord(record, L"SSO_QR_dwTimeoutSeconds", kDefaultTimeoutSeconds);
  // A missing, zero or too long timeout becomes 120 seconds, giving a timer period of 120000
  // milliseconds.
  if (seconds == 0 || seconds > kMaxTimeoutSeconds) seconds = kDefaultTimeoutSeconds;
  m_renewPeriod = seconds * 1000;
  // Armed before the picture is read, so a code whose picture cannot be loaded is still renewed.
  // Setting the same timer id again replaces the earlier timer.
  SetTimer(m_window, kRenewTimer, m_renewPeriod, nullptr);
  const std::string picture = gatewise::ReadBytes(record, L"SSO_QR_bufQRPic");
  CZentComPtr<IVeldPicture> image;
  Util::Veld::CreateObject(veld::ClsidPicture(), &image);
  if (!image || FAILED(image->LoadFromBytes(reinterpret_cast<const BYTE*>(picture.data()),
                                            static_cast<DWORD>(picture.size()))))
    return;  // no picture of ours: the old code stays until the next one
  m_picture = image;
  CZentComPtr<IVeldElement> element = m_host ? m_host->QrElement(L"QR_CODE") : nullptr;
  CZentComPtr<IVeldImage> target;
  if (element) element->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&target));
  if (!target) return;
  BSTR reference = nullptr;
  m_picture->GetReference(&reference);
  target->SetImage(reference);
  SysFreeString(reference);
  target->Redraw();
}

void QRCLogin::OnScanState(IZentSSOData* record) {
  const int state = static_cast<int>(gatewise::ReadDWord(record, L"SSO_QR_dwValidateState", 0));
  // Repeated reports of one state leave the elements alone. State 1 shows the mark and the scanned
  // text; other values hide the mark and bring back the scan prompt.
  if (state == m_scanState) return;
  m_scanState = state;
  if (!m_host) return;
  CZentComPtr<IVeldElement> mark = m_host->QrElement(L"IC_SCAN_OK");
  CZentComPtr<IVeldElement> text = m_host->QrElement(L"IC_SCAN_TEXT");
  if (mark) mark->SetHidden(state == 1 ? FALSE : TRUE);
  if (text) text->SetText(ZentLoadString(state == 1 ? L"LoginScanOKText" : L"LoginScanText"));
}

void QRCLogin::OnConfirmed(IZentSSOData* record) {
  // Stays 0 if the record has no status field; unlike the ticket and account, it is not required.
  WORD online = 0;
  record->GetWord(L"SSO_QR_wOnlineStatus", &online);
  CZentComPtr<IZentSSOBuffer> ticket;
  record->GetBuffer(L"SSO_QR_bufQRTicket", &ticket);
  const std::wstring account = gatewise::ReadString(record, L"SSO_QR_strAccount");
  if (!ticket || ticket->GetLength() == 0 || ticket->GetLength() > kMaxTicketBytes ||
      account.empty() || account.size() > kMaxAccountChars)
    return;  // not a confirmation we can use; the code renews on time
  // Renewal stops before the host is told, so no new code replaces this one while the sign-in goes
  // on. The members are set first as well, so they already hold this confirmation during the
  // callback.
  StopRenewal();
  m_onlineStatus = online;
  m_ticket = ticket;
  m_account = account;
  if (m_host) m_host->OnQRCodeLoginResult(m_account, m_ticket);
}

}  // namespace GUI
}  // namespace VurUrar

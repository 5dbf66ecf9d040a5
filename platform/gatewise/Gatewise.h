#pragma once
// The QR sign-in platform: a QR code on the screen that a signed-in device confirms.
//
//   CZentComPtr<IGatewise> platform;            // class kClsidGatewise, after RegisterClasses
//   platform->Configure(0, config);             // 0: done
//   platform->Initialize(pid, L"tavlendesk", notifyWindow, appId, header, &result);
//   CZentComPtr<IGatewiseQR> qr;  platform->QueryInterface(__uuidof(IGatewiseQR), ...);
//   qr->CreateQRRequest(0, &request);  request->Start(params, 0);
//
// Events are posted to the notify window as message kGatewiseEventMessage (2975): wParam the
// event type, lParam an IZentSSOData* record that the message owns (the window procedure
// releases it).  Never inside the call that caused them.
//
//   10  a new code: "SSO_QR_bufQRPic" (a PNG of the code), "SSO_QR_dwTimeoutSeconds",
//       "SSO_QR_strTitleText", "SSO_QR_strTitleLogoUrl", "SSO_QR_bufTitleLogoMd5", and
//       "SSO_QR_strCode" (the code as text, 32 hexadecimal digits)
//   21  scan state: "SSO_QR_dwValidateState" (1 scanned), "SSO_QR_strValidateText"
//   20  confirmed: "SSO_QR_wOnlineStatus", "SSO_QR_bufQRTicket" (a ticket the sign-in control
//       takes in mode 6), "SSO_QR_strAccount" (the account number), "SSO_QR_bufDeviceGuid"
//   1   failure: "SSO_QR_Fail_dwErrorCode", "SSO_QR_Fail_strMessage", "SSO_QR_Fail_wCsCmd",
//       "SSO_QR_Fail_cServerReplyCode", "SSO_QR_Fail_dwServerErrorCode"
//
// A code is confirmed by `tavlenctl qr-confirm <code> <uin>` (which asks for the account's
// password) through the drive service, or by the injector in tests.  A started request looks
// for a confirmation once a second on the UI loop until it is stopped.
#include <cstdint>
#include <string>

#include "platform/gatewise/GatewiseData.h"
#include "platform/win/message_queue.h"

struct IGatewiseQRRequest : IUnknown {
  virtual HRESULT Start(IZentSSOData* params, DWORD flags) = 0;
  virtual HRESULT Stop(DWORD flags) = 0;
};
ZENT_DECLARE_IID(IGatewiseQRRequest, IUnknown, "{4D2B7C90-1E35-4A68-B9F2-60C8D1E3A4F5}")

struct IGatewiseQR : IUnknown {
  virtual HRESULT CreateQRRequest(DWORD flags, IGatewiseQRRequest** request) = 0;
};
ZENT_DECLARE_IID(IGatewiseQR, IUnknown, "{1E14C0A6-4CBA-46FB-8C9C-EDFFAD44293F}")

struct IGatewise : IUnknown {
  // 0 on success.
  virtual DWORD Configure(DWORD flags, IZentSSOData* config) = 0;
  virtual HRESULT Terminate() = 0;
  virtual HRESULT Initialize(DWORD processId, const wchar_t* appName, HWND notifyWindow,
                             DWORD appId, IZentSSOData* header, IZentSSOData** result) = 0;
  virtual HRESULT Uninitialize(DWORD appId, const wchar_t* accessKey) = 0;
  virtual HRESULT CreateRecord(IZentSSOData** record) = 0;
};
ZENT_DECLARE_IID(IGatewise, IUnknown, "{76A1FC45-70B3-4E01-9F6F-BB538C9D0E07}")

namespace gatewise {

constexpr const char* kClsidGatewise = "{AAB94C00-32B8-4086-9D59-AC4A41C7B958}";
constexpr UINT kGatewiseEventMessage = 2975;
constexpr DWORD kQrTimeoutSeconds = 120;

enum QrEvent : WPARAM {
  kQrFailure = 1,
  kQrNewCode = 10,
  kQrConfirmed = 20,
  kQrScanState = 21,
};

// Registers the platform's class (RegisterClasses of GatewiseView.h calls it).
void RegisterQrPlatformClass();

// A PNG picture of a QR code that holds `text` (scale pixels a module, a quiet zone of four
// modules); empty when the text does not fit a code.
std::string DrawQrPng(const std::string& text, int scale = 4);

// Scripts the QR platforms of this process (tests).  Each acts on the started request that
// shows `code` and posts its events as the platform would.
class GatewiseQrInjector {
 public:
  // The code of the request started last ("" when none runs).
  static std::string CurrentCode();
  static bool Scan(const std::string& code);
  // Confirms for the account: a ticket from the drive service, then event 20.
  static bool Confirm(const std::string& code, uint32_t uin);
  static bool Fail(const std::string& code, DWORD errorCode, const std::wstring& message);
};

}  // namespace gatewise

#pragma once
// Sign-in by a QR code that the messenger on a phone scans: QRCLogin drives the QR platform
// (platform/gatewise/Gatewise.h), shows the code in its host's "QR_CODE" element, follows the
// scan state in "IC_SCAN_OK" and "IC_SCAN_TEXT", renews the code when it runs out (timer 1000)
// and hands the account and ticket of a confirmed scan to its host.
//
//   QRCLogin qr(&panel);        // panel implements QRCLogin::Host
//   qr.Init();  qr.StartQR();   // ... events arrive on later turns of the UI loop
//   qr.Uninit();
//
// The platform talks back through a hidden window of the class "TavSSOLogin": copy-data
// messages become posted message 2975 and are handled on a later turn.  Everything read from a
// platform record is checked first: the picture is a PNG of at most 4 MiB, the time-out lies
// between 1 s and a day, the account is at most 64 characters and the ticket at most 64 KiB.
// UI thread only.
#include <cstdint>

#include "platform/gatewise/Gatewise.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class QRCLogin {
 public:
  class Host {
   public:
    // The host's element of that name ("QR_CODE", "IC_SCAN_OK", "IC_SCAN_TEXT"), or null.
    virtual CZentComPtr<IVeldElement> QrElement(const wchar_t* name) = 0;
    virtual void OnQRCodeLoginResult(const CZentStringW& account, IZentSSOBuffer* ticket) = 0;

   protected:
    ~Host() = default;
  };

  static constexpr UINT_PTR kRenewTimer = 1000;
  static constexpr DWORD kAppId = 0x2D1F0417;
  static constexpr DWORD kMaxTimeoutSeconds = 24 * 3600;
  static constexpr size_t kMaxAccountChars = 64;
  static constexpr DWORD kMaxTicketBytes = 64u << 10;

  explicit QRCLogin(Host* host);
  ~QRCLogin();
  QRCLogin(const QRCLogin&) = delete;
  QRCLogin& operator=(const QRCLogin&) = delete;

  // 1 when the platform is there (or already was), 0 when it cannot be made.
  int Init();
  // Asks for a new code; the scan state is 2 again.
  void StartQR();
  int Uninit();

  HWND NotifyWindow() const { return m_window; }
  int ScanState() const { return m_scanState; }
  // The period of the renewal timer now, in ms (0: none runs).
  UINT RenewPeriod() const { return m_renewPeriod; }

  static LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  void OnEvent(WPARAM type, IZentSSOData* record);
  void OnNewCode(IZentSSOData* record);
  void OnScanState(IZentSSOData* record);
  void OnConfirmed(IZentSSOData* record);
  void StopRenewal();

  HWND m_window = nullptr;
  CZentComPtr<IGatewise> m_platform;
  CZentComPtr<IGatewiseQRRequest> m_request;
  DWORD m_appHandle = 0;
  CZentStringW m_accessKey;
  CZentStringW m_account;
  CZentComPtr<IZentSSOBuffer> m_ticket;
  WORD m_onlineStatus = 0;
  Host* m_host;
  int m_scanState = 2;
  UINT m_renewPeriod = 0;
  CZentComPtr<IVeldPicture> m_picture;  // keeps the shown code's bytes alive
};

}  // namespace GUI
}  // namespace VurUrar

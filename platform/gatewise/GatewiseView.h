#pragma once
// The sign-in control: signs an account of the local drive service in and hands out the
// service ticket with its 16-byte key.
//
//   gatewise::RegisterClasses();                       // once: class id and ProgID
//   CZentComPtr<IGatewiseUiCtrl> ctrl;
//   CoCreateInstance(gatewise::kClsidGatewiseUiCtrl, nullptr, 1, __uuidof(IGatewiseUiCtrl),
//                         reinterpret_cast<void**>(&ctrl));
//   ctrl->Advise(mySink, &cookie);                    // an IDispatch: Invoke(1, {VT_DISPATCH})
//   ctrl->Initialize(0, initData);
//   ctrl->RequestST(L"10001", 2, digestBuffer, requestData);   // answers come as events
//
// Requests never answer inside the call: every outcome is an event raised on a later turn of
// the loop of the thread that made the request (the UI loop), through the sink's Invoke with
// dispatch id 1 and one VT_DISPATCH argument, a record (GatewiseData.h) whose
// "nGatewiseUi_EventSink_nEVENTCode" says what happened:
//
//   2   ticket: "dwSSO_Account_dwAccountUin", "strSSO_In_Params_strInAccountValue",
//       "strSSO_Account_strNickName", "cSSO_Account_cAccountType", "dwSSO_In_Params_dwInServiceID",
//       "buf16bytesGTKey_ST" (16-byte key), "bufServiceTicket", "SSO_Account_ServiceInfo"
//       {"bAllowPtlogin" (byte 0)}, and with a remembered credential "bufSSO_Account_S2SC" and
//       "cSSO_Account_S2SCType" (kSavedCredentialType)
//   3   a fresh ticket is wanted: "dwSSO_Account_dwAccountUin", "dwSSO_In_Params_dwInServiceID"
//   4   notice: "nGatewiseUi_Event_UIPopup_nEventCode" 4, "nSSO_Result_nErrorType",
//       "strSSO_Result_Failed_strReason"; the handler may write
//       "bGatewiseUi_Event_UIPopup_Return_bDontPopup" (read back, recorded for tests)
//   5   the list of accounts signed in elsewhere (PVA) changed
//   6   time-out: "dwSSO_Account_dwAccountUin", "dwSSO_In_Params_dwInServiceID"
//   -2  final failure of the request: "dwSSO_Account_dwAccountUin"
//
// A failed request raises a notice (4), then the final failure (-2).  The error types it uses:
// 1 the service did not answer, 4 no password set (scripted only), 6 a reason to show (no
// password set, a password needed, the credential store unreadable), 7 wrong password,
// 55 a remembered credential that is no longer valid, 78 no such account.
//
// Request modes: 0 account only (a fresh ticket for an account this control holds a ticket for,
// or one in the PVA list); 2 password (buffer: the 16-byte digest; data
// "dataSpecifyLoginData" {"bRememberPwdLogin"}); kSavedCredentialType (buffer: the remembered
// credential of the account record); 6 QR ticket (buffer: the ticket of a confirmed QR code,
// Gatewise.h).  Passwords and credentials are checked by the drive service
// (platform/drivesvc/Credentials.h); nothing of them is logged.
//
// Options: 5 (initialisation data, before Initialize), 9 (out: "PVALIST", the PVA accounts:
// "dwSSO_Account_dwAccountUin", "strSSO_Account_strNickName", "SSO_Account_AccountValueList"),
// 2 ("strSSO_In_Params_strInAccountValue": log that account out: its remembered credential is
// revoked and its tickets end).
//
// The account store (GetAccountStore) keeps lists of account records per group and service id
// across runs, in a 0600 file of the user's data folder
// ($XDG_DATA_HOME/Zenvoro/GatewiseView/accounts-<group>-<service>.dat).
//
// Tests script the control through GatewiseInjector (below).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gatewise/GatewiseData.h"

struct IGatewiseAccountStore : IUnknown {
  virtual HRESULT LoadAccountList(DWORD group, DWORD serviceId, IZentSSOData** list) = 0;
  virtual HRESULT SaveAccountList(DWORD group, DWORD serviceId, IZentSSOData* list) = 0;
  // The store's facts for the group (record count); answered, rarely read.
  virtual HRESULT QueryInfo(DWORD group, DWORD serviceId, IZentSSOData** info) = 0;
};
ZENT_DECLARE_IID(IGatewiseAccountStore, IUnknown, "{7E31A0C2-54B9-4D8E-A6F3-2C19B0D4E712}")

struct IGatewiseUiCtrl : IDispatch {
  virtual HRESULT CreateData(IZentSSOData** data) = 0;
  virtual HRESULT CreateBuffer(IZentSSOBuffer** buffer) = 0;
  virtual HRESULT CreateList(IZentSSOData** list) = 0;
  virtual HRESULT Initialize(DWORD flags, IZentSSOData* init) = 0;
  virtual HRESULT Option(DWORD code, IZentSSOData* in, IZentSSOData* out) = 0;
  virtual HRESULT RequestST(const wchar_t* account, BYTE mode, IZentSSOBuffer* buffer,
                            IZentSSOData* data) = 0;
  virtual HRESULT Reserved() = 0;
  virtual HRESULT GetAccountStore(IGatewiseAccountStore** store) = 0;
  // The event sink: an IDispatch called with dispatch id 1.
  virtual HRESULT Advise(IDispatch* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};
ZENT_DECLARE_IID(IGatewiseUiCtrl, IDispatch, "{0A6C2A84-5EFB-4DA0-9E79-3CD6709CE692}")

namespace gatewise {

constexpr const char* kClsidGatewiseUiCtrl = "{83335675-FCF0-45CE-A9E6-38C150EFBE63}";
constexpr const wchar_t* kProgIdGatewiseUiCtrl = L"GatewiseView.GatewiseUiCtrl";
constexpr const char* kIidGatewiseUiEvents = "{B3F1E3D0-0A3B-4808-9EE1-061508686CF9}";
constexpr DISPID kDispidLuiEvent = 1;

enum EventCode : int32_t {
  kEventFinalFailure = -2,
  kEventTicket = 2,
  kEventTicketWanted = 3,
  kEventNotice = 4,
  kEventPvaChanged = 5,
  kEventTimeout = 6,
};
enum ErrorType : int32_t {
  kErrorNetwork = 1,
  kErrorNoPasswordSet = 4,
  kErrorReason = 6,
  kErrorWrongPassword = 7,
  kErrorCredentialExpired = 55,
  kErrorNoAccount = 78,
};
enum RequestMode : BYTE {
  kModeAccountOnly = 0,
  kModePassword = 2,
  kModeQrTicket = 6,
  kSavedCredentialType = 9,
};
enum OptionCode : DWORD { kOptionLogout = 2, kOptionInitData = 5, kOptionPvaList = 9 };

// Registers the control's class (and its ProgID) and the QR platform's class (Gatewise.h) in
// this process's class table.
void RegisterClasses();

// One account signed in elsewhere on this machine, as the PVA list offers it.
struct PvaAccount {
  uint32_t uin = 0;
  std::wstring nickname;
  std::vector<std::wstring> accountValues;
};

// Scripts the controls of this process (tests).  What is scripted applies to the next requests
// of any control; events still come on a later turn of the requesting thread's loop.
class GatewiseInjector {
 public:
  // The next request fails with a notice of this type (then the final failure).
  static void ScriptNotice(int32_t errorType, const std::wstring& reason = std::wstring());
  // The next request ends with a time-out event (6) and nothing else.
  static void ScriptTimeout();
  // The next request is never answered.
  static void ScriptSilence();
  // Raises a fresh-ticket wish (3) for the account on every live control, as the platform does
  // when a ticket is about to expire.
  static void RequestTicketRefresh(uint32_t uin);
  // Raises a time-out (6) for the account on every live control.
  static void RaiseTimeout(uint32_t uin);
  // Replaces the PVA list and raises event 5 on every live control.
  static void SetPvaList(const std::vector<PvaAccount>& accounts);
  // The value the last notice handler wrote to "bGatewiseUi_Event_UIPopup_Return_bDontPopup":
  // -1 none written, 0 false, 1 true.
  static int LastDontPopup();
  // Clears every script and the PVA list.
  static void Reset();
};

}  // namespace gatewise

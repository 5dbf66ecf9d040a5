#pragma once
// The service notices of a signed-in user: the service terms (a short notice, its full page,
// the agreement stored through the daemon, then the membership-renewal notice), the coupon offer
// and the space-full warning from the service's notion, and the account-status notices (the
// warning bar and the frozen-account windows).  A service of the platform core:
//
//   CZentComPtr<IServiceNotifyMgr> notices;
//   Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
//   notices->Init(mainWindowHandle);      // the main window, once it shows
//   notices->RefreshUserStatus();         // push message 91: the account status changed
//
// The notice window and the freezing-warning window open modally over the main window: the
// call that opens one returns once it closed, the UI loop turning in the window's run.
// A cloud-configuration item answered with a non-zero ret is no answer: the terms notice shows
// only for an item answered with ret 0 and a value other than 1.  UI thread only.
#include <functional>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/com/unknown.h"
#include "platform/win/message_queue.h"
#include "platform/zentcommon/ZentString.h"

struct IServiceNotifyMgr : IUnknown {
  virtual HRESULT Init(HWND host) = 0;
  virtual HRESULT RefreshUserStatus() = 0;
  virtual HRESULT CloseFreezeTips() = 0;
  virtual HRESULT Uninit() = 0;
  virtual HRESULT ShowFreezeTips() = 0;
  virtual HRESULT ResumeAfterUnfreeze() = 0;
};
ZENT_DECLARE_IID(IServiceNotifyMgr, IUnknown, "{1F390799-AFDC-40E8-8D25-88E70273D416}")

struct IVeldElement;

namespace VurUrar {
namespace GUI {

TAVLEN_FRONTEND_EXPORT const CLSID& ClsidServiceNotifyMgr();  // {1EB5D4A3-...}
IClassFactory* CreateServiceNotifyMgrFactory();

// A usage event of the notices ("tavlen_spacefull_popup_show", ...) with its JSON extension
// (empty for none).  Reports go to the log and to the installed sink.
typedef std::function<void(const std::string& id, const std::string& ext)> ReportSink;
TAVLEN_FRONTEND_EXPORT void SetServiceReportSink(ReportSink sink);
TAVLEN_FRONTEND_EXPORT void ReportServiceEvent(const std::string& id, const std::string& ext);

// "?aid=" or "&aid=", the prefix and "vip" or "novip" appended to an address.
TAVLEN_FRONTEND_EXPORT std::string AppendMemberAid(const std::string& url, const std::string& prefix,
                                                   bool member);

// The notice window of the process's manager (null before it is built); for tests and the probe.
TAVLEN_FRONTEND_EXPORT IVeldElement* ServiceNoticeWindowForTesting();
// A notice control of the live manager by its name ("coupon", "detail"...), null when none.
TAVLEN_FRONTEND_EXPORT IVeldElement* ServiceNoticeControlForTesting(const wchar_t* name);
// The freezing-warning window the manager shows now (null when none).
TAVLEN_FRONTEND_EXPORT IVeldElement* FreezeTipsWindowForTesting();
// Forgets that Init ran in this process.
TAVLEN_FRONTEND_EXPORT void ResetServiceNotifyForTesting();

}  // namespace GUI
}  // namespace VurUrar

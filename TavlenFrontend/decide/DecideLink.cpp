#include "TavlenFrontend/decide/DecideLink.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "common/ConfigCenter.h"
#include "TavlenFrontend/helpers/TkLog.h"

namespace VurUrar {
namespace GUI {
namespace decide {

namespace {

DaemonRequests DelegateRequests() {
  DaemonRequests r;
  r.QueryDirInfo = [](const std::string& path, int type) {
    CDiskDelegate* d = CDiskDelegate::GetSingletonPtr();
    if (!d) return;
    ipc::CFetchSubDirPathsReq req;
    req.path_name = path;
    req.req_type = type;
    d->FetchSubDirInfo(req);
  };
  r.UserSyncPathChange = [] {
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->QuitDaemon();
    if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
      config->SetServerSyncPathChanged(1);
  };
  r.SyncPathChange = [] { Tavkit::FrontendLog(1, L"decide", L"", L"SyncPathChange: no daemon link"); };
  r.SyncInterruptResult = [](bool) { Tavkit::FrontendLog(1, L"decide", L"", L"22231: no daemon link"); };
  r.DeleteHistory = [](std::function<void(int)>) { Tavkit::FrontendLog(1, L"decide", L"", L"22236: no daemon link"); };
  return r;
}

}  // namespace

DaemonRequests& Daemon() {
  static DaemonRequests requests = DelegateRequests();
  return requests;
}

void ResetDaemonRequests() { Daemon() = DelegateRequests(); }

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar

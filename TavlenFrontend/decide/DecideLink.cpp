/*
 * Builds the default set of request functions and keeps the one process-wide copy that callers
 * reach through Daemon(). Each function looks up its target singleton when it is called, not when
 * the set is built, so a request made while that target does not exist is dropped there. Assigning
 * to a member of the returned reference replaces it for all later callers, until
 * ResetDaemonRequests puts a fresh default set in its place.
 */
#include "TavlenFrontend/decide/DecideLink.h"

#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "common/ConfigCenter.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "ipc/IpcChannels.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {
namespace decide {

namespace {

DaemonRequests DelegateRequests() {
  DaemonRequests r;
  r.QueryDirInfo = [](const std::string& path, int type) {
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr())
      d->QueryDirInfo(Util::Convert::Utf8ToWS(path), type);
  };
  r.UserSyncPathChange = [] {
    // The changed mark goes into the configuration before the delegate is asked, and it is set
    // even when there is no delegate.
    if (CConfigCenter* config = CConfigCenter::GetSingletonPtr())
      config->SetServerSyncPathChanged(1);
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->UserSyncPathChange();
  };
  r.SyncPathChange = [] {
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->SyncPathChange();
  };
  r.SyncInterruptResult = [](bool goOn) {
    if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) d->SyncInterruptCallBack(goOn);
  };
  r.DeleteHistory = [](std::function<void(int)> done) {
    CIpcTavlenDaemonClientMgr* mgr = CIpcTavlenDaemonClientMgr::GetSingletonPtr();
    // Without the manager `done` is not called, so a caller must not wait for it unconditionally.
    if (!mgr) return;
    mgr->m_cmdDeleteHistory(ipc::CDeleteHistoryReq(),
                            [done](const ipc::CDeleteHistoryReq&, const ipc::CDeleteHistoryRsp& rsp) {
                              if (done) done(rsp.retcode);
                            });
  };
  r.LeaveAccount = [] {
    if (CKvStoreDB* store = CKvStoreDB::GetSingletonPtr()) store->Clear();
    Tavkit::FrontendLog(1, L"CloudDirTree", L"", L"first run cancelled: the account is left");
  };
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

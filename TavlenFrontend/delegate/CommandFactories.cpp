/*
 * Ties each IPC command id to its request type, its reply type and the server action that handles
 * it. The two constructors only call Register, once for each id, so a factory's table is complete
 * when its constructor returns. Register joins the three types into one command type and gives the
 * factory a creator for it, not a command. Serving a further id therefore takes one more line in
 * the constructor of the factory for its channel.
 */
#include "TavlenFrontend/delegate/CommandFactories.h"

#include <boost/make_shared.hpp>

#include "TavlenFrontend/delegate/ServerActions.h"
#include "ipc/IpcConverters.h"
#include "ipc/KernelIpcConverters.h"

namespace VurUrar {

namespace {

// The id and the three types are template arguments, so each pairing is fixed at compile time;
// only the factory is passed at run time. The caller must name the types in the order request,
// reply, action.
template <unsigned int Id, typename Req, typename Rsp, typename Action>
void Register(TavLenIPC::CCommandFactoryBase* factory) {
  typedef TavLenIPC::CIPCRspCommand<Req, Rsp, Action> Command;
  // The creator is held through a shared pointer, so the factory can keep it after this function
  // returns.
  factory->RegisterCmd(Id, boost::make_shared<TavLenIPC::CCmdCreator<Command>>());
}

}  // namespace

using namespace TavLenIPC;

// Passing this from the constructor works because the base classes, RegisterCmd's table holder
// among them, are constructed before the body runs. All replies here are ipc types except that of
// 20207, which is the account service's own user info structure.
CTavlenFrontendCommandFactory1::CTavlenFrontendCommandFactory1() {
  Register<20201, ipc::CLoginReq, ipc::CLoginRsp, CServerActionLogin>(this);
  Register<20202, ipc::CControlSyncStartReq, ipc::CControlSyncStartRsp,
           CServerActionControlSyncStart>(this);
  Register<20203, ipc::CControlSyncStopReq, ipc::CControlSyncStopRsp,
           CServerActionControlSyncStop>(this);
  Register<20204, ipc::CControlHasSyncedReq, ipc::CControlHasSyncedRsp,
           CServerActionControlHasSynced>(this);
  Register<20205, ipc::CControlQuitReq, ipc::CControlQuitRsp, CServerActionControlQuit>(this);
  // 20207 goes in before 20206.
  Register<20207, ipc::CControlUserInfoGetReq, tavlen::mobox::__tag_user_info_get_rsp,
           CServerActionControlUserInfoGet>(this);
  Register<20206, ipc::CControlFetchSubDirPathsReq, ipc::CControlFetchSubDirPathsRsp,
           CServerActionControlFetchSubDirPaths>(this);
  Register<20208, ipc::CControlUserSyncPathChangeReq, ipc::CControlUserSyncPathChangeRsp,
           CServerActionControlUserSyncPathChange>(this);
}

// Defaulted here and not in the header, so that the destructor's code is made in this library.
CTavlenFrontendCommandFactory1::~CTavlenFrontendCommandFactory1() = default;

// Eighteen ids, each with its own request, reply and action. The types of neighbouring lines
// differ by little in name, so a copied line needs all four arguments changed.
CTavlenFrontendCommandFactory2::CTavlenFrontendCommandFactory2() {
  Register<23201, ipc::CNotifySyncTaskBeginReq, ipc::CNotifySyncTaskBeginRsp,
           CServerActionNotifySyncTaskBegin>(this);
  Register<23202, ipc::CNotifySyncTaskEndReq, ipc::CNotifySyncTaskEndRsp,
           CServerActionNotifySyncTaskEnd>(this);
  Register<23203, ipc::CNotifySyncStartReq, ipc::CNotifySyncStartRsp,
           CServerActionNotifySyncStart>(this);
  Register<23204, ipc::CNotifySyncStopReq, ipc::CNotifySyncStopRsp, CServerActionNotifySyncStop>(
      this);
  Register<23205, ipc::CNotifySyncTotalProgressReq, ipc::CNotifySyncTotalProgressRsp,
           CServerActionNotifySyncTotalProgress>(this);
  Register<23206, ipc::CNotifyNewsToMainFrameReq, ipc::CNotifyNewsToMainFrameRsp,
           CServerActionNotifyNewsToMainFrame>(this);
  Register<23207, ipc::CNotifyMessageReq, ipc::CNotifyMessageRsp, CServerActionNotifyMessage>(
      this);
  Register<23208, ipc::CNotifySyncStateReq, ipc::CNotifySyncStateRsp,
           CServerActionNotifySyncState>(this);
  Register<23210, ipc::CNotifyShowBubbleTipReq, ipc::CNotifyShowBubbleTipRsp,
           CServerActionNotifyShowBubbleTip>(this);
  Register<23211, ipc::CNotifyUpdateKYXLoginInfoReq, ipc::CNotifyUpdateKYXLoginInfoRsp,
           CServerActionNotifyUpdateKYXLoginInfo>(this);
  Register<23212, ipc::CNotifySyncFileInfoReq, ipc::CNotifySyncFileInfoRsp,
           CServerActionNotifySyncFileInfo>(this);
  Register<23213, ipc::CNotifySyncTotalSpeedReq, ipc::CNotifySyncTotalSpeedRsp,
           CServerActionNotifySyncTotalSpeed>(this);
  Register<23214, ipc::CNotifyPushReq, ipc::CNotifyPushRsp, CServerActionNotifyPush>(this);
  Register<23215, ipc::CNotifySyncInterruptReq, ipc::CNotifySyncInterruptRsp,
           CServerActionNotifySyncInterrupt>(this);
  // The request type of 23216 is the one that the folder tree's OnQueryDirInfoComplete takes, so a
  // change to its fields reaches that window too.
  Register<23216, ipc::CNotifySubDirInfoReq, ipc::CNotifySubDirInfoRsp,
           CServerActionNotifySubDirInfo>(this);
  Register<23217, ipc::CNotifyUserSpaceInfoReq, ipc::CNotifyUserSpaceInfoRsp,
           CServerActionNotifyUserSpaceInfo>(this);
  Register<23218, ipc::CNotifySyncConflictReq, ipc::CNotifySyncConflictRsp,
           CServerActionNotifySyncConflict>(this);
  Register<23219, ipc::CNotifyPlumaReportReq, ipc::CNotifyPlumaReportRsp,
           CServerActionNotifyPlumaReport>(this);
}

CTavlenFrontendCommandFactory2::~CTavlenFrontendCommandFactory2() = default;

}  // namespace VurUrar

/*
 * Ties request ids to the facade's handlers. The constructor registers a creator for each id with
 * its request and response types, and the command made from it ends in the
 * CTavlenMirror::DoServerAction overload for that pair. A separate static table answers whether an
 * id is served without needing a factory instance, so a new request has to be entered in both
 * places.
 */
#include "service/CommandFactory.h"

#include <algorithm>
#include <iterator>

#include <boost/make_shared.hpp>

#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

template <unsigned int Id, typename Req, typename Rsp>
void Register(CTavlenMirrorCommandFactory* factory) {
  // CServerAction calls the facade's overloads, so CTavlenMirror must be a complete type here,
  // hence the include of its header.
  typedef typename TavLenIPC::CServerAction<Req, Rsp, CTavlenMirror>::Command Command;
  factory->RegisterCmd(Id, boost::make_shared<TavLenIPC::CCmdCreator<Command>>());
}

}  // namespace

// The bound is repeated in the header and must grow with the list: a bound left too large would
// fill the rest with zeros, and Serves(0) would become true.
const unsigned int CTavlenMirrorCommandFactory::kServedIds[21] = {
    22201, 22212, 22213, 22214, 22215, 22216, 22217, 22218, 22219, 24201, 24202,
    24203, 22225, 22226, 22231, 22232, 22233, 22234, 22235, 22236, 22250};

// Searches the table, not the registrations: 24203 is found, while 22221 is absent and gives
// false.
bool CTavlenMirrorCommandFactory::Serves(unsigned int id) {
  return std::find(std::begin(kServedIds), std::end(kServedIds), id) != std::end(kServedIds);
}

CTavlenMirrorCommandFactory::CTavlenMirrorCommandFactory() {
  Register<22201, ipc::CProxyChangeReq, ipc::CProxyChangeRsp>(this);
  Register<22212, ipc::CSyncStartReq, ipc::CSyncStartRsp>(this);
  Register<22213, ipc::CSyncStartImmediatelyReq, ipc::CSyncStartImmediatelyRsp>(this);
  Register<22214, ipc::CSyncPauseReq, ipc::CSyncPauseRsp>(this);
  Register<22215, ipc::CSyncResumeReq, ipc::CSyncResumeRsp>(this);
  Register<22216, ipc::CSyncStopReq, ipc::CSyncStopRsp>(this);
  Register<22217, ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp>(this);
  Register<22218, ipc::CSyncFilterSetReq, ipc::CSyncFilterSetRsp>(this);
  // The handler for this pair takes an answer callback, so CServerAction picks its three-argument
  // Serve and the command completes when the callback runs, not when the handler returns.
  Register<22219, ipc::CSyncPathChangeReq, ipc::CSyncPathChangeRsp>(this);
  Register<24201, ipc::CGetItemStatusReq, ipc::CGetItemStatusRsp>(this);
  Register<24202, ipc::CGetChildrenItemStatusReq, ipc::CGetChildrenItemStatusRsp>(this);
  Register<24203, ipc::CGetSyncDirReq, ipc::CGetSyncDirRsp>(this);
  Register<22225, ipc::CSyncTotalProgressGetReq, ipc::CSyncTotalProgressGetRsp>(this);
  Register<22226, ipc::CIsSyncPausedReq, ipc::CIsSyncPausedRsp>(this);
  Register<22231, ipc::CSyncInterruptResultReq, ipc::CSyncInterruptResultRsp>(this);
  Register<22232, ipc::CFetchSubDirPathsReq, ipc::CFetchSubDirPathsRsp>(this);
  Register<22233, ipc::CFilterPathInfoReq, ipc::CFilterPathInfoRsp>(this);
  Register<22234, ipc::CResetSyncReq, ipc::CResetSyncRsp>(this);
  Register<22235, ipc::CSyncSettingsReq, ipc::CSyncSettingsRsp>(this);
  Register<22236, ipc::CDeleteHistoryReq, ipc::CDeleteHistoryRsp>(this);
  Register<22250, ipc::CAdjustTransportTaskReq, ipc::CAdjustTransportTaskRsp>(this);
}

CTavlenMirrorCommandFactory::~CTavlenMirrorCommandFactory() = default;

}  // namespace VurUrar

/*
 * Binds each request id this library serves to the action that answers it, together with the
 * structures the request is read into and the reply is written from. The constructor does all the
 * binding, through one helper template that builds a command type from the three types and hands
 * its creator to the factory base. ServedIds gives the same ids as a plain list. The list is
 * written by hand, not derived from the registrations, so adding or removing a request means
 * changing both places.
 */
#include "TavlenKernel/KernelCommandFactory.h"

#include <boost/make_shared.hpp>

#include "TavlenKernel/ServerActions.h"

namespace VurUrar {

namespace {

// The three types are given explicitly at each call because nothing in the arguments lets the
// compiler deduce them. Each combination yields its own command type, and only a creator for it is
// registered here; no action runs at this point.
template <typename Req, typename Rsp, typename Action>
void Register(TavLenIPC::CCommandFactoryBase* factory, unsigned int id) {
  typedef TavLenIPC::CIPCRspCommand<Req, Rsp, Action> Command;
  factory->RegisterCmd(id, boost::make_shared<TavLenIPC::CCmdCreator<Command>>());
}

}  // namespace

// The order is that of registration, not numeric: 22240 is followed by 22228. A caller must not
// binary-search the list or take its last element for the largest id.
const std::vector<unsigned int>& CTavlenKernelCommandFactory::ServedIds() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const std::vector<unsigned int> ids = {
      22202, 22203, 22204, 22205, 22206, 22207, 22208, 22209, 22210, 22211, 22220,
      22222, 22224, 22227, 22237, 22238, 22239, 22240, 22228, 22229, 22230, 22241};
  return ids;
}

// The factory base is already constructed when this body runs, so registering through this is
// allowed. The id is a bare number that the compiler cannot check against the types beside it: a
// mistyped one still compiles and binds the action to another request.
CTavlenKernelCommandFactory::CTavlenKernelCommandFactory() {
  using namespace TavLenIPC;
  Register<ipc::CLyrnLoginReq, ipc::CLyrnLoginRsp, CServerActionLyrnLogin>(this, 22202);
  Register<ipc::CSecondPswQueryReq, ipc::CSecondPswQueryRsp, CServerActionSecondPswQuery>(this,
                                                                                          22203);
  Register<ipc::CSecondPswVerifyReq, ipc::CSecondPswVerifyRsp, CServerActionSecondPswVerify>(this,
                                                                                             22204);
  Register<ipc::CUserInfoGetReq, tavlen::mobox::__tag_user_info_get_rsp, CServerActionUserInfoGet>(
      this, 22205);
  Register<tavlen::mobox::__tag_dir_list_req, tavlen::mobox::__tag_dir_list_rsp,
           CServerActionDirList>(this, 22206);
  Register<ipc::CSignatureUpdateReq, ipc::CSignatureUpdateRsp, CServerActionSignatureUpdate>(this,
                                                                                             22207);
  Register<NetAPI::__TagClipBoardUploadReq, NetAPI::__TagClipBoardUploadRsp,
           CServerActionClipBoardUpload>(this, 22208);
  Register<NetAPI::__TagClipBoardDownloadReq, NetAPI::__TagClipBoardDownloadRsp,
           CServerActionClipBoardDownload>(this, 22209);
  Register<tavlen::act::__tag_tavlen_act_get_activity_req,
           tavlen::act::__tag_tavlen_act_get_activity_rsp, CServerActionTipsInfo>(this, 22210);
  Register<tavlen::mozz::__TagMozzProxyClientReq, tavlen::mozz::__TagMozzProxyClientRsp,
           CServerActionMozzProxyClient>(this, 22211);
  Register<ipc::CDeviceArrivalReq, ipc::CDeviceArrivalRsp, CServerActionDeviceArrival>(this, 22220);
  Register<ipc::CKyxLoginTicketGetReq, ipc::CKyxLoginTicketGetRsp, CServerActionKyxLoginTicketGet>(
      this, 22222);
  Register<ipc::CAutoUpdateGetUpdateVersionReq, ipc::CAutoUpdateGetUpdateVersionRsp,
           CServerActionAutoUpdateGetUpdateVersion>(this, 22224);
  Register<NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp, CServerActionConfigGet>(this, 22227);
  Register<NetAPI::CCloudConfigSetReq, NetAPI::CCloudConfigSetRsp, CServerActionCloudConfigSet>(
      this, 22237);
  Register<NetAPI::CCloudConfigGetReq, NetAPI::CCloudConfigGetRsp, CServerActionCloudConfigGet>(
      this, 22238);
  Register<tavlen::act::__tag_act_get_notion_req, tavlen::act::__tag_act_get_notion_rsp,
           CServerActionActGetNotion>(this, 22239);
  Register<tavlen::act::__tag_act_close_yellow_bar_req, tavlen::act::__tag_act_close_yellow_bar_rsp,
           CServerActionActCloseYellowBar>(this, 22240);
  // The ids step back from 22240 to 22228 here; ServedIds repeats this order.
  Register<tavlen::mobox::__tag_sync_dir_create_req, tavlen::mobox::__tag_sync_dir_create_rsp,
           CServerActionSyncDirCreate>(this, 22228);
  Register<ipc::CUserFeedBackReq, ipc::CUserFeedBackRsp, CServerActionUserFeedBack>(this, 22229);
  Register<ipc::CCheckAliveReq, ipc::CCheckAliveRsp, CServerActionCheckAlive>(this, 22230);
  Register<tavlen::mobox::__tag_get_stash_info_req, tavlen::mobox::__tag_get_stash_info_rsp,
           CServerActionGetStashInfo>(this, 22241);
}

CTavlenKernelCommandFactory::~CTavlenKernelCommandFactory() = default;

}  // namespace VurUrar

#pragma once
// The actions of the daemon-channel requests this library serves (one class per request id).
// Each is a base of its served command (TavLenIPC::CIPCRspCommand, ipc/IpcCommandTemplates.h):
// DoServerAction reads the request structure, fills the response structure and ends the request
// with OnComplete(code) exactly once.
//
//   relays       build a server request, call the service object's MoboxCMD, and answer from
//                the server response when its slot runs (on the owner loop); the slot is tracked,
//                so a reply that comes after the request was dropped reaches nobody
//   at once      22207 (ticket update), 22220 (device notice), 22230 (keep-alive: status 1)
//   login 22202  drives the push channel; its result is answered on the owner loop
//
// The outcome the UI learns is OnComplete's code (the response's retcode, except 22241, which
// always answers 0) and the response's retmsg in the reply head.
#include <atomic>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/signals2/connection.hpp>

#include "ipc/KernelIpcConverters.h"
#include "ipc/KernelIpcStructs.h"
#include "ipc/ServerStructs.h"
#include "TavlenKernel/TavlenKernel.h"
#include "ipc/IpcCommandTemplates.h"
#include "platform/lyrn/LyrnTypes.h"

namespace VurUrar {
namespace TavLenIPC {

// The frame of one action: its command, bound at the start of DoServerAction.
template <typename Req, typename Rsp, typename Self>
class CServerActionOf : public CServerActionBase {
 public:
  typedef CIPCRspCommand<Req, Rsp, Self> Command;

 protected:
  Command* Bind(CIPCServerCommandPBBase* command) {
    m_command = dynamic_cast<Command*>(command);
    return m_command;
  }
  Req& Request() { return m_command->GetReq(); }
  Rsp& Response() { return m_command->GetRsp(); }

  // Calls a server command of the service object; done runs on the owner loop while the served
  // command still exists.  Without a service object the request is answered at once.
  template <typename Member, typename SReq, typename SRsp>
  void Relay(Member CTavlenKernel::*member, const SReq& request,
             void (Self::*done)(const SReq&, const SRsp&)) {
    CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
    if (!kernel) {
      Response().retcode = kKernelErrNotStarted;
      m_command->OnComplete(kKernelErrNotStarted);
      return;
    }
    typename Member::DoneSlot slot(boost::bind(done, static_cast<Self*>(this),
                                               boost::placeholders::_1, boost::placeholders::_2));
    slot.track(m_command->shared_from_this());
    (kernel->*member)(request, slot);
  }

  Command* m_command = nullptr;
};

#define TAVLEN_KERNEL_RELAY_ACTION(Name, Req, Rsp, SReq, SRsp)     \
  class Name : public CServerActionOf<Req, Rsp, Name> {            \
   public:                                                         \
    int DoServerAction(CIPCServerCommandPBBase* command) override; \
                                                                   \
   private:                                                        \
    void OnServerDone(const SReq& request, const SRsp& response);  \
  }

TAVLEN_KERNEL_RELAY_ACTION(CServerActionSecondPswQuery, ipc::CSecondPswQueryReq,
                           ipc::CSecondPswQueryRsp, tavlen::mobox::__tag_user_info_get_req,
                           tavlen::mobox::__tag_user_info_get_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionSecondPswVerify, ipc::CSecondPswVerifyReq,
                           ipc::CSecondPswVerifyRsp, tavlen::pwd::__tag_pwd_verify_req,
                           tavlen::pwd::__tag_pwd_verify_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionUserInfoGet, ipc::CUserInfoGetReq,
                           tavlen::mobox::__tag_user_info_get_rsp,
                           tavlen::mobox::__tag_user_info_get_req,
                           tavlen::mobox::__tag_user_info_get_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionDirList, tavlen::mobox::__tag_dir_list_req,
                           tavlen::mobox::__tag_dir_list_rsp, tavlen::mobox::__tag_dir_list_req,
                           tavlen::mobox::__tag_dir_list_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionClipBoardUpload, NetAPI::__TagClipBoardUploadReq,
                           NetAPI::__TagClipBoardUploadRsp, NetAPI::__TagClipBoardUploadReq,
                           NetAPI::__TagClipBoardUploadRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionClipBoardDownload, NetAPI::__TagClipBoardDownloadReq,
                           NetAPI::__TagClipBoardDownloadRsp, NetAPI::__TagClipBoardDownloadReq,
                           NetAPI::__TagClipBoardDownloadRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionTipsInfo, tavlen::act::__tag_tavlen_act_get_activity_req,
                           tavlen::act::__tag_tavlen_act_get_activity_rsp,
                           tavlen::act::__tag_tavlen_act_get_activity_req,
                           tavlen::act::__tag_tavlen_act_get_activity_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionMozzProxyClient, tavlen::mozz::__TagMozzProxyClientReq,
                           tavlen::mozz::__TagMozzProxyClientRsp,
                           tavlen::mozz::__TagMozzProxyClientReq,
                           tavlen::mozz::__TagMozzProxyClientRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionKyxLoginTicketGet, ipc::CKyxLoginTicketGetReq,
                           ipc::CKyxLoginTicketGetRsp,
                           tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq,
                           tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionAutoUpdateGetUpdateVersion,
                           ipc::CAutoUpdateGetUpdateVersionReq, ipc::CAutoUpdateGetUpdateVersionRsp,
                           NetAPI::__TagAutoUpdateGetUpdateVersionReq,
                           NetAPI::__TagAutoUpdateGetUpdateVersionRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionConfigGet, NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp,
                           NetAPI::CConfigGetReq, NetAPI::CConfigGetRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionSyncDirCreate, tavlen::mobox::__tag_sync_dir_create_req,
                           tavlen::mobox::__tag_sync_dir_create_rsp,
                           tavlen::mobox::__tag_sync_dir_create_req,
                           tavlen::mobox::__tag_sync_dir_create_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionUserFeedBack, ipc::CUserFeedBackReq, ipc::CUserFeedBackRsp,
                           tavlen::act::__tag_user_feedback_req,
                           tavlen::act::__tag_user_feedback_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionCloudConfigSet, NetAPI::CCloudConfigSetReq,
                           NetAPI::CCloudConfigSetRsp, NetAPI::CCloudConfigSetReq,
                           NetAPI::CCloudConfigSetRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionCloudConfigGet, NetAPI::CCloudConfigGetReq,
                           NetAPI::CCloudConfigGetRsp, NetAPI::CCloudConfigGetReq,
                           NetAPI::CCloudConfigGetRsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionActGetNotion, tavlen::act::__tag_act_get_notion_req,
                           tavlen::act::__tag_act_get_notion_rsp,
                           tavlen::act::__tag_act_get_notion_req,
                           tavlen::act::__tag_act_get_notion_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionActCloseYellowBar,
                           tavlen::act::__tag_act_close_yellow_bar_req,
                           tavlen::act::__tag_act_close_yellow_bar_rsp,
                           tavlen::act::__tag_act_close_yellow_bar_req,
                           tavlen::act::__tag_act_close_yellow_bar_rsp);
TAVLEN_KERNEL_RELAY_ACTION(CServerActionGetStashInfo, tavlen::mobox::__tag_get_stash_info_req,
                           tavlen::mobox::__tag_get_stash_info_rsp,
                           tavlen::mobox::__tag_get_stash_info_req,
                           tavlen::mobox::__tag_get_stash_info_rsp);
#undef TAVLEN_KERNEL_RELAY_ACTION

class CServerActionSignatureUpdate
    : public CServerActionOf<ipc::CSignatureUpdateReq, ipc::CSignatureUpdateRsp,
                             CServerActionSignatureUpdate> {
 public:
  int DoServerAction(CIPCServerCommandPBBase* command) override;
};

class CServerActionDeviceArrival
    : public CServerActionOf<ipc::CDeviceArrivalReq, ipc::CDeviceArrivalRsp,
                             CServerActionDeviceArrival> {
 public:
  int DoServerAction(CIPCServerCommandPBBase* command) override;
};

class CServerActionCheckAlive
    : public CServerActionOf<ipc::CCheckAliveReq, ipc::CCheckAliveRsp, CServerActionCheckAlive> {
 public:
  int DoServerAction(CIPCServerCommandPBBase* command) override;
};

// The push-channel login.  Type 1 (a messenger account's ticket) starts the network manager,
// the configuration centre and the service before it logs in; type 2 (chat platform) starts them
// once the login has succeeded.  The result is answered once, on the owner loop (at once when
// the push channel reports it there): 0 on success, else the first non-zero of the error
// record's SDK, service and business codes.
class CServerActionLyrnLogin
    : public CServerActionOf<ipc::CLyrnLoginReq, ipc::CLyrnLoginRsp, CServerActionLyrnLogin> {
 public:
  ~CServerActionLyrnLogin() override;
  int DoServerAction(CIPCServerCommandPBBase* command) override;

  // The code a failed login answers with.
  static int32_t FailureCode(const LyrnErrorInfos& error);

 private:
  class ResultTask;
  void Subscribe();
  void OnLoginSucceed(LyrnLoginType type, LyrnLoginInfoMap& info);
  void OnLoginFail(LyrnErrorInfos& error, LyrnLoginInfoMap& info);
  void Succeeded(const LyrnLoginInfoMap& info);
  void Failed(const LyrnErrorInfos& error);
  void Complete(int32_t code);

  LyrnLoginInfoMap m_loginInfo;
  std::string m_openId;
  boost::signals2::connection m_succeedConnection;
  boost::signals2::connection m_failConnection;
  std::atomic<bool> m_answered{false};
};

}  // namespace TavLenIPC
}  // namespace VurUrar

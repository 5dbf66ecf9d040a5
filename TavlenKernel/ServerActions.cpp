/*
 * Carries out the commands the UI sends over IPC. Most actions relay: DoServerAction binds the
 * command, builds a server request and hands it to an m_cmd member of the kernel, and OnServerDone
 * later fills the response and ends the command. Three actions answer at once without the server.
 * The login subscribes to the results of CLyrnMgr, moves them to the owner loop and ends the
 * command exactly once. DoServerAction returns 0 on every path, so an outcome reaches the caller
 * only through Response() and OnComplete, and the response has to be filled before OnComplete is
 * called.
 */
#include "TavlenKernel/ServerActions.h"

#include <cinttypes>
#include <cstdio>

#include "TavlenWire/WireLog.h"
#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilString.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"

namespace VurUrar {
namespace TavLenIPC {

namespace {

const char kModule[] = "TavlenKernel";
// A login request of a type this library does not know.
constexpr int32_t kLoginTypeUnknown = -1;
// A failed login whose error record carries no code at all.
constexpr int32_t kLoginFailedWithoutCode = -1;

// Used where the IPC response and the server response are different types that share only some
// fields; the other fields are then copied one by one by the caller.
template <typename Rsp>
void CopyOutcome(const Rsp& from, int32_t* retcode, std::string* retmsg) {
  *retcode = from.retcode;
  *retmsg = from.retmsg;
}

// A 64-bit number has at most 20 digits, so with ".db" and the terminator 24 of the 32 bytes are
// used. 12345 becomes "12345.db".
std::wstring DatabaseName(uint64_t uin) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".db", uin);
  return DiskUtil::Utf8ToWS(text);
}

// The configuration centre of the account, made when the process has none yet.
void InitializeConfigCentre(uint64_t uin, const std::wstring& nick) {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (!centre) centre = new CConfigCenter();  // process-wide from now on
  centre->Initialize(static_cast<int64_t>(uin), nick);
}

// The account is set before Initialize runs. A process without a network manager skips both steps.
void StartNetwork(uint64_t uin) {
  if (OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr()) {
    net->SetUserYomo(uin);
    net->Initialize();
  }
}

}  // namespace

// ---- relays ------------------------------------------------------------------------------

int CServerActionSecondPswQuery::DoServerAction(CIPCServerCommandPBBase* command) {
  // When Bind fails, nothing is sent and OnComplete is not called from here; the other actions
  // follow the same pattern.
  if (!Bind(command)) return 0;
  tavlen::mobox::__tag_user_info_get_req req;
  // The password state is a field of the user info, so this query is a 2201 request with fixed
  // flags; nothing is taken from the IPC request.
  req.auto_create_user = true;
  req.is_get_upload_flow_flag = false;
  req.is_get_tavlen_flag = false;
  Relay(&CTavlenKernel::m_cmd2201, req, &CServerActionSecondPswQuery::OnServerDone);
  return 0;
}

void CServerActionSecondPswQuery::OnServerDone(const tavlen::mobox::__tag_user_info_get_req&,
                                               const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  CopyOutcome(rsp, &Response().retcode, &Response().retmsg);
  // Copied without looking at retcode, so the value means something only when retcode is 0.
  Response().pwd_open = rsp.user_info.is_pwd_open;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionSecondPswVerify::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  tavlen::pwd::__tag_pwd_verify_req req;
  // Forwarded as received: the caller has to supply the digest, nothing is hashed here.
  req.pwd_md5 = Request().pwd_md5;
  Relay(&CTavlenKernel::m_cmd11005, req, &CServerActionSecondPswVerify::OnServerDone);
  return 0;
}

void CServerActionSecondPswVerify::OnServerDone(const tavlen::pwd::__tag_pwd_verify_req&,
                                                const tavlen::pwd::__tag_pwd_verify_rsp& rsp) {
  CopyOutcome(rsp, &Response().retcode, &Response().retmsg);
  m_command->OnComplete(rsp.retcode);
}

int CServerActionUserInfoGet::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  tavlen::mobox::__tag_user_info_get_req req;
  // Here the caller decides both flags, while CServerActionSecondPswQuery fixes them.
  // is_get_upload_flow_flag is left as the structure initializes it.
  req.auto_create_user = Request().auto_create_user;
  req.is_get_tavlen_flag = Request().is_get_tavlen_flag;
  Relay(&CTavlenKernel::m_cmd2201, req, &CServerActionUserInfoGet::OnServerDone);
  return 0;
}

void CServerActionUserInfoGet::OnServerDone(const tavlen::mobox::__tag_user_info_get_req&,
                                            const tavlen::mobox::__tag_user_info_get_rsp& rsp) {
  Response() = rsp;
  // Has to follow the copy, which would overwrite it. The action that reports the password state
  // is CServerActionSecondPswQuery, from user_info.is_pwd_open of the same kind of reply.
  Response().pwd_open = false;
  m_command->OnComplete(rsp.retcode);
}

// The relays that send the request as it came and answer with the whole response.
#define TAVLEN_KERNEL_PASS_THROUGH(Name, Member, SReq, SRsp)       \
  int Name::DoServerAction(CIPCServerCommandPBBase* command) {     \
    if (!Bind(command)) return 0;                                  \
    Relay(&CTavlenKernel::Member, Request(), &Name::OnServerDone); \
    return 0;                                                      \
  }                                                                \
  void Name::OnServerDone(const SReq&, const SRsp& rsp) {          \
    Response() = rsp;                                              \
    m_command->OnComplete(rsp.retcode);                            \
  }

// This use, for example, defines a DoServerAction that sends Request() through m_cmd2209 and an
// OnServerDone that copies the reply whole before ending the command. The last two arguments only
// form the signature of OnServerDone. An action that must change or pick fields cannot use the
// macro.
TAVLEN_KERNEL_PASS_THROUGH(CServerActionDirList, m_cmd2209, tavlen::mobox::__tag_dir_list_req,
                           tavlen::mobox::__tag_dir_list_rsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionClipBoardUpload, m_cmd13001,
                           NetAPI::__TagClipBoardUploadReq, NetAPI::__TagClipBoardUploadRsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionClipBoardDownload, m_cmd13002,
                           NetAPI::__TagClipBoardDownloadReq, NetAPI::__TagClipBoardDownloadRsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionTipsInfo, m_cmd17001,
                           tavlen::act::__tag_tavlen_act_get_activity_req,
                           tavlen::act::__tag_tavlen_act_get_activity_rsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionMozzProxyClient, m_cmd15012,
                           tavlen::mozz::__TagMozzProxyClientReq,
                           tavlen::mozz::__TagMozzProxyClientRsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionActCloseYellowBar, m_cmd17082,
                           tavlen::act::__tag_act_close_yellow_bar_req,
                           tavlen::act::__tag_act_close_yellow_bar_rsp)
TAVLEN_KERNEL_PASS_THROUGH(CServerActionAutoUpdateGetUpdateVersion, m_cmd203002,
                           NetAPI::__TagAutoUpdateGetUpdateVersionReq,
                           NetAPI::__TagAutoUpdateGetUpdateVersionRsp)
#undef TAVLEN_KERNEL_PASS_THROUGH

int CServerActionKyxLoginTicketGet::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // The server request is a type of its own, so a field added to the IPC request reaches the
  // server only if it is also copied here.
  tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq req;
  req.openid = Request().openid;
  req.uin = Request().uin;
  Relay(&CTavlenKernel::m_cmd243102, req, &CServerActionKyxLoginTicketGet::OnServerDone);
  return 0;
}

void CServerActionKyxLoginTicketGet::OnServerDone(
    const tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetReq&,
    const tavlen::kyx_openid_proxy::__TagKyxLoginTicketGetRsp& rsp) {
  CopyOutcome(rsp, &Response().retcode, &Response().retmsg);
  // The ticket leaves through the response alone; it must not appear in a log line.
  Response().ticket = rsp.ticket;
  Response().key_type = rsp.key_type;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionConfigGet::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // A default request is sent; the fields of Request() are not forwarded.
  Relay(&CTavlenKernel::m_cmd207000, NetAPI::CConfigGetReq(),
        &CServerActionConfigGet::OnServerDone);
  return 0;
}

// The interval is stored; the interval-fetched signal is not fired.
void CServerActionConfigGet::OnServerDone(const NetAPI::CConfigGetReq&,
                                          const NetAPI::CConfigGetRsp& rsp) {
  Response() = rsp;
  long interval = 0;
  CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
  // The stored interval changes only when FindSynchronizeInterval reports one in the reply, so the
  // initial 0 is not written over a value already held by the kernel.
  if (kernel && CTavlenKernel::FindSynchronizeInterval(rsp, &interval))
    kernel->SetSyncchronizeInterval(interval);
  m_command->OnComplete(rsp.retcode);
}

int CServerActionSyncDirCreate::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // As with the configuration request, the server gets a default structure and nothing from
  // Request().
  Relay(&CTavlenKernel::m_cmd2630, tavlen::mobox::__tag_sync_dir_create_req(),
        &CServerActionSyncDirCreate::OnServerDone);
  return 0;
}

void CServerActionSyncDirCreate::OnServerDone(const tavlen::mobox::__tag_sync_dir_create_req&,
                                              const tavlen::mobox::__tag_sync_dir_create_rsp& rsp) {
  Response() = rsp;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionUserFeedBack::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  tavlen::act::__tag_user_feedback_req req;
  // Only these three fields are forwarded; the others of the server request keep their initial
  // values.
  req.feedback = Request().feedback;
  req.info = Request().info;
  req.title = Request().title;
  Relay(&CTavlenKernel::m_cmd17003, req, &CServerActionUserFeedBack::OnServerDone);
  return 0;
}

void CServerActionUserFeedBack::OnServerDone(const tavlen::act::__tag_user_feedback_req&,
                                             const tavlen::act::__tag_user_feedback_rsp& rsp) {
  CopyOutcome(rsp, &Response().retcode, &Response().retmsg);
  m_command->OnComplete(rsp.retcode);
}

int CServerActionCloudConfigSet::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  Relay(&CTavlenKernel::m_cmd207002, Request(), &CServerActionCloudConfigSet::OnServerDone);
  return 0;
}

void CServerActionCloudConfigSet::OnServerDone(const NetAPI::CCloudConfigSetReq&,
                                               const NetAPI::CCloudConfigSetRsp& rsp) {
  // Only the code goes back; the text of the server's reply is not copied.
  Response().retcode = rsp.retcode;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionCloudConfigGet::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  Relay(&CTavlenKernel::m_cmd207001, Request(), &CServerActionCloudConfigGet::OnServerDone);
  return 0;
}

void CServerActionCloudConfigGet::OnServerDone(const NetAPI::CCloudConfigGetReq&,
                                               const NetAPI::CCloudConfigGetRsp& rsp) {
  Response() = rsp;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionActGetNotion::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  Relay(&CTavlenKernel::m_cmd17081, tavlen::act::__tag_act_get_notion_req(),
        &CServerActionActGetNotion::OnServerDone);
  return 0;
}

void CServerActionActGetNotion::OnServerDone(const tavlen::act::__tag_act_get_notion_req&,
                                             const tavlen::act::__tag_act_get_notion_rsp& rsp) {
  Response() = rsp;
  m_command->OnComplete(rsp.retcode);
}

int CServerActionGetStashInfo::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  tavlen::mobox::__tag_get_stash_info_req req;
  // The upload type is the one field taken from the caller.
  req.upload_type = Request().upload_type;
  Relay(&CTavlenKernel::m_cmd245314, req, &CServerActionGetStashInfo::OnServerDone);
  return 0;
}

// Answers 0 whatever the server said; its code stays in the response.
void CServerActionGetStashInfo::OnServerDone(const tavlen::mobox::__tag_get_stash_info_req&,
                                             const tavlen::mobox::__tag_get_stash_info_rsp& rsp) {
  Response() = rsp;
  // After a timeout, for instance, the command ends with 0 while Response().retcode holds 510004,
  // so a caller has to read the response to notice a failure.
  m_command->OnComplete(0);
}

// ---- answered at once --------------------------------------------------------------------

int CServerActionSignatureUpdate::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // Without a CLyrnMgr the new pair is not stored anywhere and the command still ends with 0.
  if (OmbrixNet::CLyrnMgr* lyrn = OmbrixNet::CLyrnMgr::GetSingletonPtr())
    lyrn->UpdateST(Request().st, Request().st_key);
  m_command->OnComplete(0);
  return 0;
}

int CServerActionDeviceArrival::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // A plain acknowledgement: nothing in the request is read.
  m_command->OnComplete(0);
  return 0;
}

int CServerActionCheckAlive::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  // Needs neither the server nor the kernel, so a status of 1 says only that this process is
  // handling commands.
  Response().status = 1;
  Response().retcode = 0;
  m_command->OnComplete(0);
  return 0;
}

// ---- the login ---------------------------------------------------------------------------

// Carries a login result from the push channel's thread to the owner loop.
class CServerActionLyrnLogin::ResultTask : public CTask {
 public:
  // The map and the error are copied because the references given to the signal handlers cannot be
  // relied on once those handlers return. The weak pointer lets a command that goes away while the
  // task is queued be skipped instead of being kept alive.
  ResultTask(const boost::weak_ptr<CDiskExecutable>& command, bool succeeded,
             const LyrnLoginInfoMap& info, const LyrnErrorInfos& error)
      : m_command(command), m_succeeded(succeeded), m_info(info), m_error(error) {}
  void Run() override {
    // Held until Run returns, so the command cannot be destroyed while Succeeded or Failed is
    // still using it.
    boost::shared_ptr<CDiskExecutable> keep = m_command.lock();
    if (!keep) return;
    // A command of another type gives null here, and static_cast keeps null as null, so the one
    // check below covers both casts.
    auto* action = static_cast<CServerActionLyrnLogin*>(dynamic_cast<Command*>(keep.get()));
    if (!action) return;
    if (m_succeeded)
      action->Succeeded(m_info);
    else
      action->Failed(m_error);
  }

 private:
  boost::weak_ptr<CDiskExecutable> m_command;
  bool m_succeeded;
  LyrnLoginInfoMap m_info;
  LyrnErrorInfos m_error;
};

// Ends both subscriptions, whose slots are bound to this object.
CServerActionLyrnLogin::~CServerActionLyrnLogin() {
  m_succeedConnection.disconnect();
  m_failConnection.disconnect();
}

// Takes the first non-zero code in the order SDK, service, business: 0, 7 and 9 give 7. The result
// is never 0, so a failed login cannot be read as a success.
int32_t CServerActionLyrnLogin::FailureCode(const LyrnErrorInfos& error) {
  if (error.sdkErrorCode != 0) return error.sdkErrorCode;
  if (error.serviceErrorCode != 0) return error.serviceErrorCode;
  if (error.bizErrorCode != 0) return error.bizErrorCode;
  return kLoginFailedWithoutCode;
}

// The caller must have checked that CLyrnMgr exists, and the command must already be owned by a
// shared_ptr, or shared_from_this fails.
void CServerActionLyrnLogin::Subscribe() {
  OmbrixNet::CLyrnMgr* lyrn = OmbrixNet::CLyrnMgr::GetSingletonPtr();
  boost::shared_ptr<CDiskExecutable> self = m_command->shared_from_this();
  OmbrixNet::CLyrnMgr::LoginSucceedSignal::slot_type ok(
      boost::bind(&CServerActionLyrnLogin::OnLoginSucceed, this, boost::placeholders::_1,
                  boost::placeholders::_2));
  OmbrixNet::CLyrnMgr::LoginFailSignal::slot_type fail(
      boost::bind(&CServerActionLyrnLogin::OnLoginFail, this, boost::placeholders::_1,
                  boost::placeholders::_2));
  // Tracked: a result reported while the command goes away finds it alive or not at all.
  m_succeedConnection = lyrn->SubscribeOnLoginSucceed(ok.track(self), 0);
  m_failConnection = lyrn->SubscribeOnLoginFail(fail.track(self), 0);
}

int CServerActionLyrnLogin::DoServerAction(CIPCServerCommandPBBase* command) {
  if (!Bind(command)) return 0;
  const ipc::CLyrnLoginReq& req = Request();
  OmbrixNet::CLyrnMgr* lyrn = OmbrixNet::CLyrnMgr::GetSingletonPtr();
  CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
  // Checked before anything is started, so an unknown type leaves network, configuration and
  // kernel untouched.
  if (req.login_type != 1 && req.login_type != 2) {
    WIRELOG(1, kModule, "login type %u is not served", req.login_type);
    Complete(kLoginTypeUnknown);
    return 0;
  }
  if (!lyrn || !kernel) {
    Complete(kKernelErrNotStarted);
    return 0;
  }
  // For type 1 the request already names the account, so network, configuration and kernel are set
  // up before the login is sent. For a chat login the account is known only from the result, and
  // Succeeded does this work.
  if (req.login_type == 1) {
    std::wstring nick = DiskUtil::Utf8ToWS(req.nick_name);
    StartNetwork(req.uin);
    InitializeConfigCentre(req.uin, nick);
    // Encode16 works in place, hence the copy: Startup gets the encoded form, while the login map
    // below takes the untouched st of the request.
    std::string st = req.st;
    DiskUtil::Encode16(st);
    kernel->SetNickName(nick);
    kernel->SetUin(req.uin);
    kernel->Startup(DiskUtil::Utf8ToWS(st), DatabaseName(req.uin));
    // The map holds strings, so the number travels as decimal text.
    m_loginInfo[kLyrnInfoUin] =
        DiskUtil::Utf8FromWS(DiskUtil::Int64ToStringW(static_cast<int64_t>(req.uin)));
    m_loginInfo[kLyrnInfoSt] = req.st;
    m_loginInfo[kLyrnInfoStKey] = req.st_key;
    // Must come before LoginWithST: the login can settle within that call, and a later
    // subscription would miss the result.
    Subscribe();
    lyrn->LoginWithST(m_loginInfo);
    return 0;
  }
  Subscribe();
  // Set before the login starts, because Succeeded passes it to Startup and may run before
  // LoginWithKYX returns.
  m_openId = req.open_id;
  // The second argument is true for auto_login_type 2 alone; 0, 1 and 3 all give false.
  lyrn->LoginWithKYX(req, req.auto_login_type == 2);
  return 0;
}

// On the push channel's thread, or on the owner loop when the login settled at once.
void CServerActionLyrnLogin::OnLoginSucceed(LyrnLoginType, LyrnLoginInfoMap& info) {
  CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
  std::shared_ptr<CMessageLoop> owner = kernel ? kernel->GetOwnerLoop() : nullptr;
  // With no owner loop to post to, or when already on it, the result is handled in place;
  // otherwise a ResultTask carries it over.
  if (!owner || CMessageLoop::Current() == owner.get()) {
    Succeeded(info);
    return;
  }
  // The task keeps only a weak pointer made from this shared one. The empty error record fills the
  // argument that a success does not use.
  owner->PostTask(new ResultTask(m_command->shared_from_this(), true, info, LyrnErrorInfos()), 0);
}

void CServerActionLyrnLogin::OnLoginFail(LyrnErrorInfos& error, LyrnLoginInfoMap&) {
  CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr();
  std::shared_ptr<CMessageLoop> owner = kernel ? kernel->GetOwnerLoop() : nullptr;
  if (!owner || CMessageLoop::Current() == owner.get()) {
    Failed(error);
    return;
  }
  // The mirror of the success case: the error is carried and the map stays empty.
  owner->PostTask(new ResultTask(m_command->shared_from_this(), false, LyrnLoginInfoMap(), error),
                  0);
}

void CServerActionLyrnLogin::Succeeded(const LyrnLoginInfoMap& info) {
  // Stops a second result from rewriting the response or starting the kernel again. Complete makes
  // the final check.
  if (m_answered) return;
  ipc::CLyrnLoginRsp& rsp = Response();
  rsp.retcode = 0;
  // Only a chat login returns account data to the caller and sets up the account here. Other types
  // get just the code, since DoServerAction has done the setup already.
  if (Util::Contact::GetLoginType() == LoginType::TavLoginChat) {
    int64_t uin = 0;
    auto it = info.find(kLyrnInfoChatUin);
    if (it != info.end()) DiskUtil::StringToInt64A(it->second, uin);
    rsp.uin = static_cast<uint64_t>(uin);
    // A key missing from the map leaves its response field as it was.
    if ((it = info.find(kLyrnInfoOpenId)) != info.end()) rsp.open_id = it->second;
    if ((it = info.find(kLyrnInfoRefreshToken)) != info.end()) rsp.refresh_token = it->second;
    if ((it = info.find(kLyrnInfoAccessToken)) != info.end()) rsp.access_token = it->second;
    // Same order as for type 1, with an empty nick name since none is read from the result. It
    // runs before Complete, so Startup has been called by the time the caller sees success.
    StartNetwork(rsp.uin);
    InitializeConfigCentre(rsp.uin, std::wstring());
    if (CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr()) {
      kernel->SetNickName(std::wstring());
      kernel->SetUin(rsp.uin);
      // The first argument is the open id saved from the request, passed without the encoding that
      // st gets for type 1.
      kernel->Startup(DiskUtil::Utf8ToWS(m_openId), DatabaseName(rsp.uin));
    }
  }
  Complete(0);
}

void CServerActionLyrnLogin::Failed(const LyrnErrorInfos& error) {
  if (m_answered) return;
  int32_t code = FailureCode(error);
  WIRELOG(1, kModule, "login failed: %d", code);
  Complete(code);
}

void CServerActionLyrnLogin::Complete(int32_t code) {
  // exchange returns the previous value, so the first call gets false and goes on, and every later
  // one gets true and returns. A failure reported after a success therefore changes nothing, and
  // OnComplete runs once per login command.
  if (m_answered.exchange(true)) return;
  Response().retcode = code;
  m_command->OnComplete(code);
}

}  // namespace TavLenIPC
}  // namespace VurUrar

/*
 * Runs the kernel service: a thread with its own message loop, the commands it sends to the
 * server, and the requests and notices it exchanges over the daemon channel. Init subscribes the
 * object to the channel, Startup starts the thread, posts the mount task and opens the share
 * socket, and Shutdown cuts the sources off before it stops the thread. Work changes threads as
 * posted tasks: daemon requests go to the owner loop, mounting and device changes to the service
 * loop. Server answers come back through slots tied to the lifetime of the object, and results
 * leave as daemon notices or as signals to subscribers.
 */
#include "TavlenKernel/TavlenKernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include <boost/bind/bind.hpp>

#include "TavlenKernel/KernelCommandFactory.h"
#include "ipc/KernelIpcConverters.h"
#include "TavlenWire/WireLog.h"
#include "TavlenKernel/ShareServer.h"
#include "TavlenKernel/ShareSocketOs.h"
#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilString.h"
#include "common/BTree.h"
#include "common/ConfigCenter.h"
#include "ipc/IpcChannels.h"

namespace VurUrar {

namespace {

const char kModule[] = "TavlenKernel";
const char kShareModule[] = "OneKeyShare";
const char kIntervalKey[] = "Synchronize_interval";

typedef IPCServerCMD<23207, ipc::CNotifyMessageReq, ipc::CNotifyMessageRsp> NotifyMessageCmd;
typedef IPCServerCMD<23217, ipc::CNotifyUserSpaceInfoReq, ipc::CNotifyUserSpaceInfoRsp>
    NotifyUserSpaceCmd;

// Gives an empty pointer when there is no proxy; the senders test for that and then drop their
// notice without an error.
boost::shared_ptr<CIpcTavlenDaemonServerMgr> DaemonChannel() {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  return proxy ? proxy->GetCmdMgr() : boost::shared_ptr<CIpcTavlenDaemonServerMgr>();
}

}  // namespace

std::shared_ptr<CMessageLoop> KernelServiceLoop(CTavlenKernel* kernel) {
  return kernel ? std::shared_ptr<CMessageLoop>(kernel->GetMsgLoop()) : nullptr;
}

std::shared_ptr<CMessageLoop> KernelOwnerLoop(CTavlenKernel* kernel) {
  return kernel ? kernel->GetOwnerLoop() : nullptr;
}

// ---- tasks -------------------------------------------------------------------------------

class CTavlenKernel::StartupTask : public CTask {
 public:
  explicit StartupTask(const std::wstring& ticket) : m_ticket(ticket) {}
  void Run() override {
    // The kernel is looked up when the task runs, not when it is posted, so the task does nothing
    // if there is no kernel by then.
    if (CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr())
      kernel->Mount(kernel->GetCurrentUID(), m_ticket);
  }

 private:
  std::wstring m_ticket;
};

class CTavlenKernel::DevChgNotifyTask : public CTask {
 public:
  DevChgNotifyTask(unsigned long action, unsigned long mask) : m_action(action), m_mask(mask) {}
  void Run() override {
    if (CTavlenKernel* kernel = CTavlenKernel::GetSingletonPtr())
      kernel->OnDeviceChange(m_action, m_mask);
  }

 private:
  unsigned long m_action;
  unsigned long m_mask;
};

// A daemon-channel request that arrived off the owner loop, carried there.
class CTavlenKernel::CallPBReqCallBackTask : public CTask {
 public:
  // Head and body are stored by value because the references given to the callback need not
  // outlive it.
  CallPBReqCallBackTask(const boost::weak_ptr<CTavlenKernel>& kernel, const PBReplySlot& reply,
                        const ipc::MsgHead& head, const ipc::MsgBody& body)
      : m_kernel(kernel), m_reply(reply), m_head(head), m_body(body) {}
  void Run() override {
    // The weak pointer lets a queued request outlast the kernel without keeping it alive; once
    // locked, it holds the kernel until Run returns.
    boost::shared_ptr<CTavlenKernel> kernel = m_kernel.lock();
    if (!kernel) return;
    // This second call runs on the owner loop, so it takes the factory branch instead of posting
    // again.
    boost::shared_ptr<CCommand> command = kernel->OnPBReqCallBack(m_reply, m_head, m_body);
    // The channel let go of this request when it got no command: the service keeps it instead.
    if (command) kernel->m_offLoopCommands->Execute(command);
  }

 private:
  boost::weak_ptr<CTavlenKernel> m_kernel;
  PBReplySlot m_reply;
  ipc::MsgHead m_head;
  ipc::MsgBody m_body;
};

// ---- life cycle --------------------------------------------------------------------------

CTavlenKernel::CTavlenKernel(std::shared_ptr<CMessageLoop> ownerLoop)
    : CThreadUI("TavlenKernel"),
      m_ownerLoop(std::move(ownerLoop)),
      m_offLoopCommands(new CIPCCommandMgrBase) {
  // A factory found here gets a deleter that does nothing, so it must outlive this object; one
  // made here is freed with its last reference.
  CTavlenKernelCommandFactory* factory = CTavlenKernelCommandFactory::GetSingletonPtr();
  // The registry holds one record of the factory; an existing one is shared, not owned twice.
  m_factory = factory ? boost::shared_ptr<CTavlenKernelCommandFactory>(
                            factory, [](CTavlenKernelCommandFactory*) {})
                      : boost::make_shared<CTavlenKernelCommandFactory>();
}

CTavlenKernel::~CTavlenKernel() {
  Shutdown();
  // Shutdown comes first, so the service thread has been told to stop before the command manager
  // is deleted. After a database error the manager is left undeleted.
  if (m_databaseError == 0) delete CServerCommandMgr::GetInstance();
}

int CTavlenKernel::Init() {
  CTavlenKernel* self = this;
  m_cmd2201.SetParent(self), m_cmd2204.SetParent(self), m_cmd2206.SetParent(self),
      m_cmd2209.SetParent(self);
  m_cmd2211.SetParent(self), m_cmd2212.SetParent(self), m_cmd2222.SetParent(self),
      m_cmd2225.SetParent(self);
  m_cmd2301.SetParent(self), m_cmd2302.SetParent(self), m_cmd2303.SetParent(self),
      m_cmd2402.SetParent(self);
  m_cmd2509.SetParent(self), m_cmd2603.SetParent(self), m_cmd2605.SetParent(self),
      m_cmd2614.SetParent(self);
  m_cmd2615.SetParent(self), m_cmd2618.SetParent(self), m_cmd2630.SetParent(self),
      m_cmd11001.SetParent(self);
  m_cmd11002.SetParent(self), m_cmd11003.SetParent(self), m_cmd11004.SetParent(self),
      m_cmd11005.SetParent(self);
  m_cmd12001.SetParent(self), m_cmd12007.SetParent(self), m_cmd12008.SetParent(self),
      m_cmd12009.SetParent(self);
  m_cmd13001.SetParent(self), m_cmd13002.SetParent(self), m_cmd13003.SetParent(self),
      m_cmd15012.SetParent(self);
  m_cmd15020.SetParent(self), m_cmd15021.SetParent(self), m_cmd15022.SetParent(self),
      m_cmd17001.SetParent(self);
  m_cmd17003.SetParent(self), m_cmd17081.SetParent(self), m_cmd17082.SetParent(self),
      m_cmd203002.SetParent(self);
  m_cmd207000.SetParent(self), m_cmd207001.SetParent(self), m_cmd207002.SetParent(self);
  m_cmd243102.SetParent(self), m_cmd244320.SetParent(self), m_cmd245314.SetParent(self);
  // This calls shared_from_this, so Init must run on an object that a boost::shared_ptr already
  // owns, and cannot be moved into the constructor.
  BindTavlenDaemonServerOnPBReqCallBack();
  // The push channel's re-login notices go to the UI as notification 23207.
  OmbrixNet::CLyrnMgr::SetNoticeSink([](int32_t code) {
    ipc::CNotifyMessageReq notice;
    notice.err_code = code;
    if (boost::shared_ptr<CIpcTavlenDaemonServerMgr> channel = DaemonChannel())
      channel->Member<NotifyMessageCmd>()(notice);
  });
  // The result is 0 even when there was no daemon proxy to subscribe to. Startup, by contrast,
  // returns 1 for a start and 0 for a refusal.
  return 0;
}

void CTavlenKernel::BindTavlenDaemonServerOnPBReqCallBack() {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  // Dropping the old subscription first keeps a repeated call from delivering each request twice.
  m_requestSubscription.disconnect();
  // The bound slot owns a shared pointer to the kernel, so the object stays alive while
  // subscribed. Call Shutdown to release it; the destructor cannot run before that.
  m_requestSubscription = proxy->SubscribeOnPBReqCallBack(
      boost::bind(&CTavlenKernel::OnPBReqCallBack, shared_from_this(), boost::placeholders::_1,
                  boost::placeholders::_2, boost::placeholders::_3));
}

boost::shared_ptr<CCommand> CTavlenKernel::OnPBReqCallBack(PBReplySlot reply,
                                                           const ipc::MsgHead& head,
                                                           const ipc::MsgBody& body) {
  // On the owner loop the command is made and returned at once; on another thread the request is
  // posted there and the caller gets an empty pointer. Without an owner loop, a thread that has no
  // current loop also takes this branch, since both pointers are null.
  if (CMessageLoop::Current() == m_ownerLoop.get()) {
    CTavlenKernelCommandFactory* factory = CTavlenKernelCommandFactory::GetSingletonPtr();
    return factory ? factory->GetFlowCmdByCmdid(reply, head, body) : boost::shared_ptr<CCommand>();
  }
  if (m_ownerLoop)
    m_ownerLoop->PostTask(new CallPBReqCallBackTask(weak_from_this(), reply, head, body), 0);
  return boost::shared_ptr<CCommand>();
}

int CTavlenKernel::Startup(const std::wstring& ticket, const std::wstring& databaseName) {
  m_databaseName = databaseName;
  // The uin must be set before this call, as zero refuses the start. The database name has been
  // stored by then even so.
  if (m_uin == 0) {
    WIRELOG(1, kModule, "Invalid parameter to start");
    return 0;
  }
  StartThread();
  // The loop is asked for only after StartThread. If there is none, the mount task is not posted,
  // yet the result is still 1; a share server that cannot listen does not change it either.
  if (std::shared_ptr<CMessageLoop> loop = GetMsgLoop()) loop->PostTask(new StartupTask(ticket), 0);
  StartOneKeyShareServer();
  return 1;
}

int CTavlenKernel::Mount(uint64_t, const std::wstring&) {
  // The new object's pointer is not kept because later code, such as the destructor, reaches it
  // through GetInstance. The test keeps a second mount from making another.
  if (!CServerCommandMgr::GetInstance()) new CServerCommandMgr();
  return 1;
}

// The handler surrounds the whole message loop, so a CBTreeException that escapes it ends the
// thread's work, not just one task. Both ways out return 0; m_databaseError tells them apart, and
// the destructor reads it.
uint32_t CTavlenKernel::Run() {
  try {
    CThreadUI::Run();
  } catch (const CBTreeException& e) {
    WIRELOG(1, kModule, "Database error detected code(%d), file(%s), line(%d)", e.GetCode(),
              DiskUtil::Utf8FromWS(e.GetFile()).c_str(), static_cast<int>(e.GetLine()));
    m_databaseError = 1;
    return 0;
  }
  WIRELOG(1, kModule, "Quit Ombrix");
  return 0;
}

void CTavlenKernel::Shutdown() {
  // The sources go first: daemon requests, push notices, carried-over commands and share clients.
  // Then the network manager lets go of both loops, and the thread stops last, after its loop has
  // been named to InvalidateProtocol. An explicit call is followed by another from the destructor,
  // so steps added here must bear running twice.
  m_requestSubscription.disconnect();
  OmbrixNet::CLyrnMgr::SetNoticeSink(nullptr);
  m_offLoopCommands->Clear();
  StopOneKeyShareServer();
  if (OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr()) {
    net->InvalidateProtocol(GetMsgLoop());
    net->InvalidateProtocol(m_ownerLoop);
  }
  StopThread();
}

std::wstring CTavlenKernel::GetDeviceID() {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  return centre ? centre->GetDeviceID() : std::wstring();
}

// ---- storage figures, report, interval ---------------------------------------------------

template <typename Slot>
Slot CTavlenKernel::Tracked(Slot slot) {
  // A completion that comes after the service object has gone reaches nobody.
  boost::weak_ptr<CTavlenKernel> self = weak_from_this();
  // Tracking an expired pointer would make the slot count as expired from the start and it would
  // not run. An object not held by a shared pointer therefore gets an untracked slot and must
  // itself outlive the answer.
  if (!self.expired()) slot.track(self);
  return slot;
}

void CTavlenKernel::GetUserTimeStamp() {
  // The slot binds the bare this and relies on Tracked, so a pending request does not keep the
  // kernel alive as the daemon subscription does.
  m_cmd2204(tavlen::mobox::__tag_user_timestamp_get_req(),
            Tracked(decltype(m_cmd2204)::DoneSlot(boost::bind(&CTavlenKernel::OnGetUserSmapComplete,
                                                              this, boost::placeholders::_1,
                                                              boost::placeholders::_2))));
}

void CTavlenKernel::OnGetUserSmapComplete(const tavlen::mobox::__tag_user_timestamp_get_req&,
                                          const tavlen::mobox::__tag_user_timestamp_get_rsp& rsp) {
  // A failed answer sends no notice, so its figures are not passed on as if they were real.
  if (rsp.retcode != 0) return;
  ipc::CNotifyUserSpaceInfoReq notice;
  notice.user_mtime = rsp.user_mtime;
  // The combined count goes out as zero; directories and files are reported in their own fields
  // below.
  notice.file_dir_total = 0;
  notice.user_used_space = rsp.user_used_space;
  notice.dir_total = rsp.dir_total;
  notice.file_total = rsp.file_total;
  notice.user_total_space = rsp.user_total_space;
  SendUserSpaceInfo(notice);
}

void CTavlenKernel::SendUserSpaceInfo(const ipc::CNotifyUserSpaceInfoReq& request) {
  if (boost::shared_ptr<CIpcTavlenDaemonServerMgr> channel = DaemonChannel())
    channel->Member<NotifyUserSpaceCmd>()(request);
}

void CTavlenKernel::ReportSyncInfo(const NetAPI::CSyncBoxStatusReportReq& request) {
  m_cmd244320(request, Tracked(decltype(m_cmd244320)::DoneSlot(
                           boost::bind(&CTavlenKernel::OnSyncInfoReportComplete, this,
                                       boost::placeholders::_1, boost::placeholders::_2))));
}

void CTavlenKernel::FetchSynchronizeInterval() {
  m_cmd207000(NetAPI::CConfigGetReq(), Tracked(decltype(m_cmd207000)::DoneSlot(boost::bind(
                                           &CTavlenKernel::OnConfigGetComplete, this,
                                           boost::placeholders::_1, boost::placeholders::_2))));
}

void CTavlenKernel::OnConfigGetComplete(const NetAPI::CConfigGetReq&,
                                        const NetAPI::CConfigGetRsp& rsp) {
  long interval = 0;
  // Subscribers are called only for a number that was found and parsed, so the initial 0 does not
  // reach them by default.
  if (FindSynchronizeInterval(rsp, &interval)) m_onIntervalFetched(interval);
}

bool CTavlenKernel::FindSynchronizeInterval(const NetAPI::CConfigGetRsp& rsp, long* interval) {
  for (const auto& item : rsp.items) {
    if (item.key != kIntervalKey) continue;
    // A value without digits or out of range is no interval: the item is passed over.
    const char* text = item.value.c_str();
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would otherwise reject a good value.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // "300" gives 300, and so does "300s", since text after the digits is accepted; "abc" leaves
    // end at text and fails. The first item with the key decides: after a bad value, later items
    // with the same key are not tried.
    if (end == text || errno == ERANGE) return false;
    *interval = value;
    return true;
  }
  return false;
}

boost::signals2::connection CTavlenKernel::SubscribeOnSynchronizeIntervalFetched(
    const IntervalFetchedSignal::slot_type& slot, int group) {
  // Lower group numbers are called first, and slots of one group in the order they subscribed. The
  // returned connection does not disconnect when it is destroyed, so the subscriber must do that
  // itself.
  return m_onIntervalFetched.connect(group, slot, boost::signals2::at_back);
}

// ---- device change -----------------------------------------------------------------------

void CTavlenKernel::DeviceChangedListener(unsigned long action, unsigned long unitMask) {
  // Posting moves the work to the service loop, where the subscribers are then called. A change
  // that arrives while there is no loop is dropped.
  if (std::shared_ptr<CMessageLoop> loop = GetMsgLoop())
    loop->PostTask(new DevChgNotifyTask(action, unitMask), 0);
}

boost::signals2::connection CTavlenKernel::SubscribeOnDeviceChanged(
    const DeviceChangedSignal::slot_type& slot, int group) {
  return m_onDeviceChanged.connect(group, slot, boost::signals2::at_back);
}

void CTavlenKernel::OnDeviceChange(unsigned long action, unsigned long unitMask) {
  // With mask 12 the volumes are "C:D:". A sync path of "d:\Data\Sync" has the root "d:\", which
  // becomes "D:" below and is found in that text, so the signal fires.
  std::wstring volumes = GetDeviceVolumns(unitMask);
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  std::wstring syncPath;
  if (!centre || !centre->GetSyncPath(syncPath)) return;
  std::wstring root = GetRootPath(syncPath);
  // GetRootPath ends its result with a backslash, which the volume text does not contain; left in
  // place, no drive would match.
  if (!root.empty()) root.pop_back();
  std::transform(root.begin(), root.end(), root.begin(),
                 [](wchar_t c) { return std::towupper(c); });
  std::transform(volumes.begin(), volumes.end(), volumes.begin(),
                 [](wchar_t c) { return std::towupper(c); });
  // Each volume is one letter and a colon, so a drive root cannot match across two entries.
  // Subscribers get the sync path as configured, not in upper case.
  if (volumes.find(root) != std::wstring::npos) m_onDeviceChanged(action, syncPath);
}

std::wstring CTavlenKernel::GetDeviceVolumns(unsigned long unitMask) {
  std::wstring text;
  for (int bit = 0; bit < 26; ++bit) {
    // Bit 0 is A and bit 25 is Z, so mask 12, with bits 2 and 3 set, gives "C:D:". Higher bits are
    // ignored, and a zero mask gives an empty text.
    if (unitMask & (1ul << bit)) {
      text.push_back(static_cast<wchar_t>(L'A' + bit));
      text.push_back(L':');
    }
  }
  return text;
}

std::wstring CTavlenKernel::GetRootPath(const std::wstring& path) {
  std::wstring root = path;
  for (;;) {
    // Each pass cuts the last component: "D:\Data\Sync", "D:\Data", "D:", and the backslash is
    // added at the end. Stopping at position 0 keeps a leading backslash, so a network path ends
    // as two backslashes and matches no drive.
    size_t pos = root.rfind(L'\\');
    if (pos == std::wstring::npos || pos == 0) break;
    root = root.substr(0, pos);
  }
  return root + L"\\";
}

// ---- error hook --------------------------------------------------------------------------

void CTavlenKernel::OnError(int) { SendNotifyMessage(ipc::CNotifyMessageReq()); }

// The reply to this notice makes OnNotifyMessageComplete quit a loop. The push notices set up in
// Init send the same command without a reply slot and so quit nothing. Without a channel no notice
// goes out and no quit follows.
void CTavlenKernel::SendNotifyMessage(const ipc::CNotifyMessageReq& request) {
  if (boost::shared_ptr<CIpcTavlenDaemonServerMgr> channel = DaemonChannel())
    channel->Member<NotifyMessageCmd>()(
        request, Tracked(NotifyMessageCmd::ReplySlot(
                     boost::bind(&CTavlenKernel::OnNotifyMessageComplete, this,
                                 boost::placeholders::_1, boost::placeholders::_2))));
}

void CTavlenKernel::OnNotifyComplete(uint64_t, uint64_t, int) {
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new CMessageLoop::QuitTask, 0);
}

void CTavlenKernel::OnNotifyMessageComplete(const ipc::CNotifyMessageReq&,
                                            const ipc::CNotifyMessageRsp&) {
  WIRELOG(1, kModule, "OnNotifyMessageComplete call QuitTask");
  // The quit goes to the loop of the thread that runs this completion, which need not be the
  // service loop.
  if (CMessageLoop* loop = CMessageLoop::Current()) loop->PostTask(new CMessageLoop::QuitTask, 0);
}

// ---- share socket ------------------------------------------------------------------------

int CTavlenKernel::StartOneKeyShareServer() {
  WIRELOG(2, kShareModule, "Start One Key Share Server.");
  // A second start in one run keeps the server that runs.
  if (m_shareServer && m_shareServer->IsRunning()) return 1;
  m_shareServer.reset(new CShareServer(shareos::SocketPath()));
  // The result is not passed on. After a failure the object stays but is not running, so
  // GetShareSocketPath gives an empty text and the next start replaces it.
  m_shareServer->Start();
  return 1;
}

int CTavlenKernel::StopOneKeyShareServer() {
  WIRELOG(2, kShareModule, "Stop One Key Share Server");
  if (m_shareServer) {
    m_shareServer->Stop();
    // The last share request goes with the server, so GetLastShareRequest gives an empty text from
    // here on.
    m_shareServer.reset();
  }
  return 1;
}

std::wstring CTavlenKernel::GetLastShareRequest() const {
  // CShareServer locks its text, but m_shareServer itself has no lock here, so calls must not
  // overlap a start or stop of the share server.
  return m_shareServer ? m_shareServer->LastRequest() : std::wstring();
}

std::string CTavlenKernel::GetShareSocketPath() const {
  return m_shareServer && m_shareServer->IsRunning() ? m_shareServer->Path() : std::string();
}

}  // namespace VurUrar

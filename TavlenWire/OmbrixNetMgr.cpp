/*
 * Keeps the table of running requests, the settings they are sent with and the signals that tell
 * subscribers about login and proxy changes. A request enters the table under a task id, goes out,
 * and leaves through OnCallBack, which completes it on its own message loop or on the calling
 * thread. For the socket transport HandleSend adds a wrapper in a second table; its outcome passes
 * through OnLegacyOutcome and FinishLegacyRequest to OnCallBack. Locks are taken in the order
 * life, A, B, where A covers settings and state and B the request table; the legacy lock covers
 * the wrappers and is released before a completion runs.
 */
#include "TavlenWire/OmbrixNetMgr.h"

#include <boost/asio/post.hpp>
#include <cstring>

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/ProtocolTasks.h"
#include "TavlenWire/TransportRequest.h"
#include "TavlenWire/WireLog.h"
#include "TavlenWire/transport/LegacyTransport.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "platform/win/clock.h"
#include "platform/win/thread_name.h"

namespace OmbrixNet {

namespace {

// Neither pointer owns its object. The manager's constructor installs itself in the first and its
// destructor clears it; SetNetMgr can put another manager there.
INetMgr* g_netMgr = nullptr;
IObjectMgr* g_objectMgr = nullptr;
uint32_t g_lastLoginFresh = 0;  // tick count of the last refresh
const uint32_t kLoginFreshIntervalMs = 120000;

// The proxy settings in the socket transport's form.
ConnectionProxy ToConnectionProxy(const ProxyInfo& proxy) {
  ConnectionProxy route;
  route.kind = proxy.kind;
  route.address.ip = proxy.address;
  route.address.port = proxy.port;
  // The host is a fixed-size array that may be full with no terminator, so the length is capped at
  // the array size.
  route.address.SetHost(std::string(proxy.host, strnlen(proxy.host, sizeof proxy.host)));
  route.user = proxy.user;
  route.password = proxy.password;
  return route;
}

}  // namespace

COmbrixNetMgr::COmbrixNetMgr() {
  m_lyrnMgr = std::make_shared<CLyrnMgr>(this);
  WIRELOG(2, "Log_Tavlen_Wire", "m_pIdleWork: %u", 0u);
  m_proxy.kind = 1;
  g_netMgr = this;
  // "SwitchPort" of section "Config" in config.ini of the application-data folder.
  // Without a data folder there is no such file (never a config.ini of the working folder).
  const std::wstring appData = VurUrar::DiskUtil::GetAppdataPath();
  if (!appData.empty())
    m_keys.LoadSwitchPort(VurUrar::DiskUtil::Utf8FromWS(appData + L"config.ini"));
  // The socket transport runs with every initialisation; tests may replace it.
  m_legacyTransport = std::make_shared<CLegacyTransport>();
}

COmbrixNetMgr::~COmbrixNetMgr() {
  {
    // Lock B is released before Uninitialize, which takes the life lock and A before B; still
    // holding B there would reverse the lock order and could deadlock with a thread inside
    // OnCallBack.
    VurUrar::CAutoLock b(m_lockB);
    for (auto& entry : m_requests) {
      if (entry.second) entry.second->SetIdle();
    }
    m_requests.clear();
  }
  g_netMgr = nullptr;
  Uninitialize();
  m_lyrnMgr.reset();
}

// Returns 1 only when this call did the starting; a call on an initialised manager returns 0 and
// starts nothing. The life lock is held throughout, so a start cannot overlap the Stop in
// Uninitialize.
int COmbrixNetMgr::Initialize() {
  VurUrar::CAutoLock life(m_lockLife);
  VurUrar::CAutoLock a(m_lockA);
  if (m_initialized) return 0;
  m_initialized = 1;
  if (m_legacyTransport && !m_legacyTransport->Start(*this)) return 0;
  m_initThreadId = GetCurrentThreadId();
  return 1;
}

void COmbrixNetMgr::Uninitialize() {
  VurUrar::CAutoLock life(m_lockLife);
  std::shared_ptr<ILegacyTransport> transport;
  {
    VurUrar::CAutoLock a(m_lockA);
    if (!m_initialized) return;
    // Cleared before the transport stops, so that callbacks arriving during Stop see IsInited as 0
    // and return early, and a second Uninitialize has nothing to do. The local copy keeps the
    // transport alive once lock A is released.
    m_initialized = 0;
    transport = m_legacyTransport;
  }
  // Without lock A: a transport thread may be waiting for it in OnCallBack, and Stop joins it.
  if (transport) transport->Stop(*this);
  {
    // No connection holds one of these any more.
    std::lock_guard<std::mutex> legacy(m_lockLegacy);
    m_legacyRequests.clear();
  }
  VurUrar::CAutoLock a(m_lockA);
  VurUrar::CAutoLock b(m_lockB);
  m_requests.clear();  // released without completion
}

int COmbrixNetMgr::IsInited() {
  VurUrar::CAutoLock a(m_lockA);
  return m_initialized;
}

std::shared_ptr<CProtocol> COmbrixNetMgr::CreateProtocol(int commandId, int) {
  return std::make_shared<CProtocolV3>(static_cast<uint32_t>(commandId));
}

uint32_t COmbrixNetMgr::EnterTable(const std::shared_ptr<CProtocol>& protocol) {
  VurUrar::CAutoLock b(m_lockB);
  // Id 0 is never handed out: a counter that has wrapped to 0 goes on from 1.
  if (m_taskCounter == 0) m_taskCounter = 1;
  uint32_t id = m_taskCounter++;
  m_requests[id] = protocol;
  protocol->SetId(id);
  return id;
}

void COmbrixNetMgr::Send(std::shared_ptr<CProtocol>& protocol, const std::string& name) {
  if (!protocol) return;
  // The request is in the table, with its id set, before any data goes out, so an early answer can
  // find it. The caller's pointer is then emptied, which leaves the table's reference to keep the
  // request alive until OnCallBack or Uninitialize removes it.
  EnterTable(protocol);
  protocol->SendData(name);
  protocol.reset();
}

void COmbrixNetMgr::SendLogReport(std::function<void(CProtocol*)>, std::vector<LOG_ITEM>) {}

void COmbrixNetMgr::SendStat(std::function<void(CProtocol*)>, std::vector<ReportItem*>) {}

// Ends the request with this id; an unknown id, such as one already completed, is ignored. A
// request with a birth loop is completed by a task posted there, which takes over the table's
// reference. One without a loop completes right here with locks A and B held, so its slot may use
// the manager on this thread only because those locks can be taken again by their holder. A
// request that is no longer valid is dropped without a completion.
void COmbrixNetMgr::OnCallBack(uint32_t taskId, int) {
  if (!IsInited()) return;
  VurUrar::CAutoLock a(m_lockA);
  if (GetSingletonPtr() == nullptr) return;
  VurUrar::CAutoLock b(m_lockB);
  auto it = m_requests.find(taskId);
  if (it == m_requests.end()) return;
  std::shared_ptr<CProtocol> protocol = it->second;
  if (protocol && protocol->IsValid()) {
    if (VurUrar::CMessageLoop* target = protocol->GetThreadBorn()) {
      it->second.reset();
      target->PostTask(new CProtocolComplete(protocol), 0);
    } else {
      protocol->SetIdle();
      protocol->CallComplete(protocol);
    }
  }
  // The slot above may have sent a new request on this thread: look the entry up again.
  m_requests.erase(taskId);
}

void COmbrixNetMgr::OnRetry(uint32_t taskId, int delayMs) {
  VurUrar::CAutoLock b(m_lockB);
  auto it = m_requests.find(taskId);
  if (it == m_requests.end() || !it->second) return;
  if (VurUrar::CMessageLoop* target = it->second->GetThreadBorn())
    target->PostTask(new CProtocolRetry(std::weak_ptr<CProtocol>(it->second)), delayMs);
}

void COmbrixNetMgr::OnRelogin() {
  m_keys.SetRelogin(true);
  if (!m_onUpdateSign.empty()) m_onUpdateSign();
}

// Fires at once on every call and leaves the time of the last refresh alone, unlike OnUpdateSign,
// which limits the rate.
void COmbrixNetMgr::LoginFresh() {
  if (!m_onLoginFresh.empty()) m_onLoginFresh(0);
}

void COmbrixNetMgr::OnUpdateSign() {
  if (!IsInited()) return;
  VurUrar::CAutoLock a(m_lockA);
  if (GetSingletonPtr() == nullptr) return;
  uint32_t now = GetTickCount();
  // Unsigned subtraction stays right when the tick count wraps: from 4294967040 to 120000 gives
  // 120256, which is over the interval and fires. A difference of exactly 120000 does not. Lock A
  // guards the stored time and is still held while the slots run.
  if (now - g_lastLoginFresh > kLoginFreshIntervalMs) {
    g_lastLoginFresh = now;
    if (!m_onLoginFresh.empty()) m_onLoginFresh(0);
  }
}

void COmbrixNetMgr::InvalidateProtocol(std::shared_ptr<VurUrar::CMessageLoop> loop) {
  VurUrar::CAutoLock a(m_lockA);
  if (!loop) return;
  WIRELOG(2, "TavlenWire", "InvalidateProtocol: %lu",
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(loop.get())));
  VurUrar::CAutoLock b(m_lockB);
  for (auto& entry : m_requests) {
    // Only marks the requests born on this loop and leaves them in the table; OnCallBack removes
    // them when their outcome arrives. The loop pointer is compared, never called.
    if (entry.second && entry.second->GetThreadBorn() == loop.get()) entry.second->Invalid();
  }
}

void COmbrixNetMgr::InvalidateProtocolAll() {
  VurUrar::CAutoLock a(m_lockA);
  WIRELOG(2, "TavlenWire", "InvalidateProtocolAll");
  VurUrar::CAutoLock b(m_lockB);
  for (auto& entry : m_requests) {
    if (entry.second) entry.second->Invalid();
  }
}

void COmbrixNetMgr::OnProxyChange(VurUrar::ProxyConfig::_STPROXYOPTION& option) {
  m_onProxyChange(option);
}

boost::signals2::connection COmbrixNetMgr::SubscribeOnUpdateSign(
    const UpdateSignSignal::slot_type& slot, int group) {
  // Slots run in ascending group number, and within one group in the order they were connected.
  return m_onUpdateSign.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection COmbrixNetMgr::SubscribeOnProxyChange(
    const ProxyChangeSignal::slot_type& slot, int group) {
  return m_onProxyChange.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection COmbrixNetMgr::SubscribeOnLoginFresh(
    const LoginFreshSignal::slot_type& slot, int group) {
  return m_onLoginFresh.connect(group, slot, boost::signals2::at_back);
}

void COmbrixNetMgr::SetUserYomo(uint64_t uin) {
  VurUrar::CAutoLock a(m_lockA);
  m_uin = uin;
}

uint64_t COmbrixNetMgr::GetUserUin() {
  VurUrar::CAutoLock a(m_lockA);
  return m_uin;
}

void COmbrixNetMgr::SetRetry(uint32_t count) {
  VurUrar::CAutoLock a(m_lockA);
  m_retryCount = count;
}

uint32_t COmbrixNetMgr::GetRetryCount() {
  VurUrar::CAutoLock a(m_lockA);
  return m_retryCount;
}

void COmbrixNetMgr::SetTimeOut(uint32_t ms) {
  VurUrar::CAutoLock a(m_lockA);
  m_timeout = ms;
}

uint32_t COmbrixNetMgr::GetTimeOut() {
  VurUrar::CAutoLock a(m_lockA);
  return m_timeout;
}

void COmbrixNetMgr::SetAgent(const ProxyInfo& proxy) {
  VurUrar::CAutoLock a(m_lockA);
  m_proxy = proxy;
}

ProxyInfo COmbrixNetMgr::GetAgent() {
  VurUrar::CAutoLock a(m_lockA);
  return m_proxy;
}

boost::asio::io_service& COmbrixNetMgr::GetIOService() {
  { VurUrar::CAutoLock a(m_lockA); }
  return m_ioService;
}

// --- account keys ---

void COmbrixNetMgr::SetUserET(int value) { m_keys.SetUserET(value); }

int COmbrixNetMgr::GetIsUserET() { return m_keys.GetIsUserET(); }

void COmbrixNetMgr::SetUserClientKey(const std::wstring& key) { m_keys.SetUserClientKey(key); }

const std::string& COmbrixNetMgr::GetSignature() { return m_keys.GetSignature(); }

int COmbrixNetMgr::SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                                    const unsigned char* second, int secondLength) {
  const int taken = m_keys.SetUserClientKey(uin, first, firstLength, second, secondLength);
  // One account number: the key's uin is the one that GetUserUin and GetUserClientKey give.
  if (taken) SetUserYomo(uin);
  return taken;
}

void COmbrixNetMgr::GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                                     std::vector<unsigned char>* sessionKey) {
  // The null asks the key store for no account number, because the manager's own m_uin is the one
  // to report.
  m_keys.GetUserClientKey(nullptr, signature, sessionKey);
  if (uin) *uin = GetUserUin();
}

std::wstring COmbrixNetMgr::GetSignatureW() { return m_keys.GetSignatureW(); }

std::wstring COmbrixNetMgr::GetSkey() { return m_keys.GetSkey(); }

void COmbrixNetMgr::SetUserAgent(const std::wstring& agent) { m_keys.SetUserAgent(agent); }

const std::string& COmbrixNetMgr::GetUserAgent() { return m_keys.GetUserAgent(); }

void COmbrixNetMgr::Clear() {
  // Holding A over both steps keeps GetUserUin and SetUserYomo from running between the clearing
  // of the keys and of the number.
  VurUrar::CAutoLock a(m_lockA);
  m_keys.Clear();
  m_uin = 0;
}

int COmbrixNetMgr::GetReloginFlag() { return m_keys.GetRelogin(); }

void COmbrixNetMgr::SetReloginFlag(int flag) { m_keys.SetRelogin(flag != 0); }

// Neither starts the new transport nor stops the old one; Initialize and Uninitialize act on the
// one installed when they run, so swap it while the manager is not initialised. A null transport
// is allowed: Initialize then skips the start, and HandleSend fails its requests.
void COmbrixNetMgr::SetLegacyTransport(std::shared_ptr<ILegacyTransport> transport) {
  VurUrar::CAutoLock a(m_lockA);
  m_legacyTransport = std::move(transport);
}

std::shared_ptr<ILegacyTransport> COmbrixNetMgr::GetLegacyTransport() {
  VurUrar::CAutoLock a(m_lockA);
  return m_legacyTransport;
}

std::shared_ptr<CConnectionMgr> COmbrixNetMgr::GetConnectionMgr() {
  std::shared_ptr<ILegacyTransport> transport = GetLegacyTransport();
  return transport ? transport->GetConnectionMgr() : nullptr;
}

void COmbrixNetMgr::ReportUploadLogInfo(const UploadLogInfo& info) {
  if (std::shared_ptr<ILegacyTransport> transport = GetLegacyTransport())
    transport->ReportUploadLogInfo(GetUserUin(), info);
}

// --- requests on the socket transport ---

void COmbrixNetMgr::HandleSend(CProtocol* request) {
  if (request == nullptr) return;
  // The request must already be owned by a shared_ptr; otherwise the lock gives null and nothing
  // is sent. The owner taken here keeps it alive while it is entered and wrapped.
  std::shared_ptr<CProtocol> owner = request->weak_from_this().lock();
  if (!owner) return;
  std::shared_ptr<ILegacyTransport> transport = GetLegacyTransport();
  EnterTable(owner);
  const ConnectionProxy proxy = ToConnectionProxy(GetAgent());
  const uint32_t timeoutMs = GetTimeOut();
  // Proxy, timeout and retry count are read before the legacy lock is taken, so that lock is never
  // held while waiting for lock A. Later changes to these settings do not reach the values passed
  // for this send.
  const uint32_t retryCount = GetRetryCount();
  CProtocolTransportRequest* wrapped = nullptr;
  {
    std::lock_guard<std::mutex> legacy(m_lockLegacy);
    auto entry = std::make_unique<CProtocolTransportRequest>(
        owner, ++m_legacySequence,
        [this](ITransportRequest* r, int reason) { OnLegacyOutcome(r, reason); });
    wrapped = entry.get();
    m_legacyRequests[wrapped] = std::move(entry);
  }
  // Must come before the hand-over: a transport thread may report the outcome before HandleSend
  // returns. For the same reason the wrapper is not touched again after a successful hand-over, as
  // it may already be destroyed.
  wrapped->MarkSent();
  if (transport && transport->HandleSend(wrapped, owner->GetHost(), owner->GetPort(), proxy,
                                         timeoutMs, retryCount))
    return;
  // The transport is not running: the request fails here, on the caller's thread.
  std::unique_ptr<CProtocolTransportRequest> failed;
  {
    std::lock_guard<std::mutex> legacy(m_lockLegacy);
    auto it = m_legacyRequests.find(wrapped);
    // Already removed, for example by Uninitialize, so there is nothing left to fail. Otherwise
    // taking it out of the table makes this thread its sole owner, and no posted task can finish
    // it a second time.
    if (it == m_legacyRequests.end()) return;
    failed = std::move(it->second);
    m_legacyRequests.erase(it);
  }
  failed->RecordOutcome(kReasonNoConnection);
  CompleteLegacyRequest(std::move(failed));
}

void COmbrixNetMgr::OnLegacyOutcome(ITransportRequest* request, int reason) {
  uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> legacy(m_lockLegacy);
    auto it = m_legacyRequests.find(request);
    if (it == m_legacyRequests.end() || !it->second->RecordOutcome(reason)) return;
    // The raw pointer alone does not identify a request, since a new wrapper can be allocated at a
    // freed address. If wrapper 7 is gone and wrapper 8 sits at the same address, the task
    // carrying 7 finds 8 and does nothing.
    sequence = it->second->sequence();
  }
  // The reporting thread may hold the transport's pool lock, and a completion slot may send
  // again: the rest runs on the I/O worker, where no transport lock is held.  A task left
  // behind by Uninitialize finds its request gone.
  boost::asio::post(m_ioService,
                    [this, request, sequence] { FinishLegacyRequest(request, sequence); });
}

void COmbrixNetMgr::FinishLegacyRequest(ITransportRequest* request, uint64_t sequence) {
  std::unique_ptr<CProtocolTransportRequest> done;
  {
    std::lock_guard<std::mutex> legacy(m_lockLegacy);
    auto it = m_legacyRequests.find(request);
    if (it == m_legacyRequests.end() || it->second->sequence() != sequence) return;
    // Moved out under the lock but completed after it is released, because a completion slot may
    // call HandleSend, which takes this lock again.
    done = std::move(it->second);
    m_legacyRequests.erase(it);
  }
  CompleteLegacyRequest(std::move(done));
}

void COmbrixNetMgr::CompleteLegacyRequest(std::unique_ptr<CProtocolTransportRequest> request) {
  // The outcome has to be applied first: the status test below and the completion slot both read
  // it from the request. The wrapper lives until this function returns, so the reference to its
  // protocol stays valid through OnCallBack.
  request->ApplyOutcome();
  const std::shared_ptr<CProtocol>& protocol = request->request();
  if (protocol->GetRespStatus() != 0 && protocol->IsValid())
    WIRELOG(1, "TavlenWire", "HandleSend[cmd:%u][task:%u][reason:%d][status:%d]",
            protocol->GetProType(), protocol->GetId(), request->reason(),
            protocol->GetRespStatus());
  OnCallBack(protocol->GetId(), request->reason());
}

size_t COmbrixNetMgr::PendingCount() {
  VurUrar::CAutoLock b(m_lockB);
  return m_requests.size();
}

void COmbrixNetMgr::SetNextTaskIdForTesting(uint32_t next) {
  VurUrar::CAutoLock b(m_lockB);
  m_taskCounter = next;
}

INetMgr* GetNetMgr() { return g_netMgr; }
void SetNetMgr(INetMgr* manager) { g_netMgr = manager; }
void SetObjectMgr(IObjectMgr* manager) { g_objectMgr = manager; }

long GetService(const GUID& guid, void** out) {
  // Until SetObjectMgr has supplied a manager the call fails and leaves out untouched.
  if (g_objectMgr == nullptr) return static_cast<long>(0x80004005L);
  return g_objectMgr->GetService(guid, out);
}

}  // namespace OmbrixNet

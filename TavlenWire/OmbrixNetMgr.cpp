#include "TavlenWire/OmbrixNetMgr.h"

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/ProtocolTasks.h"
#include "TavlenWire/WireLog.h"
#include "base/DiskUtilPath.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"
#include "platform/win/thread_name.h"

namespace OmbrixNet {

namespace {

INetMgr* g_netMgr = nullptr;
IObjectMgr* g_objectMgr = nullptr;
uint32_t g_lastLoginFresh = 0;  // tick count of the last refresh
const uint32_t kLoginFreshIntervalMs = 120000;
const char kUserAgent[] = "Yomo_Folder_Client";

// "SwitchPort" of section "Config" in config.ini of the application-data folder; 1 when absent.
int ReadSwitchPort() {
  std::wstring ini = VurUrar::DiskUtil::GetAppdataPath() + L"config.ini";
  return GetPrivateProfileIntW(L"Config", L"SwitchPort", 1, ini.c_str()) == 1 ? 1 : 0;
}

}  // namespace

COmbrixNetMgr::COmbrixNetMgr() {
  m_lyrnMgr = std::make_shared<CLyrnMgr>(this);
  WIRELOG(2, "Log_Tavlen_Wire", "m_pIdleWork: %u", 0u);
  m_userAgent = kUserAgent;
  m_proxy.kind = 1;
  g_netMgr = this;
  m_switchPort = ReadSwitchPort();
}

COmbrixNetMgr::~COmbrixNetMgr() {
  {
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

int COmbrixNetMgr::Initialize() {
  VurUrar::CAutoLock a(m_lockA);
  if (m_initialized) return 0;
  m_initialized = 1;
  if (m_legacyTransport && !m_legacyTransport->Start(*this)) return 0;
  m_initThreadId = GetCurrentThreadId();
  return 1;
}

void COmbrixNetMgr::Uninitialize() {
  VurUrar::CAutoLock a(m_lockA);
  if (!m_initialized) return;
  m_initialized = 0;
  if (m_legacyTransport) m_legacyTransport->Stop(*this);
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

void COmbrixNetMgr::Send(std::shared_ptr<CProtocol>& protocol, const std::string& name) {
  if (!protocol) return;
  {
    VurUrar::CAutoLock b(m_lockB);
    if (m_taskCounter == 0) m_taskCounter = 1;
    uint32_t id = m_taskCounter++;
    m_requests[id] = protocol;
    protocol->SetId(id);
  }
  protocol->SendData(name);
  protocol.reset();
}

void COmbrixNetMgr::SendLogReport(std::function<void(CProtocol*)>, std::vector<LOG_ITEM>) {}

void COmbrixNetMgr::SendStat(std::function<void(CProtocol*)>, std::vector<ReportItem*>) {}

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
  SetReloginFlag(1);
  if (!m_onUpdateSign.empty()) m_onUpdateSign();
}

void COmbrixNetMgr::LoginFresh() {
  if (!m_onLoginFresh.empty()) m_onLoginFresh(0);
}

void COmbrixNetMgr::OnUpdateSign() {
  if (!IsInited()) return;
  VurUrar::CAutoLock a(m_lockA);
  if (GetSingletonPtr() == nullptr) return;
  uint32_t now = GetTickCount();
  if (now - g_lastLoginFresh > kLoginFreshIntervalMs) {
    g_lastLoginFresh = now;
    if (!m_onLoginFresh.empty()) m_onLoginFresh(0);
  }
}

void COmbrixNetMgr::InvalidateProtocol(std::shared_ptr<VurUrar::CMessageLoop> loop) {
  VurUrar::CAutoLock a(m_lockA);
  if (!loop) return;
  WIRELOG(2, "TavlenWire", "InvalidateProtocol: %lu", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(loop.get())));
  VurUrar::CAutoLock b(m_lockB);
  for (auto& entry : m_requests) {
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

void COmbrixNetMgr::OnProxyChange(VurUrar::ProxyConfig::_STPROXYOPTION& option) { m_onProxyChange(option); }

boost::signals2::connection COmbrixNetMgr::SubscribeOnUpdateSign(const UpdateSignSignal::slot_type& slot, int group) {
  return m_onUpdateSign.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection COmbrixNetMgr::SubscribeOnProxyChange(const ProxyChangeSignal::slot_type& slot, int group) {
  return m_onProxyChange.connect(group, slot, boost::signals2::at_back);
}

boost::signals2::connection COmbrixNetMgr::SubscribeOnLoginFresh(const LoginFreshSignal::slot_type& slot, int group) {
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

const std::string& COmbrixNetMgr::GetUserAgent() {
  VurUrar::CAutoLock a(m_lockA);
  return m_userAgent;
}

boost::asio::io_service& COmbrixNetMgr::GetIOService() {
  { VurUrar::CAutoLock a(m_lockA); }
  return m_ioService;
}

int COmbrixNetMgr::GetReloginFlag() {
  VurUrar::CAutoLock a(m_lockA);
  return m_relogin;
}

void COmbrixNetMgr::SetReloginFlag(int flag) {
  VurUrar::CAutoLock a(m_lockA);
  m_relogin = flag;
}

void COmbrixNetMgr::SetLegacyTransport(std::shared_ptr<ILegacyTransport> transport) {
  VurUrar::CAutoLock a(m_lockA);
  m_legacyTransport = std::move(transport);
}

std::shared_ptr<ILegacyTransport> COmbrixNetMgr::GetLegacyTransport() {
  VurUrar::CAutoLock a(m_lockA);
  return m_legacyTransport;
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
  if (g_objectMgr == nullptr) return static_cast<long>(0x80004005L);
  return g_objectMgr->GetService(guid, out);
}

}  // namespace OmbrixNet

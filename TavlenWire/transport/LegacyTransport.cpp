// The network manager's side of the socket transport; see LegacyTransport.h.
#include "TavlenWire/transport/LegacyTransport.h"

#include <boost/asio/post.hpp>

#include "TavlenWire/MachineId.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/WireLog.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "platform/win/ini_file.h"

namespace OmbrixNet {

CLegacyTransport::~CLegacyTransport() { Stop(); }

bool CLegacyTransport::Start(COmbrixNetMgr& manager) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    requestSettings_.timeoutMs = manager.GetTimeOut();
    requestSettings_.retryCount = manager.GetRetryCount();
    // Unless set by the caller, the log-report channel reads its server and credential from
    // the user's config.ini (and stays off without a server there).
    if (!logSettingsGiven_) {
      const std::wstring folder = VurUrar::DiskUtil::GetAppdataPath();
      if (!folder.empty())
        logSettings_ = LoadLogReportSettings(VurUrar::DiskUtil::Utf8FromWS(folder + L"config.ini"));
    }
    if (!logSettings_.machineId)
      logSettings_.machineId = [](unsigned char* id) { return CSeqIDGenerator().GetMachineId(id); };
  }
  return Start(manager.GetIOService());
}

bool CLegacyTransport::Start(boost::asio::io_context& io) {
  std::lock_guard<std::mutex> hold(lock_);
  if (manager_) return false;
  io_ = &io;
  manager_ = std::make_shared<CConnectionMgr>(kRingCapacity, io);
  manager_->SetRequestSettings(requestSettings_);
  manager_->SetLogReportSettings(logSettings_);
  io.restart();
  WIRELOG(2, "Log_Tavlen_Wire", "m_pIdleWork: %u",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(idle_.get())));
  idle_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io.get_executor());
  worker_ = std::thread([&io] { io.run(); });
  return true;
}

void CLegacyTransport::Stop() {
  std::shared_ptr<CConnectionMgr> manager;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!io_) return;
    io_->stop();
    idle_.reset();
    if (worker_.joinable()) worker_.join();
    manager.swap(manager_);
    io_ = nullptr;
  }
  // The manager goes after the worker: no timer of its connections can run any more.
  manager.reset();
}

std::shared_ptr<CConnectionMgr> CLegacyTransport::GetConnectionMgr() {
  std::lock_guard<std::mutex> hold(lock_);
  return manager_;
}

void CLegacyTransport::SetRequestSettings(const RequestSettings& settings) {
  std::lock_guard<std::mutex> hold(lock_);
  requestSettings_ = settings;
  if (manager_) manager_->SetRequestSettings(settings);
}

void CLegacyTransport::SetLogReportSettings(const LogReportSettings& settings) {
  std::lock_guard<std::mutex> hold(lock_);
  logSettings_ = settings;
  logSettingsGiven_ = true;
  if (manager_) manager_->SetLogReportSettings(settings);
}

void CLegacyTransport::ReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!io_ || logSettings_.host.empty()) return;
  boost::asio::post(*io_, [this, uin, info] { HandleReportUploadLogInfo(uin, info); });
}

void CLegacyTransport::HandleReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) {
  std::shared_ptr<CConnectionMgr> manager = GetConnectionMgr();
  if (!manager) return;
  if (std::shared_ptr<CUploadLogConn> connection = manager->GetLogConnection())
    connection->ReportUploadLog(uin, info);
}

void CLegacyTransport::HandleSend(ITransportRequest* request, const std::string& host,
                                  uint16_t port, const ConnectionProxy& proxy, uint32_t timeoutMs,
                                  uint32_t retryCount) {
  std::shared_ptr<CConnectionMgr> manager = GetConnectionMgr();
  if (!manager) return;
  RequestSettings settings = manager->GetRequestSettings();
  if (settings.timeoutMs != timeoutMs || settings.retryCount != retryCount) {
    settings.timeoutMs = timeoutMs;
    settings.retryCount = retryCount;
    manager->SetRequestSettings(settings);
  }
  std::lock_guard<std::recursive_mutex> pool(manager->GetPoolLock());
  std::shared_ptr<CHttpConnection> connection = manager->GetConnection(host, port);
  if (!connection) {
    if (settings.report) settings.report(request, kReasonNoConnection);
    return;
  }
  connection->SetProxy(proxy.kind, proxy.address, proxy.user, proxy.password);
  // A false here has reported its own reason (opening or packing failed).
  connection->SendRequest(request);
}

// --- CNetKeySettings ---

CNetKeySettings::CNetKeySettings() = default;

void CNetKeySettings::SetUserET(int value) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userET_ = value;
}

int CNetKeySettings::GetIsUserET() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return userET_;
}

void CNetKeySettings::SetUserClientKey(const std::wstring& key) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  if (key.empty()) {
    signature_.clear();
    return;
  }
  const std::string utf8 = VurUrar::DiskUtil::Utf8FromWS(key);
  if (utf8 != signature_) signature_ = utf8;
}

const std::string& CNetKeySettings::GetSignature() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return signature_;
}

int CNetKeySettings::SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                                      const unsigned char* second, int secondLength) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::wstring hex;
  for (int i = 0; first && i < firstLength; ++i) {
    hex += static_cast<wchar_t>(kDigits[first[i] >> 4]);
    hex += static_cast<wchar_t>(kDigits[first[i] & 15]);
  }
  std::wstring session;
  for (int i = 0; second && i < secondLength; ++i) session += static_cast<wchar_t>(second[i]);
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  if (relogin_ && hex == clientSignature_) return 0;
  keyUin_ = uin;
  sessionKey_ = session;
  clientSignature_ = hex;
  relogin_ = 0;
  return 1;
}

void CNetKeySettings::GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                                       std::vector<unsigned char>* sessionKey) {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  if (uin) *uin = keyUin_;
  const std::string sig = VurUrar::DiskUtil::Utf8FromWS(clientSignature_);
  const std::string key = VurUrar::DiskUtil::Utf8FromWS(sessionKey_);
  if (signature) signature->assign(sig.begin(), sig.end());
  if (sessionKey) sessionKey->assign(key.begin(), key.end());
}

std::wstring CNetKeySettings::GetSignatureW() {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  return clientSignature_;
}

std::wstring CNetKeySettings::GetSkey() {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  return sessionKey_;
}

void CNetKeySettings::SetUserAgent(const std::wstring& agent) {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userAgent_ = agent.empty() ? std::string() : VurUrar::DiskUtil::Utf8FromWS(agent);
}

const std::string& CNetKeySettings::GetUserAgent() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  return userAgent_;
}

void CNetKeySettings::Clear() {
  std::lock_guard<std::recursive_mutex> hold(lockA_);
  userET_ = 0;
  signature_.clear();
  userAgent_.clear();
}

void CNetKeySettings::SetRelogin(bool value) {
  std::lock_guard<std::recursive_mutex> hold(lockC_);
  relogin_ = value ? 1 : 0;
}

void CNetKeySettings::LoadSwitchPort(const std::string& configIniPath) {
  winplat::IniFile ini;
  ini.Load(configIniPath);
  switchPort_ = ini.GetInt(L"Config", L"SwitchPort", 1) == 1 ? 1 : 0;
}

int CNetKeySettings::CanSwitchPort() { return switchPort_; }

}  // namespace OmbrixNet

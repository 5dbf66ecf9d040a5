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

// Runs the socket transport for the network manager: one worker thread drives the given
// io_context, and a connection manager built anew by each successful Start serves requests and log
// reports. HandleSend works on the calling thread, while ReportUploadLogInfo passes its record to
// the worker. lock_ guards the members; code that uses the connection manager outside that lock
// holds a shared_ptr from GetConnectionMgr, so a Stop in between cannot destroy it during use.
CLegacyTransport::~CLegacyTransport() { Stop(); }

// The inner block gives up lock_ before the other Start takes it again; std::mutex is not
// recursive, so holding it across that call would deadlock.
bool CLegacyTransport::Start(COmbrixNetMgr& manager) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    requestSettings_.timeoutMs = manager.GetTimeOut();
    requestSettings_.retryCount = manager.GetRetryCount();
    requestSettings_.report = [&manager](ITransportRequest* request, int reason) {
      manager.OnLegacyOutcome(request, reason);
    };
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
  // A stopped io_context stays stopped and its run returns at once, so a Start that follows a Stop
  // needs this before the worker begins.
  io.restart();
  WIRELOG(2, "Log_Tavlen_Wire", "m_pIdleWork: %u",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(idle_.get())));
  // The guard must exist before the thread starts, because run returns as soon as the context has
  // no work left.
  idle_ =
      std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io.get_executor());
  worker_ = std::thread([&io] { io.run(); });
  return true;
}

void CLegacyTransport::Stop(COmbrixNetMgr&) {
  Stop();
  // Outcomes of a later Start without a manager go nowhere rather than to this one.
  std::lock_guard<std::mutex> hold(lock_);
  requestSettings_.report = nullptr;
}

void CLegacyTransport::Stop() {
  std::shared_ptr<CConnectionMgr> manager;
  std::thread worker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!io_) return;
    // Emptying the members under the lock makes a second Stop, such as the destructor's, return at
    // the check above, and lets the join happen with lock_ free.
    io_->stop();
    idle_.reset();
    worker.swap(worker_);
    manager.swap(manager_);
    io_ = nullptr;
  }
  if (worker.joinable()) worker.join();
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
  // The lock is held across the post so that Stop cannot clear io_ between the check and its use.
  // The record is captured by value, as the caller's object may be gone when the worker gets to
  // it.
  if (!io_ || logSettings_.host.empty()) return;
  boost::asio::post(*io_, [this, uin, info] { HandleReportUploadLogInfo(uin, info); });
}

void CLegacyTransport::HandleReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) {
  std::shared_ptr<CConnectionMgr> manager = GetConnectionMgr();
  if (!manager) return;
  if (std::shared_ptr<CUploadLogConn> connection = manager->GetLogConnection())
    connection->ReportUploadLog(uin, info);
}

// True means the request was taken over, not that it was sent; failures after that point arrive
// through the report callback.
bool CLegacyTransport::HandleSend(ITransportRequest* request, const std::string& host,
                                  uint16_t port, const ConnectionProxy& proxy, uint32_t timeoutMs,
                                  uint32_t retryCount) {
  std::shared_ptr<CConnectionMgr> manager = GetConnectionMgr();
  if (!manager) return false;
  // This is a copy, so the callback below runs without the transport's lock_.
  RequestSettings settings = manager->GetRequestSettings();
  if (settings.timeoutMs != timeoutMs || settings.retryCount != retryCount) {
    settings.timeoutMs = timeoutMs;
    settings.retryCount = retryCount;
    manager->SetRequestSettings(settings);
  }
  // Held from picking the connection until SendRequest returns, so nothing else that takes the
  // pool lock comes in between.
  std::lock_guard<std::recursive_mutex> pool(manager->GetPoolLock());
  std::shared_ptr<CHttpConnection> connection = manager->GetConnection(host, port);
  if (!connection) {
    if (settings.report) settings.report(request, kReasonNoConnection);
    return true;
  }
  connection->SetProxy(proxy.kind, proxy.address, proxy.user, proxy.password);
  // A false here has reported its own reason (opening or packing failed).
  connection->SendRequest(request);
  return true;
}

}  // namespace OmbrixNet

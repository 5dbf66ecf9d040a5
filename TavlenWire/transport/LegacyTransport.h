#pragma once
// What the network manager carries for the socket transport: the I/O worker thread that runs
// the manager's io_context, the idle work that keeps it running, and the connection manager;
// the entry points of request sending and of log reports.  The account key settings that only
// this transport reads are in NetKeySettings.h.
//
// The network manager installs a CLegacyTransport as its ILegacyTransport when it is built
// (LegacyTransportHooks.h): Initialize calls Start (the manager's io_service, timeout and retry
// count, and the manager as the sink of request outcomes), Uninitialize calls Stop.  The
// manager's HandleSend and ReportUploadLogInfo forward here:
//
//   HandleSend:          transport.HandleSend(request, host, port, proxy, timeout, retry)
//   ReportUploadLogInfo: transport.ReportUploadLogInfo(uin, info)
//
// Start creates a new connection manager every time, so Initialize, Uninitialize, Initialize
// gives a fresh one.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/HttpConnection.h"
#include "TavlenWire/transport/LogReport.h"
#include "TavlenWire/transport/NetKeySettings.h"
#include "TavlenWire/LegacyTransportHooks.h"
#include "TavlenWire/wire_export.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CLegacyTransport : public ILegacyTransport {
 public:
  static constexpr int kRingCapacity = 64;

  CLegacyTransport() = default;
  ~CLegacyTransport() override;

  // ILegacyTransport: Start and Stop on the manager's io_service, with its timeout and retry
  // count; request outcomes go to the manager's OnLegacyOutcome until Stop.  Log-report
  // settings not given with SetLogReportSettings come from section "LogReport" of config.ini
  // in the application-data folder; the machine identity from CSeqIDGenerator.
  bool Start(COmbrixNetMgr& manager) override;
  void Stop(COmbrixNetMgr& manager) override;
  CLegacyTransport(const CLegacyTransport&) = delete;
  CLegacyTransport& operator=(const CLegacyTransport&) = delete;

  // Creates the connection manager, restarts the io_context and runs it on a new worker thread
  // (kept running by idle work) until Stop.  False when already started.
  bool Start(boost::asio::io_context& io);
  // Stops the io_context, drops the idle work, joins the worker, drops the connection manager.
  // The worker is joined without the transport's lock: a task on it may still ask for the
  // connection manager (and then finds none).
  void Stop();
  std::shared_ptr<CConnectionMgr> GetConnectionMgr() override;

  // Settings handed to every connection manager this transport creates.
  void SetRequestSettings(const RequestSettings& settings);
  void SetLogReportSettings(const LogReportSettings& settings);

  // Posts the report to the worker thread; nothing happens while the log-report channel is
  // not configured or the transport is stopped.
  void ReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) override;
  // On the worker thread: a new log connection reports the record.
  void HandleReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info);
  // Sends a request over a pooled connection to host:port with the given proxy; reason 50 is
  // reported when no connection is free.  timeoutMs and retryCount are the manager's.  false
  // (and nothing reported) while the transport is stopped.
  bool HandleSend(ITransportRequest* request, const std::string& host, uint16_t port,
                  const ConnectionProxy& proxy, uint32_t timeoutMs, uint32_t retryCount) override;

 private:
  std::mutex lock_;
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_;
  std::thread worker_;
  std::shared_ptr<CConnectionMgr> manager_;
  RequestSettings requestSettings_;
  LogReportSettings logSettings_;
  bool logSettingsGiven_ = false;
};

}  // namespace OmbrixNet

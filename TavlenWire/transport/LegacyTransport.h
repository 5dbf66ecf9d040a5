#pragma once
// What the network manager carries for the socket transport: the I/O worker thread that runs
// the manager's io_context, the idle work that keeps it running, and the connection manager;
// the entry points of request sending and of log reports; and the account key settings that
// only this transport reads.
//
// The network manager takes a CLegacyTransport as its ILegacyTransport (LegacyTransportHooks.h):
// Initialize calls Start (the manager's io_service), Uninitialize calls Stop.  Its HandleSend
// and ReportUploadLogInfo forward here:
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
#include "TavlenWire/LegacyTransportHooks.h"
#include "TavlenWire/wire_export.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CLegacyTransport : public ILegacyTransport {
 public:
  static constexpr int kRingCapacity = 64;

  CLegacyTransport() = default;
  ~CLegacyTransport() override;

  // ILegacyTransport: Start and Stop on the manager's io_service, with its timeout and retry
  // count.  Log-report settings not given with SetLogReportSettings come from section
  // "LogReport" of config.ini in the application-data folder; the machine identity from
  // CSeqIDGenerator.
  bool Start(COmbrixNetMgr& manager) override;
  void Stop(COmbrixNetMgr& manager) override { Stop(); }
  CLegacyTransport(const CLegacyTransport&) = delete;
  CLegacyTransport& operator=(const CLegacyTransport&) = delete;

  // Creates the connection manager, restarts the io_context and runs it on a new worker thread
  // (kept running by idle work) until Stop.  False when already started.
  bool Start(boost::asio::io_context& io);
  // Stops the io_context, drops the idle work, joins the worker, drops the connection manager.
  void Stop();
  std::shared_ptr<CConnectionMgr> GetConnectionMgr();

  // Settings handed to every connection manager this transport creates.
  void SetRequestSettings(const RequestSettings& settings);
  void SetLogReportSettings(const LogReportSettings& settings);

  // Posts the report to the worker thread; nothing happens while the log-report channel is
  // not configured or the transport is stopped.
  void ReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info);
  // On the worker thread: a new log connection reports the record.
  void HandleReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info);
  // Sends a request over a pooled connection to host:port with the given proxy; reason 50 is
  // reported when no connection is free.  timeoutMs and retryCount are the manager's.
  void HandleSend(ITransportRequest* request, const std::string& host, uint16_t port,
                  const ConnectionProxy& proxy, uint32_t timeoutMs, uint32_t retryCount);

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

// The account key settings of the network manager.  Lock A of the manager guards the user-ET
// flag, the signature and the user agent; lock C the client signature, session key and uin of
// the five-argument SetUserClientKey.
class TAVLEN_WIRE_EXPORT CNetKeySettings {
 public:
  CNetKeySettings();

  void SetUserET(int value);
  int GetIsUserET();
  // An empty text empties the signature; otherwise it becomes the text's UTF-8 form.
  void SetUserClientKey(const std::wstring& key);
  const std::string& GetSignature();
  // Upper-case hex of the first key becomes the client signature, the second key (a character
  // per byte) the session key.  0 when a re-login was asked for and the key is unchanged.
  int SetUserClientKey(uint64_t uin, const unsigned char* first, int firstLength,
                       const unsigned char* second, int secondLength);
  void GetUserClientKey(uint64_t* uin, std::vector<unsigned char>* signature,
                        std::vector<unsigned char>* sessionKey);
  std::wstring GetSignatureW();
  std::wstring GetSkey();
  uint32_t GetKeyType() const { return 16; }
  void SetUserAgent(const std::wstring& agent);
  const std::string& GetUserAgent();
  // User-ET flag 0, signature and user agent emptied (the manager clears its uin itself).
  void Clear();
  // The re-login request that OnRelogin sets.
  void SetRelogin(bool value);
  // "SwitchPort" of section "Config" in the given config.ini: 1 when it is 1 or absent.
  void LoadSwitchPort(const std::string& configIniPath);
  int CanSwitchPort();

 private:
  std::recursive_mutex lockA_;
  std::recursive_mutex lockC_;
  int userET_ = 0;
  std::string signature_;
  std::string userAgent_ = "Yomo_Folder_Client";
  uint64_t keyUin_ = 0;
  std::wstring clientSignature_;
  std::wstring sessionKey_;
  int relogin_ = 0;
  int switchPort_ = 1;
};

}  // namespace OmbrixNet

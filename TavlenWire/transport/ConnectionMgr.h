#pragma once
// The front of the socket transport.  CConnectionMgr embeds the socket engine, owns the event
// ring the engine fills, runs a dispatch thread that hands each event to the connection object
// owning its connection id, and keeps two pools: request connections (CHttpConnection), reused
// per host and port, and log-report connections (CUploadLogConn).
//
// Threads: the callers (API and pool operations), the engine's poll thread (fills the ring)
// and the dispatch thread (empties it; owners run on it with the pool lock held, so an owner
// must never wait for the dispatch thread).  Timers of the connections run on the io_context
// given at construction; stop that io_context's thread before the manager is destroyed.
//
// Lock order: pool lock, then a connection's lock, then the API lock, then the engine's locks.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlenWire/transport/Communication.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {

class CHttpConnection;
class CUploadLogConn;
class ITransportRequest;

// Settings of the request connections (the network manager's timeout and retry count) and
// where their outcomes go.
struct RequestSettings {
  uint32_t timeoutMs = 15000;
  uint32_t retryCount = 3;
  uint32_t maxResendDelayMs = 27000;
  // Outcome of a request: 0 (or the reply's message status) on success, else a reason code
  // of HttpConnection.h.  Called with the pool lock and the connection's lock held, except
  // for outcomes of dispatched events: those are called on the dispatch thread right after it
  // let go of the pool lock, so that a caller woken by its outcome can send at once.
  std::function<void(ITransportRequest* request, int reason)> report;
};

// The log-report channel's credential and endpoint.  The channel is off while host is empty.
struct LogReportSettings {
  std::string host;
  uint16_t port = 443;
  uint32_t keyNumber = 0;
  std::vector<unsigned char> ticket;  // 56 bytes shared with the log-report server
  std::vector<unsigned char> key;     // 16-byte body key
  uint32_t replyTimeoutMs = 30000;
  uint32_t resendLimit = 2;
  // This machine's 16-byte identity; unset or failing gives 16 zero bytes.
  std::function<bool(unsigned char* id16)> machineId;

  LogReportSettings();
  // The default ticket and key (the values the log-report server was set up with).
  static std::vector<unsigned char> DefaultTicket();
  static std::vector<unsigned char> DefaultKey();
};

// Reads the log-report settings from an INI file, section "LogReport": Host, Port, KeyNumber,
// Ticket and Key (hexadecimal).  Missing keys keep their defaults; a ticket or key of another
// size than 56 or 16 bytes is ignored.
LogReportSettings LoadLogReportSettings(const std::string& iniPath);

// An outcome that the dispatch thread reports once it holds no lock.
struct DeferredReport {
  ITransportRequest* request;
  int reason;
};

// While one exists on a thread, request outcomes on that thread are collected instead of
// reported.
class DeferReports {
 public:
  explicit DeferReports(std::vector<DeferredReport>* into);
  ~DeferReports();
  // The collection of the calling thread, or null.
  static std::vector<DeferredReport>* Current();

 private:
  std::vector<DeferredReport>* previous_;
};

class CConnectionMgr {
 public:
  static constexpr int kMaxPooledConnections = 50;

  CConnectionMgr(int capacity, boost::asio::io_context& io);
  ~CConnectionMgr();
  CConnectionMgr(const CConnectionMgr&) = delete;
  CConnectionMgr& operator=(const CConnectionMgr&) = delete;

  // A proxy kind falls back to its direct kind when the proxy's address is 0 or 0xFFFFFFFF.
  int Create(int kind, const NetAddress& target, const NetAddress& proxy, const std::string& user,
             const std::string& password);
  void Close(int id);
  bool IsAlive(int id);
  bool Send(int id, const unsigned char* data, size_t length, const NetAddress& address);
  std::recursive_mutex& GetPoolLock() { return poolLock_; }

  // A free pooled connection for the host and port, a new one, or null at the pool's limit.
  std::shared_ptr<CHttpConnection> GetConnection(const std::string& host, uint16_t port);
  // A new log-report connection, or null while the channel is not configured.
  std::shared_ptr<CUploadLogConn> GetLogConnection();

  void SetRequestSettings(const RequestSettings& settings);
  RequestSettings GetRequestSettings();
  void SetLogReportSettings(const LogReportSettings& settings);
  LogReportSettings GetLogReportSettings();

  boost::asio::io_context& io() { return io_; }
  CCommunication& engine() { return *engine_; }

  // The address of a host name (resolved once and cached; call under the pool lock) with the
  // given port.
  NetAddress LookUpAddress(const std::string& host, uint16_t port);
  // The log-report server's address (resolved until it succeeds once) and the machine's
  // identity (asked once); both under the pool lock.
  NetAddress LogServerAddress(const LogReportSettings& settings);
  void MachineId(const LogReportSettings& settings, unsigned char* id16);

  size_t RequestPoolSize();
  size_t LogPoolSize();

 private:
  void DispatchLoop();
  void DispatchEvent(MsgObjImp& record);
  void DispatchToOwner(MsgObjImp& record);

  boost::asio::io_context& io_;
  std::atomic<bool> running_{true};
  std::mutex apiLock_;
  EventRing ring_;
  std::unique_ptr<CCommunication> engine_;

  std::recursive_mutex poolLock_;
  std::list<std::shared_ptr<CHttpConnection>> requestPool_;
  std::list<std::shared_ptr<CUploadLogConn>> logPool_;
  std::map<std::string, uint32_t> addressCache_;
  NetAddress logServer_;
  std::vector<unsigned char> machineId_;

  std::mutex settingsLock_;
  RequestSettings requestSettings_;
  LogReportSettings logSettings_;

  std::thread dispatch_;
};

}  // namespace OmbrixNet

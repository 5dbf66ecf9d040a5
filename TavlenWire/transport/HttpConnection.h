#pragma once
// A pooled request connection: carries one request at a time to a host and port over an HTTP
// client connection of the connection manager (directly or through the configured proxy),
// re-sends on a timer with a growing delay, unpacks the reply with the request's own hook and
// reports the outcome through RequestSettings::report.
//
// Reason codes of a failed request; a reply reports its message status (0: success).
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {

class CConnectionMgr;

enum RequestReason {
  kReasonOpenFailed = 44,
  kReasonRetriesUsedUp = 45,
  kReasonPeerClosed = 46,
  kReasonPackFailed = 47,
  kReasonUnpackFailed = 48,
  kReasonSendFailed = 49,
  kReasonNoConnection = 50,
};
// Status written into a request that was invalidated while a connection held it.
constexpr int kStatusInvalidated = 1014;

// What a request must offer to travel on a request connection.  The network manager's request
// class implements it.
class ITransportRequest {
 public:
  virtual ~ITransportRequest() = default;
  // Packs the complete request bytes; false when the request cannot travel this way.
  virtual bool Serialize(std::vector<unsigned char>& out) = 0;
  // Unpacks the reply; false when it is not a valid reply.
  virtual bool DeSerializeRet(const HttpHeader& response, const OmbrixBinPacket& packet) = 0;
  virtual bool IsValid() = 0;
  virtual uint32_t GetMsgId() = 0;
  // Own timeout in ms; 0 takes the connection's.
  virtual uint32_t GetTimeout() = 0;
  // Only kStatusInvalidated, when a connection lets go of an invalidated request without an
  // outcome (its idle test, or a reply that came for it).
  virtual void SetRespStatus(int status) = 0;
};

// Proxy settings of request connections (the network manager's ProxyInfo in the transport's
// address form).  Kind 1 is direct; 4, 5 and 6 are the HTTP, SOCKS4 and SOCKS5 proxies.
struct ConnectionProxy {
  int kind = 2;
  NetAddress address;
  std::string user;
  std::string password;
};

class CHttpConnection : public std::enable_shared_from_this<CHttpConnection> {
 public:
  CHttpConnection(CConnectionMgr* manager, const std::string& host, uint16_t port);
  ~CHttpConnection();

  void SetProxy(int kind, const NetAddress& address, const std::string& user,
                const std::string& password);
  // Takes the request unless one is held; false when it could not be sent (the reason has
  // then been reported, except when a request was already held).
  bool SendRequest(ITransportRequest* request);
  // No request held; a held request that was invalidated is let go first (status 1014).
  bool IsIdle();
  bool IsBusy();
  const std::string& GetHost() const { return host_; }
  uint16_t GetPort() const { return port_; }
  const NetAddress& target() const { return target_; }

  // Owner operations, called by the manager's dispatch thread with the pool lock held.
  void OnConnected();
  void OnClosed();
  void OnReceived(HttpHeader& response, OmbrixBinPacket& packet);
  bool OwnsConnection(int id) const { return id != 0 && id == connId_; }

 private:
  void SendPending();
  void CloseWithReason(int reason);
  void Reset();
  void Report(int reason);
  // One wait is kept on the timer and moved only when a deadline comes earlier than it, so
  // that a request answered in time costs no timer operation.
  void ArmTimer(uint32_t ms);
  void StartWait(std::chrono::steady_clock::time_point at);
  void OnTimer(uint64_t generation);
  void OnReplyTimer();

  CConnectionMgr* manager_;
  uint32_t timeoutMs_;
  uint32_t retryCount_;
  uint32_t maxResendDelayMs_;
  int connId_ = 0;
  ConnectionProxy proxy_;
  NetAddress target_;
  std::string host_;
  uint16_t port_;
  std::vector<unsigned char> sendBuffer_;
  uint32_t resendCount_ = 0;
  bool connected_ = false;
  bool closing_ = false;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point timerExpiry_;
  bool timerPending_ = false;
  uint64_t timerGeneration_ = 0;
  std::function<void(ITransportRequest*, int)> report_;
  std::recursive_mutex lock_;
  ITransportRequest* request_ = nullptr;
};

// Host-name resolution of the request connections: a name without '.' becomes 0xFFFFFFFF;
// otherwise a dotted address, else the resolver's first address, else 0.
uint32_t ResolveTransportHost(const std::string& name, uint32_t previous);

}  // namespace OmbrixNet

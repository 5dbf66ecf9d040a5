#pragma once
// Where the socket transport (transport/) plugs into the network manager.  The manager owns the
// I/O service; the transport brings its worker thread, idle work and connection manager, and
// carries the manager's HandleSend and ReportUploadLogInfo.  The manager installs the socket
// transport (transport/LegacyTransport.h) when it is constructed, so every Initialize starts it;
// a test may put another in place before the first Initialize:
//
//   netMgr.SetLegacyTransport(std::make_shared<MyTransport>());
//
// Start runs inside every Initialize under the manager's lock A (so it may read the manager's
// settings through its getters).  Stop runs inside every Uninitialize after lock A has been let
// go: the transport's threads report outcomes through the manager, which takes lock A, and Stop
// joins them.
#include <cstdint>
#include <memory>
#include <string>

namespace OmbrixNet {

class COmbrixNetMgr;
class CConnectionMgr;
class ITransportRequest;
struct ConnectionProxy;
struct UploadLogInfo;

class ILegacyTransport {
 public:
  virtual ~ILegacyTransport() = default;
  // After the initialised flag is set.  false makes Initialize return 0 at once (the flag
  // stays set and the calling thread is not recorded).
  virtual bool Start(COmbrixNetMgr& manager) = 0;
  // After the initialised flag is cleared, before the request table is emptied.
  virtual void Stop(COmbrixNetMgr& manager) = 0;

  // Sends a request over a pooled connection; its outcome goes to the manager's
  // OnLegacyOutcome.  false when the transport is not running (nothing was reported); a
  // transport that carries no requests keeps this default.
  virtual bool HandleSend(ITransportRequest* request, const std::string& host, uint16_t port,
                          const ConnectionProxy& proxy, uint32_t timeoutMs, uint32_t retryCount) {
    return false;
  }
  virtual void ReportUploadLogInfo(uint64_t uin, const UploadLogInfo& info) {}
  // Empty while the transport is not running.
  virtual std::shared_ptr<CConnectionMgr> GetConnectionMgr() { return nullptr; }
};

}  // namespace OmbrixNet

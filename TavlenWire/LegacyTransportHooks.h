#pragma once
// Where the socket transport (transport/) plugs into the network manager.  The manager owns the
// I/O service; the transport brings its worker thread, idle work and connection manager, and
// whatever settings only it reads.  Whoever builds the manager installs the transport before
// the first Initialize:
//
//   netMgr.SetLegacyTransport(std::make_shared<MyTransport>());
//
// Start runs inside every Initialize and Stop inside every Uninitialize, both under the
// manager's lock A (so they may read its settings through the manager's getters).
#include <memory>

namespace OmbrixNet {

class COmbrixNetMgr;

class ILegacyTransport {
 public:
  virtual ~ILegacyTransport() = default;
  // After the initialised flag is set.  false makes Initialize return 0 at once (the flag
  // stays set and the calling thread is not recorded).
  virtual bool Start(COmbrixNetMgr& manager) = 0;
  // After the initialised flag is cleared, before the request table is emptied.
  virtual void Stop(COmbrixNetMgr& manager) = 0;
};

}  // namespace OmbrixNet

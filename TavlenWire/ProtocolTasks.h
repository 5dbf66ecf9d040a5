#pragma once
// The two tasks the network manager posts to a request's creating loop: the completion, and the
// resend after a stale ticket.  The completion holds the request until it has run; the resend
// holds it weakly, so a request dropped everywhere else is not sent again.
#include <memory>

#include "TavlenWire/Protocol.h"
#include "TavlenWire/wire_export.h"
#include "base/MessageLoop.h"

namespace OmbrixNet {

class TAVLEN_WIRE_EXPORT CProtocolComplete : public VurUrar::CTask {
 public:
  explicit CProtocolComplete(std::shared_ptr<CProtocol> protocol)
      : m_protocol(std::move(protocol)) {}
  void Run() override;

 private:
  std::shared_ptr<CProtocol> m_protocol;
};

class TAVLEN_WIRE_EXPORT CProtocolRetry : public VurUrar::CTask {
 public:
  explicit CProtocolRetry(std::weak_ptr<CProtocol> protocol) : m_protocol(std::move(protocol)) {}
  void Run() override;

 private:
  std::weak_ptr<CProtocol> m_protocol;
};

}  // namespace OmbrixNet

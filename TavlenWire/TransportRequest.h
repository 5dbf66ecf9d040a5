#pragma once
// A request object (Protocol.h) as the socket transport sees it (transport/HttpConnection.h):
// the network manager's HandleSend wraps the request in one of these, keeps it until the
// transport has let go of it, and turns the transport's outcome into the request's status:
//
//   a reply the request unpacked          its message status (0: success), empty text
//   no reply after the last re-send (45)  510004, "传输超时"
//   any other failure (44, 46-50)         510005, empty text
//   let go after invalidation             1014 (the request never completes)
//
// The wrapper holds the request, so a request on the wire lives until its outcome.
#include <cstdint>
#include <memory>
#include <vector>

#include "TavlenWire/Protocol.h"
#include "TavlenWire/transport/HttpConnection.h"

namespace OmbrixNet {

class CProtocolTransportRequest : public ITransportRequest {
 public:
  // letGo hears of an invalidated request that a connection has let go without an outcome.
  CProtocolTransportRequest(std::shared_ptr<CProtocol> request, uint64_t sequence,
                            std::function<void(ITransportRequest*, int)> letGo);

  bool Serialize(std::vector<unsigned char>& out) override;
  bool DeSerializeRet(const HttpHeader& response, const OmbrixBinPacket& packet) override;
  bool IsValid() override;
  // The task id: the manager's name for the request.
  uint32_t GetMsgId() override;
  uint32_t GetTimeout() override;
  void SetRespStatus(int status) override;

  // The start time, when the request is handed to the transport.
  void MarkSent();
  // The outcome as the transport reported it; false when one was already recorded.
  bool RecordOutcome(int reason);
  int reason() const { return reason_; }
  // Status, text and end time from the recorded outcome.
  void ApplyOutcome();

  const std::shared_ptr<CProtocol>& request() const { return request_; }
  uint64_t sequence() const { return sequence_; }

 private:
  std::shared_ptr<CProtocol> request_;
  uint64_t sequence_;
  std::function<void(ITransportRequest*, int)> letGo_;
  bool replied_ = false;  // the request unpacked a reply: the reason is its message status
  bool hasOutcome_ = false;
  int reason_ = 0;
};

}  // namespace OmbrixNet

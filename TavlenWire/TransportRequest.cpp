// A request object on the socket transport; see TransportRequest.h.
#include "TavlenWire/TransportRequest.h"

namespace OmbrixNet {

CProtocolTransportRequest::CProtocolTransportRequest(
    std::shared_ptr<CProtocol> request, uint64_t sequence,
    std::function<void(ITransportRequest*, int)> letGo)
    : request_(std::move(request)), sequence_(sequence), letGo_(std::move(letGo)) {}

bool CProtocolTransportRequest::Serialize(std::vector<unsigned char>& out) {
  return request_->Serialize(out);
}

// Remembers whether the request could unpack the reply, because ApplyOutcome reads the same reason
// differently in that case.
bool CProtocolTransportRequest::DeSerializeRet(const HttpHeader& response,
                                               const OmbrixBinPacket& packet) {
  replied_ = request_->DeSerializeRet(response, packet);
  return replied_;
}

bool CProtocolTransportRequest::IsValid() { return request_->IsValid(); }

uint32_t CProtocolTransportRequest::GetMsgId() { return request_->GetId(); }

uint32_t CProtocolTransportRequest::GetTimeout() { return request_->GetTimeout(); }

void CProtocolTransportRequest::SetRespStatus(int status) {
  // The status is stored before the callback runs, so letGo_ already finds it in the request.
  request_->SetRespStatus(status);
  // Only a connection's idle test writes a status here, as it lets go of the request.
  if (status == kStatusInvalidated && letGo_) letGo_(this, kStatusInvalidated);
}

void CProtocolTransportRequest::MarkSent() {
  request_->m_startTime = CProtocol::ClockNow();
  // Start and end are equal until ApplyOutcome sets the end, so the elapsed time reads as zero
  // meanwhile.
  request_->m_endTime = request_->m_startTime;
}

// The first outcome wins: a later call leaves the stored reason alone and returns false.
bool CProtocolTransportRequest::RecordOutcome(int reason) {
  if (hasOutcome_) return false;
  hasOutcome_ = true;
  reason_ = reason;
  return true;
}

// Call after RecordOutcome; without a reply, the initial reason 0 would end up as a connection
// error.
void CProtocolTransportRequest::ApplyOutcome() {
  CProtocol& r = *request_;
  r.m_endTime = CProtocol::ClockNow();
  // Tested first, since after a reply the reason is a message status and must not be compared with
  // transport reasons.
  if (replied_) {
    r.m_status = reason_;
    r.m_errMsg.clear();
  } else if (reason_ == kStatusInvalidated) {
    r.m_status = kStatusInvalidated;
  } else if (reason_ == kReasonRetriesUsedUp) {
    r.m_status = kWireErrTimeout;
    r.m_errMsg = kWireTimeoutText;
  } else {
    r.m_status = kWireErrConnection;
    r.m_errMsg.clear();
  }
}

}  // namespace OmbrixNet

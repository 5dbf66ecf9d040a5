// Pooled request connections; see HttpConnection.h.
#include "TavlenWire/transport/HttpConnection.h"

#include <algorithm>
#include <chrono>

#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/SocketOs.h"

namespace OmbrixNet {

// Resolves host names and carries one request at a time over a socket connection that is opened on
// first use and kept for later requests. SendRequest packs the request into a buffer, which goes
// out at once or when the connected event arrives, and the same buffer is sent again by the reply
// timer. A reply, a close, a failed send or the last timeout ends the request: its outcome is
// reported first, then the state is reset. Callers, the timer and the dispatch thread meet here,
// so the pool lock is taken before the connection's own lock.
uint32_t ResolveTransportHost(const std::string& name, uint32_t previous) {
  if (name.find('.') == std::string::npos) return 0xFFFFFFFFu;
  uint32_t ip = sockos::ParseDotted(name);
  if (ip == 0xFFFFFFFFu) {
    ip = sockos::ResolveHost(name);
    if (ip == 0) ip = previous;
  }
  return ip;
}

CHttpConnection::CHttpConnection(CConnectionMgr* manager, const std::string& host, uint16_t port)
    : manager_(manager), host_(host), port_(port), timer_(manager->io()) {
  // The settings are copied once, so a later SetRequestSettings affects only connections made
  // after it.
  const RequestSettings settings = manager->GetRequestSettings();
  timeoutMs_ = settings.timeoutMs;
  retryCount_ = settings.retryCount;
  maxResendDelayMs_ = settings.maxResendDelayMs;
  report_ = settings.report;
  proxy_.kind = 1;
  target_ = manager->LookUpAddress(host, port);
}

// A request still held is dropped without an outcome, as Reset does not report.
CHttpConnection::~CHttpConnection() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  closing_ = true;
  if (connId_) manager_->Close(connId_);
  connId_ = 0;
  Reset();
  timer_.cancel();
}

void CHttpConnection::SetProxy(int kind, const NetAddress& address, const std::string& user,
                               const std::string& password) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Any other kind is treated as direct. The new proxy applies from the next Create; a connection
  // already open keeps its route.
  proxy_.kind = (kind == 1 || kind == 4 || kind == 5 || kind == 6) ? kind : 1;
  proxy_.address = address;
  proxy_.user = user;
  proxy_.password = password;
}

bool CHttpConnection::SendRequest(ITransportRequest* request) {
  // Held (again) so that no event of a new connection is dispatched before its id is stored.
  std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (request_) return false;
  // With an unresolved address no connection is opened, yet the request is still taken and ends
  // through the timer.
  if (target_.ip != 0 && connId_ == 0) {
    connId_ = manager_->Create(proxy_.kind, target_, proxy_.address, proxy_.user, proxy_.password);
    connected_ = false;
    if (connId_ == 0) {
      if (report_) report_(request, kReasonOpenFailed);
      return false;
    }
  }
  // Clears the buffer and the resend count of the previous request before the new one is packed.
  Reset();
  request_ = request;
  if (request->Serialize(sendBuffer_)) {
    SendPending();
    // A failed send has already reported and cleared the request, so there is nothing left to
    // time.
    if (request_) ArmTimer(request->GetTimeout() ? request->GetTimeout() : timeoutMs_);
    return true;
  }
  sendBuffer_.clear();
  // The report must come before the pointer is cleared, because Report does nothing without a
  // request.
  Report(kReasonPackFailed);
  request_ = nullptr;
  return false;
}

// Does nothing until the connection is up; OnConnected then calls it again. The buffer is kept
// after sending so that the timer can send the same bytes once more.
void CHttpConnection::SendPending() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!connected_ || sendBuffer_.empty()) return;
  if (!manager_->Send(connId_, sendBuffer_.data(), sendBuffer_.size(), NetAddress()))
    CloseWithReason(kReasonSendFailed);
}

void CHttpConnection::OnConnected() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  connected_ = true;
  SendPending();
}

void CHttpConnection::OnClosed() { CloseWithReason(kReasonPeerClosed); }

void CHttpConnection::OnReceived(HttpHeader& response, OmbrixBinPacket& packet) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (closing_ || !request_) return;
  if (request_->IsValid()) {
    try {
      // A false result reports the failure but keeps the connection for the next request, while an
      // exception also closes it.
      const bool unpacked = request_->DeSerializeRet(response, packet);
      Report(unpacked ? response.message_status : kReasonUnpackFailed);
    } catch (...) {
      CloseWithReason(kReasonUnpackFailed);
      return;
    }
  } else {
    // Let go as the idle test lets go, so that the request's owner hears of it.
    request_->SetRespStatus(kStatusInvalidated);
  }
  Reset();
}

void CHttpConnection::CloseWithReason(int reason) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (connId_) manager_->Close(connId_);
  // With the id cleared, OwnsConnection no longer matches, so a later event for the old id cannot
  // hit the next request.
  connId_ = 0;
  connected_ = false;
  if (request_) Report(reason);
  Reset();
}

void CHttpConnection::Report(int reason) {
  if (!request_) return;
  // Only the pointer is stored, so the request must stay alive until the dispatch thread has gone
  // through its list.
  if (std::vector<DeferredReport>* deferred = DeferReports::Current())
    deferred->push_back({request_, reason});
  else if (report_)
    report_(request_, reason);
}

void CHttpConnection::Reset() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // A pending wait stays; it finds no request (or a later deadline) when it ends.
  request_ = nullptr;
  sendBuffer_.clear();
  resendCount_ = 0;
}

// This test can change state, whereas IsBusy only looks: an invalidated request still counts as
// busy until this method, a reply or the timer ends it.
bool CHttpConnection::IsIdle() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!request_) return true;
  if (!request_->IsValid()) {
    request_->SetRespStatus(kStatusInvalidated);
    Reset();
    return true;
  }
  return false;
}

bool CHttpConnection::IsBusy() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return request_ != nullptr;
}

void CHttpConnection::ArmTimer(uint32_t ms) {
  deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Suppose a wait ends at 15000 ms and a new request moves the deadline to 17000. The wait stays,
  // and OnTimer finds the deadline ahead at 15000 and waits the remaining 2000.
  if (timerPending_ && timerExpiry_ <= deadline_) return;  // that wait re-arms for the deadline
  StartWait(deadline_);
}

void CHttpConnection::StartWait(std::chrono::steady_clock::time_point at) {
  timerPending_ = true;
  timerExpiry_ = at;
  // Moving the timer cannot recall a handler that is already queued to run, so OnTimer drops each
  // one whose number is not the latest.
  const uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);  // a wait moved here ends as cancelled
  // A weak pointer keeps a pending wait from holding the connection alive. It requires the object
  // to be owned by a shared pointer, as GetConnection makes it.
  std::weak_ptr<CHttpConnection> weak = weak_from_this();
  timer_.async_wait([weak, generation](const boost::system::error_code& error) {
    if (error) return;
    if (std::shared_ptr<CHttpConnection> self = weak.lock()) self->OnTimer(generation);
  });
}

void CHttpConnection::OnTimer(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> pool(manager_->GetPoolLock());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (generation != timerGeneration_) return;
  timerPending_ = false;
  if (closing_ || !request_) return;
  if (std::chrono::steady_clock::now() < deadline_) return StartWait(deadline_);
  OnReplyTimer();
}

void CHttpConnection::OnReplyTimer() {
  // A request that never had a connection (its host did not resolve) runs out too.
  if (connId_ != 0 && !manager_->IsAlive(connId_)) return;
  if (resendCount_ < retryCount_) {
    SendPending();
    if (!request_) return;
    ++resendCount_;
    // The delay doubles with each resend up to the maximum. With the defaults the first wait is
    // 15000 ms, and 30000 is already cut to 27000, so three resends end with kReasonRetriesUsedUp
    // after about 96 seconds. The 64-bit type and the cap of 31 keep the shift from overflowing.
    const uint64_t grown = uint64_t(timeoutMs_) << std::min<uint32_t>(resendCount_, 31);
    ArmTimer(static_cast<uint32_t>(std::min<uint64_t>(grown, maxResendDelayMs_)));
  } else {
    CloseWithReason(kReasonRetriesUsedUp);
  }
}

}  // namespace OmbrixNet

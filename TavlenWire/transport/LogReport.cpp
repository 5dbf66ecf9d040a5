// The log-report channel and the byte-order streams; see LogReport.h.
#include "TavlenWire/transport/LogReport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "TavlenWire/transport/SocketOs.h"

namespace OmbrixNet {

namespace {

// Sends one log record as a framed, partly encrypted packet over its own TCP connection and
// follows the server's reply. ReportUploadLog opens the connection, writes the body through
// CNBOStreamProxy and CStream into a CCryptMemory, then frames it into sendBuffer_. That buffer is
// kept after sending, so the connected event, the reply timer and a redirect can all send the same
// packet. Where both locks are needed, the pool lock comes before the connection's own lock_. A
// connId_ of 0 marks the connection as finished.
constexpr unsigned kReportVersion = 106;
constexpr uint8_t kReplyRedirect = 2;
constexpr uint8_t kReplyRefused = 1;

uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

}  // namespace

// --- CStream ---

void CStream::ReadExactly(void* out, size_t n) {
  // A short read counts as a failure too, so a truncated reply ends in the catch block of
  // HandleReply and no half-filled value is used.
  size_t got = 0;
  if (!archive_->Read(out, n, &got) || got != n) throw std::runtime_error("archive read fail");
}

void CStream::WriteExactly(const void* data, size_t n) {
  size_t written = 0;
  if (!archive_->Write(data, n, &written) || written != n)
    throw std::runtime_error("archive write fail");
}

void CStream::ReadU8(uint8_t* out) { ReadExactly(out, 1); }
void CStream::ReadU16(uint16_t* out) { ReadExactly(out, 2); }
void CStream::ReadU32(uint32_t* out) { ReadExactly(out, 4); }
void CStream::WriteU16(uint16_t value) { WriteExactly(&value, 2); }
void CStream::WriteU32(uint32_t value) { WriteExactly(&value, 4); }
void CStream::WriteU64(uint64_t value) { WriteExactly(&value, 8); }

void CStream::WriteBytes(const std::vector<unsigned char>& bytes) {
  if (!bytes.empty()) WriteExactly(bytes.data(), bytes.size());
}

// --- CNBOStreamProxy ---

CNBOStreamProxy::~CNBOStreamProxy() {
  if (owns_) delete stream_;
}

void CNBOStreamProxy::WriteU16(uint16_t value) { stream_->WriteU16(sockos::HostToNet16(value)); }
void CNBOStreamProxy::WriteU32(uint32_t value) { stream_->WriteU32(sockos::HostToNet32(value)); }

// The value 0x0102030405060708 leaves as the bytes 01 to 08 in that order. Copying through a byte
// array keeps this order, since the inner WriteU64 writes the memory of its argument unchanged.
void CNBOStreamProxy::WriteU64(uint64_t value) {
  // The high half first, each half big-endian.
  const uint32_t high = sockos::HostToNet32(static_cast<uint32_t>(value >> 32));
  const uint32_t low = sockos::HostToNet32(static_cast<uint32_t>(value));
  unsigned char bytes[8];
  std::memcpy(bytes, &high, 4);
  std::memcpy(bytes + 4, &low, 4);
  uint64_t wire;
  std::memcpy(&wire, bytes, 8);
  stream_->WriteU64(wire);
}

// For example, "106" becomes 00 03 31 30 36, and an empty text just 00 00.
void CNBOStreamProxy::WriteString(const std::string& text) {
  WriteU16(static_cast<uint16_t>(text.size() & 0xFFFF));
  stream_->WriteBytes(std::vector<unsigned char>(text.begin(), text.end()));
}

// --- CUploadLogConn ---

CUploadLogConn::CUploadLogConn(CConnectionMgr* owner, const LogReportSettings& settings)
    : owner_(owner),
      replyTimeoutMs_(settings.replyTimeoutMs),
      resendLimit_(settings.resendLimit),
      ticket_(settings.ticket),
      key_(settings.key),
      timer_(owner->io()) {
  owner->MachineId(settings, machineId_);
  header_.set_key_number(settings.keyNumber);
  localAddress_ = sockos::LocalAddress();
  server_ = owner->LogServerAddress(settings);
}

CUploadLogConn::~CUploadLogConn() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  closing_ = true;
  if (connId_) owner_->Close(connId_);
  connId_ = 0;
  ResetState();
}

// Drops what an earlier report left behind and sets up a new connection and writer chain. With a
// server ip of 0 no connection is opened, yet the packet is still built and can be read with
// PendingPacket.
bool CUploadLogConn::Prepare() {
  if (connId_) owner_->Close(connId_);
  connId_ = 0;
  connected_ = false;
  if (server_.ip != 0) {
    connId_ = owner_->Create(kConnTcpClient, server_, NetAddress(), "", "");
    if (connId_ == 0) return false;
  }
  // The ticket's 16-bit length and the ticket itself stay in clear ahead of the cipher text: 58
  // bytes for a 56-byte ticket.
  const int prefix = static_cast<int>(ticket_.size() + 2);
  archive_ = std::make_unique<CCryptMemory>(prefix, prefix, key_.data(),
                                            static_cast<int>(key_.size()), 1, 1, 0);
  stream_ = std::make_unique<CStream>(archive_.get());
  // Passes false because stream_ already owns the stream; with true it would be deleted twice.
  writer_ = std::make_unique<CNBOStreamProxy>(stream_.get(), false);
  return true;
}

bool CUploadLogConn::ReportUploadLog(uint64_t account, const UploadLogInfo& info) {
  // The pool lock keeps the dispatch thread from looking for this connection's owner before
  // the new connection id is stored: a connected event that came first would find no owner.
  std::lock_guard<std::recursive_mutex> pool(owner_->GetPoolLock());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Prepare()) return false;
  header_.set_request_code(kUploadLogRequestCode);
  writer_->WriteU16(static_cast<uint16_t>(ticket_.size()));
  writer_->WriteBytes(ticket_);
  WriteReportHead(account);
  writer_->WriteString(info.text1);
  writer_->WriteString(info.text2);
  // The wire order differs from the field order, and item1 and item3 are not sent.
  for (uint32_t item : {info.item0, info.item4, info.item5, info.item6, info.item2, info.item7,
                        info.item8, info.item9})
    writer_->WriteU32(item);
  Submit();
  return true;
}

void CUploadLogConn::WriteReportHead(uint64_t account) {
  writer_->WriteU32(0);
  writer_->WriteBytes(std::vector<unsigned char>(machineId_, machineId_ + 16));
  writer_->WriteU64(account);
  writer_->WriteU32(0);
  writer_->WriteU16(header_.request_code());
  writer_->WriteU32(0);
  // Copied as raw bytes because WriteU32 would reorder the address on a little-endian machine.
  unsigned char local[4];
  std::memcpy(local, &localAddress_, 4);
  writer_->WriteBytes(std::vector<unsigned char>(local, local + 4));
  writer_->WriteString(std::to_string(kReportVersion));
  writer_->WriteU32(0);
  writer_->WriteU16(1);
  writer_->WriteU32(0);
  writer_->WriteString("");
  writer_->WriteString("");
}

void CUploadLogConn::Submit() {
  BuildPacket();
  SendPending();
  ArmTimer();
}

// The total length covers header, body and end byte: a 200-byte body gives 200 + 1 + 21 = 222. The
// header is switched to network order only while its bytes are copied, then switched back, because
// HandleReply compares its request code in host order.
void CUploadLogConn::BuildPacket() {
  archive_->GetBuffer(&sendBuffer_);
  sendBuffer_.push_back(kLogPacketEnd);
  header_.SetTotalLength(static_cast<uint32_t>(sendBuffer_.size() + header_.GetHeaderSize()));
  header_.HostToNet();
  const unsigned char* raw = header_.GetRawBytes();
  sendBuffer_.insert(sendBuffer_.begin(), raw, raw + header_.GetHeaderSize());
  header_.NetToHost();
}

void CUploadLogConn::SendPending() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Before the connection is up this does nothing and keeps the packet; OnConnected then sends it.
  if (!connected_ || sendBuffer_.empty()) return;
  if (!owner_->Send(connId_, sendBuffer_.data(), sendBuffer_.size(), NetAddress())) {
    owner_->Close(connId_);
    connId_ = 0;
    ResetState();
  }
}

// Setting a new expiry cancels the wait still pending, whose handler then sees an error and
// returns, so one wait counts at a time. The weak pointer keeps the timer from prolonging the
// connection's life.
void CUploadLogConn::ArmTimer() {
  timer_.expires_after(std::chrono::milliseconds(replyTimeoutMs_));
  std::weak_ptr<CUploadLogConn> weak = weak_from_this();
  timer_.async_wait([weak](const boost::system::error_code& error) {
    if (error) return;
    if (std::shared_ptr<CUploadLogConn> self = weak.lock()) self->OnReplyTimer();
  });
}

void CUploadLogConn::OnReplyTimer() {
  // The connection id changes only under the pool lock: the dispatch thread reads it there.
  std::lock_guard<std::recursive_mutex> pool(owner_->GetPoolLock());
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (closing_) return;
  // With a limit of 3, the first three expiries re-send and the fourth gives up. An expiry before
  // the connection is up uses one of these attempts as well.
  if (resendCount_ < resendLimit_) {
    SendPending();
    ++resendCount_;
    ArmTimer();
  } else {
    Abandon();
  }
}

void CUploadLogConn::OnConnected() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  connected_ = true;
  if (!sendBuffer_.empty()) SendPending();
}

void CUploadLogConn::OnClosed() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Abandon();
}

void CUploadLogConn::OnReceived(OmbrixBinPacket& packet) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  HandleReply(packet);
}

bool CUploadLogConn::IsFinished() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return connId_ == 0;
}

std::vector<unsigned char> CUploadLogConn::PendingPacket() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return sendBuffer_;
}

// Any reply but a valid redirect ends the report, including one of another kind or with another
// request code. The kind is checked first because the header cast depends on it.
void CUploadLogConn::HandleReply(OmbrixBinPacket& packet) {
  if (closing_) return;
  if (packet.kind() != kYomoLogPacket) return Abandon();
  const YomoLogHeader& header = static_cast<const YomoLogHeader&>(packet.header());
  if (header.request_code() != header_.request_code()) return Abandon();
  try {
    const size_t headerSize = header.GetHeaderSize();
    // The length named in the header is capped by the bytes received, so the body cannot reach
    // past the buffer. The extra 1 drops the end byte: a total of 38 leaves 38 - 21 - 1 = 16 bytes
    // of cipher text.
    const size_t total = std::min<size_t>(header.GetTotalLength(), packet.buffer().size());
    const size_t bodyLength = total > headerSize ? total - headerSize - 1 : 0;
    // Unlike the report, the reply has no clear part, hence the two zeros where Prepare passes its
    // prefix.
    CCryptMemory body(packet.buffer().start() + headerSize, bodyLength, 0, 0, key_.data(),
                      static_cast<int>(key_.size()), 1, 1, 0);
    CStream reader(&body);
    uint8_t code = 0;
    reader.ReadU8(&code);
    if (code != kReplyRedirect) return Abandon();  // refused or accepted: either way done
    uint32_t ip = 0;
    uint16_t port = 0;
    reader.ReadU32(&ip);
    reader.ReadU16(&port);
    // Least significant byte first on the wire: reversed, they are in network order.
    NetAddress next;
    next.ip = Swap32(ip);
    next.port = Swap16(port);
    Redirect(next);
  } catch (...) {
    Abandon();
  }
}

// sendBuffer_ stays as it is, so the new server gets the same packet. resendCount_ is not reset
// either: all servers of one report share the resend limit.
void CUploadLogConn::Redirect(const NetAddress& next) {
  owner_->Close(connId_);
  connId_ = owner_->Create(kConnTcpClient, next, NetAddress(), "", "");
  if (connId_ == 0) return Abandon();
  // The report goes out once the new connection reports itself connected, not before.
  connected_ = false;
  ArmTimer();
}

void CUploadLogConn::Abandon() {
  if (connId_) owner_->Close(connId_);
  connId_ = 0;
  ResetState();
}

// An empty sendBuffer_ is what tells SendPending and OnConnected that nothing is left to send.
void CUploadLogConn::ResetState() {
  timer_.cancel();
  sendBuffer_.clear();
  resendCount_ = 0;
}

}  // namespace OmbrixNet

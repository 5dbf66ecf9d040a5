// Connection handlers; see ConnHandlers.h.
#include "TavlenWire/transport/ConnHandlers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "TavlenWire/transport/Communication.h"
#include "TavlenWire/transport/SocketOs.h"

namespace OmbrixNet {

namespace {

// Moves bytes between sockets and the engine's event records. Opening a handler registers its
// socket with the engine, whose readiness calls then drive receiving and report how a connect
// ended. A stream's OnRead appends to a receive buffer, cuts whole packets or responses from its
// front and copies them into the engine's current record; the bytes leave the buffer only after
// the push succeeded, so a repeated pass finds them again. Datagrams and accepted connections are
// not kept for such a repeat. Bytes that a stream socket did not take at once wait in a second
// buffer for OnWrite.
constexpr size_t kDatagramCapacity = 0x10000;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A decimal header value; false for anything but digits after optional blanks, or a value
// above the limit.
bool ParseLength(const std::string& text, long long limit, int* out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i == text.size()) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') break;
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the value cannot overflow however long the text is: with limit
    // 100, "1234" is refused at 123.
    if (value > limit) return false;
  }
  *out = static_cast<int>(value);
  return true;
}

// Gives 0 for unreadable, negative or too large text, so a caller cannot tell these from a real 0.
int ParseInt(const std::string& text) {
  int value = 0;
  return ParseLength(text, 0x7FFFFFFF, &value) ? value : 0;
}

}  // namespace

void CConnHandler::RaiseEvent(int type, unsigned char stream) {
  engine_->RaiseStateEvent(type, id_, stream);
}

int ParseStatusLine(const std::string& line) {
  // protocol name up to '/', major up to '.', minor up to a blank, status up to a blank;
  // blanks before a token are skipped, tabs ignored, stray non-digits in numbers ignored.
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  // Takes the text up to the end character and steps over it. For "HTTP/1.1 200 OK" the four calls
  // give "HTTP", "1", "1" and "200". Without a '/' the first call takes the whole line, the status
  // stays empty and the result is 0.
  auto token = [&](char end) {
    std::string t;
    skipBlanks();
    while (i < line.size() && line[i] != end && line[i] != '\r' && line[i] != '\n') {
      if (line[i] != '\t') t += line[i];
      ++i;
    }
    if (i < line.size() && line[i] == end) ++i;
    return t;
  };
  token('/');
  token('.');
  token(' ');
  const std::string status = token(' ');
  long long code = 0;
  // Digits are added only while the code is below 100000000, so the largest result is 999999999,
  // which fits an int.
  for (char c : status)
    if (c >= '0' && c <= '9' && code < 100000000) code = code * 10 + (c - '0');
  return static_cast<int>(code);
}

uint32_t PrepareForSend(OmbrixBinPacket& packet) {
  HeaderBase& header = packet.header();
  // Read first, because HostToNet changes the byte order of the header's fields.
  const uint32_t total = header.GetTotalLength();
  header.HostToNet();
  DataBuf& buffer = packet.buffer();
  if (buffer.span() >= header.GetHeaderSize())
    std::memcpy(buffer.start(), header.GetRawBytes(), header.GetHeaderSize());
  // Back to host order, so the caller can go on using the packet's header.
  header.NetToHost();
  // Capped at the buffer's size, so a header that declares more than the buffer holds cannot make
  // the send read past it.
  return std::min<uint32_t>(total, static_cast<uint32_t>(buffer.size()));
}

// --- CTcpClient ---

CTcpClient::CTcpClient(CCommunication* engine, int acceptedSocket) : CConnHandler(engine) {
  socket_ = acceptedSocket;
  state_ = kConnected;
  engine_->AddRead(socket_, this);
}

// Works after an earlier Close too: socket_ is then -1 and nothing is unregistered or closed
// twice.
CTcpClient::~CTcpClient() { CTcpClient::Close(); }

bool CTcpClient::Open(const NetAddress& address) {
  socket_ = sockos::OpenTcp();
  if (socket_ < 0) return false;
  // The outcome is not known here. OnWrite or OnExcept learns it later, which is why both
  // interests are registered.
  sockos::StartConnect(socket_, address);
  state_ = kConnecting;
  engine_->AddWrite(socket_, this);
  engine_->AddExcept(socket_, this);
  return true;
}

bool CTcpClient::Close() {
  if (socket_ >= 0) {
    // The map entries go before the socket is closed: the system may give the same number to a new
    // socket, and a stale entry would then lead to this handler.
    engine_->RemoveRead(socket_);
    engine_->RemoveWrite(socket_);
    engine_->RemoveExcept(socket_);
    sockos::Close(socket_);
  }
  socket_ = -1;
  pending_.clear();
  received_.clear();
  state_ = kClosed;
  peerKnown_ = false;
  return true;
}

bool CTcpClient::Send(const NetAddress&, const unsigned char* data, size_t length) {
  // Refused while older bytes wait, since sending now would put the new bytes ahead of them in the
  // stream.
  if (state_ != kConnected || !pending_.empty() || socket_ < 0) return false;
  const ssize_t n = sockos::Send(socket_, data, length);
  if (n == sockos::kFailed) return false;
  const size_t sent = n == sockos::kWouldBlock ? 0 : static_cast<size_t>(n);
  if (sent == length) return true;
  // The unsent tail is copied and the call still succeeds. If 600 of 1000 bytes went out, the last
  // 400 wait here, and further sends return false until OnWrite has emptied the buffer.
  pending_.assign(data + sent, data + length);
  engine_->AddWrite(socket_, this);
  return true;
}

bool CTcpClient::SendPacket(const NetAddress& address, OmbrixBinPacket& packet) {
  const uint32_t n = PrepareForSend(packet);
  return Send(address, packet.buffer().start(), n);
}

void CTcpClient::SendRaw(const std::string& bytes) {
  if (socket_ >= 0) sockos::Send(socket_, bytes.data(), bytes.size());
}

void CTcpClient::RaiseClosed() { RaiseEvent(kEventClosed, StreamFlag()); }

bool CTcpClient::Receive() {
  if (socket_ < 0) return false;
  // Receives run on the poll thread only; one scratch step serves them all.
  thread_local unsigned char step[kReceiveStep];
  const ssize_t n = sockos::Recv(socket_, step, kReceiveStep);
  if (n > 0) received_.insert(received_.end(), step, step + n);
  // Having nothing to read yet is no failure; a count of 0 is the end of the stream and gives
  // false.
  return n > 0 || n == sockos::kWouldBlock;
}

const NetAddress& CTcpClient::Peer() {
  // A connected stream's peer does not change: asked once.
  if (!peerKnown_) {
    peer_ = sockos::PeerAddress(socket_);
    peerKnown_ = true;
  }
  return peer_;
}

void CTcpClient::EndStream() {
  // The event must come before Close, which sets the state to closed. A second call therefore
  // reports nothing, and a stream that never connected ends without an event.
  if (state_ == kConnected) RaiseClosed();
  Close();
}

bool CTcpClient::OnRead(int fd) {
  // Packets that came before the end of the stream are handed on before the close is reported;
  // a full ring leaves both for the repeated pass (the end of the stream reads again).
  const bool open = Receive();
  LogStreamReader reader(received_);
  while (std::unique_ptr<OmbrixBinPacket> packet = reader.Peek()) {
    // The record belongs to the engine's pool. After a successful push the consumer may be reading
    // it, so it is not touched again and the next packet asks for a new one.
    MsgObjImp& record = engine_->CurrentRecord();
    record.Reset(kEventData, id_, StreamFlag());
    record.packet.CopyFrom(*packet);
    record.peer = Peer();
    if (!engine_->PushEvent(record)) return false;
    reader.Consume(*packet);
  }
  // Comes last because Close clears the receive buffer, along with any packet not yet handed on.
  if (!open) EndStream();
  return true;
}

void CTcpClient::OnWrite(int fd) {
  if (state_ == kConnected) {
    if (pending_.empty()) {
      // An idle socket is nearly always writable, so keeping this interest would wake the poll
      // again and again.
      engine_->RemoveWrite(socket_);
      return;
    }
    const ssize_t n = sockos::Send(socket_, pending_.data(), pending_.size());
    if (n == sockos::kFailed) {
      // A socket in error stays writable for poll: report it instead of retrying forever.
      RaiseClosed();
      Close();
      return;
    }
    if (n == sockos::kWouldBlock) return;
    pending_.erase(pending_.begin(), pending_.begin() + n);
    if (pending_.empty()) engine_->RemoveWrite(socket_);
  } else if (state_ == kConnecting) {
    // Becoming writable only means that the connect attempt is over; the pending error tells
    // whether it worked.
    if (sockos::PendingError(socket_) != 0) {
      // The connect failed: the same as the exception a failed connect raises elsewhere.
      OnExcept(fd);
      return;
    }
    state_ = kConnected;
    engine_->RemoveWrite(socket_);
    // Reading starts only now; the exception interest from Open stays registered.
    engine_->AddRead(socket_, this);
    RaiseEvent(kEventConnected, StreamFlag());
  }
}

void CTcpClient::OnExcept(int fd) {
  engine_->RemoveExcept(socket_);
  if (state_ == kConnecting || state_ == kConnected) {
    // A failed or broken socket stays open until the owner closes the connection, but no
    // longer asks for attention.
    engine_->RemoveWrite(socket_);
    engine_->RemoveRead(socket_);
    RaiseClosed();
    // From here Send refuses, and neither another exception nor EndStream reports the close a
    // second time.
    state_ = kClosed;
  }
}

// --- CHttpClient ---

bool CHttpClient::ParseHeaderLines() {
  // Counts the bytes of whole lines taken so far. They are erased once after the loop, and an
  // unfinished last line stays in the buffer for the next call.
  size_t from = 0;
  while (!response_.complete) {
    auto lf = std::find(received_.begin() + from, received_.end(), '\n');
    if (lf == received_.end()) break;
    const size_t end = static_cast<size_t>(lf - received_.begin());
    std::string line(received_.begin() + from, lf);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    from = end + 1;
    if (line.empty()) {
      // An empty line before any status line is passed over.
      if (statusSeen_) {
        response_.complete = true;
        // Lines are stored with "\r\n" even if the peer ended them with a bare line feed, so the
        // text before the first '\r' is the status line.
        response_.status_code = ParseStatusLine(response_.raw.substr(0, response_.raw.find('\r')));
      }
      continue;
    }
    response_.raw += line + "\r\n";
    if (!statusSeen_) {
      statusSeen_ = true;
      continue;
    }
    const size_t colon = line.find(':');
    // Names are stored in lower case so that the lookups below match any spelling. A line without
    // a colon becomes a name with an empty value.
    const std::string name = Lower(line.substr(0, colon));
    std::string value;
    if (colon != std::string::npos) {
      value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                         ? value.size()
                         : value.find_first_not_of(" \t"));
    }
    // A repeated header replaces the earlier value.
    response_.fields[name] = value;
  }
  received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(from));
  // Counts stored lines and the unfinished one together, so a peer that never sends the empty line
  // cannot grow the buffers without end. A sum of 65536 still passes, 65537 does not.
  if (!response_.complete) return response_.raw.size() + received_.size() <= kMaxHttpHeaderBytes;

  auto length = response_.fields.find("content-length");
  if (length != response_.fields.end() &&
      !ParseLength(length->second, kMaxPacketTotal, &response_.content_length))
    return false;  // a negative, unreadable or oversize length is refused before any buffer
  auto status = response_.fields.find("x-vfolder-message-status");
  if (status != response_.fields.end()) response_.message_status = ParseInt(status->second);
  return true;
}

bool CHttpClient::DeliverResponses() {
  // Waits for the whole body. With a length of 500 and 300 bytes received nothing happens yet;
  // with 700 the response goes out and the other 200 bytes are read as the start of the next one.
  while (response_.complete && received_.size() >= static_cast<size_t>(response_.content_length)) {
    MsgObjImp& record = engine_->CurrentRecord();
    record.Reset(kEventData, id_, StreamFlag());
    record.http = response_;
    const size_t bodyLength = static_cast<size_t>(response_.content_length);
    if (bodyLength) {
      bool lengthOk = true;
      auto packet =
          OmbrixBinPacket::FromBytes(received_.data(), bodyLength, &lengthOk, kOmbrixPacket);
      // A body that does not parse still raises the event, carrying the response without a packet.
      if (packet) {
        packet->header().NetToHost();
        record.packet.CopyFrom(*packet);
      }
    }
    record.peer = Peer();
    if (!engine_->PushEvent(record)) return false;
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(bodyLength));
    // Must precede ParseHeaderLines, which reads no lines while the old response is still marked
    // complete.
    response_.Reset();
    statusSeen_ = false;
    if (!ParseHeaderLines()) {
      EndStream();
      // True although the connection is closed: false would make the engine wait for ring space
      // and repeat the pass.
      return true;
    }
  }
  return true;
}

bool CHttpClient::Close() {
  // A half-read response must not mix with the headers of a later connection.
  response_.Reset();
  statusSeen_ = false;
  return CTcpClient::Close();
}

bool CHttpClient::OnRead(int fd) {
  const bool open = Receive();
  // When the response is already complete, the buffer starts with its body, so header parsing
  // waits until DeliverResponses has taken that body.
  if (!response_.complete && !ParseHeaderLines()) {
    EndStream();
    return true;
  }
  if (!DeliverResponses()) return false;
  if (!open) EndStream();
  return true;
}

// --- CTcpServer ---

CTcpServer::~CTcpServer() { CTcpServer::Close(); }

bool CTcpServer::Open(const NetAddress& address) {
  socket_ = sockos::OpenTcp();
  if (socket_ < 0) return false;
  if (!sockos::BindListen(socket_, address, 5)) {
    Close();
    return false;
  }
  engine_->AddRead(socket_, this);
  return true;
}

bool CTcpServer::Close() {
  if (socket_ >= 0) {
    engine_->RemoveRead(socket_);
    sockos::Close(socket_);
  }
  socket_ = -1;
  return true;
}

bool CTcpServer::OnRead(int fd) {
  const int accepted = sockos::Accept(socket_, &lastPeer_);
  if (accepted < 0) return true;
  auto client = std::make_unique<CTcpClient>(engine_, accepted);
  client->set_id(engine_->NextId());
  MsgObjImp& record = engine_->CurrentRecord();
  // The id is read here, before the client is moved into PushEvent.
  record.Reset(kEventAccepted, client->id(), 1);
  engine_->PushEvent(record, std::move(client));
  // True even if the push failed, because the engine has then dropped the client and nothing is
  // left to retry.
  return true;
}

// --- CUdp ---

CUdp::~CUdp() { CUdp::Close(); }

bool CUdp::Open(const NetAddress& address) {
  if (socket_ >= 0) Close();
  socket_ = sockos::OpenUdp();
  if (socket_ < 0) return false;
  if (!sockos::Bind(socket_, address)) {
    Close();
    return false;
  }
  engine_->AddRead(socket_, this);
  // A datagram socket has no connect to wait for. Its first writable turn stands in for one:
  // OnWrite reports connected and drops the interest, so the event comes once per Open.
  engine_->AddWrite(socket_, this);
  return true;
}

bool CUdp::Close() {
  if (socket_ >= 0) {
    engine_->RemoveRead(socket_);
    engine_->RemoveWrite(socket_);
    sockos::Close(socket_);
  }
  socket_ = -1;
  return true;
}

bool CUdp::Send(const NetAddress& address, const unsigned char* data, size_t length) {
  if (socket_ < 0) return false;
  // A datagram goes out whole or counts as failed; nothing is queued, so repeating it is up to the
  // caller.
  return sockos::SendTo(socket_, data, length, address) == static_cast<ssize_t>(length);
}

bool CUdp::SendPacket(const NetAddress& address, OmbrixBinPacket& packet) {
  const uint32_t n = PrepareForSend(packet);
  return Send(address, packet.buffer().start(), n);
}

void CUdp::OnWrite(int fd) {
  engine_->RemoveWrite(socket_);
  RaiseEvent(kEventConnected, 0);
}

bool CUdp::OnRead(int fd) {
  // 65536 bytes is more than a UDP datagram can carry, so none is cut short.
  std::vector<unsigned char> datagram(kDatagramCapacity);
  // Empties the socket in one call, unlike the stream clients, which receive once per call.
  for (;;) {
    const ssize_t n = sockos::RecvFrom(socket_, datagram.data(), datagram.size(), &lastSender_);
    if (n <= 0) return true;
    bool lengthOk = true;
    auto packet = OmbrixBinPacket::FromBytes(datagram.data(), static_cast<size_t>(n), &lengthOk,
                                             kOmbrixPacket);
    if (!packet) continue;  // short, or declaring more than it holds
    // Converted before the copy, so the consumer reads the header in host order.
    packet->header().NetToHost();
    MsgObjImp& record = engine_->CurrentRecord();
    record.Reset(kEventData, id_, 0);
    record.packet.CopyFrom(*packet);
    record.peer = lastSender_;
    engine_->PushEvent(record);  // a full ring drops the datagram
  }
}

}  // namespace OmbrixNet

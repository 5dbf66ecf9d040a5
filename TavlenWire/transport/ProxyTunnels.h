#pragma once
// Proxy tunnels over the stream handlers: HTTP CONNECT with Basic proxy authorisation,
// SOCKS4, and SOCKS5 with the username/password method and UDP ASSOCIATE.  A tunnel connects
// to the proxy, runs its handshake in states of its own and only then behaves like its base;
// the connected event means the tunnel is up.
//
//   state 1 proxy connect -> HTTP 3 -> 2;  SOCKS4 4 -> 2;  SOCKS5 5 -> (6 ->) 7 -> 2
//
// A refusal by the proxy raises no event: the tunnel waits in its state until its owner closes
// it.  Credentials that the handshake cannot carry whole (a SOCKS5 user name or password over
// 255 bytes, an HTTP "user:password" over kMaxHttpProxyCredentials) are refused by OpenVia.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "TavlenWire/transport/Communication.h"
#include "TavlenWire/transport/ConnHandlers.h"
#include "TavlenWire/transport/SocketOs.h"

namespace OmbrixNet {

enum TunnelState {
  kTunnelHttpReply = 3,
  kTunnelSocks4Reply = 4,
  kTunnelSocks5Method = 5,
  kTunnelSocks5Auth = 6,
  kTunnelSocks5Command = 7
};
enum SocksCommand { kSocksConnect = 1, kSocksUdp = 3 };

// "user:password" must fit the authorisation line's 1,024-byte buffer once encoded.
constexpr size_t kMaxHttpProxyCredentials = 765;
constexpr size_t kMaxSocks5Credential = 255;
constexpr size_t kRelayHeaderSize = 10;
// Replies that end a handshake; whatever follows them already belongs to the tunnel.
constexpr size_t kSocks4ReplySize = 8;
constexpr size_t kSocks5ReplySize = 10;
constexpr size_t kRelayBufferSize = 16396;

// Base64 of RFC 4648.  Flag 1 leaves out the padding, flag 2 the CRLF after every 76
// characters.  False when an argument is null.
bool Base64Encode(const unsigned char* data, size_t length, std::string* out, uint32_t flags);

// The CONNECT request of the HTTP tunnel.
std::string HttpConnectRequest(const NetAddress& target, const std::string& user,
                               const std::string& password);

template <typename Base>
class CHttpProxy : public Base {
 public:
  explicit CHttpProxy(CCommunication* engine) : Base(engine) {}

  bool OpenVia(const NetAddress& target, const NetAddress& proxy, const std::string& user,
               const std::string& password) override {
    if (!user.empty() && user.size() + 1 + password.size() > kMaxHttpProxyCredentials) return false;
    target_ = target;
    user_ = user;
    password_ = password;
    return Base::Open(proxy);
  }

  void OnWrite(int fd) override {
    if (this->state_ != CTcpClient::kConnecting) return Base::OnWrite(fd);
    if (sockos::PendingError(this->socket_) != 0) return this->OnExcept(fd);
    this->state_ = kTunnelHttpReply;
    this->engine_->RemoveWrite(this->socket_);
    this->engine_->AddRead(this->socket_, this);
    this->SendRaw(HttpConnectRequest(target_, user_, password_));
  }

  bool OnRead(int fd) override {
    if (this->state_ != kTunnelHttpReply) return Base::OnRead(fd);
    const bool open = this->Receive();
    std::vector<unsigned char>& got = this->received_;
    static const char kEnd[] = "\r\n\r\n";
    auto end = std::search(got.begin(), got.end(), kEnd, kEnd + 4);
    if (end == got.end()) {
      if (!open || got.size() > kMaxHttpHeaderBytes) this->EndStream();
      return true;
    }
    const std::string reply(got.begin(), end);
    // Only the reply goes; bytes behind it are the first bytes of the tunnel.
    got.erase(got.begin(), end + 4);
    if (ParseStatusLine(reply.substr(0, reply.find('\r'))) == 200) {
      this->state_ = CTcpClient::kConnected;
      this->RaiseEvent(kEventConnected, 1);
      return Base::OnRead(fd);
    }
    got.clear();
    if (!open) this->EndStream();
    return true;
  }

 private:
  NetAddress target_;
  std::string user_;
  std::string password_;
};

template <typename Base>
class CSock4Proxy : public Base {
 public:
  explicit CSock4Proxy(CCommunication* engine) : Base(engine) {}

  bool OpenVia(const NetAddress& target, const NetAddress& proxy, const std::string&,
               const std::string&) override {
    target_ = target;
    return Base::Open(proxy);
  }

  void OnWrite(int fd) override {
    if (this->state_ != CTcpClient::kConnecting) return Base::OnWrite(fd);
    if (sockos::PendingError(this->socket_) != 0) return this->OnExcept(fd);
    this->state_ = kTunnelSocks4Reply;
    this->engine_->RemoveWrite(this->socket_);
    this->engine_->AddRead(this->socket_, this);
    std::string request(9, '\0');
    request[0] = 0x04;
    request[1] = 0x01;
    std::memcpy(&request[2], &target_.port, 2);
    std::memcpy(&request[4], &target_.ip, 4);
    this->SendRaw(request);
  }

  bool OnRead(int fd) override {
    if (this->state_ != kTunnelSocks4Reply) return Base::OnRead(fd);
    const bool open = this->Receive();
    std::vector<unsigned char>& got = this->received_;
    if (got.size() >= kSocks4ReplySize) {
      const bool granted = got[0] == 0x00 && got[1] == 0x5A;
      got.erase(got.begin(), got.begin() + kSocks4ReplySize);
      if (granted) {
        this->state_ = CTcpClient::kConnected;
        this->RaiseEvent(kEventConnected, 1);
        return Base::OnRead(fd);
      }
      got.clear();
    }
    if (!open) this->EndStream();
    return true;
  }

 private:
  NetAddress target_;
};

template <typename Base>
class CSock5Proxy : public Base {
 public:
  CSock5Proxy(CCommunication* engine, int command) : Base(engine), command_(command) {}
  ~CSock5Proxy() override { CloseTunnel(); }

  bool OpenVia(const NetAddress& target, const NetAddress& proxy, const std::string& user,
               const std::string& password) override {
    // The method's one-byte lengths cannot carry longer credentials; cutting them would send
    // other credentials than the user gave.
    if (user.size() > kMaxSocks5Credential || password.size() > kMaxSocks5Credential) return false;
    target_ = target;
    relay_ = proxy;
    user_ = user;
    password_ = password;
    if (command_ == kSocksUdp) {
      udp_ = sockos::OpenUdp();
      if (udp_ < 0) return false;
      if (!sockos::Bind(udp_, target)) {
        CloseUdp();
        return false;
      }
    }
    if (!Base::Open(proxy)) {
      CloseUdp();
      return false;
    }
    return true;
  }

  bool Close() override { return CloseTunnel(); }

  bool Send(const NetAddress& address, const unsigned char* data, size_t length) override {
    if (this->state_ != CTcpClient::kConnected || command_ != kSocksUdp)
      return Base::Send(address, data, length);
    if (udp_ < 0 || length > kRelayBufferSize - kRelayHeaderSize) return false;
    std::vector<unsigned char> datagram(kRelayHeaderSize + length);
    datagram[3] = 0x01;
    std::memcpy(&datagram[4], &address.ip, 4);
    std::memcpy(&datagram[8], &address.port, 2);
    if (length) std::memcpy(&datagram[kRelayHeaderSize], data, length);
    return sockos::SendTo(udp_, datagram.data(), datagram.size(), relay_) ==
           static_cast<ssize_t>(datagram.size());
  }

  void OnWrite(int fd) override {
    const int s = this->socket_;
    switch (this->state_) {
      case CTcpClient::kConnecting:
        if (sockos::PendingError(s) != 0) return OnExcept(fd);
        this->state_ = kTunnelSocks5Method;
        this->engine_->RemoveWrite(s);
        this->engine_->AddRead(s, this);
        this->SendRaw(std::string("\x05\x02\x00\x02", 4));
        return;
      case kTunnelSocks5Auth: {
        this->engine_->RemoveWrite(s);
        std::string request(1, '\x01');
        request += static_cast<char>(user_.size());
        request += user_;
        request += static_cast<char>(password_.size());
        request += password_;
        this->SendRaw(request);
        return;
      }
      case kTunnelSocks5Command: {
        this->engine_->RemoveWrite(s);
        std::string request(10, '\0');
        request[0] = 0x05;
        request[1] = static_cast<char>(command_);
        request[3] = 0x01;
        std::memcpy(&request[4], &target_.ip, 4);
        std::memcpy(&request[8], &target_.port, 2);
        this->SendRaw(request);
        return;
      }
      default: return Base::OnWrite(fd);
    }
  }

  bool OnRead(int fd) override {
    if (this->state_ == CTcpClient::kConnected) {
      if (fd == udp_) return RelayReceive();
      return Base::OnRead(fd);
    }
    if (this->state_ < kTunnelSocks5Method) return true;
    const bool open = this->Receive();
    std::vector<unsigned char>& got = this->received_;
    if (this->state_ == kTunnelSocks5Method && got.size() >= 2) {
      // 0xFF (no acceptable method) leaves the tunnel waiting without asking to write.
      if (got[0] == 5 && got[1] == 0x00) Advance(kTunnelSocks5Command);
      if (got[0] == 5 && got[1] == 0x02) Advance(kTunnelSocks5Auth);
      got.clear();
    } else if (this->state_ == kTunnelSocks5Auth && got.size() >= 2) {
      if (got[1] == 0x00) Advance(kTunnelSocks5Command);
      got.clear();
    } else if (this->state_ == kTunnelSocks5Command && got.size() >= kSocks5ReplySize) {
      const bool succeeded = got[0] == 5 && got[1] == 0;
      if (succeeded) {
        std::memcpy(&relay_.ip, &got[4], 4);
        std::memcpy(&relay_.port, &got[8], 2);
      }
      got.erase(got.begin(), got.begin() + kSocks5ReplySize);
      if (succeeded) {
        if (command_ == kSocksUdp) this->engine_->AddRead(udp_, this);
        this->state_ = CTcpClient::kConnected;
        this->RaiseEvent(kEventConnected, StreamFlag());
        return Base::OnRead(fd);
      }
      got.clear();
    }
    if (!open) this->EndStream();
    return true;
  }

  void OnExcept(int fd) override {
    const int s = this->socket_;
    this->engine_->RemoveExcept(s);
    this->engine_->RemoveWrite(s);
    if (this->state_ == CTcpClient::kConnected) {
      this->engine_->RemoveRead(s);
      this->RaiseEvent(kEventClosed, StreamFlag());
      this->state_ = CTcpClient::kClosed;
    } else if (this->state_ == CTcpClient::kConnecting) {
      // Nothing is reported before the tunnel is up; the failed socket just stops asking.
      this->state_ = CTcpClient::kClosed;
    }
  }

  const NetAddress& relay() const { return relay_; }

 protected:
  unsigned char StreamFlag() const override { return command_ == kSocksUdp ? 0 : 1; }

 private:
  void Advance(int state) {
    this->state_ = state;
    this->engine_->AddWrite(this->socket_, this);
  }

  void CloseUdp() {
    if (udp_ >= 0) {
      this->engine_->RemoveRead(udp_);
      sockos::Close(udp_);
    }
    udp_ = -1;
  }

  bool CloseTunnel() {
    CloseUdp();
    return Base::Close();
  }

  bool RelayReceive() {
    std::vector<unsigned char> datagram(kRelayBufferSize);
    for (;;) {
      NetAddress sender;
      const ssize_t n = sockos::RecvFrom(udp_, datagram.data(), kRelayBufferSize - 1, &sender);
      if (n <= 0) return true;
      const size_t got = static_cast<size_t>(n);
      if (got > kRelayHeaderSize && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0 &&
          datagram[3] == 1) {
        bool lengthOk = true;
        auto packet = OmbrixBinPacket::FromBytes(datagram.data() + kRelayHeaderSize,
                                                 got - kRelayHeaderSize, &lengthOk, kOmbrixPacket);
        if (packet) {
          packet->header().NetToHost();
          MsgObjImp& record = this->engine_->CurrentRecord();
          record.Reset(kEventData, this->id_, 0);
          record.packet.CopyFrom(*packet);
          std::memcpy(&record.peer.ip, &datagram[4], 4);
          std::memcpy(&record.peer.port, &datagram[8], 2);
          this->engine_->PushEvent(record);
        }
      }
      if (got < kRelayBufferSize - 1) return true;
    }
  }

  int udp_ = -1;
  int command_;
  NetAddress target_;
  NetAddress relay_;
  std::string user_;
  std::string password_;
};

}  // namespace OmbrixNet

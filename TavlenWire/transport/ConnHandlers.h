#pragma once
// Connection handlers: each owns one socket of the socket engine and turns its readiness into
// event records.  CTcpClient reads a stream of YomoLogHeader packets, CHttpClient reads HTTP
// responses whose body is one OmbrixHeader packet, CTcpServer accepts, CUdp exchanges
// OmbrixHeader datagrams.  The proxy tunnels (ProxyTunnels.h) derive from the two clients.
//
// Every operation runs under the engine's table lock: readiness calls on the poll thread,
// Open inside Create, Send from the caller of the engine's Send.
#include <cstdint>
#include <string>
#include <vector>

#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {

class CCommunication;

// Largest response header block a peer may send before its empty line.
constexpr size_t kMaxHttpHeaderBytes = 0x10000;
// Bytes asked of the socket per receive.
constexpr size_t kReceiveStep = 0x4000;

class CConnHandler {
 public:
  explicit CConnHandler(CCommunication* engine) : engine_(engine) {}
  virtual ~CConnHandler() = default;
  CConnHandler(const CConnHandler&) = delete;
  CConnHandler& operator=(const CConnHandler&) = delete;

  virtual bool OpenVia(const NetAddress& target, const NetAddress& proxy, const std::string& user,
                       const std::string& password) {
    return false;
  }
  virtual bool Open(const NetAddress& address) { return false; }
  virtual bool Close() { return false; }
  virtual bool Send(const NetAddress& address, const unsigned char* data, size_t length) {
    return false;
  }
  virtual bool SendPacket(const NetAddress& address, OmbrixBinPacket& packet) { return false; }
  // False: an event could not be handed on (full ring); the engine repeats the readable pass.
  virtual bool OnRead(int fd) { return true; }
  virtual void OnWrite(int fd) {}
  virtual void OnExcept(int fd) {}

  int id() const { return id_; }
  void set_id(int id) { id_ = id; }
  int socket() const { return socket_; }

 protected:
  // Hands on an event without payload; the engine holds it while the ring is full.
  void RaiseEvent(int type, unsigned char stream);

  CCommunication* engine_;
  int id_ = 0;
  int socket_ = -1;
};

class CTcpClient : public CConnHandler {
 public:
  enum State { kClosed = 0, kConnecting = 1, kConnected = 2 };

  explicit CTcpClient(CCommunication* engine) : CConnHandler(engine) {}
  // Over a socket accepted by CTcpServer: connected at once.
  CTcpClient(CCommunication* engine, int acceptedSocket);
  ~CTcpClient() override;

  bool Open(const NetAddress& address) override;
  bool Close() override;
  bool Send(const NetAddress& address, const unsigned char* data, size_t length) override;
  bool SendPacket(const NetAddress& address, OmbrixBinPacket& packet) override;
  bool OnRead(int fd) override;
  void OnWrite(int fd) override;
  void OnExcept(int fd) override;

  int state() const { return state_; }

 protected:
  // One receive of up to kReceiveStep bytes appended to the receive buffer.  False when the
  // stream ended or failed; the caller then hands on what it can and calls EndStream.
  bool Receive();
  // The stream is over: a closed event in the connected state, and the socket is closed.
  void EndStream();
  // Sends raw handshake bytes at once (tunnels); the result is not looked at.
  void SendRaw(const std::string& bytes);
  void RaiseClosed();
  virtual unsigned char StreamFlag() const { return 1; }
  const NetAddress& Peer();

  int state_ = kClosed;
  std::vector<unsigned char> pending_;
  std::vector<unsigned char> received_;
  NetAddress peer_;
  bool peerKnown_ = false;
};

class CHttpClient : public CTcpClient {
 public:
  explicit CHttpClient(CCommunication* engine) : CTcpClient(engine) {}
  bool OnRead(int fd) override;
  bool Close() override;

  const HttpHeader& response() const { return response_; }

 protected:
  // Reads header lines from the receive buffer until the empty line; false when the peer
  // broke the limits (the connection is then closed).
  bool ParseHeaderLines();
  // Hands complete responses on; false when the ring was full.
  bool DeliverResponses();

  HttpHeader response_;
  bool statusSeen_ = false;
};

class CTcpServer : public CConnHandler {
 public:
  explicit CTcpServer(CCommunication* engine) : CConnHandler(engine) {}
  ~CTcpServer() override;
  bool Open(const NetAddress& address) override;
  bool Close() override;
  bool OnRead(int fd) override;

 private:
  NetAddress lastPeer_;
};

class CUdp : public CConnHandler {
 public:
  explicit CUdp(CCommunication* engine) : CConnHandler(engine) {}
  ~CUdp() override;
  bool Open(const NetAddress& address) override;
  bool Close() override;
  bool Send(const NetAddress& address, const unsigned char* data, size_t length) override;
  bool SendPacket(const NetAddress& address, OmbrixBinPacket& packet) override;
  bool OnRead(int fd) override;
  void OnWrite(int fd) override;

 private:
  NetAddress lastSender_;
};

// The status code of an HTTP status line ("HTTP/1.1 200 OK" gives 200; 0 when there is none).
int ParseStatusLine(const std::string& line);

// Frames a packet for sending: header to network order over the first bytes of the data;
// returns the total length taken before the conversion.
uint32_t PrepareForSend(OmbrixBinPacket& packet);

}  // namespace OmbrixNet

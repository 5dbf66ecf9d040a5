#pragma once
// The transport's one door to the operating system's sockets.  Every socket call of
// TavlenWire/transport goes through here: descriptors are plain ints, -1 when none; every socket
// made here is non-blocking with 64 KiB buffers, and sending never raises SIGPIPE.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {
namespace sockos {

// Result of a transfer: bytes moved (>= 0), or kWouldBlock, or kFailed (kClosed for a receive
// that met the end of the stream).
constexpr ssize_t kWouldBlock = -2;
constexpr ssize_t kFailed = -1;

int OpenTcp();
int OpenUdp();
void Close(int fd);

// Starts a non-blocking connect; the outcome shows when the socket becomes writable.
void StartConnect(int fd, const NetAddress& to);
// The pending error of a socket (0 when the connect succeeded).
int PendingError(int fd);
bool BindListen(int fd, const NetAddress& at, int backlog);
bool Bind(int fd, const NetAddress& at);
// A non-blocking descriptor, or -1; the peer's address in *peer.
int Accept(int fd, NetAddress* peer);
// The local port of a bound socket, in host order.
uint16_t LocalPort(int fd);

ssize_t Send(int fd, const void* data, size_t length);
// 0 means the peer closed the stream.
ssize_t Recv(int fd, void* buffer, size_t capacity);
ssize_t SendTo(int fd, const void* data, size_t length, const NetAddress& to);
ssize_t RecvFrom(int fd, void* buffer, size_t capacity, NetAddress* from);
NetAddress PeerAddress(int fd);

// One poll over the given descriptors; revents are filled in.  timeoutMs < 0 waits forever.
struct PollEntry {
  int fd;
  short events;
  short revents;
};
int Poll(std::vector<PollEntry>& entries, int timeoutMs);
constexpr short kPollIn = 0x001;
constexpr short kPollOut = 0x004;
constexpr short kPollErr = 0x008;
constexpr short kPollHup = 0x010;

// A descriptor that a poll can wait on and another thread can make readable.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake();
  void Drain();

 private:
  int fd_;
};

// "a.b.c.d" as an address in network order; 0xFFFFFFFF when the text is no address.
uint32_t ParseDotted(const std::string& text);
std::string DottedText(uint32_t ip);
// The first IPv4 address of a host name in network order, or 0 when it cannot be resolved.
uint32_t ResolveHost(const std::string& name);
// The first IPv4 address of this machine's own host name, 0 when there is none.
uint32_t LocalAddress();

uint16_t HostToNet16(uint16_t v);
uint16_t NetToHost16(uint16_t v);
uint32_t HostToNet32(uint32_t v);
uint32_t NetToHost32(uint32_t v);

}  // namespace sockos
}  // namespace OmbrixNet

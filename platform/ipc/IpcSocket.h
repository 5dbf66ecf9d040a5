#pragma once
// The operating-system side of the channels: Unix stream sockets in the per-user runtime folder.
// Every socket call of the channel library is here.
//
//   endpoint  <runtime folder>/<pipe name>   (folder 0700, see platform/win/special_folders.h)
//
// Sockets are blocking for writes (with a send timeout, so a peer that stops reading cannot hold
// a writer for ever) and are read without blocking from the channel's poll loop; a serving end
// writes without blocking too (WriteNow), keeping what the socket does not take.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VurUrar {
namespace ipcsock {

// The credentials of the process at the other end of a connected socket.
struct PeerCred {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// The socket path of an endpoint; empty when the runtime folder is not usable or the path cannot
// be reached (a path longer than a socket address holds is reached through a descriptor of its
// folder, so only an endpoint name near the address size fails).
std::string EndpointPath(const std::wstring& pipeName);

// A listening socket at path, or -1 with *error set to a Win32 error number.  A socket file that
// nobody answers on (left by an ended process) is replaced; one that answers is not
// (ERROR_PIPE_BUSY).
int Listen(const std::string& path, uint32_t* error);
// A connected socket, or -1 with *error set.
int Connect(const std::string& path, uint32_t* error);
// The next pending connection, -1 when none.
int Accept(int listenFd);
bool PeerCredentials(int fd, PeerCred* cred);

// What a non-blocking read found.
enum { kReadWouldBlock = -1, kReadFailed = -2 };
// Reads what is there without waiting: the byte count, 0 when the peer has closed, or one of the
// codes above.
long ReadSome(int fd, char* buffer, size_t size);
// Writes both pieces completely (one system call as a rule); false on error or send timeout.
bool WriteAll(int fd, const void* first, size_t firstSize, const void* second, size_t secondSize);
// Writes of both pieces, in order, what the socket takes without waiting: the byte count (0 when
// it is full), or kWriteFailed when the socket failed (the peer went).
enum { kWriteFailed = -1 };
long WriteNow(int fd, const void* first, size_t firstSize, const void* second, size_t secondSize);
// What the socket holds of the bytes written to it that the peer has not read yet, as the kernel
// counts it: each write with the kernel's own bookkeeping, so that many small writes count
// several times their bytes, and at most about the socket's send buffer.  0 once the peer has
// read everything, or when the socket cannot tell.
size_t HeldUnread(int fd);

void ShutdownBoth(int fd);
void Close(int fd);

// Wakes a poll loop from another thread (an eventfd).
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return m_fd; }
  void Wake();
  void Drain();

 private:
  int m_fd;
};

// poll(2), repeated on EINTR.
int Poll(std::vector<pollfd>* fds, int timeoutMs);

}  // namespace ipcsock
}  // namespace VurUrar

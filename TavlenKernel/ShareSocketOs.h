#pragma once
// The one OS-facing file of this library: the share socket's system calls.  The socket is a Unix
// SOCK_SEQPACKET socket (one message per write, boundaries kept) in the per-user runtime folder
// (mode 0700), made readable and writable by the user alone.
//
//   int fd = shareos::Listen(path, &err);        // -1 on failure, err an errno
//   switch (shareos::WaitReadable(fd, stop)) ... // kReady, kStopped
//   int peer = shareos::Accept(fd);
//   shareos::PeerUid(peer, &uid);
//   long n = shareos::ReadMessage(peer, buffer, 520);   // the first 520 bytes of one message
#include <cstddef>
#include <cstdint>
#include <string>

namespace shareos {

// The socket's path: "<runtime folder>/{DD629FBF-63E4-40d1-8ADF-870232DBA470}.OneKeyShare";
// empty when the runtime folder cannot be used.
std::string SocketPath();

// A listening socket at path.  A socket file left by an ended process (nobody answers on it) is
// replaced; any other file is left alone and the listen fails (EADDRINUSE).
int Listen(const std::string& path, int* error);
// A connected client socket (tests and the context menu's side), -1 on failure.
int Connect(const std::string& path);
// The next connection, -1 when none or on failure (errno kept in *error when given).
int Accept(int listenFd, int* error = nullptr);
bool PeerUid(int fd, uint32_t* uid);
uint32_t OwnUid();
// Reads one message into buffer (at most size bytes; the rest of a longer message is dropped).
// Bytes read, 0 when the peer closed without writing, -1 on failure.
long ReadMessage(int fd, char* buffer, size_t size);
// Writes one message; true when all of it was sent.
bool WriteMessage(int fd, const void* data, size_t size);
void Close(int fd);
void Unlink(const std::string& path);

// An event that wakes WaitReadable from another thread.
int MakeWaker();
void Wake(int waker);
enum WaitResult { kReady = 0, kStopped = 1, kFailed = 2 };
// Waits until fd is readable or the waker has been woken.
WaitResult WaitReadable(int fd, int waker);

}  // namespace shareos

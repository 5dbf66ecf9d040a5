#pragma once
// What a serving end owes one connection: the bytes of replies and notices that its socket did not
// take at once.  A serving end never waits for a peer to read: a message is written as far as the
// socket takes it without waiting, the rest waits here in order, and the channel's I/O thread
// writes it on as the peer reads.  A peer that reads slowly or not at all thus holds no thread of
// the serving end, and what it is owed stays bounded: a message put under a bound is refused
// whole when it would take what the connection is owed past the bound (the channel drops such
// notices).  What it is owed is what waits here and what the socket holds that the peer has not
// read: a socket takes a few hundred KiB by itself, more where the system's buffers are larger,
// and a peer that stopped reading is owed that as much as what waits here.
//
//   CIpcOutbox out;
//   out.Put(fd, total, 4, reply);             // kWritten or kQueued (or kBroken)
//   out.Put(fd, total, 4, notice, kBound);    // ... or kOverBound: nothing of it written or kept
//   out.Flush(fd);                            // on POLLOUT: false when the connection broke
//   out.Owed(fd);                             // 0 once the peer has read everything
//
// Not thread-safe: the channel calls it under the connection's write lock.  Unsent() may be read
// without it (the I/O thread builds its poll set from it).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace VurUrar {

class CIpcOutbox {
 public:
  enum Result { kWritten, kQueued, kOverBound, kBroken };
  static constexpr size_t kNoBound = SIZE_MAX;

  CIpcOutbox() = default;
  CIpcOutbox(const CIpcOutbox&) = delete;
  CIpcOutbox& operator=(const CIpcOutbox&) = delete;

  // Sends the 4-byte total and the message after what waits already.  With kNoBound it always
  // goes out or waits, whatever its size and whatever is owed.  Under a bound it is counted whole
  // (the socket may take none of it): when what the peer is owed and it together would pass the
  // bound, kOverBound and nothing of it is written or kept, even when nothing is owed.
  // kBroken: the socket failed (the peer went).
  Result Put(int fd, const unsigned char* total, size_t totalSize, const std::string& message,
             size_t bound = kNoBound);
  // Writes what waits as far as the socket takes it; false when the socket failed.
  bool Flush(int fd);
  // Lets go of everything that waits (the peer can take no more).
  void Clear();

  size_t Unsent() const { return m_unsent.load(); }
  // What the peer is owed: what waits here and what the socket holds unread (counted as the
  // kernel counts it, see ipcsock::HeldUnread).
  size_t Owed(int fd) const;

 private:
  // Frames that wait behind the first are joined up to this size, so that many small replies
  // hold their bytes and little more.
  static constexpr size_t kJoinUpTo = 64 * 1024;

  std::deque<std::string> m_frames;
  size_t m_frontAt = 0;  // bytes of the first frame written already
  std::atomic<size_t> m_unsent{0};
};

}  // namespace VurUrar

#pragma once
// What a serving end owes one connection: the bytes of replies and notices that its socket did not
// take at once.  A serving end never waits for a peer to read: a message is written as far as the
// socket takes it without waiting, the rest waits here in order, and the channel's I/O thread
// writes it on as the peer reads.  A peer that reads slowly or not at all thus holds no thread of
// the serving end; one that owes too much (see Put) is closed by the channel.
//
//   CIpcOutbox out(kMaxBehind);
//   out.Put(fd, total, message, now);   // kWritten, kQueued, kOwesTooMuch or kBroken
//   out.Flush(fd, now);                 // on POLLOUT: false when the connection broke
//
// Not thread-safe: the channel calls it under the connection's write lock.  Unsent() and
// LastProgressMs() may be read without it (the I/O thread builds its poll set from them).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace VurUrar {

class CIpcOutbox {
 public:
  enum Result { kWritten, kQueued, kOwesTooMuch, kBroken };

  // maxBehind: the most that may wait behind the message being written.
  explicit CIpcOutbox(size_t maxBehind) : m_maxBehind(maxBehind) {}
  CIpcOutbox(const CIpcOutbox&) = delete;
  CIpcOutbox& operator=(const CIpcOutbox&) = delete;

  // Sends the 4-byte total and the message after what waits already.  A message always goes out
  // or waits when nothing waits (whatever its size), so one large reply never counts as too much;
  // behind one being written, at most maxBehind bytes may wait, else kOwesTooMuch and nothing of
  // it is kept.  kBroken: the socket failed (the peer went).
  Result Put(int fd, const unsigned char* total, size_t totalSize, const std::string& message,
             int64_t nowMs);
  // Writes what waits as far as the socket takes it; false when the socket failed.
  bool Flush(int fd, int64_t nowMs);
  // Lets go of everything that waits (the peer can take no more).
  void Clear();

  size_t Unsent() const { return m_unsent.load(); }
  // When bytes were last written of what waits (or when it began to wait).
  int64_t LastProgressMs() const { return m_progressMs.load(); }

 private:
  // Frames that wait behind the first are joined up to this size, so that many small replies
  // hold their bytes and little more.
  static constexpr size_t kJoinUpTo = 64 * 1024;

  size_t m_maxBehind;
  std::deque<std::string> m_frames;
  size_t m_frontAt = 0;  // bytes of the first frame written already
  std::atomic<size_t> m_unsent{0};
  std::atomic<int64_t> m_progressMs{0};
};

}  // namespace VurUrar

/*
 * Sends messages on a socket without waiting and queues whatever the socket did not take. Put
 * writes directly only while the queue is empty and otherwise appends to it, so bytes leave in the
 * order they were put. Flush drains the queue from the front, and m_unsent follows the queued
 * bytes still to be written.
 */
#include "platform/ipc/IpcOutbox.h"

#include "platform/ipc/IpcSocket.h"

namespace VurUrar {

CIpcOutbox::Result CIpcOutbox::Put(int fd, const unsigned char* total, size_t totalSize,
                                   const std::string& message, size_t bound) {
  const size_t whole = totalSize + message.size();
  // Testing whole > bound first keeps bound - whole from wrapping around. With a bound of 100 and
  // a whole of 30, up to 70 bytes may already be owed.
  if (bound != kNoBound && (whole > bound || Owed(fd) > bound - whole)) return kOverBound;
  if (m_frames.empty()) {
    const long n = ipcsock::WriteNow(fd, total, totalSize, message.data(), message.size());
    if (n < 0) return kBroken;
    const size_t written = static_cast<size_t>(n);
    if (written == whole) return kWritten;
    std::string rest;
    rest.reserve(whole - written);
    if (written < totalSize)
      rest.append(reinterpret_cast<const char*>(total) + written, totalSize - written);
    // With a 4-byte total and 10 bytes written, the rest starts at message byte 6.
    const size_t fromMessage = written > totalSize ? written - totalSize : 0;
    rest.append(message, fromMessage, std::string::npos);
    m_unsent = rest.size();
    m_frames.push_back(std::move(rest));
    m_frontAt = 0;
    return kQueued;
  }
  // The front frame may be partly written, so only a frame behind it is extended.
  if (m_frames.size() > 1 && m_frames.back().size() + whole <= kJoinUpTo) {
    m_frames.back().append(reinterpret_cast<const char*>(total), totalSize).append(message);
  } else {
    std::string frame;
    frame.reserve(whole);
    frame.append(reinterpret_cast<const char*>(total), totalSize).append(message);
    m_frames.push_back(std::move(frame));
  }
  m_unsent += whole;
  return kQueued;
}

bool CIpcOutbox::Flush(int fd) {
  while (!m_frames.empty()) {
    const std::string& front = m_frames.front();
    const long n = ipcsock::WriteNow(fd, front.data() + m_frontAt, front.size() - m_frontAt,
                                     nullptr, 0);
    if (n < 0) return false;
    if (n == 0) return true;  // the socket is full: the I/O thread waits until it takes more
    m_unsent -= static_cast<size_t>(n);
    m_frontAt += static_cast<size_t>(n);
    if (m_frontAt < front.size()) return true;
    m_frames.pop_front();
    m_frontAt = 0;
  }
  return true;
}

size_t CIpcOutbox::Owed(int fd) const { return m_unsent.load() + ipcsock::HeldUnread(fd); }

void CIpcOutbox::Clear() {
  m_frames.clear();
  m_frontAt = 0;
  m_unsent = 0;
}

}  // namespace VurUrar

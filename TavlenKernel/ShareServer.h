#pragma once
// The share socket: the context menu sends one share request per connection, the text of the
// selected item as UTF-16LE without a terminator.  The server takes one client at a time, reads
// the first 520 bytes of its one message (at most 260 characters, up to the first zero
// character), keeps the text as the last share request and closes the connection; it never
// writes back.  A peer whose uid is not the user's own is closed unread.
//
//   CShareServer server(shareos::SocketPath());
//   server.Start();            // a thread; the socket listens when Start returns true
//   ... server.LastRequest() ...
//   server.Stop();             // wakes the thread, joins it, removes the socket file
//
// Log lines under the module tag "OneKeyShare".  Socket calls: ShareSocketOs.h.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TavlenKernel/kernel_export.h"

namespace VurUrar {

class TAVLEN_KERNEL_EXPORT CShareServer {
 public:
  static constexpr size_t kMessageBytes = 520;
  // Whether a peer of this uid may be served (default: the user's own uid only).
  typedef std::function<bool(uint32_t uid)> PeerCheck;

  explicit CShareServer(const std::string& path);
  ~CShareServer();
  CShareServer(const CShareServer&) = delete;
  CShareServer& operator=(const CShareServer&) = delete;

  // Listens and starts the thread; false when the socket cannot be made (logged).  A running
  // server is kept.
  bool Start();
  void Stop();
  bool IsRunning() const { return m_thread.joinable(); }

  std::wstring LastRequest() const;
  const std::string& Path() const { return m_path; }
  // Connections served and refused since the start.
  uint64_t ServedCount() const;
  uint64_t RefusedCount() const;
  // Waits until this many connections have been served or refused; false after timeoutMs.
  bool WaitHandled(uint64_t count, int timeoutMs) const;
  void SetPeerCheck(PeerCheck check);

  // The text of one message: UTF-16LE code units up to the first zero unit.
  static std::wstring DecodeRequest(const char* data, size_t size);

 private:
  void Serve();
  void ServeOne(int peer);

  std::string m_path;
  int m_listen = -1;
  int m_waker = -1;
  std::thread m_thread;
  mutable std::mutex m_lock;  // below
  mutable std::condition_variable m_handled;
  std::wstring m_lastRequest;
  uint64_t m_served = 0;
  uint64_t m_refused = 0;
  PeerCheck m_peerCheck;
};

}  // namespace VurUrar

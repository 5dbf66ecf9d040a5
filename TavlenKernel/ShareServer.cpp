/*
 * Runs an accept loop on one background thread and publishes what it reads under a mutex. Start
 * makes the listening socket and the waker before the thread exists, and Serve hands each accepted
 * descriptor to ServeOne, which checks the peer, waits, reads and closes. Both waits also watch
 * the waker, so one Wake from Stop ends the loop even while a silent client is connected. The two
 * descriptors change only while no server thread runs, so they need no lock.
 */
#include "TavlenKernel/ShareServer.h"

#include <cstring>
#include <vector>

#include "TavlenWire/WireLog.h"
#include "TavlenKernel/ShareSocketOs.h"
#include "platform/win/codepage.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

namespace {
const char kModule[] = "OneKeyShare";
}  // namespace

CShareServer::CShareServer(const std::string& path) : m_path(path) {
  uint32_t own = shareos::OwnUid();
  m_peerCheck = [own](uint32_t uid) { return uid == own; };
}

CShareServer::~CShareServer() { Stop(); }

void CShareServer::SetPeerCheck(PeerCheck check) {
  std::lock_guard<std::mutex> g(m_lock);
  m_peerCheck = std::move(check);
}

bool CShareServer::Start() {
  if (m_thread.joinable()) return true;
  int error = 0;
  m_listen = m_path.empty() ? -1 : shareos::Listen(m_path, &error);
  if (m_listen < 0) {
    WIRELOG(1, kModule, "hPipe is INVALID_HANDLE_VALUE");
    return false;
  }
  m_waker = shareos::MakeWaker();
  if (m_waker < 0) {
    shareos::Close(m_listen);
    m_listen = -1;
    shareos::Unlink(m_path);
    WIRELOG(1, kModule, "hPipe is INVALID_HANDLE_VALUE");
    return false;
  }
  m_thread = std::thread([this] { Serve(); });
  return true;
}

void CShareServer::Stop() {
  if (!m_thread.joinable()) return;
  shareos::Wake(m_waker);
  m_thread.join();
  // The thread polls both descriptors, so they may be closed only after the join.
  shareos::Close(m_listen);
  shareos::Close(m_waker);
  shareos::Unlink(m_path);
  m_listen = m_waker = -1;
}

std::wstring CShareServer::LastRequest() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lastRequest;
}

uint64_t CShareServer::ServedCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_served;
}

uint64_t CShareServer::RefusedCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_refused;
}

bool CShareServer::WaitHandled(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> g(m_lock);
  return m_handled.wait_for(g, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_served + m_refused >= count; });
}

std::wstring CShareServer::DecodeRequest(const char* data, size_t size) {
  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    // Going through unsigned char keeps a byte such as 0xE9 from being sign-extended into the
    // other half of the unit. The bytes 41 00 42 00 give "AB"; an odd last byte is dropped.
    char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                          (static_cast<unsigned char>(data[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return winplat::FromUtf16(units);
}

void CShareServer::Serve() {
  winplat::SetThreadNameForDebugger(0, "FileShareIPCServerThread");
  for (;;) {
    shareos::WaitResult r = shareos::WaitReadable(m_listen, m_waker);
    if (r != shareos::kReady) return;
    int error = 0;
    int peer = shareos::Accept(m_listen, &error);
    if (peer < 0) {
      // A client that went away before it was taken: wait for the next one.
      WIRELOG(2, kModule, "Connect Named Pipe Result: %d", error);
      continue;
    }
    ServeOne(peer);
  }
}

void CShareServer::ServeOne(int peer) {
  uint32_t uid = 0;
  PeerCheck check;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The check is copied so that it runs without m_lock held and may itself call the locking
    // methods.
    check = m_peerCheck;
  }
  if (!shareos::PeerUid(peer, &uid) || !check || !check(uid)) {
    WIRELOG(1, kModule, "Refused a share request from uid %u", uid);
    shareos::Close(peer);
    std::lock_guard<std::mutex> g(m_lock);
    ++m_refused;
    m_handled.notify_all();
    return;
  }
  std::vector<char> buffer(kMessageBytes, 0);
  // A stop during this wait, like an empty or failed read, keeps the previous text but still
  // counts as served.
  bool stopped = shareos::WaitReadable(peer, m_waker) != shareos::kReady;
  long n = stopped ? -1 : shareos::ReadMessage(peer, buffer.data(), buffer.size());
  std::lock_guard<std::mutex> g(m_lock);
  if (n > 0) {
    WIRELOG(2, kModule, "ReadFile Success!");
    m_lastRequest = DecodeRequest(buffer.data(), static_cast<size_t>(n));
  }
  shareos::Close(peer);
  WIRELOG(2, kModule, "Disconnect Named Pipe Result: %s", "TRUE");
  // Text and count change under one lock, so a caller released by WaitHandled already sees the new
  // text.
  ++m_served;
  m_handled.notify_all();
}

}  // namespace VurUrar

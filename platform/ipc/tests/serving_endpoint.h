#pragma once
// What the tests of a serving endpoint share: a server manager on a loop of its own serving
// command 100 with an echo, and raw peers that write bytes and read whole frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "base/Thread.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/IpcManager.h"
#include "platform/ipc/IpcSocket.h"

namespace endpoint_test {

using namespace VurUrar;

class FnTask : public CTask {
 public:
  explicit FnTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

class TestServerMgr : public CIpcServerMgrBase {
 public:
  explicit TestServerMgr(const std::wstring& pipe)
      : CIpcServerMgrBase("test-server", CIpcEndpointConfig{pipe, L"", L""}) {}
  ~TestServerMgr() override { Shutdown(); }
};

// A command that answers at once with a fixed code and message.
class EchoCommand : public TavLenIPC::CIPCServerCommandPBBase {
 public:
  EchoCommand(const PBReplySlot& reply, const ipc::MsgHead& head, const ipc::MsgBody& body)
      : CIPCServerCommandPBBase(reply, head, body, L"echo") {}
  std::thread::id ranOn;

 protected:
  int UnpackRequest(const ipc::MsgBody&) override { return 0; }
  int PackResponse(ipc::MsgHead* head, ipc::MsgBody* body) override {
    head->set_retmsg("served " + std::to_string(GetRequestHead().cmd()));
    body->mutable_rspmsg_body();
    return 0;
  }
  int RunAction() override {
    ranOn = std::this_thread::get_id();
    OnComplete(0);
    return 0;
  }
};

// A raw client: writes bytes, reads whole reply frames, tells when the server closed it.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    uint32_t error = 0;
    m_fd = ipcsock::Connect(path, &error);
    timeval tv{20, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { Close(); }
  void Close() {
    ipcsock::Close(m_fd);
    m_fd = -1;
  }
  bool ok() const { return m_fd >= 0; }
  int fd() const { return m_fd; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(ssize_t(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }
  void Request(uint64_t seq, uint32_t cmd, bool notify = false) {
    ipc::MsgHead h;
    h.set_seq(seq);
    h.set_cmd(cmd);
    h.set_type(ipc::MsgHead::ReqMsg);
    h.set_notify(notify);
    Write(Frame(ipcframe::EncodeMessage(h, ipc::MsgBody())));
  }
  // The head of the next frame the server sent (a reply or a notice of its own); false when the
  // server closed the connection (or nothing came).
  bool ReadReply(ipc::MsgHead* head) {
    char buf[4096];
    while (m_ready.empty()) {
      ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      m_reader.Feed(buf, size_t(n), [&](uint32_t headSize, const char* data, size_t size) {
        ipc::MsgHead h;
        ipc::MsgBody body;
        if (ipcframe::DecodeParts(headSize, data, size, &h, &body)) m_ready.push_back(h);
      });
    }
    *head = m_ready.front();
    m_ready.pop_front();
    return true;
  }
  // Closed by the server: the end of the stream, or a reset when it closed with bytes of ours
  // unread.
  bool ClosedByServer() {
    char c;
    const ssize_t n = ::recv(m_fd, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // Without waiting: the connection has not been closed by the server (nothing was sent on it).
  bool StillOpen() {
    char c;
    return ::recv(m_fd, &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  static std::string Frame(const std::string& message) {
    unsigned char total[4];
    ipcframe::PutFrameTotal(message.size(), total);
    return std::string(reinterpret_cast<char*>(total), 4) + message;
  }

 private:
  int m_fd = -1;
  ipcframe::FrameReader m_reader;
  std::deque<ipc::MsgHead> m_ready;  // frames read and not yet asked for
};

inline std::string U32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

class ServingEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/ipcchanXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    setenv("XDG_RUNTIME_DIR", dir, 1);
    ASSERT_EQ(1, m_loopThread.StartThread());
    m_mgr.reset(new TestServerMgr(L"test-pipe"));
    ASSERT_EQ(0, m_mgr->Start(m_loopThread.GetMsgLoop()));
    m_path = ipcsock::EndpointPath(L"test-pipe");
  }
  void TearDown() override {
    m_mgr.reset();
    m_loopThread.StopThread();
  }
  // Serves cmd 100 with EchoCommand, noting the thread it ran on.
  void ServeEcho() {
    m_mgr->SubscribeOnPBReqCallBack(
        [this](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
          boost::shared_ptr<CCommand> none;
          if (head.cmd() != 100) return none;
          auto cmd = boost::make_shared<EchoCommand>(reply, head, body);
          m_servedOn = std::this_thread::get_id();
          return boost::shared_ptr<CCommand>(cmd);
        });
  }

  CThreadDefault m_loopThread{"test-main"};
  boost::shared_ptr<TestServerMgr> m_mgr;
  std::string m_path;
  std::thread::id m_servedOn;
};

// Whether the server has closed the peer's connection, without waiting.
inline bool ClosedNow(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Waits until `count` of the peers have been closed by the server.
inline bool WaitClosed(const std::vector<RawPeer*>& peers, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    std::vector<pollfd> fds;
    size_t closed = 0;
    for (RawPeer* p : peers) {
      if (ClosedNow(p->fd()))
        ++closed;
      else
        fds.push_back({p->fd(), POLLIN, 0});
    }
    if (closed >= count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    ::poll(fds.data(), fds.size(), 100);
  }
}

// Waits, up to a minute, until `done` holds.
template <typename Done>
bool WaitUntil(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

}  // namespace endpoint_test

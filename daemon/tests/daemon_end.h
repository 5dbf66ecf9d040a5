#pragma once
// The daemon's end of a controller's connection, played by a test: it listens where the daemon
// would, holds the daemon's instance event (for the controller, the daemon runs), reads the
// controller's requests and writes replies and notices in the channel's frame format.
//
//   HANDLE running = nullptr;
//   const int listener = ListenAsTheDaemon(*instance, &running);
//   ... start tavlenctl; accept its one-try look at the socket, then its connection ...
//   DaemonEnd daemon(fd);
//   ipc::MsgHead request;
//   ASSERT_TRUE(daemon.NextRequest(&request));
//   daemon.Reply(request, ipc::CSyncStateGetRsp());
//   daemon.Notify(23201, began);
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include "daemon_test_env.h"
#include "ipc/IpcConverters.h"
#include "ipc/IpcEndpointNames.h"
#include "ipc/KernelIpcConverters.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/win/event.h"
#include "platform/win/kernel_object.h"

namespace daemon_test {

// A Unix socket bound at path; listening when `listen` is set (else connections are refused).
inline int BoundSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (listening && listen(fd, 8) != 0) return -1;
  return fd;
}

// Reads exactly n bytes, each wait for more at most timeoutMs; false when the peer closed or
// went quiet.
inline bool ReadExactly(int fd, char* out, size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    const ssize_t got = read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Stands in for a running daemon of `instance`: this process holds the daemon's instance event
// and listens on its socket; the listening socket, or -1.  The test's own XDG_RUNTIME_DIR
// becomes the instance's (unset it at the end).
inline int ListenAsTheDaemon(const Instance& instance, HANDLE* running) {
  setenv("XDG_RUNTIME_DIR", instance.run.c_str(), 1);
  *running = CreateEventW(nullptr, FALSE, FALSE,
                          VurUrar::DaemonEndpointNames().instanceEventName.c_str());
  return BoundSocket(instance.SocketPath(), true);
}

// The daemon's end of one controller's connection.
class DaemonEnd {
 public:
  explicit DaemonEnd(int fd) : fd_(fd) {}
  ~DaemonEnd() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The next request's head, passing over the controller's answers to notices; false when the
  // controller closed or sent nothing for 30 s.
  bool NextRequest(ipc::MsgHead* head) {
    namespace ipcframe = VurUrar::ipcframe;
    for (;;) {
      char total[ipcframe::kLengthSize];
      if (!ReadExactly(fd_, total, sizeof total, 30000)) return false;
      const uint32_t size = (uint32_t(uint8_t(total[0])) << 24) |
                            (uint32_t(uint8_t(total[1])) << 16) |
                            (uint32_t(uint8_t(total[2])) << 8) | uint32_t(uint8_t(total[3]));
      if (size <= ipcframe::kLengthSize || size > ipcframe::kMaxRequestFrameSize) return false;
      std::string message(size - ipcframe::kLengthSize, '\0');
      if (!ReadExactly(fd_, &message[0], message.size(), 30000)) return false;
      ipc::MsgBody body;
      if (!ipcframe::DecodeMessage(message, head, &body)) return false;
      if (head->type() == ipc::MsgHead::ReqMsg) return true;
    }
  }
  template <typename Rsp>
  void Reply(const ipc::MsgHead& request, const Rsp& rsp, int retcode = 0) {
    ipc::MsgBody body;
    ipc::PackRspBody(rsp, &body);
    ReplyBody(request, body, retcode);
  }
  // A reply whose body the test made itself.
  void ReplyBody(const ipc::MsgHead& request, const ipc::MsgBody& body, int retcode = 0) {
    ipc::MsgHead head;
    head.set_seq(request.seq());
    head.set_cmd(request.cmd());
    head.set_type(ipc::MsgHead::RspMsg);
    head.set_retcode(retcode);
    Write(head, body);
  }
  template <typename Req>
  void Notify(uint32_t cmd, const Req& req) {
    ipc::MsgHead head;
    head.set_seq(++seq_);
    head.set_cmd(cmd);
    head.set_type(ipc::MsgHead::ReqMsg);
    head.set_notify(true);
    ipc::MsgBody body;
    ipc::PackReqBody(req, &body);
    Write(head, body);
  }

 private:
  void Write(const ipc::MsgHead& head, const ipc::MsgBody& body) {
    namespace ipcframe = VurUrar::ipcframe;
    const std::string message = ipcframe::EncodeMessage(head, body);
    unsigned char total[ipcframe::kLengthSize];
    ipcframe::PutFrameTotal(message.size(), total);
    std::string frame(reinterpret_cast<const char*>(total), sizeof total);
    frame += message;
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), write(fd_, frame.data(), frame.size()));
  }
  int fd_;
  uint64_t seq_ = 0;
};

}  // namespace daemon_test

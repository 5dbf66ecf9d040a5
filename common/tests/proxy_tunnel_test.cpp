// The proxy tunnel against a fake proxy on 127.0.0.1, run in this process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "common/ProxyTunnel.h"
#include "platform/win/winsock.h"

namespace {

// The tests run CHttpAgent against a FakeProxy thread on a loopback port and compare the return
// code, the socket handed back and what the proxy read. FakeProxy serves one connection and fills
// request_ and peerClosed_ on its own thread, so a test reads them only after Join. A test that
// gets a tunnel closes its socket before Join, since the proxy thread otherwise waits out its poll
// for the end of the stream. Request builds the expected bytes, and ClosedPort supplies a port
// where connecting fails.
const char kAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)\r\n";

// Accepts one connection, reads the request up to its empty line and then behaves as told.
class FakeProxy {
 public:
  enum Mode { kAnswer, kAnswerAndEcho, kCloseAtOnce, kReset };

  FakeProxy(Mode mode, std::string answer = std::string())
      : mode_(mode), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port 0, so the kernel picks a free one and getsockname reads
    // it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, not the initialiser list: request_ and peerClosed_ are declared after
    // thread_ and must be initialised before Serve touches them. A client may connect before Serve
    // accepts, as the listen queue holds it.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeProxy() { Join(); }

  // Joins before closing the listener, which Serve may still be using. A second call, such as the
  // destructor's after a test's own, does nothing.
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }
  bool peerClosed() const { return peerClosed_; }

 private:
  // Waits at most a few seconds for data: a test that goes wrong fails instead of hanging.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // poll also returns 1 on a hang-up or error, so the recv that follows tells data from the end.
    return ::poll(&p, 1, 5000) == 1;
  }
  void Serve() {
    if (!Readable(listener_)) return;
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    // Only the sending half is closed: the client meets the end of the stream instead of an
    // answer, while its request can still be read and checked.
    if (mode_ == kCloseAtOnce) ::shutdown(c, SHUT_WR);
    char buf[4096];
    // The search covers all bytes so far, so an empty line split between two reads is still found.
    while (request_.find("\r\n\r\n") == std::string::npos && Readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        // Zero is an orderly close by the client; a negative result is an error and leaves
        // peerClosed_ false.
        peerClosed_ = n == 0;
        break;
      }
      request_.append(buf, static_cast<size_t>(n));
    }
    if (mode_ == kReset) {
      // Linger on with a zero timeout makes close send a reset instead of an orderly end, which
      // the client reports as -95 and not -96.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      return;
    }
    // MSG_NOSIGNAL keeps a client that has already closed from ending the whole test process with
    // SIGPIPE.
    if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    // Echo whatever comes through the tunnel until the client closes.
    while (!peerClosed_ && Readable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        peerClosed_ = n == 0;
        break;
      }
      if (mode_ == kAnswerAndEcho) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  Mode mode_;
  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
  bool peerClosed_ = false;
};

std::string Request(const std::string& target, const char* auth) {
  std::string r = "CONNECT " + target + " HTTP/1.1\r\n";
  if (auth) r += std::string("Proxy-Authorization: Basic ") + auth + "\r\n";
  return r + "Accept: */*\r\nHost: " + target + "\r\n" + kAgent +
         "Proxy-Connection: Keep-Alive\r\n\r\n";
}

TEST(ProxyTunnel, ConnectsThroughTheProxyWithTheExactRequest) {
  FakeProxy proxy(FakeProxy::kAnswerAndEcho,
                  "HTTP/1.1 200 Connection established\r\nProxy-Agent: fake\r\n\r\n");
  CHttpAgent agent;
  uint64_t s = INVALID_SOCKET;
  ASSERT_EQ(agent.CreateHttpAgent(s, "127.0.0.1", proxy.port(), "files.example.org", 443, nullptr,
                                  nullptr),
            0);
  ASSERT_NE(s, INVALID_SOCKET);
  // The tunnel carries bytes both ways.
  ASSERT_EQ(send(s, "ping", 4, 0), 4);
  char back[5] = {};
  ASSERT_EQ(recv(s, back, 4, 0), 4);
  EXPECT_STREQ(back, "ping");
  closesocket(s);
  proxy.Join();
  EXPECT_EQ(proxy.request(), Request("files.example.org:443", nullptr));
}

TEST(ProxyTunnel, BasicAuthorisationOfTheCredentials) {
  // The encodings cover each padding length: "user:pass" is 9 bytes and needs none, "user:" is 5
  // and ends in one '=', "Aladdin:open sesame" is 19 and ends in two. An empty user drops the line
  // even when a password is given.
  struct Case {
    const char* user;
    const char* password;
    const char* encoded;  // null: no authorisation line
  } cases[] = {
      {"user", nullptr, "dXNlcjo="},  // "user:"
      {"user", "", "dXNlcjo="},
      {"user", "pass", "dXNlcjpwYXNz"},
      {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", "secret", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    FakeProxy proxy(FakeProxy::kAnswer, "HTTP/1.0 200 OK\r\n\r\n");
    CHttpAgent agent;
    uint64_t s = INVALID_SOCKET;
    ASSERT_EQ(
        agent.CreateHttpAgent(s, "127.0.0.1", proxy.port(), "10.1.2.3", 8080, c.user, c.password),
        0);
    closesocket(s);
    proxy.Join();
    EXPECT_EQ(proxy.request(), Request("10.1.2.3:8080", c.encoded));
  }
}

TEST(ProxyTunnel, AnswersOtherThan200CloseTheSocket) {
  std::string noSpace(2000, 'x');
  // Only 403 has a code of its own; another status, even 204, gives -94, as does a 200 that is not
  // on the first line.
  struct Case {
    FakeProxy::Mode mode;
    std::string answer;
    int expected;
  } cases[] = {
      {FakeProxy::kAnswer, "HTTP/1.1 403 Forbidden\r\n\r\n", -93},
      {FakeProxy::kAnswer, "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -94},
      {FakeProxy::kAnswer, "HTTP/1.1 204 No Content\r\n\r\n", -94},
      {FakeProxy::kAnswer, "HTTP/1.1\r\n200\r\n", -94},
      {FakeProxy::kAnswer, "garbage\r\n\r\n", -94},
      {FakeProxy::kAnswer, noSpace, -94},  // fills the whole receive buffer
      {FakeProxy::kCloseAtOnce, "", -96},
      {FakeProxy::kReset, "", -95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    FakeProxy proxy(c.mode, c.answer);
    CHttpAgent agent;
    // Starts as 0, so the check below proves that the failing call itself stored INVALID_SOCKET.
    uint64_t s = 0;
    EXPECT_EQ(agent.CreateHttpAgent(s, "127.0.0.1", proxy.port(), "host", 443, "u", "p"),
              c.expected);
    EXPECT_EQ(s, INVALID_SOCKET);
    proxy.Join();
    EXPECT_NE(proxy.request().find("CONNECT host:443 HTTP/1.1\r\n"), std::string::npos);
    if (c.mode == FakeProxy::kAnswer) {
      EXPECT_TRUE(proxy.peerClosed());  // no socket left open
    }
  }
}

// A port with a bound socket that does not listen refuses connections.
class ClosedPort {
 public:
  // The socket stays bound until the destructor, so no other listener can be given the port during
  // the test.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

int NoSuchHost(const char*, in_addr*) { return WSAHOST_NOT_FOUND; }

TEST(ProxyTunnel, UnreachableOrUnknownProxies) {
  ClosedPort closed;
  CHttpAgent agent;
  uint64_t s = 0;
  EXPECT_EQ(agent.CreateHttpAgent(s, "127.0.0.1", closed.port(), "host", 443, nullptr, nullptr),
            -98);
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(agent.PingHttpAgent("127.0.0.1", closed.port()), -98);

  winplat::SetHostResolverForTesting(&NoSuchHost);
  s = 0;
  EXPECT_EQ(agent.CreateHttpAgent(s, "proxy.invalid", 3128, "host", 443, nullptr, nullptr), -99);
  EXPECT_EQ(s, INVALID_SOCKET);
  EXPECT_EQ(agent.PingHttpAgent("proxy.invalid", 3128), -99);
  winplat::SetHostResolverForTesting(nullptr);

  // No answer is configured: the ping succeeds on the connection alone.
  FakeProxy proxy(FakeProxy::kAnswer);
  EXPECT_EQ(agent.PingHttpAgent("127.0.0.1", proxy.port()), 0);
  proxy.Join();
  EXPECT_EQ(proxy.request(), "");  // nothing is sent
  EXPECT_TRUE(proxy.peerClosed());
}

TEST(ProxyTunnel, RequestsThatCannotBeSentWholeAreNotSent) {
  // The long user makes 802 bytes with ":p", which is 1072 characters in Base64. The line break
  // would add a header of its own, and the space would split the request line.
  struct Case {
    std::string target, user;
  } cases[] = {
      {std::string(1000, 'h'), ""},
      {"host", std::string(800, 'u')},
      {"host\r\nX-Injected: 1", ""},
      {"host name", ""},
  };
  for (const Case& c : cases) {
    FakeProxy proxy(FakeProxy::kAnswer, "HTTP/1.1 200 OK\r\n\r\n");
    CHttpAgent agent;
    uint64_t s = 0;
    EXPECT_EQ(agent.CreateHttpAgent(s, "127.0.0.1", proxy.port(), c.target.c_str(), 443,
                                    c.user.c_str(), "p"),
              -97);
    EXPECT_EQ(s, INVALID_SOCKET);
    proxy.Join();
    EXPECT_EQ(proxy.request(), "");
  }
}

}  // namespace

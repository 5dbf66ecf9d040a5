/*
 * Plays the HTTP peer: an accepting thread gives each connection a thread of its own, which reads
 * a head, parses it, reads the body, records the request, calls the handler and writes the reply,
 * until one side ends the connection. The lock guards the open sockets, the connection threads and
 * the recorded requests. It is not held while the handler runs, so a handler may call Requests().
 * Handlers of different connections can run at the same time and must guard what they share.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the library's tests and benchmark: one thread per
// connection, keep-alive, optional TLS.  Each request is recorded with its raw bytes and answered
// by the test's handler, which may cut the answer short to play a failing peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fetchtest {

struct Request {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;  // request line and headers as received
  std::string body;
  // The first match wins, in any case. A missing header and an empty one both give an empty
  // string.
  std::string Header(const char* name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name) == 0) return h.second;
    return std::string();
  }
};

struct Reply {
  std::string bytes;                    // status line, headers and body as sent
  // The default leaves the reply whole. A value below the size of bytes sends that much and ends
  // the connection, so a client sees fewer bytes than Content-Length promised.
  size_t cutAfter = std::string::npos;  // send only this many bytes, then close
  bool close = false;                   // close after sending
  // Streams a large body after bytes: called with a sender until it returns.
  std::function<void(const std::function<bool(const char*, size_t)>&)> stream;
};

// Each line in extraHeaders must end with \r\n, because the blank line that closes the head is
// appended directly after it.
inline Reply Respond(int status, const std::string& body,
                     const std::string& extraHeaders = std::string()) {
  Reply r;
  r.bytes = "HTTP/1.1 " + std::to_string(status) +
            " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
            "\r\n" + body;
  return r;
}

class HttpTestServer {
 public:
  typedef std::function<Reply(const Request&)> Handler;

  // The socket is already listening when the constructor returns, so a client can connect at once,
  // even before the accepting thread runs.
  explicit HttpTestServer(Handler handler, SSL_CTX* tls = nullptr)
      : m_handler(std::move(handler)), m_tls(tls) {
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(m_listen, 128);
    socklen_t len = sizeof(addr);
    // The port was left at 0, so the system picked a free one; it is read back here for Url().
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }

  // The order matters. Shutting down the listening socket wakes accept, and joining that thread
  // first means that no connection is added afterwards. The open sockets are then shut down to
  // wake blocked reads. The last joins run without the lock, because Serve takes it before it
  // ends.
  ~HttpTestServer() {
    m_stopping = true;
    shutdown(m_listen, SHUT_RDWR);
    close(m_listen);
    m_acceptor.join();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (int fd : m_open) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : m_connections) t.join();
  }

  int Port() const { return m_port; }
  std::string Url(const std::string& path) const {
    return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) + path;
  }
  int Connections() const { return m_connectionCount; }
  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }

 private:
  struct Link {
    int fd;
    SSL* ssl;
    int Read(char* out, int size) {
      return ssl ? SSL_read(ssl, out, size) : static_cast<int>(recv(fd, out, size, 0));
    }
    // One call may take just part of the data, so the loop goes on with the rest until all is sent
    // or the connection fails.
    bool Write(const char* data, size_t size) {
      while (size > 0) {
        int n = ssl ? SSL_write(ssl, data, static_cast<int>(size))
                    : static_cast<int>(send(fd, data, size, MSG_NOSIGNAL));
        if (n <= 0) return false;
        data += n;
        size -= n;
      }
      return true;
    }
  };

  void AcceptLoop() {
    while (!m_stopping) {
      int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ++m_connectionCount;
      // Held until both lists are updated, so a connection that ends at once cannot remove its
      // socket before it has been added.
      std::lock_guard<std::mutex> lock(m_lock);
      m_open.push_back(fd);
      m_connections.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    // TLS writes to a client that has gone raise SIGPIPE; here they just fail.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Link link{fd, nullptr};
    if (m_tls) {
      link.ssl = SSL_new(m_tls);
      SSL_set_fd(link.ssl, fd);
      // A failed handshake skips the request loop and the TLS shutdown, but the socket is still
      // closed below through fd.
      if (SSL_accept(link.ssl) != 1) link.fd = -1;  // the client refused us
    }
    std::string buffer;
    while (link.fd >= 0 && ServeOne(link, buffer)) {
    }
    if (link.ssl) {
      if (link.fd >= 0) SSL_shutdown(link.ssl);
      SSL_free(link.ssl);
    }
    // Removing and closing happen under one lock, so the destructor cannot shut down a descriptor
    // number that has since been reused.
    std::lock_guard<std::mutex> lock(m_lock);
    m_open.remove(fd);
    close(fd);
  }

  // Reads one request (bounded) and answers it; false when the connection ends.
  bool ServeOne(Link& link, std::string& buffer) {
    const size_t kMaxHead = 64 * 1024;
    size_t end;
    // The buffer outlives the call: it may already hold the next request, which is then served
    // without another read. The limit is checked before each read, so a head can pass it by up to
    // one chunk.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !ReadMore(link, buffer)) return false;
    }
    Request request;
    request.head = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    Parse(&request);
    // Without a Content-Length the empty string converts to 0 and the request has no body.
    size_t length = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
    // A client that sends Expect may hold its body back until this interim answer arrives.
    if (!request.Header("Expect").empty()) link.Write("HTTP/1.1 100 Continue\r\n\r\n", 25);
    while (buffer.size() < length)
      if (!ReadMore(link, buffer)) return false;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Recorded before the handler runs, so the request is listed by the time the client sees an
      // answer.
      m_requests.push_back(request);
    }
    Reply reply = m_handler(request);
    size_t n = std::min(reply.cutAfter, reply.bytes.size());
    if (!link.Write(reply.bytes.data(), n)) return false;
    if (reply.stream) reply.stream([&link](const char* d, size_t s) { return link.Write(d, s); });
    // True keeps the connection for another request; a cut reply or one marked close ends it.
    return n == reply.bytes.size() && !reply.close;
  }

  static bool ReadMore(Link& link, std::string& buffer) {
    char chunk[16384];
    int n = link.Read(chunk, sizeof(chunk));
    if (n <= 0) return false;
    buffer.append(chunk, n);
    return true;
  }

  static void Parse(Request* request) {
    size_t lineEnd = request->head.find("\r\n");
    std::string line = request->head.substr(0, lineEnd);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from 4,
    // "/x".
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    request->method = line.substr(0, sp1);
    request->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd + 2;
    while (pos < request->head.size()) {
      size_t e = request->head.find("\r\n", pos);
      std::string h = request->head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      // The blank line at the end of the head has no colon and is passed over here too.
      if (colon == std::string::npos) continue;
      size_t v = h.find_first_not_of(' ', colon + 1);
      request->headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
  }

  Handler m_handler;
  SSL_CTX* m_tls;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_connectionCount{0};
  std::thread m_acceptor;
  mutable std::mutex m_lock;
  std::list<int> m_open;
  std::vector<std::thread> m_connections;
  std::vector<Request> m_requests;
};

}  // namespace fetchtest

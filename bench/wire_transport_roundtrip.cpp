// Request round trips per second through the socket transport's connection manager (pooled
// request connections, poll thread, event ring, dispatch thread) to an HTTP echo peer on
// 127.0.0.1, over 1 and 8 connections, beside plain blocking socket clients doing the same
// exchange in the same run.  The ratio transport / blocking is printed at the end.
// bench-libs: TavlenWire_core
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/HttpConnection.h"
#include "TavlenWire/transport/SocketOs.h"

using namespace OmbrixNet;

namespace {

// The total per iteration, shared among the connections: with 8 connections each thread does
// 2,500. A connection count that does not divide it evenly would make the computed rates too high.
const int kRoundTrips = 20000;
// Both benchmarks write here under keys such as "transport/8", after their worker threads are
// joined, and main reads it once all have run. It therefore needs no lock.
std::map<std::string, double> g_rate;  // round trips per second, by benchmark name

// A 24-byte-header packet with a small body: what a request carries and the peer echoes.
std::string Packet() {
  OmbrixHeader h;
  // The length covers header and body, 24 + 16 = 40 bytes, and is set before HostToNet converts
  // the header to network order.
  h.SetTotalLength(OmbrixHeader::kSize + 16);
  h.HostToNet();
  return std::string(reinterpret_cast<const char*>(h.GetRawBytes()), OmbrixHeader::kSize) +
         std::string(16, 'p');
}

std::string RequestBytes() {
  const std::string body = Packet();
  return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// Reads one HTTP message (headers and Content-Length body) from a blocking socket; its body.
bool ReadMessage(int fd, std::string& buffer, std::string* body) {
  // The buffer belongs to the caller and carries bytes left over from one call to the next, so the
  // same buffer must be passed for the whole life of a socket. On false the body is left
  // untouched.
  char chunk[4096];
  for (;;) {
    const size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = buffer.find("Content-Length: ");
      // A missing header gives npos, which is not below end, so the length becomes 0; a match
      // inside the body is ignored the same way. The 16 skips "Content-Length: ", and stoul stops
      // at the carriage return.
      const size_t length = at < end ? std::stoul(buffer.substr(at + 16)) : 0;
      // For the request built above, end is 39 and the body starts at 43, so the message is
      // complete at 43 + 40 = 83 bytes. With fewer, the loop receives more and searches again.
      if (buffer.size() >= end + 4 + length) {
        *body = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        return true;
      }
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

int ConnectBlocking(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // TCP_NODELAY sends small messages at once instead of holding them back for an acknowledgement,
  // which would otherwise distort round-trip times. The peer sets it on its accepted sockets too.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The echo peer: one listener per connection slot, a thread per accepted connection, each
// answering every request with its own body.
class EchoPeer {
 public:
  explicit EchoPeer(int listeners) {
    for (int i = 0; i < listeners; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      // The zeroed port asks the kernel for any free one; getsockname below reads back which it
      // chose.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(fd, 64);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      listeners_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
      // The descriptor is captured by value because listeners_ still grows while earlier threads
      // run. The socket is already listening, so clients can connect as soon as the constructor
      // returns.
      threads_.emplace_back([this, fd] { Accept(fd); });
    }
  }
  ~EchoPeer() {
    // The threads are joined before the listeners are closed, so none of them polls a closed
    // descriptor. Idle threads notice the flag when their 50 ms poll runs out.
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : listeners_) ::close(fd);
  }
  uint16_t port(int i) const { return ports_[static_cast<size_t>(i)]; }

 private:
  void Accept(int listener) {
    std::vector<std::thread> served;
    while (!stop_) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      served.emplace_back([this, c] { Serve(c); });
    }
    for (auto& t : served) t.join();
  }
  void Serve(int c) {
    std::string buffer, body;
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      // Polling is skipped while bytes are left over, since they may already hold a whole request
      // and no further data need arrive. The timeout lets an idle connection check stop_.
      if (buffer.empty() && ::poll(&p, 1, 50) != 1) continue;
      if (!ReadMessage(c, buffer, &body)) break;
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(c);
  }

  std::atomic<bool> stop_{false};
  std::vector<int> listeners_;
  std::vector<uint16_t> ports_;
  std::vector<std::thread> threads_;
};

// A request that packs the echo request and waits for its outcome.
class EchoRequest : public ITransportRequest {
 public:
  bool Serialize(std::vector<unsigned char>& out) override {
    out.assign(wire_.begin(), wire_.end());
    return true;
  }
  bool DeSerializeRet(const HttpHeader& h, const OmbrixBinPacket& p) override {
    // Checks the status and the body size only: 83 bytes on the wire less 43 of HTTP header leaves
    // the 40 expected back. The content is not compared.
    return h.status_code == 200 && p.buffer().size() == wire_.size() - (wire_.find("\r\n\r\n") + 4);
  }
  bool IsValid() override { return true; }
  uint32_t GetMsgId() override { return 1; }
  uint32_t GetTimeout() override { return 0; }
  void SetRespStatus(int) override {}

  // Called through the report callback. The outcome is stored under the lock, so it is kept even
  // if it arrives before the worker reaches Wait.
  void Done(int reason) {
    std::lock_guard<std::mutex> hold(lock_);
    reason_ = reason;
    done_ = true;
    cv_.notify_one();
  }
  int Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [this] { return done_; });
    // Clearing the flag makes the object ready for its next round trip. Each outcome is thus
    // consumed by one Wait, and only one request per object may be in flight.
    done_ = false;
    return reason_;
  }

 private:
  const std::string wire_ = RequestBytes();
  std::mutex lock_;
  std::condition_variable cv_;
  bool done_ = false;
  int reason_ = 0;
};

// Runs work(0) to work(n - 1) on a thread each and returns when all have finished, so work may
// capture the caller's locals by reference. The index is copied because i changes while the
// threads start.
void RunThreads(int n, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { work(i); });
  for (auto& t : threads) t.join();
}

void BM_Transport(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  EchoPeer peer(connections);
  boost::asio::io_context io;
  // Without the guard, io.run() would return as soon as it had nothing to do, and the timer thread
  // would end before the first request.
  auto guard = boost::asio::make_work_guard(io);
  std::thread timers([&] { io.run(); });
  auto manager = std::make_unique<CConnectionMgr>(64, io);
  RequestSettings settings;
  settings.report = [](ITransportRequest* r, int reason) {
    // The cast holds because every request sent through this manager is an EchoRequest.
    static_cast<EchoRequest*>(r)->Done(reason);
  };
  manager->SetRequestSettings(settings);
  std::vector<std::unique_ptr<EchoRequest>> requests;
  // Requests are held by pointer because the mutex and condition variable inside make them
  // impossible to move when the vector grows.
  for (int i = 0; i < connections; ++i) requests.push_back(std::make_unique<EchoRequest>());
  std::atomic<int> failures{0};
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunThreads(connections, [&](int i) {
      for (int k = 0; k < kRoundTrips / connections; ++k) {
        {
          // The pool lock spans both getting the connection and sending on it, so no other holder
          // of the lock can come in between. It is released before Wait, so the other workers can
          // send meanwhile.
          std::lock_guard<std::recursive_mutex> pool(manager->GetPoolLock());
          auto connection = manager->GetConnection("127.0.0.1", peer.port(i));
          if (!connection || !connection->SendRequest(requests[static_cast<size_t>(i)].get())) {
            ++failures;
            // Nothing was sent, so waiting for an outcome could block forever.
            continue;
          }
        }
        if (requests[static_cast<size_t>(i)]->Wait() != 0) ++failures;
      }
    });
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The measured span, including starting and joining the workers, is what UseManualTime makes
    // the benchmark report. BM_Blocking measures the same way, which keeps the ratio fair.
    state.SetIterationTime(s);
    total += s;
  }
  if (failures) state.SkipWithError("round trips failed");
  g_rate["transport/" + std::to_string(connections)] =
      kRoundTrips * static_cast<double>(state.iterations()) / total;
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  // The timer thread is stopped and joined before the manager goes, so no handler runs during its
  // teardown. The explicit reset also destroys the manager before the requests, which as later
  // locals would otherwise go first.
  guard.reset();
  io.stop();
  timers.join();
  manager.reset();
}

void BM_Blocking(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  EchoPeer peer(connections);
  std::vector<int> sockets;
  for (int i = 0; i < connections; ++i) sockets.push_back(ConnectBlocking(peer.port(i)));
  const std::string request = RequestBytes();
  std::atomic<int> failures{0};
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    RunThreads(connections, [&](int i) {
      // One buffer per thread serves all its round trips, as ReadMessage may leave bytes in it.
      std::string buffer, body;
      const int fd = sockets[static_cast<size_t>(i)];
      for (int k = 0; k < kRoundTrips / connections; ++k) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (!ReadMessage(fd, buffer, &body)) ++failures;
      }
    });
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  if (failures) state.SkipWithError("round trips failed");
  g_rate["blocking/" + std::to_string(connections)] =
      kRoundTrips * static_cast<double>(state.iterations()) / total;
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  // Closing the clients before the peer is destroyed lets its serving threads see the end of the
  // stream.
  for (int fd : sockets) ::close(fd);
}

BENCHMARK(BM_Transport)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Blocking)
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* n : {"1", "8"}) {
    auto transport = g_rate.find(std::string("transport/") + n);
    auto blocking = g_rate.find(std::string("blocking/") + n);
    // A benchmark filter may leave out either side, and then no ratio is printed for that
    // connection count.
    if (transport != g_rate.end() && blocking != g_rate.end() && blocking->second > 0)
      std::printf(
          "round trips/s over %s connection(s): transport %.0f, blocking %.0f, ratio %.2f "
          "(goal: at least 0.80)\n",
          n, transport->second, blocking->second, transport->second / blocking->second);
  }
  return 0;
}

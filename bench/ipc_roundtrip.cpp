// Request-reply round trips per second across two processes over the daemon channel (a served
// 22212 command answered by a second copy of this program), beside a plain Unix-socket echo of
// the same frames in the same run.  Each runs with 1 request in flight (latency) and with 32
// (throughput).  The ratio channel/echo of round trips per second is printed at the end.
// bench-libs: TavlenIpc_core
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IpcChannels.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/ipc/IpcSocket.h"

// Compares two ways of sending the same request to another process and back. main runs this
// program again as a child for each server: ServeIpc answers command 22212 through the daemon
// proxy, ServeEcho returns raw frames. The benchmarks connect on first use through TheClient and
// EchoSocket, keep a fixed number of requests in flight and send a new one for each reply until
// kRounds have come back. Their rates meet in g_perSecond, from which main prints the ratios
// before it ends the children listed in g_children.
extern char** environ;

using namespace VurUrar;
using namespace VurUrar::TavLenIPC;

namespace {

// Round trips in one benchmark iteration; the window is part of this number, not added to it.
const int kRounds = 20000;
// ServeEcho and EchoSocket both turn this name into a path with EndpointPath, so they meet only
// while they share it.
const wchar_t kEchoPipe[] = L"bench-echo";
// Keyed by kind and window, such as "channel/32"; main builds the same keys, so a change of format
// has to be made in both places.
std::map<std::string, double> g_perSecond;
std::vector<pid_t> g_children;

// ---- the serving copies ---------------------------------------------------------------------

struct StartAction : CServerActionBase {
  int DoServerAction(CIPCServerCommandPBBase* command) override {
    command->OnComplete(0);
    return 0;
  }
};

// Both callbacks hold the locals by reference, which works because Run keeps this function on the
// stack while requests are served. A nonzero code from Init's callback quits the loop and so ends
// the child.
int ServeIpc() {
  auto loop = std::make_shared<CMessageLoop>();
  CCommandFactoryBase factory;
  factory.RegisterCmd(
      22212,
      boost::make_shared<
          CCmdCreator<CIPCRspCommand<ipc::CSyncStartReq, ipc::CSyncStartRsp, StartAction>>>());
  CIpcTavlenDaemonServerProxy proxy;
  proxy.Init(loop, [&](int code) {
    if (code != 0) loop->Quit();
  });
  proxy.SubscribeOnPBReqCallBack(
      [&](PBReplySlot reply, const ipc::MsgHead& head, const ipc::MsgBody& body) {
        return factory.GetFlowCmdByCmdid(reply, head, body);
      });
  loop->Run();
  return 0;
}

// Echoes every whole frame back as it came.
int ServeEcho() {
  uint32_t error = 0;
  int listener = ipcsock::Listen(ipcsock::EndpointPath(kEchoPipe), &error);
  if (listener < 0) return 1;
  // Serves one client at a time: the next Accept comes only after recv has returned 0 or an error
  // for the current one. A failed Accept goes back to the wait in poll.
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    ::poll(&p, 1, -1);
    int fd = ipcsock::Accept(listener);
    if (fd < 0) continue;
    // A new reader for each connection, so a frame cut off by one client cannot run into the bytes
    // of the next.
    ipcframe::FrameReader reader;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      reader.Feed(buf.data(), size_t(n), [&](uint32_t headSize, const char* data, size_t size) {
        unsigned char header[8];
        // The total counts the four bytes of the head size and the data, but not itself: with 20
        // bytes of data it is 24, and 28 bytes go out. The head size follows with its highest byte
        // first.
        ipcframe::PutFrameTotal(size + 4, header);
        header[4] = static_cast<unsigned char>(headSize >> 24);
        header[5] = static_cast<unsigned char>(headSize >> 16);
        header[6] = static_cast<unsigned char>(headSize >> 8);
        header[7] = static_cast<unsigned char>(headSize);
        ipcsock::WriteAll(fd, header, sizeof header, data, size);
      });
    }
    ipcsock::Close(fd);
  }
}

void SpawnSelf(const char* mode) {
  char self[4096];
  // readlink writes no terminator, so one byte is held back for it. On failure n is -1 and the
  // path becomes empty.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  char* argv[] = {self, const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  // Only a child that really started is recorded, since main signals and waits for each pid in the
  // list. The child gets this process's environment, including the XDG_RUNTIME_DIR that main has
  // set.
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) g_children.push_back(pid);
}

// ---- the channel ----------------------------------------------------------------------------

struct Client {
  CIpcTavlenDaemonClientProxy proxy;
  bool connected = false;
  // Turns the asynchronous start into a blocking one. The callback writes to locals of this
  // constructor, so the constructor must not return before done is signalled. Retries are set up
  // before the start because the server was spawned only a moment ago and may not be listening
  // yet.
  Client() {
    CWaitableEvent done;
    int result = -1;
    proxy.GetCmdMgr()->SetConnectRetry(200, 25);
    proxy.StartupOmbrix(
        [&](int code) {
          result = code;
          done.Signal();
        },
        0);
    done.Wait();
    connected = result == 0;
  }
};

// The server is spawned and the connection made on the first call only; both window sizes then
// share that client. It is never deleted.
Client& TheClient() {
  static Client* client = [] {
    SpawnSelf("--serve-ipc");
    return new Client;
  }();
  return *client;
}

// Counters of one iteration, changed from the reply callbacks. toSend holds the requests still to
// be sent after the opening window, toReceive the replies still awaited.
struct Flight {
  std::atomic<int> toSend{0};
  std::atomic<int> toReceive{0};
  CWaitableEvent done;
};

// Each reply sends the next request, which keeps the window full. With a window of 32, toSend
// starts at 19968, so 32 + 19968 = 20000 requests go out; the last 32 replies find it at 0 or
// below and send nothing. toReceive is lowered last, and the reply that takes it from 1 to 0 wakes
// the benchmark.
void SendOne(CIpcTavlenDaemonClientMgr* mgr, Flight* flight) {
  ipc::CSyncStartReq req;
  req.sync_times = 1;
  mgr->m_cmdSyncStart(req, [mgr, flight](const ipc::CSyncStartReq&, const ipc::CSyncStartRsp&) {
    if (flight->toSend.fetch_sub(1) > 0) SendOne(mgr, flight);
    if (flight->toReceive.fetch_sub(1) == 1) flight->done.Signal();
  });
}

void BM_ChannelRoundTrip(benchmark::State& state) {
  Client& client = TheClient();
  if (!client.connected) {
    state.SkipWithError("no connection");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  double total = 0;
  // The window has to be from 1 to kRounds: with 0 nothing would be sent and the wait would never
  // end.
  for (auto _ : state) {
    Flight flight;
    flight.toSend = kRounds - window;
    flight.toReceive = kRounds;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < window; ++i) SendOne(client.proxy.GetCmdMgr().get(), &flight);
    flight.done.Wait();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  // Rate over all iterations: 5 iterations of 20000 rounds in 2.5 s give 40000 per second.
  g_perSecond["channel/" + std::to_string(window)] = kRounds * state.iterations() / total;
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// ---- the plain echo -------------------------------------------------------------------------

std::string RequestFrame() {
  ipc::MsgHead head;
  head.set_seq(1);
  head.set_type(ipc::MsgHead::ReqMsg);
  head.set_cmd(22212);
  head.set_notify(false);
  ipc::MsgBody body;
  ipc::PackReqBody(ipc::CSyncStartReq{1}, &body);
  std::string message = ipcframe::EncodeMessage(head, body);
  unsigned char total[4];
  ipcframe::PutFrameTotal(message.size(), total);
  return std::string(reinterpret_cast<char*>(total), 4) + message;
}

// Tries for about 10 s (400 times 25 ms) while the child starts to listen. The result is kept,
// even a -1, so a later benchmark does not wait again.
int EchoSocket() {
  static int fd = [] {
    SpawnSelf("--serve-echo");
    std::string path = ipcsock::EndpointPath(kEchoPipe);
    for (int i = 0; i < 400; ++i) {
      uint32_t error = 0;
      int s = ipcsock::Connect(path, &error);
      if (s >= 0) return s;
      ::usleep(25000);
    }
    return -1;
  }();
  return fd;
}

void BM_EchoRoundTrip(benchmark::State& state) {
  int fd = EchoSocket();
  if (fd < 0) {
    state.SkipWithError("no echo server");
    return;
  }
  const int window = static_cast<int>(state.range(0));
  const std::string frame = RequestFrame();
  std::vector<char> buf(64 * 1024);
  double total = 0;
  for (auto _ : state) {
    ipcframe::FrameReader reader;
    int sent = 0, received = 0;
    auto start = std::chrono::steady_clock::now();
    for (; sent < window; ++sent) ipcsock::WriteAll(fd, frame.data(), frame.size(), nullptr, 0);
    while (received < kRounds) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      int got = 0;
      // One recv may bring several replies or only part of one; the reader keeps the rest and
      // calls back for whole frames only.
      reader.Feed(buf.data(), size_t(n), [&](uint32_t, const char*, size_t) { ++got; });
      received += got;
      // One new request for each reply, up to kRounds in all. The socket is shared by the
      // iterations, so a request beyond that number would leave its reply for the next one to
      // count.
      for (int i = 0; i < got && sent < kRounds; ++i, ++sent)
        ipcsock::WriteAll(fd, frame.data(), frame.size(), nullptr, 0);
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  g_perSecond["echo/" + std::to_string(window)] = kRounds * state.iterations() / total;
  state.SetItemsProcessed(state.iterations() * kRounds);
}

// The arguments are the window sizes; main looks up the same two, so a new size needs adding there
// too. Manual time makes the library use the value given to SetIterationTime.
BENCHMARK(BM_ChannelRoundTrip)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_EchoRoundTrip)
    ->Arg(1)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The serving modes come first, so a child keeps the runtime folder it inherited and does not
  // make one of its own.
  if (argc >= 2 && std::strcmp(argv[1], "--serve-ipc") == 0) return ServeIpc();
  if (argc >= 2 && std::strcmp(argv[1], "--serve-echo") == 0) return ServeEcho();
  char dir[] = "/tmp/ipcbenchXXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("XDG_RUNTIME_DIR", dir, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const char* window : {"1", "32"}) {
    // A benchmark that was skipped or filtered out left no entry; the lookup then gives 0 and the
    // line is not printed.
    double channel = g_perSecond["channel/" + std::string(window)];
    double echo = g_perSecond["echo/" + std::string(window)];
    if (channel > 0 && echo > 0)
      std::printf(
          "round trips per second, %s in flight: channel %.0f, echo %.0f, ratio %.2f (goal: at "
          "least 0.70)\n",
          window, channel, echo, channel / echo);
  }
  for (pid_t pid : g_children) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  // _Exit does not flush the standard streams, so the ratios could be lost without this.
  std::fflush(stdout);
  std::_Exit(0);  // the client's threads are not wound down: the servers are gone already
}

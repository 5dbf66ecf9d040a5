// The proxy connection test on worker threads, its answer delivered on the caller's loop.
#include "TavlenFrontend/config/ProxyCheck.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "TavlenFetch/HttpServiceMain.h"
#include "platform/win/net_info.h"

namespace VurUrar {
namespace GUI {
namespace configui {
namespace {

std::mutex g_pingLock;
ProxyPing g_ping;

int Ping(const std::string& host, uint16_t port) {
  ProxyPing ping;
  {
    std::lock_guard<std::mutex> lock(g_pingLock);
    ping = g_ping;
  }
  if (ping) return ping(host, port);
  return winplat::net::Source().TcpReachable(host, port, kProxyCheckTimeoutMs) ? 0 : -98;
}

// The running and finished checks; finished ones are joined when the next starts, the rest
// at exit (each is bounded by its time-out).
class Workers {
 public:
  ~Workers() { JoinAll(); }

  void Start(std::function<void()> work) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::vector<Worker> done;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->finished->load()) {
          done.push_back(std::move(*it));
          it = m_workers.erase(it);
        } else {
          ++it;
        }
      }
      m_workers.push_back({std::thread([work, finished] {
                             work();
                             finished->store(true);
                           }),
                           finished});
    }
    for (Worker& w : done) w.thread.join();
  }

  void JoinAll() {
    std::vector<Worker> all;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      all.swap(m_workers);
    }
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex m_lock;
  std::vector<Worker> m_workers;
};

Workers& TheWorkers() {
  static Workers workers;
  return workers;
}

}  // namespace

void SetProxyPingForTesting(ProxyPing ping) {
  std::lock_guard<std::mutex> lock(g_pingLock);
  g_ping = std::move(ping);
}

void CheckProxy(const std::string& host, uint16_t port, std::function<void(int)> done) {
  // Made here: the answer goes to this thread's loop.
  auto target = std::make_shared<Http::Base::DeliveryTarget>();
  TheWorkers().Start([host, port, done, target] {
    const int result = Ping(host, port);
    target->Post([done, result] { done(result); });
  });
}

void WaitForProxyChecksForTesting() { TheWorkers().JoinAll(); }

}  // namespace configui
}  // namespace GUI
}  // namespace VurUrar

// The network information over a scripted network, and its watcher: the start-up notice, the
// announcements of a lost and a regained connection, the long outage, and a stop that waits for
// the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/netwatch/IPCheck.h"
#include "TavlenFrontend/netwatch/NetInfoEx.h"
#include "platform/win/clock.h"
#include "platform/win/net_info.h"

namespace {

using namespace VurUrar;

// Runs CNetInfoEx and the CIPCheck watcher against a fake network that the fixture installs as the
// process-wide source. A test changes Network and the tick count while the watcher is parked in
// Stepper::Wait, lets one poll run with Step, and then reads the posted messages through
// Receiver::Take. The watcher polls on its own thread, so Network and Stepper guard their state
// with mutexes. The wait hook has to be in place before the watcher starts, and Stepper has to be
// stopped before the watcher is.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  winplat::net::ParseDotted(text, &a);
  return a;
}

// A network of one adapter whose default route comes and goes.
class Network : public winplat::net::INetSource {
 public:
  bool Routes(std::vector<winplat::net::Route>* routes) override {
    std::lock_guard<std::mutex> g(lock);
    routes->clear();
    // The two zeros make this the default route, and the 2 is the interface index that the address
    // row and the adapter also carry. When disconnected the list is empty but the call still
    // succeeds, so the code under test sees a network without routes and not a failed query.
    if (connected) routes->push_back({0, 0, Ip(gateway.c_str()), 2, 100});
    return true;
  }
  bool Addresses(std::vector<winplat::net::AddressRow>* rows) override {
    std::lock_guard<std::mutex> g(lock);
    rows->clear();
    if (connected) rows->push_back({Ip(address.c_str()), Ip("255.255.255.0"), 2});
    return true;
  }
  bool Adapters(std::vector<winplat::net::Adapter>* adapters) override {
    {
      std::unique_lock<std::mutex> g(lock);
      // Counted before the wait, so a test can see that a thread is inside the call while it is
      // being held.
      ++inFlight;
      // The wait gives up the lock while it sleeps; otherwise a test could neither read inFlight
      // nor clear hold.
      held.wait(g, [&] { return !hold; });
    }
    std::lock_guard<std::mutex> g(lock);
    --inFlight;
    adapters->clear();
    winplat::net::Adapter a;
    a.name = "eth0";
    a.description = "eth0";
    a.type = 6;
    a.ifIndex = 2;
    a.macLength = 6;
    const unsigned char mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
    std::memcpy(a.mac, mac, 6);
    if (connected) {
      // A disconnected adapter stays in the list but has no address and no gateway. The watcher
      // therefore sees the adapter data change, not the card vanish.
      a.addresses.push_back({address, "255.255.255.0"});
      a.gateways.push_back({gateway, "0.0.0.0"});
    }
    adapters->push_back(a);
    return true;
  }
  bool ArpLookup(uint32_t ip, unsigned char mac[6]) override {
    if (ip != Ip(gateway.c_str())) return false;
    const unsigned char g[6] = {0xaa, 0xbb, 0xcc, 0, 1, 2};
    std::memcpy(mac, g, 6);
    return true;
  }
  std::string HostName() override { return "desk"; }
  bool TcpReachable(const std::string&, uint16_t, int) override { return true; }

  // Takes the lock because the watcher thread reads the same fields during a poll. The change
  // shows at the next query.
  void Set(bool on, const std::string& ip = "192.168.1.10") {
    std::lock_guard<std::mutex> g(lock);
    connected = on;
    address = ip;
  }
  std::mutex lock;
  std::condition_variable held;
  bool hold = false;
  int inFlight = 0;
  bool connected = true;
  std::string address = "192.168.1.10", gateway = "192.168.1.1";
};

// The watcher's waits, one poll per Step.
class Stepper {
 public:
  // Stands in for the watcher's timed wait and runs on its thread: true tells it to stop, false
  // that the time has passed. The handle is ignored, so only a token or Stop ends the wait.
  bool Wait(HANDLE, DWORD ms) {
    std::unique_lock<std::mutex> g(m_lock);
    EXPECT_EQ(800u, ms);
    ++m_entered;
    m_cv.notify_all();
    m_cv.wait(g, [&] { return m_tokens > 0 || m_stop; });
    // Looked at before the tokens, so a leftover token cannot start another poll after Stop.
    if (m_stop) return true;
    --m_tokens;
    return false;
  }
  // Lets one poll run and waits until it is done.
  void Step() {
    std::unique_lock<std::mutex> g(m_lock);
    // A poll is over when the watcher comes back to Wait. With m_entered at 1 the target is 2: the
    // token ends the current wait, the poll runs, and the next entry makes it 2. This needs the
    // watcher to be in Wait already, or its first entry would count as a finished poll; hence
    // WaitForFirstWait.
    const int target = m_entered + 1;
    ++m_tokens;
    m_cv.notify_all();
    m_cv.wait(g, [&] { return m_entered >= target; });
  }
  void WaitForFirstWait() {
    std::unique_lock<std::mutex> g(m_lock);
    m_cv.wait(g, [&] { return m_entered >= 1; });
  }
  void Stop() {
    std::lock_guard<std::mutex> g(m_lock);
    // Stays set, so each later Wait returns true at once.
    m_stop = true;
    m_cv.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  int m_entered = 0, m_tokens = 0;
  bool m_stop = false;
};

// Changed only while no poll is running; the mutex taken in Step then carries the new value to the
// watcher thread.
uint64_t g_ticks = 100000;
uint64_t Ticks() { return g_ticks; }

// A window of this thread that keeps every message it receives.
struct Receiver {
  // Shared by all receivers, because the window procedure is static and has no receiver to store
  // into.
  static std::vector<MSG>& Got() {
    static std::vector<MSG> got;
    return got;
  }
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    // RegisterWindowMessageW hands out numbers from 0xC000 up, so this keeps the registered
    // messages and the event message and leaves out ordinary window traffic such as creation.
    if (m >= 0xC000 || m == kNetStatusEventMessage) Got().push_back(MSG{h, m, w, l, 0, {0, 0}});
    return DefWindowProcW(h, m, w, l);
  }
  Receiver() {
    // A class name can be registered only once per process, while each receiver makes its own
    // window; the static initializer runs just the first time.
    static bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = &Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"NetwatchReceiver";
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    hwnd = CreateWindowExW(0, L"NetwatchReceiver", L"", 0, 0, 0, 0, 0, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
    Got().clear();
  }
  ~Receiver() { DestroyWindow(hwnd); }
  // Delivers what was posted and returns it, then forgets it.
  std::vector<MSG> Take() {
    // Has to run on the thread that created the window, since PeekMessageW sees only the calling
    // thread's queue. Dispatching leads to Proc, which fills Got.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    std::vector<MSG> got;
    // The swap leaves the shared list empty, so the next Take returns only what came later.
    got.swap(Got());
    return got;
  }
  HWND hwnd;
};

class NetwatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frontendtest::UseTemporaryHome();
    winplat::net::SetSourceForTesting(&network);
    CNetInfoEx::ResetProcessValuesForTesting();
    g_ticks = 100000;
    winplat::SetTickSourceForTesting(&Ticks);
  }
  // The wait hook refers to a Stepper local to the test, and the network dies with the fixture, so
  // neither may stay installed.
  void TearDown() override {
    CIPCheck::SetWaitForTesting(nullptr);
    winplat::SetTickSourceForTesting(nullptr);
    winplat::net::SetSourceForTesting(nullptr);
  }
  Network network;
};

TEST_F(NetwatchTest, TheActiveAdapterItsGatewayAndTheDefaultRouteAreFound) {
  CNetInfoEx net;
  EXPECT_EQ(1, net.IsConnected());
  EXPECT_EQ(L"192.168.1.10", net.GetActiveIP_STRING());
  EXPECT_EQ(L"eth0", net.FindActiveNetAdapter());
  CZentStringW wifi, mac, gateway, gatewayMac;
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  int wireless = -1;
  net.GetActiveNetCardInfo(wifi, mac, gateway, gatewayMac, &wireless);
  EXPECT_EQ(L"52-54-00-12-34-56", mac);
  EXPECT_EQ(L"192.168.1.1", gateway);
  EXPECT_EQ(L"aa-bb-cc-00-01-02", gatewayMac);
  EXPECT_EQ(0, wireless);
  EXPECT_EQ(L"52-54-00-12-34-56", net.GetMacAddrAsDevID());
  EXPECT_EQ(L"desk", net.GetPCName());
  // No default route: disconnected, and no adapter carries address 0.
  network.Set(false);
  EXPECT_EQ(0, net.GetLocalNetConnectionStatus(nullptr));
  EXPECT_EQ(L"", net.FindActiveNetAdapter());
  // The strings still hold the connected values, so the zero address below shows that they are
  // overwritten.
  net.GetActiveNetCardInfo(wifi, mac, gateway, gatewayMac, &wireless);
  EXPECT_EQ(L"00-00-00-00-00-00", mac);
  EXPECT_EQ(L"00-00-00-00-00-00", CNetInfoEx::GetGatewayMacAddr(L"192.168.1.10", L"0.0.0.0"));
}

TEST_F(NetwatchTest, AddressListsCompareAsSetsOfTheSameLength) {
  auto list = [](std::vector<const char*> texts) {
    _IP_LIST l;
    for (const char* t : texts) {
      std::array<char, 16> a{};
      // The longest dotted address has 15 characters; the zeroed 16th byte always ends the text.
      std::strncpy(a.data(), t, 15);
      l.addresses.push_back(a);
      l.masks.push_back(a);
      ++l.count;
    }
    return l;
  };
  EXPECT_EQ(1, CNetInfoEx::CompareIPAddress(list({}), list({})));
  EXPECT_EQ(1, CNetInfoEx::CompareIPAddress(list({"10.0.0.1", "10.0.0.2"}),
                                            list({"10.0.0.2", "10.0.0.1"})));
  EXPECT_EQ(0, CNetInfoEx::CompareIPAddress(list({"10.0.0.1"}), list({"10.0.0.1", "10.0.0.2"})));
  EXPECT_EQ(0, CNetInfoEx::CompareIPAddress(list({"10.0.0.1"}), list({"10.0.0.3"})));
  const _IP_LIST gateways = list({"172.16.0.1", "192.168.1.1"});
  EXPECT_EQ(L"192.168.1.1", CNetInfoEx::GetGatewayIp(L"192.168.1.10", L"255.255.255.0", gateways));
  EXPECT_EQ(L"", CNetInfoEx::GetGatewayIp(L"10.1.1.1", L"255.255.255.0", gateways));
  EXPECT_EQ(L"", CNetInfoEx::GetGatewayIp(L"bad", L"255.255.255.0", gateways));
}

TEST_F(NetwatchTest, TheWatcherAnnouncesTheStateLossReturnAndALongOutage) {
  // The same text yields the same number everywhere in a session, so these match the watcher's
  // messages only while the texts are identical.
  const UINT startup = RegisterWindowMessageW(L"TAVLEN_RUN_{AFCD430A-4894-4cee-9815-DB29841355A0}");
  const UINT netStatus = RegisterWindowMessageW(L"WM_NETCONNSTATUS");
  Receiver receiver;
  network.Set(false);
  CNetInfoEx net;
  Stepper stepper;
  CIPCheck::SetWaitForTesting([&](HANDLE h, DWORD ms) { return stepper.Wait(h, ms); });
  CIPCheck watcher;
  watcher.AddEventListenerWnd(receiver.hwnd);
  // If it were listed twice, each poll below would deliver two messages instead of one.
  watcher.AddEventListenerWnd(receiver.hwnd);  // listed once
  watcher.SetStartupNotice(1);
  watcher.Start();
  stepper.WaitForFirstWait();
  // Disconnected: the start-up message with 0 on every poll.
  for (int i = 0; i < 3; ++i) {
    stepper.Step();
    auto got = receiver.Take();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(startup, got[0].message);
    EXPECT_EQ(0u, got[0].wParam);
  }
  // Connected again (adapters changed): the start-up message once with 1, then the connection
  // notices; the machine ran long enough, so the long-outage event comes first.
  g_ticks = 7300000;
  network.Set(true);
  stepper.Step();
  auto got = receiver.Take();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(startup, got[0].message);
  EXPECT_EQ(1u, got[0].wParam);
  EXPECT_EQ(kNetStatusEventMessage, got[1].message);
  EXPECT_EQ(kEventBackAfterLongOutage, got[1].wParam);
  EXPECT_EQ(netStatus, got[2].message);
  EXPECT_EQ(1u, got[2].wParam);
  EXPECT_EQ(kEventNetChanged, got[3].wParam);
  EXPECT_EQ(1, got[3].lParam);
  stepper.Step();
  EXPECT_TRUE(receiver.Take().empty());  // no more start-up messages, nothing changed
  // The cable goes: "WM_NETCONNSTATUS" 0 and event 11000 with 0.
  g_ticks = 8000000;
  network.Set(false);
  stepper.Step();
  got = receiver.Take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(netStatus, got[0].message);
  EXPECT_EQ(0u, got[0].wParam);
  EXPECT_EQ(kEventNetChanged, got[1].wParam);
  EXPECT_EQ(0, got[1].lParam);
  // Back within two hours: no long-outage event.
  g_ticks = 8000000 + 7199999;
  // Counted from the loss at 8,000,000, this is 1 ms short of the 7,200,000 limit.
  network.Set(true);
  stepper.Step();
  got = receiver.Take();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(netStatus, got[0].message);
  EXPECT_EQ(1u, got[0].wParam);
  // Gone, then back after 7,200,000 ms: event 11001 first.
  network.Set(false);
  stepper.Step();
  // Throws away the notices of the loss, so the next Take holds only those of the return.
  receiver.Take();
  // From 15,199,999 to 22,399,999: exactly the limit, which already counts as a long outage.
  g_ticks += 7200000;
  network.Set(true);
  stepper.Step();
  got = receiver.Take();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(kEventBackAfterLongOutage, got[0].wParam);
  EXPECT_EQ(netStatus, got[1].message);
  // Must come before the watcher's Stop, which waits for a thread that would otherwise stay in
  // Stepper::Wait.
  stepper.Stop();
  watcher.Stop();
  EXPECT_FALSE(watcher.IsRunning());
}

TEST_F(NetwatchTest, StopWaitsForAThreadHeldInANetworkCall) {
  CNetInfoEx net;
  Stepper stepper;
  CIPCheck::SetWaitForTesting([&](HANDLE h, DWORD ms) { return stepper.Wait(h, ms); });
  CIPCheck watcher;
  watcher.Start();
  stepper.WaitForFirstWait();
  {
    std::lock_guard<std::mutex> g(network.lock);
    network.hold = true;
  }
  // A poll that the network holds: the thread is inside the adapter query.
  std::thread poll([&] { stepper.Step(); });
  // Once inFlight is 1, the watcher has used its token and sits in Adapters. The lock is dropped
  // on each turn so that the thread can get in.
  for (;;) {
    std::lock_guard<std::mutex> g(network.lock);
    if (network.inFlight == 1) break;
  }
  // Set while the thread is held, so its next Wait ends it instead of asking for another token.
  stepper.Stop();
  // Stop blocks, so it runs on another thread and leaves this one free to release the network.
  std::future<void> stopped = std::async(std::launch::async, [&] { watcher.Stop(); });
  // Longer than any give-up bound: Stop is still waiting, and the thread still runs.
  EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(2300)));
  {
    std::lock_guard<std::mutex> g(network.lock);
    network.hold = false;
  }
  network.held.notify_all();
  stopped.get();
  // Step returns because the freed watcher enters Wait once more, which raises m_entered to its
  // target.
  poll.join();
  std::lock_guard<std::mutex> g(network.lock);
  EXPECT_EQ(0, network.inFlight);  // the thread had left the call when Stop returned
  EXPECT_FALSE(watcher.IsRunning());
}

}  // namespace

// The network manager's side of the socket transport: start and stop of the worker and the
// connection manager, the send and log-report entry points, and the account key settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <boost/asio/post.hpp>
#include <future>
#include <string>
#include <thread>

#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/transport/LegacyTransport.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using namespace transport_test;

namespace {

// A request that counts as valid but fails to pack. With IsValid true and Serialize false, the
// reason that reaches the report callback is kReasonPackFailed, and the send test needs no server
// that answers.
class NeverPacks : public ITransportRequest {
 public:
  bool Serialize(std::vector<unsigned char>&) override { return false; }
  bool DeSerializeRet(const OmbrixNet::HttpHeader&, const OmbrixNet::OmbrixBinPacket&) override {
    return false;
  }
  bool IsValid() override { return true; }
  uint32_t GetMsgId() override { return 1; }
  uint32_t GetTimeout() override { return 0; }
  void SetRespStatus(int) override {}
};

// Puts the text into config.ini inside a fresh directory and returns the path, or an empty string
// if the directory cannot be made. mkdtemp writes the final name over the X characters, so dir has
// to be a writable array. The caller removes the file.
std::string WriteIni(const std::string& text) {
  char dir[] = "/tmp/transport_ini_XXXXXX";
  if (!::mkdtemp(dir)) return "";
  const std::string path = std::string(dir) + "/config.ini";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return path;
}

}  // namespace

TEST(LegacyTransport, EachStartBuildsANewConnectionManagerAndStopDropsIt) {
  // Declared before the transport, so it is destroyed after it: the transport's worker runs this
  // io_context and must not outlive it.
  boost::asio::io_context io;
  CLegacyTransport transport;
  EXPECT_EQ(transport.GetConnectionMgr(), nullptr);
  ASSERT_TRUE(transport.Start(io));
  // A running transport refuses a second Start with false.
  EXPECT_FALSE(transport.Start(io));
  std::shared_ptr<CConnectionMgr> first = transport.GetConnectionMgr();
  ASSERT_NE(first, nullptr);
  // The worker runs the io_context: a posted task runs.
  std::promise<void> ran;
  boost::asio::post(io, [&] { ran.set_value(); });
  // The wait is bounded, so a worker that never runs shows up as a failed check and not as a hung
  // test.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  transport.Stop();
  EXPECT_EQ(transport.GetConnectionMgr(), nullptr);
  // After Stop the transport has let go of its manager, but this shared_ptr still kept the old one
  // alive. It is dropped before the same io_context is started again.
  first.reset();
  ASSERT_TRUE(transport.Start(io));
  EXPECT_NE(transport.GetConnectionMgr(), nullptr);
  transport.Stop();
}

// If Stop held a lock while it waited for the worker, and GetConnectionMgr needed that lock,
// neither would ever return. The test forces this overlap: the task enters and waits, Stop begins
// on another thread, and only then may the task ask for the manager.
TEST(LegacyTransport, StopDoesNotWaitForAWorkerTaskThatAsksForTheConnectionManager) {
  boost::asio::io_context io;
  CLegacyTransport transport;
  ASSERT_TRUE(transport.Start(io));
  std::promise<void> entered, release;
  std::promise<bool> sawManager;
  // A plain future cannot be copied into the lambda, a shared_future can.
  std::shared_future<void> go = release.get_future().share();
  boost::asio::post(io, [&, go] {
    entered.set_value();
    // Keeps the worker busy inside the task until Stop is under way. The limit lets the task end
    // even if the release never comes.
    go.wait_for(std::chrono::milliseconds(kWaitMs));
    sawManager.set_value(transport.GetConnectionMgr() != nullptr);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::milliseconds(kWaitMs)),
            std::future_status::ready);
  // Stop runs on its own thread because it blocks until the task ends, and this thread still has
  // to release the task.
  std::future<void> stopping = std::async(std::launch::async, [&] { transport.Stop(); });
  // Stop has stopped the io_context and now waits for the worker's task.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!io.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // Released only after the loop above, so that the task's GetConnectionMgr call falls into the
  // time when Stop is waiting.
  release.set_value();
  if (stopping.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop and the worker's task wait for each other";
    // _Exit does not flush stdio, so without this the failure message could be lost. A plain
    // return would not do either: the destructor of a future from std::async blocks until Stop
    // returns.
    std::fflush(stdout);
    std::_Exit(1);  // the threads cannot be joined
  }
  // The value is there by now, since Stop returned only after the worker's task had finished.
  EXPECT_FALSE(sawManager.get_future().get()) << "a stopping transport has no connection manager";
}

TEST(LegacyTransport, ASendReportsItsReasonThroughTheSettings) {
  boost::asio::io_context io;
  CLegacyTransport transport;
  std::promise<int> reason;
  RequestSettings settings;
  // A promise takes one value and throws on a second, so the test relies on the request being
  // reported once.
  settings.report = [&](ITransportRequest*, int r) { reason.set_value(r); };
  transport.SetRequestSettings(settings);
  ASSERT_TRUE(transport.Start(io));
  // The transport gets the bare address of this local. The request has to live until the report
  // has come, and Stop ends the worker before it goes out of scope.
  NeverPacks request;
  ConnectionProxy direct;
  direct.kind = 1;
  transport.HandleSend(&request, "127.0.0.1", 9, direct, 15000, 3);
  auto future = reason.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_EQ(future.get(), kReasonPackFailed);
  transport.Stop();
}

TEST(LegacyTransport, ALogReportWithoutAConfiguredServerSendsNothing) {
  Listener server;
  boost::asio::io_context io;
  CLegacyTransport transport;
  ASSERT_TRUE(transport.Start(io));
  transport.ReportUploadLogInfo(42, UploadLogInfo());
  // The worker has run everything posted before this.
  std::promise<void> flushed;
  boost::asio::post(io, [&] { flushed.set_value(); });
  flushed.get_future().wait_for(std::chrono::milliseconds(kWaitMs));
  EXPECT_EQ(transport.GetConnectionMgr()->LogPoolSize(), 0u);
  transport.Stop();
  // Looked at after Stop, when the worker can no longer open a connection, so no waiting time is
  // needed.
  EXPECT_EQ(server.Accept(0), -1);
}

TEST(LegacyTransport, AConfiguredLogReportReachesTheServer) {
  Listener server;
  boost::asio::io_context io;
  CLegacyTransport transport;
  LogReportSettings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  // Set before Start, so the server is known by the time the first report is made.
  transport.SetLogReportSettings(settings);
  ASSERT_TRUE(transport.Start(io));
  transport.ReportUploadLogInfo(42, UploadLogInfo());
  const int c = server.Accept();
  ASSERT_GE(c, 0);
  // Only the start marker 0x02 is checked here, as proof that a report packet arrived.
  EXPECT_EQ(ReadBytes(c, 1), std::string(1, '\x02'));
  ::close(c);
  transport.Stop();
}

TEST(NetKeySettings, TheSameKeyDuringAReloginChangesNothingANewOneClearsTheRequest) {
  CNetKeySettings keys;
  const unsigned char first[] = {0x0A, 0xBC};
  const unsigned char other[] = {0x0A, 0xBD};
  const unsigned char session[] = {'s', 'k'};
  EXPECT_EQ(keys.SetUserClientKey(7, first, 2, session, 2), 1);
  // The key bytes are kept as upper-case hex text: 0A BC becomes the four characters 0ABC. The
  // session key is kept as its own characters instead.
  EXPECT_EQ(keys.GetSignatureW(), L"0ABC");
  EXPECT_EQ(keys.GetSkey(), L"sk");
  keys.SetRelogin(true);
  // While a relogin is requested, the same key is answered with 0 and the whole call is dropped.
  // That includes the new account number, so 7 stays below and 8 is never seen.
  EXPECT_EQ(keys.SetUserClientKey(8, first, 2, session, 2), 0);
  uint64_t uin = 0;
  std::vector<unsigned char> sig, sk;
  keys.GetUserClientKey(&uin, &sig, &sk);
  EXPECT_EQ(uin, 7u);
  EXPECT_EQ(keys.SetUserClientKey(9, other, 2, session, 2), 1);
  // The request is cleared: the same key again is taken.
  EXPECT_EQ(keys.SetUserClientKey(9, other, 2, session, 2), 1);
  keys.GetUserClientKey(&uin, &sig, &sk);
  EXPECT_EQ(uin, 9u);
  // The signature comes out as the bytes of its hex text, four of them here, not as the two raw
  // key bytes.
  EXPECT_EQ(std::string(sig.begin(), sig.end()), "0ABD");
  EXPECT_EQ(keys.GetKeyType(), 16u);
}

TEST(NetKeySettings, SignatureAgentAndClear) {
  CNetKeySettings keys;
  EXPECT_EQ(keys.GetUserAgent(), "Yomo_Folder_Client");
  keys.SetUserClientKey(std::wstring(L"k\u00e9y"));
  // The wide text comes back as UTF-8: U+00E9 turns into the two bytes C3 A9, so three characters
  // give four bytes.
  EXPECT_EQ(keys.GetSignature(), "k\xc3\xa9y");
  keys.SetUserET(1);
  keys.SetUserAgent(L"agent");
  EXPECT_EQ(keys.GetUserAgent(), "agent");
  keys.Clear();
  EXPECT_EQ(keys.GetIsUserET(), 0);
  EXPECT_EQ(keys.GetSignature(), "");
  // Clear leaves the user agent empty and does not bring back the default that a new object starts
  // with.
  EXPECT_EQ(keys.GetUserAgent(), "");
}

TEST(NetKeySettings, SwitchPortIsOnUnlessTheSettingSaysOtherwise) {
  // A missing entry counts as on. Of the values tried only 1 keeps it on: 2 turns it off just as 0
  // does.
  struct Case {
    const char* ini;
    int expected;
  } cases[] = {{"[Config]\n", 1},
               {"[Config]\nSwitchPort=1\n", 1},
               {"[Config]\nSwitchPort=0\n", 0},
               {"[Config]\nSwitchPort=2\n", 0}};
  for (const Case& k : cases) {
    const std::string path = WriteIni(k.ini);
    // A new object for each case, so that no result carries over from the one before.
    CNetKeySettings keys;
    keys.LoadSwitchPort(path);
    EXPECT_EQ(keys.CanSwitchPort(), k.expected) << k.ini;
    std::remove(path.c_str());
  }
}

// The transport as the network manager runs it: started by Initialize, stopped by
// Uninitialize, its log-report server read from the user's config.ini.
TEST(LegacyTransportInManager, InitializeStartsItAndTheLogReportServerComesFromConfigIni) {
  char root[] = "/tmp/transport_home_XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  const std::string data = std::string(root) + "/data";
  ::mkdir(data.c_str(), 0700);
  ::mkdir((std::string(root) + "/run").c_str(), 0700);
  // All three variables point into the temporary tree before the manager is created, so its files
  // are looked for there and not in the real home directory.
  setenv("HOME", root, 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (std::string(root) + "/run").c_str(), 1);
  Listener server;
  FILE* f = std::fopen((data + "/config.ini").c_str(), "w");
  // The listener has to exist before the file is written, because its port goes into it.
  std::fprintf(f, "[LogReport]\nHost=127.0.0.1\nPort=%u\n", server.port());
  std::fclose(f);
  {
    COmbrixNetMgr manager;
    // The test keeps its own reference, so it can still question the transport after Uninitialize.
    auto transport = std::make_shared<CLegacyTransport>();
    manager.SetLegacyTransport(transport);
    EXPECT_EQ(transport->GetConnectionMgr(), nullptr);
    ASSERT_EQ(manager.Initialize(), 1);
    std::shared_ptr<CConnectionMgr> first = transport->GetConnectionMgr();
    ASSERT_NE(first, nullptr);
    // The test never calls SetLogReportSettings, so a connection at the listener shows that
    // Initialize passed on the server from the file.
    transport->ReportUploadLogInfo(manager.GetUserUin(), UploadLogInfo());
    const int c = server.Accept();
    ASSERT_GE(c, 0);
    EXPECT_EQ(ReadBytes(c, 1), std::string(1, '\x02'));
    ::close(c);
    manager.Uninitialize();
    EXPECT_EQ(transport->GetConnectionMgr(), nullptr);
    ASSERT_EQ(manager.Initialize(), 1);
    // first still holds the old manager, so a new one cannot get the same address and the
    // comparison is sound.
    EXPECT_NE(transport->GetConnectionMgr(), first);
    manager.Uninitialize();
  }
  // rmdir removes only empty directories, so the order is the file, the two subdirectories, then
  // the root.
  std::remove((data + "/config.ini").c_str());
  ::rmdir((std::string(root) + "/run").c_str());
  ::rmdir(data.c_str());
  ::rmdir(root);
}

// Helpers of the server command library's tests: a private home, a push SDK stand-in over a
// drive service in a temporary folder that can hold requests back or answer them itself, and a
// service object with its owner loop, logged in to the drive service.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "TavlenWire/WireLog.h"
#include "TavlenKernel/TavlenKernel.h"
#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/Protocol.h"
#include "TavlenWire/WireLog.h"
#include "base/Thread.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/lyrn/LyrnSDK.h"
#include "platform/win/thread_name.h"

namespace kerneltest {

const auto kWait = std::chrono::seconds(30);

// HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR under a fresh folder (with the product folder).
inline std::string UsePrivateRoot(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
  std::filesystem::create_directories(tmpl + "/data/Zenvoro/TavlenDesk");
  std::filesystem::create_directories(tmpl + "/run");
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmpl + "/run").c_str(), 1);
  return tmpl;
}

class FuncTask : public VurUrar::CTask {
 public:
  explicit FuncTask(std::function<void()> fn) : fn_(std::move(fn)) {}
  void Run() override { fn_(); }

 private:
  std::function<void()> fn_;
};

// The push SDK stand-in over the drive service; while holding, requests wait here until the
// test releases them to the service or answers them itself (standing for the SDK's thread).
class HoldingSdk : public LyrnSDK {
 public:
  struct Sent {
    std::string body;
    std::string command;
    uint32_t taskId = 0;
    std::shared_ptr<LyrnTransferCallback> callback;
  };

  explicit HoldingSdk(std::shared_ptr<drivesvc::DriveService> service)
      : LyrnSDK(std::move(service)) {}

  int64_t sendRequest(const orbi::strutf8& body, const orbi::strutf8& command, uint32_t timeoutMs,
                      std::shared_ptr<LyrnTransferCallback> callback) override {
    Sent s{body, command, 0, callback};
    if (auto* p = dynamic_cast<OmbrixNet::CProtocol*>(callback.get())) s.taskId = p->GetId();
    bool hold;
    {
      std::lock_guard<std::mutex> g(mutex);
      sent.push_back(s);
      hold = holding;
      cv.notify_all();
    }
    if (hold) return static_cast<int64_t>(sent.size());
    return LyrnSDK::sendRequest(body, command, timeoutMs, callback);
  }

  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return cv.wait_for(g, kWait, [&] { return sent.size() >= n; });
  }
  Sent At(size_t i) {
    std::lock_guard<std::mutex> g(mutex);
    return sent.at(i);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mutex);
    return sent.size();
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> g(mutex);
    holding = on;
  }
  // A held request goes on to the drive service.
  void Release(size_t i) {
    Sent s = At(i);
    LyrnSDK::sendRequest(s.body, s.command, OmbrixNet::kRequestTimeoutMs, s.callback);
  }
  // A held request is answered with these bytes.
  void Answer(size_t i, const std::string& bytes) {
    At(i).callback->didReceviedData(std::make_shared<LyrnData>(bytes), LyrnErrorInfos());
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Sent> sent;
  bool holding = false;
};

// Log lines of this library and of the network library.
class LogCapture {
 public:
  LogCapture() {
    auto keep = [this](int, const std::string& module, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(module + ": " + text);
    };
    wirelog::SetObserverForTesting(keep);
  }
  ~LogCapture() {
    wirelog::SetObserverForTesting(nullptr);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The outcome of one server command call: the response and whether the slot ran on the owner
// loop.
template <typename Rsp>
struct Outcome {
  Rsp rsp;
  bool onOwner = false;
};

// The response type of a MoboxCMD member.
template <typename Member>
struct SlotResponse;
template <uint32_t Id, typename Req, typename Rsp>
struct SlotResponse<VurUrar::MoboxCMD<Id, Req, Rsp>> {
  typedef Rsp type;
};

// The service object with its two notifications to the UI recorded (and still sent).
class RecordingKernel : public VurUrar::CTavlenKernel {
 public:
  using CTavlenKernel::CTavlenKernel;
  std::vector<ipc::CNotifyUserSpaceInfoReq> SpaceNotices() {
    std::lock_guard<std::mutex> g(mutex);
    return spaces;
  }
  bool WaitSpaceNotice() {
    std::unique_lock<std::mutex> g(mutex);
    return cv.wait_for(g, kWait, [&] { return !spaces.empty(); });
  }

 protected:
  void SendUserSpaceInfo(const ipc::CNotifyUserSpaceInfoReq& request) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      spaces.push_back(request);
      cv.notify_all();
    }
    CTavlenKernel::SendUserSpaceInfo(request);
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ipc::CNotifyUserSpaceInfoReq> spaces;
};

// A service object on its own owner loop, with a network manager and a push channel over a drive
// service in a temporary folder.
class KernelFixture : public testing::Test {
 protected:
  void SetUp() override {
    root_ = UsePrivateRoot("kernel");
    drivesvc::LocalServiceOptions options;
    options.folder = root_ + "/drive";
    service_ = drivesvc::LocalDriveService::open(options);
    ASSERT_TRUE(service_);
    sdk_.reset(new HoldingSdk(service_));
    OmbrixNet::CLyrnMgr::SetLyrnInstanceForTesting(sdk_.get());
    net_.reset(new OmbrixNet::COmbrixNetMgr);
    net_->Initialize();
    owner_.reset(new VurUrar::CThreadDefault("kernel-owner"));
    ASSERT_EQ(owner_->StartThread(), 1);
    kernel_ = boost::make_shared<RecordingKernel>(owner_->GetMsgLoop());
    kernel_->Init();
  }

  void TearDown() override {
    if (kernel_) kernel_->Shutdown();
    kernel_.reset();
    owner_->StopThread();
    owner_.reset();
    net_.reset();
    OmbrixNet::CLyrnMgr::SetLyrnInstanceForTesting(nullptr);
    sdk_.reset();
    service_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Logs the push channel in to the drive service's default account.
  bool LogIn() {
    std::promise<bool> result;
    OmbrixNet::CLyrnMgr* lyrn = OmbrixNet::CLyrnMgr::GetSingletonPtr();
    auto ok = lyrn->SubscribeOnLoginSucceed(
        [&](LyrnLoginType, LyrnLoginInfoMap&) { result.set_value(true); }, 0);
    auto fail = lyrn->SubscribeOnLoginFail(
        [&](LyrnErrorInfos&, LyrnLoginInfoMap&) { result.set_value(false); }, 0);
    lyrn->LoginWithST(
        LyrnLoginInfoMap{{kLyrnInfoUin, "10001"}, {kLyrnInfoSt, "st"}, {kLyrnInfoStKey, "key"}});
    std::future<bool> f = result.get_future();
    bool done = f.wait_for(kWait) == std::future_status::ready && f.get();
    ok.disconnect();
    fail.disconnect();
    return done;
  }

  // Logged in and started as the ticket login would.
  void Start() {
    ASSERT_TRUE(LogIn());
    kernel_->SetUin(drivesvc::kDefaultUin);
    ASSERT_EQ(kernel_->Startup(L"", L"10001.db"), 1);
  }

  // Runs fn on the owner loop and waits for it.
  void OnOwner(std::function<void()> fn) { RunOn(owner_->GetMsgLoop(), fn); }
  // Runs fn on the service thread and waits for it (everything posted before has run).
  void OnService(std::function<void()> fn) { RunOn(kernel_->GetMsgLoop(), fn); }

  static void RunOn(std::shared_ptr<VurUrar::CMessageLoop> loop, std::function<void()> fn) {
    ASSERT_TRUE(loop);
    std::promise<void> done;
    loop->PostTask(new FuncTask([&] {
      fn();
      done.set_value();
    }));
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }

  // Calls a server command member from the test's thread; the future holds the slot's response.
  template <typename Member, typename Req>
  auto Call(Member& member, const Req& req) {
    auto promise = std::make_shared<std::promise<Outcome<typename SlotResponse<Member>::type>>>();
    uint32_t ownerThread = owner_->GetThreadId();
    member(req, [promise, ownerThread](const Req&, const typename SlotResponse<Member>::type& rsp) {
      Outcome<typename SlotResponse<Member>::type> o;
      o.rsp = rsp;
      o.onOwner = GetCurrentThreadId() == ownerThread;
      promise->set_value(o);
    });
    return promise->get_future();
  }

  std::string root_;
  std::shared_ptr<drivesvc::LocalDriveService> service_;
  std::unique_ptr<HoldingSdk> sdk_;
  std::unique_ptr<OmbrixNet::COmbrixNetMgr> net_;
  std::unique_ptr<VurUrar::CThreadDefault> owner_;
  boost::shared_ptr<RecordingKernel> kernel_;
};

}  // namespace kerneltest

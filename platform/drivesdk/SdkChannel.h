#pragma once
// How the SDKs reach the drive service: one command at a time as a lite envelope, the answer
// (or a timeout) delivered once on the SDK's own loop.  Internal to the SDKs.
//
//   channel.send(2614, body, [](int code, tavlen::lite::RspMsgBody& rsp) { ... });
//
// The service's callback only posts to the loop, so no user code runs on a service thread, and
// a reply that arrives after the timeout (or after the SDK is gone) is dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/drivesvc/DriveService.h"
#include "platform/drivesvc/TaskLoop.h"
#include "tavlen_lite_message.pb.h"

namespace drivesdk {

class SdkChannel : public std::enable_shared_from_this<SdkChannel> {
 public:
  using Done = std::function<void(int code, tavlen::lite::RspMsgBody& rsp)>;

  explicit SdkChannel(const char* loopName) : loop_(loopName) {}
  ~SdkChannel() { loop_.stop(); }

  drivesvc::TaskLoop& loop() { return loop_; }
  void setService(std::shared_ptr<drivesvc::DriveService> service);
  // The set service, else the process-wide one (opened on first use); null when none opens.
  std::shared_ptr<drivesvc::DriveService> service();
  void setTimeout(std::chrono::milliseconds timeout) { timeoutMs_ = timeout.count(); }
  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeoutMs_.load()); }

  // Sends one command for the account (0: the service's default account).
  void send(uint64_t uin, uint32_t commandId, const tavlen::lite::ReqMsgBody& body, Done done);
  // send answered on the caller's thread, for a caller that would only wait for the answer:
  // true when done has run (before this returns), false (nothing was sent) when the service can
  // only answer through the loop.
  bool sendHere(uint64_t uin, uint32_t commandId, const tavlen::lite::ReqMsgBody& body,
                const Done& done);
  // Runs fn on the loop later (never inline).
  void post(std::function<void()> fn) { loop_.post(std::move(fn)); }
  // The serialized envelope that carries the request to the service.
  static std::string envelope(const tavlen::lite::ReqMsgBody& body);

 private:
  // The service's reply, bounded and parsed, handed to done.
  static void deliver(uint32_t commandId, const drivesvc::Reply& reply, const Done& done);

  std::mutex mutex_;
  std::shared_ptr<drivesvc::DriveService> service_;
  std::atomic<int64_t> timeoutMs_{10000};
  drivesvc::TaskLoop loop_;
};

}  // namespace drivesdk

#include "platform/drivesdk/SdkChannel.h"

#include "platform/drivesdk/OrbiTavlenSDK.h"
#include "platform/orbicore/Logger.h"

namespace drivesdk {
namespace {

constexpr size_t kMaxAnswerBytes = 64u << 20;

}  // namespace

void SdkChannel::setService(std::shared_ptr<drivesvc::DriveService> service) {
  std::lock_guard<std::mutex> lock(mutex_);
  service_ = std::move(service);
}

std::shared_ptr<drivesvc::DriveService> SdkChannel::service() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!service_) service_ = drivesvc::sharedService();
  return service_;
}

void SdkChannel::send(uint64_t uin, uint32_t commandId, const tavlen::lite::ReqMsgBody& body,
                      Done done) {
  struct State {
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> timer{0};
    std::atomic<drivesvc::RequestId> request{0};
  };
  auto state = std::make_shared<State>();
  std::shared_ptr<drivesvc::DriveService> svc = service();
  if (!svc) {
    loop_.post([done] {
      tavlen::lite::RspMsgBody none;
      done(kOrbiErrNoService, none);
    });
    return;
  }
  tavlen::lite::MsgBody envelope;
  *envelope.mutable_reqmsg_body() = body;
  std::weak_ptr<SdkChannel> weak = shared_from_this();
  state->request =
      svc->sendRequest(uin, commandId, envelope.SerializePartialAsString(),
                       [weak, state, done, commandId](const drivesvc::Reply& reply) {
                         std::shared_ptr<SdkChannel> self = weak.lock();
                         if (!self) return;
                         self->loop_.post([self_raw = self.get(), state, done, reply, commandId] {
                           if (state->ended.exchange(true)) return;  // timed out before
                           self_raw->loop_.cancel(state->timer);
                           tavlen::lite::MsgBody answer;
                           int code = reply.code();
                           // The answer is bounded before it is parsed.
                           if (code == 0 && (reply.body.size() > kMaxAnswerBytes ||
                                             !answer.ParsePartialFromString(reply.body)))
                             code = kOrbiErrBadAnswer;
                           if (code != 0)
                             Logger() << "OrbiTavlenSDK - cmd:" << commandId
                                      << ",errorcode:" << code << Logger::endl;
                           done(code, *answer.mutable_rspmsg_body());
                         });
                       });
  uint64_t timer = loop_.post(
      [this, state, done, svc, commandId] {
        if (state->ended.exchange(true)) return;
        svc->cancelRequest(state->request);
        Logger() << "OrbiTavlenSDK - cmd:" << commandId << ",timeout ms:" << timeout().count()
                 << Logger::endl;
        tavlen::lite::RspMsgBody none;
        done(kOrbiErrTimeout, none);
      },
      timeout());
  state->timer = timer;
}

}  // namespace drivesdk

#include "platform/drivesdk/SdkChannel.h"

#include <google/protobuf/io/coded_stream.h>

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
  // Shared by the answer and the timeout: whichever comes first ends the command.
  struct State {
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> timer{0};
    std::atomic<drivesvc::RequestId> request{0};
    Done done;
  };
  auto state = std::make_shared<State>();
  state->done = std::move(done);
  std::shared_ptr<drivesvc::DriveService> svc = service();
  if (!svc) {
    loop_.post([state] {
      tavlen::lite::RspMsgBody none;
      state->done(kOrbiErrNoService, none);
    });
    return;
  }
  std::weak_ptr<SdkChannel> weak = shared_from_this();
  state->request = svc->sendRequest(
      uin, commandId, envelope(body), [weak, state, commandId](const drivesvc::Reply& reply) {
        std::shared_ptr<SdkChannel> self = weak.lock();
        if (!self) return;
        self->loop_.post([self_raw = self.get(), state, reply, commandId] {
          if (state->ended.exchange(true)) return;  // timed out before
          self_raw->loop_.cancel(state->timer);
          deliver(commandId, reply, state->done);
        });
      });
  // The timeout is due after every answer the loop waits for: posting it wakes nobody.
  uint64_t timer = loop_.post(
      [this, state, svc, commandId] {
        if (state->ended.exchange(true)) return;
        svc->cancelRequest(state->request);
        Logger() << "OrbiTavlenSDK - cmd:" << commandId << ",timeout ms:" << timeout().count()
                 << Logger::endl;
        tavlen::lite::RspMsgBody none;
        state->done(kOrbiErrTimeout, none);
      },
      timeout());
  state->timer = timer;
}

bool SdkChannel::sendHere(uint64_t uin, uint32_t commandId, const tavlen::lite::ReqMsgBody& body,
                          const Done& done) {
  std::shared_ptr<drivesvc::DriveService> svc = service();
  drivesvc::Reply reply;
  if (!svc || !svc->sendRequestHere(uin, commandId, envelope(body), &reply)) return false;
  deliver(commandId, reply, done);
  return true;
}

void SdkChannel::deliver(uint32_t commandId, const drivesvc::Reply& reply, const Done& done) {
  tavlen::lite::MsgBody answer;
  int code = reply.code();
  // The answer is bounded before it is parsed.
  if (code == 0 &&
      (reply.body.size() > kMaxAnswerBytes || !answer.ParsePartialFromString(reply.body)))
    code = kOrbiErrBadAnswer;
  if (code != 0)
    Logger() << "OrbiTavlenSDK - cmd:" << commandId << ",errorcode:" << code << Logger::endl;
  done(code, *answer.mutable_rspmsg_body());
}

std::string SdkChannel::envelope(const tavlen::lite::ReqMsgBody& body) {
  // The envelope holds the request as its one field: its tag and length, then the request
  // serialized once in place (no copy of the request into an envelope message first).
  using google::protobuf::io::CodedOutputStream;
  const uint32_t tag = (tavlen::lite::MsgBody::kReqMsgBodyFieldNumber << 3) | 2;
  const size_t size = body.ByteSizeLong();
  std::string out;
  out.resize(CodedOutputStream::VarintSize32(tag) + CodedOutputStream::VarintSize64(size) + size);
  auto* p = reinterpret_cast<uint8_t*>(&out[0]);
  p = CodedOutputStream::WriteVarint32ToArray(tag, p);
  p = CodedOutputStream::WriteVarint64ToArray(size, p);
  body.SerializeWithCachedSizesToArray(p);
  return out;
}

}  // namespace drivesdk

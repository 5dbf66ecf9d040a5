/*
 * Forwards posts, queries and removals to the looper's queue, passing the handler's shared data
 * along with each message it posts. Each call first goes through holdLooper, which keeps a tracked
 * looper alive until the call returns. If that looper has gone, the call does nothing and returns
 * false.
 */
#include "kalderCore/public/common/Handler.h"

#include "kalderCore/public/common/Exception.h"

namespace kalder {

namespace {
// The handler's looper held for the length of a call; null when it has gone.
std::shared_ptr<Looper> holdLooper(const HandlerData& d, Looper*& looper) {
    looper = d.looper;
    // An untracked looper yields a null holder but a usable pointer, so callers must test
    // `looper`, not the returned holder. Nothing keeps such a looper alive here: its owner has to
    // make it outlast the handler's calls.
    if (!d.isTracked) return nullptr;
    std::shared_ptr<Looper> held = d.tracked.lock();
    if (!held) looper = nullptr;
    return held;
}
}  // namespace

Handler::Handler(Looper* looper, const std::shared_ptr<MessageCallbackHolder>& callback) {
    if (!looper) throw NullPointer("NO looper provided.");
    data_ = std::make_shared<HandlerData>(looper, callback);
}

Handler::Handler(Looper* looper, MessageCallback callback)
    : Handler(looper, std::make_shared<MessageCallbackHolder>(std::move(callback))) {}

bool Handler::sendMessage(const Message& message) const { return sendMessageDelayed(0, message); }

bool Handler::sendMessageDelayed(int64_t delayMs, const Message& message) const {
    if (delayMs < 0) delayMs = 0;
    Looper* looper;
    std::shared_ptr<Looper> held = holdLooper(*data_, looper);
    if (!looper) return false;
    return looper->enqueueDelayed(std::make_shared<Looper::MsgHolder>(message, 0, data_), delayMs);
}

bool Handler::replaceMessages(int64_t delayMs, const Message& message,
                              std::initializer_list<int64_t> whats) const {
    Looper* looper;
    std::shared_ptr<Looper> held = holdLooper(*data_, looper);
    // The null test comes first, so a looper that has gone gives false. A delay of -5 is passed on
    // as 0.
    return looper && looper->replaceMessages(message, delayMs < 0 ? 0 : delayMs, data_, whats);
}

bool Handler::hasMessages(int32_t what, const void* obj) const {
    Looper* looper;
    std::shared_ptr<Looper> held = holdLooper(*data_, looper);
    return looper && looper->hasMessages(static_cast<int64_t>(what), obj);
}

bool Handler::removeMessages(int32_t what, const void* obj) const {
    Looper* looper;
    std::shared_ptr<Looper> held = holdLooper(*data_, looper);
    return looper && looper->removeMessages(static_cast<int64_t>(what), obj);
}

}  // namespace kalder

// Posts messages to a looper and delivers them to a callback on the looper's thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "kalderCore/public/common/Looper.h"

namespace kalder {

class Handler {
public:
    // Throws NullPointer "NO looper provided." for a null looper.
    Handler(Looper* looper, const std::shared_ptr<MessageCallbackHolder>& callback);
    Handler(Looper* looper, MessageCallback callback);

    // Posts a copy of the message due now; false when the looper quits.
    bool sendMessage(const Message& message) const;
    // Posts a copy due `delayMs` from now (a delay of 0 or less counts as 0).
    bool sendMessageDelayed(int64_t delayMs, const Message& message) const;
    // Posts a copy due `delayMs` from now in place of every queued message (whoever posted it)
    // whose code is in `whats`; a queued copy of this message from this handler is moved to
    // the new due time instead, so a burst of equal posts leaves one message. False when the
    // looper quits.
    bool replaceMessages(int64_t delayMs, const Message& message,
                         std::initializer_list<int64_t> whats) const;
    // Matching looks at the whole queue of the looper, whoever posted.
    bool hasMessages(int32_t what, const void* obj = nullptr) const;
    bool removeMessages(int32_t what, const void* obj = nullptr) const;

    Looper* looper() const { return data_->looper; }

private:
    std::shared_ptr<HandlerData> data_;
};

}  // namespace kalder

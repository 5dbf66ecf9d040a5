// Posts messages to a looper and delivers them to a callback on the looper's thread.
#pragma once

#include <cstdint>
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
    // Matching looks at the whole queue of the looper, whoever posted.
    bool hasMessages(int32_t what, const void* obj = nullptr) const;
    bool removeMessages(int32_t what, const void* obj = nullptr) const;

    Looper* looper() const { return data_->looper; }

private:
    std::shared_ptr<HandlerData> data_;
};

}  // namespace kalder

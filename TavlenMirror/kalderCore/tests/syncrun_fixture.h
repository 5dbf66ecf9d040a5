// Helpers of the sync run, client and scheduling tests: a log capture, a settable clock and a
// client that records what it is told and lets a test wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/sync/Client.h"
#include "kalderCore/public/sync/Syncline.h"

namespace kalder_test {

// Collects log lines as "<tag>|<message>" while it lives; nothing reaches standard error.
class LogCapture {
public:
    // The sink lambda holds a pointer to this object, so a capture has to stay in place until its
    // destructor swaps the sink. Lines arrive on whatever thread logs, hence the lock inside.
    LogCapture() {
        kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
            [this](kalder::LogLevel level, const std::wstring& tag, const std::wstring& message) {
                std::lock_guard<std::mutex> lock(mutex_);
                // The level goes in front as one character, giving "<level>|<tag>|<message>". A
                // search text that begins with "|" can therefore pin the start of a tag or
                // message.
                lines_.push_back(std::wstring(1, static_cast<wchar_t>(level)) + L"|" + tag + L"|" +
                                 message);
            }));
    }
    // Puts in a sink that drops its input, not the one from before the capture; without the swap
    // the old lambda would write into a destroyed object.
    ~LogCapture() {
        kalder::setLogSink(std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(
            [](kalder::LogLevel, const std::wstring&, const std::wstring&) {}));
    }
    std::vector<std::wstring> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines that contain `text`.
    std::vector<std::wstring> find(const std::wstring& text) {
        std::vector<std::wstring> out;
        // Searches a copy taken by lines(), so logging threads are not blocked during the search
        // and matches keep their order of arrival.
        for (const auto& l : lines())
            if (l.find(text) != std::wstring::npos) out.push_back(l);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::wstring> lines_;
};

// Waits on a condition that other threads change; no sleeping, only a bounded wait.
class Waiter {
public:
    // Callers change the watched state under mutex() and then notify.
    void notify() { cond_.notify_all(); }
    // The predicate runs with the mutex held: it must read the watched state directly and not call
    // a method that locks the same mutex, such as RunProbe::has. False means the time ran out with
    // the predicate still unmet.
    template <class P>
    bool waitFor(P predicate, int seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(seconds), predicate);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
};

// A run with its events, for driving a Syncline directly.
struct RunProbe {
    Waiter waiter;
    std::vector<int> events;
    // Read without a lock on the thread that delivers the event, so set it before the run starts.
    std::function<void(kalder::Syncline::Event)> onEvent;

    // The listener keeps a pointer to this probe, which must outlive the last event of the run.
    kalder::Syncline::Listener listener() {
        return kalder::Syncline::Listener([this](kalder::Syncline::Event e) {
            // The hook runs before the lock is taken and before the event is recorded. It may thus
            // query the probe or the run, and whoever sees the event in `events` knows that its
            // hook has returned.
            if (onEvent) onEvent(e);
            std::lock_guard<std::mutex> lock(waiter.mutex());
            events.push_back(e);
            waiter.notify();
        });
    }
    bool has(int event) {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        for (int e : events)
            if (e == event) return true;
        return false;
    }
    // Looks at the whole record, so an event that came before the call counts and the wait ends at
    // once.
    bool waitFor(int event) {
        return waiter.waitFor([&] {
            for (int e : events)
                if (e == event) return true;
            return false;
        });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return events;
    }
};

// A client that records its callbacks.
class RecordingClient : public kalder::Client {
public:
    // Plain values copied out of a finished run, so a test can check them without keeping the run
    // itself.
    struct Finished {
        int code = 0;
        std::wstring message;
        bool verify = false;
        bool forced = false;
        bool cancelled = false;
        bool cleanBaseline = false;
        int64_t chainId = 0;
        int32_t retryLeft = 0;
        std::vector<kalder::RecursiveFilePath> scope;
        size_t results = 0;
    };

    // When empty, the base class decides the conflict. Like applyOneHook it is called without the
    // lock, so assign it before the client starts to sync.
    std::function<kalder::Solution(kalder::Conflict, const kalder::FileInfoPtr&,
                                   const kalder::FileInfoPtr&)>
        conflictAnswer;
    std::function<void(const kalder::_patch_result&)> applyOneHook;
    // While true, a fluctuation is recorded but the base class handler is not called, which leaves
    // the answer to the test.
    std::atomic<bool> holdFluctuation{false};

    size_t finishedCount() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return finished.size();
    }
    // Throws std::out_of_range when run `i` has not finished; wait with waitFinished(i + 1) first.
    Finished finishedAt(size_t i) {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return finished.at(i);
    }
    // `count` is the total since the client was made: to wait for a second run pass 2, not 1.
    bool waitFinished(size_t count, int seconds = 20) {
        return waiter.waitFor([&] { return finished.size() >= count; }, seconds);
    }
    bool waitFluctuated() {
        return waiter.waitFor([&] { return fluctuated > 0; });
    }
    std::vector<kalder::_patch_result> appliedResults() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return applied;
    }
    int fluctuatedCount() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return fluctuated;
    }
    // Waits until `count` runs in all have begun to apply.
    bool waitApplyStarted(int count = 1) {
        return waiter.waitFor([&] { return applyStarts >= count; });
    }
    int applyStartCount() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return applyStarts;
    }
    kalder::SyncFluctuation lastFluctuation() {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        return fluctuation;
    }
    using kalder::Client::asPolicy;

protected:
    void onSyncComplete(const kalder::SyncInfoPtr& run) override {
        Finished f;
        const kalder::Error r = run->getResult();
        f.code = r.code();
        f.message = r.message();
        f.verify = run->isVerify();
        f.forced = run->isForced();
        f.cancelled = run->isCancelled();
        // The flag is read through Syncline; for another kind of run it stays false.
        if (auto* line = dynamic_cast<kalder::Syncline*>(run.get()))
            f.cleanBaseline = line->isCleanBaseline();
        f.chainId = run->getChainId();
        f.retryLeft = run->getRetryLeft();
        f.scope = run->getScope();
        f.results = run->getPatchResults().size();
        std::lock_guard<std::mutex> lock(waiter.mutex());
        finished.push_back(f);
        waiter.notify();
    }
    void onApplyStart() override {
        std::lock_guard<std::mutex> lock(waiter.mutex());
        ++applyStarts;
        waiter.notify();
    }
    void onApplyOne(const kalder::_patch_result& result) override {
        if (applyOneHook) applyOneHook(result);
        std::lock_guard<std::mutex> lock(waiter.mutex());
        applied.push_back(result);
    }
    void onResolveFluctuated(const kalder::SyncFluctuation& f) override {
        {
            // The inner block drops the lock before the base handler below is called. Were that
            // handler to lead to another callback on this thread, such as onApplyStart, a lock
            // still held would block it forever.
            std::lock_guard<std::mutex> lock(waiter.mutex());
            ++fluctuated;
            fluctuation = f;
            waiter.notify();
        }
        if (!holdFluctuation.load()) kalder::Client::onResolveFluctuated(f);
    }
    kalder::Solution decideConflict(kalder::Conflict kind, const kalder::FileInfoPtr& l,
                                    const kalder::FileInfoPtr& r) override {
        return conflictAnswer ? conflictAnswer(kind, l, r)
                              : kalder::Client::decideConflict(kind, l, r);
    }

private:
    Waiter waiter;
    std::vector<Finished> finished;
    std::vector<kalder::_patch_result> applied;
    int fluctuated = 0;
    int applyStarts = 0;
    kalder::SyncFluctuation fluctuation;
};

}  // namespace kalder_test

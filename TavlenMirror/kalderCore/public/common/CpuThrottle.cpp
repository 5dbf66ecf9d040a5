#include "kalderCore/public/common/CpuThrottle.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "kalderCore/public/common/Log.h"
#include "platform/win/clock.h"
#include "platform/win/system_info.h"

std::atomic<float> CCpuloader::cpuLoad{0.0f};
std::atomic<bool> CCpuloader::running{false};

namespace {

struct ThrottleState {
    std::mutex mutex;
    std::function<void(int)> sleeper;
    std::function<void(const std::wstring&)> writer;
    std::function<bool(CCpuloader::Sample&)> source;
    int intervalMs = 1000;
    // Sampler thread.
    std::mutex threadMutex;
    std::condition_variable wake;
    std::unique_ptr<std::thread> thread;
    // A pause came since the sampler's last look; the sampler waits for one.
    std::atomic<bool> asked{false};
    std::atomic<bool> parked{false};
};

ThrottleState& state() {
    static ThrottleState* s = new ThrottleState;  // lives for the whole process
    return *s;
}

// The machine's processor times so far: idle, and kernel (which holds idle) plus user.
bool readSystemTimes(CCpuloader::Sample& out) {
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    out.idle = uint64_t(winplat::FileTimeToInt64(idle));
    out.total =
        uint64_t(winplat::FileTimeToInt64(kernel)) + uint64_t(winplat::FileTimeToInt64(user));
    return true;
}

// A paced loop wants the load: wakes a parked sampler.  The flag is usually set already, so
// the common call only reads it.
void askForLoad() {
    ThrottleState& s = state();
    if (s.asked.load(std::memory_order_relaxed)) return;
    s.asked.store(true);
    // Either the sampler sees the flag before it sleeps, or this sees it parked.
    if (s.parked.load()) {
        std::lock_guard<std::mutex> lock(s.threadMutex);
        s.wake.notify_all();
    }
}

}  // namespace

int CCpuloader::pauseFor(float load) {
    const double d = static_cast<double>(load);
    if (d < 0.4) return 0;
    if (d < 0.6) return 5;
    if (d < 0.8) return 10;
    return 15;  // also a load that is not a number
}

void CCpuloader::SleepBasedOnCpuUsage() {
    askForLoad();
    const float load = cpuLoad.load(std::memory_order_relaxed);
    const int ms = pauseFor(load);
    if (ms == 0) return;
    std::function<void(int)> sleeper;
    std::function<void(const std::wstring&)> writer;
    {
        ThrottleState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        sleeper = s.sleeper;
        writer = s.writer;
    }
    wchar_t text[64];
    std::swprintf(text, 64, L"sleep %d ,CPU RATE %f", ms, static_cast<double>(load));
    if (writer)
        writer(text);
    else
        kalder::log(kalder::LogLevel::I, L"Sleep", text);
    if (sleeper)
        sleeper(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CCpuloader::setSleeper(std::function<void(int)> sleeper) {
    ThrottleState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sleeper = std::move(sleeper);
}

void CCpuloader::setLogWriter(std::function<void(const std::wstring&)> writer) {
    ThrottleState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.writer = std::move(writer);
}

void CCpuloader::setSampleSource(std::function<bool(Sample&)> source, int intervalMs) {
    ThrottleState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.source = std::move(source);
    s.intervalMs = intervalMs > 0 ? intervalMs : 1000;
}

bool CCpuloader::parked() { return state().parked.load(); }

bool CCpuloader::readSample(const std::string& statText, Sample& out) {
    std::istringstream in(statText);
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    uint64_t v[10] = {0};
    int n = 0;
    while (n < 10 && (in >> v[n])) ++n;
    if (n < 4) return false;
    // user nice system idle iowait irq softirq steal [guest guest_nice are inside user/nice]
    out.idle = v[3] + (n > 4 ? v[4] : 0);
    uint64_t total = 0;
    for (int i = 0; i < n && i < 8; ++i) total += v[i];
    out.total = total;
    return true;
}

float CCpuloader::loadBetween(const Sample& previous, const Sample& current) {
    if (current.total <= previous.total) return 1.0f;
    const double total = static_cast<double>(current.total - previous.total);
    const double idle =
        current.idle >= previous.idle ? static_cast<double>(current.idle - previous.idle) : 0.0;
    double load = 1.0 - idle / total;
    if (load < 0.0) load = 0.0;
    return static_cast<float>(load);
}

void CCpuloader::start() {
    ThrottleState& s = state();
    std::lock_guard<std::mutex> lock(s.threadMutex);
    if (s.thread) return;
    running = true;
    // Benchmark seam: TAVLEN_TEST_CPU_LOAD (0..1) stands for the machine's load, so that a run
    // on a machine shared with other work measures the engine and not the others' load.
    float fixedLoad = -1.0f;
    if (const char* text = std::getenv("TAVLEN_TEST_CPU_LOAD")) {
        char* end = nullptr;
        const double v = std::strtod(text, &end);
        if (end != text && *end == '\0' && v >= 0.0 && v <= 1.0) fixedLoad = static_cast<float>(v);
    }
    std::function<bool(Sample&)> source;
    std::chrono::milliseconds interval;
    {
        std::lock_guard<std::mutex> hooks(s.mutex);
        source = s.source ? s.source : readSystemTimes;
        interval = std::chrono::milliseconds(s.intervalMs);
    }
    s.asked = false;
    s.thread.reset(new std::thread([&s, fixedLoad, source, interval]() {
        Sample previous;  // the first sample covers the time since the machine started
        bool publish = true;
        std::unique_lock<std::mutex> lk(s.threadMutex);
        while (running) {
            Sample current;
            if (fixedLoad >= 0.0f) {
                cpuLoad = fixedLoad;
            } else if (source(current)) {
                if (publish) cpuLoad = loadBetween(previous, current);
                previous = current;
            }
            publish = true;
            s.wake.wait_for(lk, interval, [] { return !running.load(); });
            if (!running) break;
            if (s.asked.exchange(false)) continue;
            // No loop was paced since the last sample: wait for the next pause.  The sample
            // taken then only starts the next second.
            s.parked = true;
            s.wake.wait(lk, [&s] { return s.asked.load() || !running.load(); });
            s.parked = false;
            publish = false;  // the pause that woke it still counts for the next second
        }
    }));
}

void CCpuloader::stop() {
    ThrottleState& s = state();
    std::unique_ptr<std::thread> t;
    {
        std::lock_guard<std::mutex> lock(s.threadMutex);
        running = false;
        s.wake.notify_all();
        if (!s.thread) return;
        if (s.thread->get_id() == std::this_thread::get_id()) {
            s.thread->detach();
            s.thread.reset();
            return;
        }
        t.swap(s.thread);
    }
    t->join();
}

// Pacing of the engine's long loops by the machine's processor load, and the sampler that
// keeps the load current (the machine's processor times, read once a second).  The sampler
// parks while no loop is paced: after a second without a pause it waits, with no time limit,
// for the next one, and publishes a load again one second after that pause woke it (the last
// load stands meanwhile), so an idle process has no sampler waking it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class CCpuloader {
public:
    // Busy fraction of the whole machine over the last second: 0.0 idle .. 1.0 saturated.
    static std::atomic<float> cpuLoad;
    static std::atomic<bool> running;

    // Pauses the calling thread: none below 0.4, 5 ms below 0.6, 10 ms below 0.8, else 15 ms.
    static void SleepBasedOnCpuUsage();
    // The pause in milliseconds for a load (a load that is not a number counts as saturated).
    static int pauseFor(float load);

    // Starts the sampling thread (a second start while it runs does nothing) / stops and joins it.
    static void start();
    static void stop();

    // Busy fraction between two samples of the "cpu" line of /proc/stat; 1.0 when no time passed.
    struct Sample {
        uint64_t idle = 0;
        uint64_t total = 0;
    };
    static bool readSample(const std::string& statText, Sample& out);
    static float loadBetween(const Sample& previous, const Sample& current);

    // Hooks for the host and for tests: how a pause is taken and where its log line goes.
    static void setSleeper(std::function<void(int ms)> sleeper);
    static void setLogWriter(std::function<void(const std::wstring& line)> writer);
    // Tests: where the sampler reads the processor times (null: the machine's) and how long it
    // waits between samples; both are taken when the sampler starts.
    static void setSampleSource(std::function<bool(Sample& out)> source, int intervalMs = 1000);
    // Tests: true while the sampler waits for a paced loop.
    static bool parked();
};

#pragma once
// Helpers of the log tests: a private temporary home, file reading and a fixed clock.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace logtest {

// A fresh folder under $TMPDIR, removed at exit by the test runner's temp cleanup.
inline std::string MakeTempDir(const char* tag) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
  char* made = mkdtemp(&tmpl[0]);
  return made ? std::string(made) : std::string();
}

// Points HOME and XDG_DATA_HOME at a fresh folder; the log keeps its folders for the life of
// the process, so call this before the log is first used.  Local time is UTC.
inline std::string UsePrivateHome() {
  static std::string home = [] {
    std::string h = MakeTempDir("tavlen-log-test");
    setenv("HOME", h.c_str(), 1);
    setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    return h;
  }();
  return home;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// 2024-05-01 10:20:30.045 UTC.
inline void FixedClock(struct timeval* tv) {
  tv->tv_sec = 1714558830;
  tv->tv_usec = 45123;
}

}  // namespace logtest

// The server program a client starts when none runs: one it started that has not taken its
// instance event yet (a slow start) is not started a second time, and one that ended is.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ipc/IpcManager.h"

namespace {

size_t Count(const std::string& file, const std::string& word) {
  std::ifstream in(file);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line == word;
  return n;
}

bool Within(std::chrono::seconds bound, const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a process outside this one
  }
  return true;
}

// Lets every started program that waits at the gate go on: opens the gate's writing end once a
// reader holds it, and closes it.
bool OpenGate(const std::string& gate) {
  int fd = -1;
  Within(std::chrono::seconds(20), [&] {
    fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || errno != ENXIO;
  });
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

using VurUrar::CExeHelperBase;
using VurUrar::CIpcEndpointConfig;

TEST(ServerStart, AProgramStillStartingIsNotStartedAgainAndOneThatEndedIs) {
  char made[] = "/tmp/server_start_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(made));
  const std::string dir = made, log = dir + "/log", gate = dir + "/gate";
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0600));
  // No program holds this event: the helper always finds no server running.
  CExeHelperBase helper(CIpcEndpointConfig{L"server-start-test", L"tavlen-server-start-test-none",
                                           L"unused"});
  // A server that is slow to take its instance event: it says it started and waits at the gate.
  helper.SetCommandLine({"/bin/sh", "-c",
                         "echo started >>\"$0\"; read line <\"$1\"; echo ended >>\"$0\"", log,
                         gate});

  ASSERT_TRUE(helper.StartDaemon());
  ASSERT_TRUE(Within(std::chrono::seconds(20), [&] { return Count(log, "started") == 1; }));
  EXPECT_TRUE(helper.StartDaemon()) << "the one started runs";
  ASSERT_TRUE(OpenGate(gate));
  EXPECT_TRUE(Within(std::chrono::seconds(10),
                     [&] { return Count(log, "ended") == Count(log, "started"); }));
  EXPECT_EQ(1u, Count(log, "started")) << "a second server was started beside the first";

  // Once it ended, a start starts one again, once.
  EXPECT_TRUE(Within(std::chrono::seconds(20), [&] {
    helper.StartDaemon();
    return Count(log, "started") >= 2;
  }));
  helper.StartDaemon();
  ASSERT_TRUE(OpenGate(gate));
  EXPECT_TRUE(Within(std::chrono::seconds(10),
                     [&] { return Count(log, "ended") == Count(log, "started"); }));
  EXPECT_EQ(2u, Count(log, "started"));
  // Any started program still at the gate (a second start, when one came) goes on and ends.
  for (int i = 0; i < 20; ++i) {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) break;
    close(fd);
  }
  std::system(("rm -rf " + dir).c_str());
}

// The probe's command line: keys in any case, values as given, the last word of a key wins.
#include <gtest/gtest.h>

#include "perf/probe/ProbeOptions.h"

using perf::probe::ParseProbeArgs;
using perf::probe::ProbeOptions;

namespace {

TEST(ProbeArgs, UseTheDefaultsWithoutWords) {
  // With no interval words the probe gets 2000 and 10000, the same values an unconfigured monitor
  // passes on its command line.
  ProbeOptions o = ParseProbeArgs({});
  EXPECT_FALSE(o.dump);
  EXPECT_EQ(0u, o.pid);
  EXPECT_EQ("", o.dumpPath);
  EXPECT_EQ(2000, o.uploadIntervalMs);
  EXPECT_EQ(10000, o.quitIntervalMs);
  EXPECT_EQ("", o.uploadUrl);
  EXPECT_EQ(0, o.threadId);
  EXPECT_FALSE(o.delay);
}

TEST(ProbeArgs, KeepValuesWholeAndReadKeysInAnyCase) {
  ProbeOptions o = ParseProbeArgs(
      {"DUMP", "PID:123", "DumpPath:/home/A User/Logs/Hung Dump.dmp", "uploadinterval:15",
       "QuitInterval:25", "UploadUrl:HTTPS://Host.Example/delay?q=a delay", "threadid:-9"});
  EXPECT_TRUE(o.dump);
  EXPECT_EQ(123u, o.pid);
  EXPECT_EQ("/home/A User/Logs/Hung Dump.dmp", o.dumpPath);
  EXPECT_EQ(15, o.uploadIntervalMs);
  EXPECT_EQ(25, o.quitIntervalMs);
  EXPECT_EQ("HTTPS://Host.Example/delay?q=a delay", o.uploadUrl);
  EXPECT_EQ(-9, o.threadId);
  EXPECT_FALSE(o.delay);  // only the word itself asks for the delay, not a value holding it
}

TEST(ProbeArgs, ReadNumbersLikeAtoiLetLaterWordsWinAndIgnoreOthers) {
  // A number is read up to the first character that does not fit: "12x" gives 12, "abc" and an
  // empty value give 0 and not the default, and 99999999999 stops at 2147483647. A key without its
  // colon, or with other letters around it, sets nothing.
  const struct {
    std::vector<std::string> args;
    uint32_t pid;
    int32_t uploadMs;
    bool delay;
  } cases[] = {
      {{"pid:abc"}, 0, 2000, false},
      {{"pid:12x", "uploadinterval:"}, 12, 0, false},
      {{"pid:1", "pid:2", "uploadinterval:99999999999"}, 2, 2147483647, false},
      {{"pid", "pid 5", "xpid:5", "dumpy", "delay"}, 0, 2000, true},
      {{"Delay", "uploadinterval:-3"}, 0, -3, true},
  };
  for (const auto& c : cases) {
    ProbeOptions o = ParseProbeArgs(c.args);
    EXPECT_EQ(c.pid, o.pid) << c.args[0];
    EXPECT_EQ(c.uploadMs, o.uploadIntervalMs) << c.args[0];
    EXPECT_EQ(c.delay, o.delay) << c.args[0];
    EXPECT_FALSE(o.dump) << c.args[0];
  }
}

}  // namespace

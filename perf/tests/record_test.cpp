// Hang record names: the folder name the monitor writes and the fields the probe reads back;
// the folders the records live in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "perf/record/HangRecord.h"
#include "perf/record/PerfFolders.h"

using perf::FormatRecordName;
using perf::MatchesRecordPattern;
using perf::ParseRecordName;
using perf::RecordFields;
using perf::RecordName;

namespace {

// Takes the parts in the order in which they appear in the folder name.
RecordName Record(int32_t flag, int64_t uin, const char* version, uint32_t seconds, uint32_t ticks,
                  uint64_t us) {
  RecordName r;
  r.markFlag = flag;
  r.uin = uin;
  r.version = version;
  r.seconds = seconds;
  r.ticks = ticks;
  r.durationUs = us;
  return r;
}

TEST(HangRecordName, IsFormattedFromFlagUinVersionClockTickAndDuration) {
  // In the first row flag 1 and uin 12 join to "112", and seconds 5 is followed without a
  // separator by the tick as eight lower-case hex digits, giving "50a1b2c3d". The flag has to stay
  // one digit, since nothing divides it from the uin; that is why 7 with uin -5 is written "1-5".
  const struct {
    RecordName record;
    const char* name;
  } cases[] = {
      {Record(1, 12, "1.2.3", 5, 0x0A1B2C3D, 350), "112_1.2.3_50a1b2c3d_350#"},
      {Record(0, 0, "3.0.688", 0, 0, 0), "00_3.0.688_000000000_0#"},
      {Record(7, -5, "1.0.0", 4294967295u, 0xFFFFFFFF, 18446744073709551615ull),
       "1-5_1.0.0_4294967295ffffffff_18446744073709551615#"},  // any non-zero flag is "1"
      {Record(-1, 9223372036854775807, "", 1, 0x10, 3000000),
       "19223372036854775807__100000010_3000000#"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name, FormatRecordName(c.record));
}

TEST(HangRecordName, ThatWouldNotFitTheNameBufferIsRefused) {
  // An overlong name gives an empty string and not a shortened name, which would have lost its
  // hang time and the closing '#'.
  EXPECT_EQ("", FormatRecordName(Record(1, 1, std::string(300, 'v').c_str(), 1, 1, 1)));
}

TEST(HangRecordName, IsTakenWhenItMatchesTheRecordPattern) {
  // A match needs at least three underscores and a '#' as the very last character. The parts
  // between may be empty, as in "___#", and more underscores are accepted, but "1_2_3#" has only
  // two.
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"112_1.2.3_50a1b2c3d_350#", true},
      {"___#", true},
      {"a_b_c_d_e#", true},
      {"112_1.2.3_50a1b2c3d_350", false},
      {"1_2_3#", false},
      {"112_1.2.3_5_350#.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.matches, MatchesRecordPattern(c.name)) << c.name;
}

TEST(HangRecordName, GivesBackItsUinVersionAndHangTime) {
  // The first character minus '0' is the flag, the digits up to the first '_' are the uin, the
  // version follows up to the next '_', and the hang time is read after the last one. A negative
  // uin is kept as its unsigned 64-bit pattern, and a hang time past 32 bits stops at 4294967295
  // instead of wrapping.
  const struct {
    const char* name;
    int flag;
    uint64_t uin;
    const char* version;
    uint32_t hangTime;
  } cases[] = {
      {"112_1.2.3_50a1b2c3d_350#", 1, 12, "1.2.3", 350},
      {"00_3.0.688_000000000_0#", 0, 0, "3.0.688", 0},
      {"1-5_1.0.0_1ffffffff_7#", 1, static_cast<uint64_t>(-5), "1.0.0", 7},  // sent back as -5
      {"10_1.0.0_1ffffffff_4294967295#", 1, 0, "1.0.0", 4294967295u},
      {"10_1.0.0_1ffffffff_4294967296#", 1, 0, "1.0.0", 4294967295u},  // past 32 bits
      {"10_1.0.0_1ffffffff_99999999999999999999999#", 1, 0, "1.0.0", 4294967295u},
      {"1_v_x_y_12#", 1, 0, "v", 12},  // hang time after the last '_'
      {"x_a_b_#", 'x' - '0', 0, "a", 0},
  };
  for (const auto& c : cases) {
    RecordFields f;
    ASSERT_TRUE(ParseRecordName(c.name, &f)) << c.name;
    EXPECT_EQ(c.flag, f.markFlag) << c.name;
    EXPECT_EQ(c.uin, f.uin) << c.name;
    EXPECT_EQ(c.version, f.version) << c.name;
    EXPECT_EQ(c.hangTime, f.hangTimeUs) << c.name;
  }
  RecordFields f;
  EXPECT_FALSE(ParseRecordName("112_1.2.3_350", &f));
}

TEST(HangRecordName, ReadsBackWhatWasFormatted) {
  RecordName r = Record(1, -42, "3.0.688", 1700000000, 0xdeadbeef, 3000001);
  RecordFields f;
  ASSERT_TRUE(ParseRecordName(FormatRecordName(r), &f));
  // The field is unsigned, so the cast is needed to get -42 back.
  EXPECT_EQ(-42, static_cast<int64_t>(f.uin));
  EXPECT_EQ("3.0.688", f.version);
  EXPECT_EQ(3000001u, f.hangTimeUs);
}

}  // namespace

// The records live in the log folder of the user's data folder; without a home (HOME set but
// empty or relative) there is none, rather than one at the file system's root or in the working
// folder.
TEST(HangRecordFolders, AreUnderTheDataFolderAndNoneWhileHomeNamesNoHome) {
  // Copied into strings because the setenv calls below may invalidate the pointers getenv returns.
  const std::string keptHome = getenv("HOME") ? getenv("HOME") : "";
  const std::string keptData = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
  // A relative XDG_DATA_HOME is passed over in favour of HOME's .local/share, but an absolute one
  // does not make up for an empty or relative HOME.
  const struct {
    const char* home;
    const char* data;  // nullptr: unset
    std::string root;
  } cases[] = {
      {"/h", nullptr, "/h/.local/share/Zenvoro/Logs/TavlenPerf/"},
      {"/h", "/d", "/d/Zenvoro/Logs/TavlenPerf/"},
      {"/h", "relative", "/h/.local/share/Zenvoro/Logs/TavlenPerf/"},
      {"", nullptr, ""},
      {"", "/d", ""},
      {"rel", nullptr, ""},
      {"rel", "/d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("HOME=") + c.home + " XDG_DATA_HOME=" + (c.data ? c.data : "(unset)"));
    setenv("HOME", c.home, 1);
    if (c.data)
      setenv("XDG_DATA_HOME", c.data, 1);
    else
      unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(c.root, perf::RecordsRoot());
    // 11 is the length of "TavlenPerf/", so "/d/Zenvoro/Logs/TavlenPerf/" leaves
    // "/d/Zenvoro/Logs/". An empty root is handled apart because its size minus 11 would wrap.
    EXPECT_EQ(c.root.empty() ? "" : c.root.substr(0, c.root.size() - 11), perf::LogFolder());
  }
  // The loop uses EXPECT and no ASSERT, so a failing row still gets here and later tests find
  // their own home again.
  setenv("HOME", keptHome.c_str(), 1);
  setenv("XDG_DATA_HOME", keptData.c_str(), 1);
}

// The version record and client version parsing and comparison.
#include <gtest/gtest.h>

#include "base/Version.h"

namespace ver = VurUrar::Version;

// The record is shared by the whole process, so the empty checks hold only while nothing has
// called InitVersion before this test.
TEST(Version, EmptyUntilInitialisedThenHoldsEveryArgument) {
  EXPECT_EQ(ver::GetExternalMajor(), L"");
  EXPECT_EQ(ver::GetExternalMinor(), 0u);
  EXPECT_EQ(ver::GetInternalMajor(), 0);
  EXPECT_EQ(ver::GetInternalMinor(), 0);
  EXPECT_EQ(ver::GetInternalRevision(), 0u);
  EXPECT_EQ(ver::GetInternalBuild(), 0u);
  EXPECT_EQ(ver::GetInternalDefault(), 0u);

  // Build comes before revision in the arguments; the distinct values expose a swap.
  ver::InitVersion(L"3.0", 7, 5, 2, 688, 11, 3600);
  EXPECT_EQ(ver::GetExternalMajor(), L"3.0");
  EXPECT_EQ(ver::GetExternalMinor(), 7u);
  EXPECT_EQ(ver::GetInternalMajor(), 5);
  EXPECT_EQ(ver::GetInternalMinor(), 2);
  EXPECT_EQ(ver::GetInternalBuild(), 688u);
  EXPECT_EQ(ver::GetInternalRevision(), 11u);
  EXPECT_EQ(ver::GetInternalDefault(), 3600u);
}

TEST(Version, ClientVersionParseAndCompare) {
  auto a = ver::Parse(L"3.0.0.688");
  auto b = ver::Parse(L"3.0.1");
  ASSERT_TRUE(a && b);
  // The third part decides, 1 against 0, so the 688 behind it has no weight.
  EXPECT_TRUE(*b >= *a);
  EXPECT_FALSE(*a >= *b);
  EXPECT_TRUE(*a >= *a);
  // Parts compare as numbers; as text, "10" would sort before "9".
  EXPECT_TRUE(*ver::Parse(L"10") >= *ver::Parse(L"9.99.99.99"));
  for (const wchar_t* bad : {L"", L"1..2", L"1.2.3.4.5", L"1.x", L"1.", L"99999999999"})
    EXPECT_FALSE(ver::Parse(bad)) << bad;
}

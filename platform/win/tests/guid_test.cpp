// GUIDs: random version-4 values and the braced upper-case text form.
#include <gtest/gtest.h>

#include <set>

#include "platform/win/guid.h"

TEST(Guid, TextFormRoundTripsAndIsBracedUpperCase) {
  GUID g = {0x03B5D1B4, 0x221F, 0x4c12, {0x99, 0x8A, 0x69, 0x6B, 0x54, 0x23, 0x5B, 0x20}};
  EXPECT_EQ(L"{03B5D1B4-221F-4C12-998A-696B54235B20}", winplat::GuidToString(g));
  wchar_t buf[39];
  // The text is 38 characters and the returned count includes the closing NUL, hence 39. A buffer
  // of 38 cannot hold that NUL, so the call gives 0.
  EXPECT_EQ(39, StringFromGUID2(g, buf, 39));
  EXPECT_EQ(0, StringFromGUID2(g, buf, 38));
  GUID back;
  EXPECT_EQ(S_OK, CLSIDFromString(L"{03b5d1b4-221f-4c12-998a-696b54235b20}", &back));
  EXPECT_TRUE(back == g);
  // Each text breaks one rule: no braces, a digit short, an underscore for a hyphen, and a Z among
  // the hex digits.
  for (const wchar_t* bad :
       {L"03B5D1B4-221F-4C12-998A-696B54235B20", L"{03B5D1B4-221F-4C12-998A-696B54235B2}",
        L"{03B5D1B4_221F-4C12-998A-696B54235B20}", L"{03B5D1B4-221F-4C12-998A-696B54235BZ0}"})
    EXPECT_EQ(E_INVALIDARG, CLSIDFromString(bad, &back)) << bad;
}

TEST(Guid, NewGuidsAreVersionFourAndDistinct) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 200; ++i) {
    GUID g;
    ASSERT_EQ(S_OK, CoCreateGuid(&g));
    // The top four bits of Data3 hold the version, 4. The top two bits of Data4[0] hold the
    // variant, binary 10.
    EXPECT_EQ(0x4000, g.Data3 & 0xF000);
    EXPECT_EQ(0x80, g.Data4[0] & 0xC0);
    seen.insert(winplat::GuidToString(g));
  }
  // The set drops duplicates, so 200 entries mean no text came twice.
  EXPECT_EQ(200u, seen.size());
  EXPECT_EQ(38u, winplat::NewGuidString().size());
}

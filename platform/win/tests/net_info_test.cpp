// The kernel's route and ARP tables as the network information reads them, on good and damaged
// text, and the clipboard's open, text and viewer chain.
#include <gtest/gtest.h>

#include <random>

#include "platform/win/clipboard.h"
#include "platform/win/net_info.h"

namespace {

using namespace winplat::net;

// Feeds fixed samples of the kernel's route and ARP tables to the parsers, first intact and then
// randomly damaged, and steps the clipboard through its open, set, empty and close calls. The
// samples are shared by both network tests: one checks exact values, the other only that parsing
// gets through. The clipboard test runs on state that outlives a single call, so it resets that
// state first and its steps depend on their order.
const char kRoutes[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "lo\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "lo\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
    "lo\t0002A8C0\t00000000\t0000\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";

// Flag 0x2 marks a resolved entry; the second row has 0x0 and a hardware address of zeros.
const char kArp[] =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         aa:bb:cc:00:01:02     *        lo\n"
    "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        lo\n";

TEST(NetInfoTest, RoutesAndArpEntriesAreReadFromTheKernelsText) {
  std::vector<Route> routes;
  std::vector<std::string> names;
  ASSERT_TRUE(ParseRouteTable(kRoutes, &routes, &names));
  ASSERT_EQ(2u, routes.size());  // the route that is not up is left out
  EXPECT_EQ(0u, routes[0].destination);
  EXPECT_EQ("192.168.1.1", DottedText(routes[0].nextHop));
  EXPECT_EQ(600u, routes[0].metric);
  EXPECT_EQ("255.255.255.0", DottedText(routes[1].mask));
  EXPECT_EQ("lo", names[0]);
  uint32_t gateway = 0, incomplete = 0;
  ASSERT_TRUE(ParseDotted("192.168.1.1", &gateway));
  ASSERT_TRUE(ParseDotted("192.168.1.7", &incomplete));
  unsigned char mac[6] = {};
  ASSERT_TRUE(ParseArpTable(kArp, gateway, mac));
  EXPECT_EQ(0xaa, mac[0]);
  EXPECT_EQ(0x02, mac[5]);
  // An unresolved neighbour must count as not found, or the caller would take the zeros for a
  // hardware address.
  EXPECT_FALSE(ParseArpTable(kArp, incomplete, mac));
  uint32_t bad;
  // In turn: empty, too few parts, a part above 255, too many parts, no digits, and a trailing
  // blank. The whole text has to be an address.
  for (const char* text : {"", "1.2.3", "256.1.1.1", "1.2.3.4.5", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(ParseDotted(text, &bad)) << text;
}

TEST(NetInfoTest, DamagedTablesAreReadWithoutFault) {
  // The fixed seed gives the same numbers on each run, so a failing round can be repeated.
  std::mt19937 random(7);
  const std::string sources[] = {kRoutes, kArp};
  uint32_t gateway = 0;
  ParseDotted("192.168.1.1", &gateway);
  for (int round = 0; round < 3000; ++round) {
    std::string text = sources[round % 2];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length; insert and erase accept that, while overwriting a
      // character needs the check below.
      const size_t at = random() % (text.size() + 1);
      switch (random() % 4) {
        case 0: if (at < text.size()) text[at] = static_cast<char>(random()); break;
        // Adds up to 599 equal characters between '0' and 'k', which makes fields far longer than
        // a real table has.
        case 1: text.insert(at, std::string(random() % 600, static_cast<char>('0' + random() % 60))); break;
        case 2: text.erase(at, random() % 40); break;
        default: text.insert(at, "\n"); break;
      }
    }
    std::vector<Route> routes;
    unsigned char mac[6];
    // The results are ignored, as damaged text may still parse; what counts is that the calls
    // return. The names list is optional and left out here.
    ParseRouteTable(text, &routes, nullptr);
    ParseArpTable(text, gateway, mac);
    for (const Route& r : routes) (void)DottedText(r.nextHop);
  }
}

TEST(ClipboardTest, OneOpenerAtATimeTextAndTheViewerHearsOfChanges) {
  winplat::clipboard::ResetForTesting();
  std::wstring text;
  EXPECT_FALSE(GetClipboardText(&text));  // not open
  ASSERT_TRUE(OpenClipboard(nullptr));
  EXPECT_FALSE(OpenClipboard(nullptr));  // another opener waits
  EXPECT_TRUE(SetClipboardText(L"剪贴"));
  EXPECT_TRUE(GetClipboardText(&text));
  EXPECT_EQ(L"剪贴", text);
  EXPECT_TRUE(EmptyClipboard());
  // After emptying, the read fails instead of returning an empty text.
  EXPECT_FALSE(GetClipboardText(&text));
  EXPECT_TRUE(CloseClipboard());
  std::wstring written;
  winplat::clipboard::SetWriteHook([&](const std::wstring& t) { written = t; });
  ASSERT_TRUE(OpenClipboard(nullptr));
  SetClipboardText(L"x");
  CloseClipboard();
  EXPECT_EQ(L"x", written);
  // The hook holds a reference to a local variable, so it is removed before that variable goes
  // away.
  winplat::clipboard::SetWriteHook(nullptr);
  // The next two opens fail although nobody holds the clipboard, and the third succeeds, which is
  // what a retrying caller meets.
  winplat::clipboard::FailNextOpens(2);
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_FALSE(OpenClipboard(nullptr));
  EXPECT_TRUE(OpenClipboard(nullptr));
  CloseClipboard();
  // The flag says whether text is there at all; the format can be asked for without opening the
  // clipboard.
  winplat::clipboard::ExternalChange(L"", false);
  EXPECT_FALSE(IsClipboardFormatAvailable(CF_UNICODETEXT));
  winplat::clipboard::ExternalChange(L"y", true);
  EXPECT_TRUE(IsClipboardFormatAvailable(CF_UNICODETEXT));
}

}  // namespace

// The engine's side: stack order and entry sizes, variables, export calls by name, the engine's
// controls that plug-ins query.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/nsis/nsis_host.h"

namespace {

// Relinks the two entries in place without allocating. With fewer than two on the stack it returns
// before writing anything, so both the stack and $R0 keep what they had.
NSIS_PLUGIN_EXPORT void NsisHostTestSwap(HWND, int string_size, NSISCHAR* variables,
                                         nsis_stack_t** stacktop, extra_parameters*) {
  // Takes two entries and gives them back in the other order; $R0 gets the string size.
  nsis_stack_t* a = *stacktop;
  nsis_stack_t* b = a ? a->next : nullptr;
  if (!a || !b) return;
  // The order matters: b's link is read before it is overwritten, which turns a, b, rest into b,
  // a, rest.
  a->next = b->next;
  b->next = a;
  *stacktop = b;
  std::u16string size = nsis::ToUnits(std::to_wstring(string_size));
  // Variable n starts at unit n * string_size, so with a size of 64 $R0 begins at unit 640. The
  // extra unit copied is the NUL.
  std::memcpy(variables + INST_R0 * string_size, size.c_str(),
              (size.size() + 1) * sizeof(NSISCHAR));
}

TEST(NsisHostTest, TheStackIsLastInFirstOutWithEntriesCutToTheStringSize) {
  // Six units include the NUL, so five characters fit: "first" is kept whole and "second-long" is
  // cut to "secon".
  nsis::Host host(6);
  host.Push(L"first");
  host.Push(L"second-long");
  EXPECT_EQ(2u, host.Depth());
  std::wstring text;
  ASSERT_TRUE(host.Pop(&text));
  EXPECT_EQ(L"secon", text);
  ASSERT_TRUE(host.Pop(&text));
  EXPECT_EQ(L"first", text);
  // The failed pop must also empty text, which still holds "first" from the pop before.
  EXPECT_FALSE(host.Pop(&text));
  EXPECT_EQ(L"", text);
  EXPECT_EQ(6u * 2 + 8, NsisStackEntryBytes(6));
}

TEST(NsisHostTest, VariablesHoldUtf16TextAtTheirIndexes) {
  nsis::Host host(16);
  // The emoji lies outside the basic plane and takes two UTF-16 units, so the round trip covers
  // surrogate pairs.
  host.SetVar(INST_R0, L"r0 \U0001F600");
  host.SetVar(INST_R1, L"r1");
  EXPECT_EQ(u'r', host.Variables()[10 * 16]);
  EXPECT_EQ(L"r0 \U0001F600", host.Var(INST_R0));
  EXPECT_EQ(L"r1", host.Var(11));
  EXPECT_EQ(L"", host.Var(INST_0));
}

TEST(NsisHostTest, AnExportIsCalledWithTheHostsContext) {
  nsis::Host host(64);
  host.Push(L"b");
  host.Push(L"a");
  host.Call(&NsisHostTestSwap);
  std::wstring text;
  host.Pop(&text);
  EXPECT_EQ(L"b", text);
  EXPECT_EQ(L"64", host.Var(INST_R0));
  nsis::Library missing("/nonexistent/libPlugin.so");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(host.Call(missing, "NsisHostTestSwap"));
}

TEST(NsisHostTest, TheEnginesControlsAnswerTheirQueries) {
  nsis::Host host;
  HWND page = host.NewPage();
  EXPECT_TRUE(IsWindow(page));
  HWND bar = host.AddProgressBar(page, 1004, 0, 30000);
  EXPECT_EQ(bar, nsis::GetDlgItem(page, 1004));
  // Starting from -1 shows that the low bound of 0 was really written.
  int range[2] = {-1, -1};
  SendMessageW(bar, 1031, 1, reinterpret_cast<LPARAM>(range));
  EXPECT_EQ(0, range[0]);
  EXPECT_EQ(30000, range[1]);
  host.SetProgress(1234);
  EXPECT_EQ(1234, SendMessageW(bar, 1032, 0, 0));
  HWND status = host.AddStatusText(host.Outer(), 1037);
  host.SetStatusText(L"copying");
  // Room for four characters includes the NUL, so three of "copying" arrive and the returned
  // length is 3.
  wchar_t buffer[4];
  EXPECT_EQ(3, SendMessageW(status, 0x000D, 4, reinterpret_cast<LPARAM>(buffer)));
  EXPECT_EQ(std::wstring(L"cop"), buffer);
  // The outer window records what it is sent; the handler answers.
  host.SetOuterHandler([](const nsis::Message& m) -> LRESULT { return m.message == 1032 ? 7 : 0; });
  EXPECT_EQ(7, SendMessageW(host.Outer(), 1032, 1, 0));
  // The earlier 1032 went to the progress bar's own window, so only the one sent to the outer
  // window is recorded.
  ASSERT_EQ(1u, host.OuterMessages().size());
  EXPECT_EQ(1u, host.OuterMessages()[0].wParam);
  host.DestroyPage(page);
  EXPECT_FALSE(IsWindow(page));
  EXPECT_EQ(nullptr, nsis::GetDlgItem(page, 1004));
}

}  // namespace

// The value objects: typed values, lists, and the bounded byte form read back from damaged
// and mutated bytes.
#include <random>

#include "GatewiseTestSupport.h"

namespace {

CZentComPtr<IZentSSOData> New() {
  CZentComPtr<IZentSSOData> d;
  d.Attach(gatewise::CreateData());
  return d;
}

// The values sit where a careless conversion would show: 4000000000 does not fit a signed 32-bit
// integer, nCode is negative, and bufTicket starts with a zero byte, so its length of 4 is given
// explicitly. The list mixes an object and a plain string.
CZentComPtr<IZentSSOData> Sample() {
  CZentComPtr<IZentSSOData> d = New(), nested = New(), list = New(), entry = New();
  d->PutBool(L"bFlag", TRUE);
  d->PutByte(L"cType", 9);
  d->PutWord(L"wPort", 8080);
  d->PutDWord(L"dwUin", 4000000000u);
  d->PutInt(L"nCode", -2);
  d->PutString(L"strName", L"Ünïcode ✓");
  gatewise::PutBytes(d, L"bufTicket", std::string("\0\1\2\xff", 4));
  nested->PutDWord(L"dwInner", 7);
  d->PutData(L"dataNested", nested);
  entry->PutString(L"strEntry", L"one");
  list->InsertAt(0, entry);
  list->InsertStringAt(1, L"two");
  d->PutData(L"SSO_Account_AccountValueList", list);
  return d;
}

// Copies by pointer and length because the bytes may contain zeros, and copies at all because the
// buffer object goes away on return. The check inside makes each use a test of saving too.
std::string Bytes(IZentSSOData* d) {
  CZentComPtr<IZentSSOBuffer> b;
  b.Attach(gatewise::CreateBuffer());
  EXPECT_EQ(S_OK, d->SaveToBytes(b));
  return std::string(reinterpret_cast<const char*>(b->GetBuffer()), b->GetLength());
}

TEST(DataTest, ValuesKeepTheirTypesAndSurviveTheByteForm) {
  CZentComPtr<IZentSSOData> d = Sample();
  // Starts at 1 so that the check below can tell an untouched output from one set to zero.
  DWORD dw = 1;
  EXPECT_EQ(E_FAIL, d->GetDWord(L"dwMissing", &dw));
  EXPECT_EQ(1u, dw) << "a missing key leaves the output";
  // A stored WORD is not widened to a DWORD: the getter has to match the stored type.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, d->GetDWord(L"wPort", &dw));
  CZentComPtr<IZentSSOData> list;
  ASSERT_EQ(S_OK, d->GetData(L"SSO_Account_AccountValueList", &list));
  // Index 0 holds an object, so the search has to pass over it to reach the string at index 1.
  EXPECT_EQ(L"two", gatewise::ReadString(list, nullptr)) << "the first string of the list";
  // An object inside itself would form a cycle, which a nested byte form cannot express.
  EXPECT_EQ(E_INVALIDARG, d->PutData(L"self", d));

  std::string bytes = Bytes(d);
  CZentComPtr<IZentSSOData> back = New();
  ASSERT_EQ(S_OK, back->LoadFromBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size())));
  // Equal bytes cover the nested parts and the order in one comparison. The typed reads below add
  // what this cannot show, a value that is wrong in the same way both times.
  EXPECT_EQ(bytes, Bytes(back)) << "the same bytes again";
  BOOL flag = FALSE;
  BYTE type = 0;
  WORD port = 0;
  int32_t code = 0;
  EXPECT_EQ(S_OK, back->GetBool(L"bFlag", &flag));
  EXPECT_EQ(S_OK, back->GetByte(L"cType", &type));
  EXPECT_EQ(S_OK, back->GetWord(L"wPort", &port));
  EXPECT_EQ(S_OK, back->GetInt(L"nCode", &code));
  EXPECT_TRUE(flag);
  EXPECT_EQ(9, type);
  EXPECT_EQ(8080, port);
  EXPECT_EQ(-2, code);
  EXPECT_EQ(4000000000u, gatewise::ReadDWord(back, L"dwUin"));
  EXPECT_EQ(L"Ünïcode ✓", gatewise::ReadString(back, L"strName"));
  EXPECT_EQ(std::string("\0\1\2\xff", 4), gatewise::ReadBytes(back, L"bufTicket"));
  CZentComPtr<IZentSSOData> backList, entry;
  ASSERT_EQ(S_OK, back->GetData(L"SSO_Account_AccountValueList", &backList));
  ASSERT_EQ(2u, backList->GetCount());
  ASSERT_EQ(S_OK, backList->GetAt(0, &entry));
  EXPECT_EQ(L"one", gatewise::ReadString(entry, L"strEntry"));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, backList->GetAt(1, &entry));
}

TEST(DataTest, DamagedAndMutatedBytesFailWholeAndNeverReadPastTheEnd) {
  const std::string sound = Bytes(Sample());
  std::string deep = "GWR1";
  // Twelve rounds nest objects twelve levels deep. The explicit lengths keep the zero bytes, at
  // which a plain literal would end.
  for (int i = 0; i < 12; ++i) deep += std::string("\1\0\0\0\1\0k\x08", 8);
  deep += std::string("\0\0\0\0", 4);
  const std::string cases[] = {
      "",
      "GWR1",
      "GWR2" + sound.substr(4),
      sound.substr(0, sound.size() - 1),
      sound + "x",
      "GWR1" + std::string("\xff\xff\xff\xff", 4),                       // a huge count
      "GWR1" + std::string("\1\0\0\0\1\0k\x07\xff\xff\xff\x7f", 12),     // a huge buffer
      "GWR1" + std::string("\1\0\0\0\0\0", 6),                           // an empty key
      "GWR1" + std::string("\1\0\0\0\1\0k\x01\x02", 9),                  // a bool of 2
      "GWR1" + std::string("\1\0\0\0\1\0k\x0c", 8),                      // an unknown type
      deep,                                                              // too deep
  };
  for (const std::string& bytes : cases) {
    CZentComPtr<IZentSSOData> d = New();
    // A value placed before the load shows whether a failure part way through has already cleared
    // or replaced the content.
    d->PutDWord(L"dwKept", 1);
    EXPECT_NE(S_OK, d->LoadFromBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                                     static_cast<DWORD>(bytes.size())))
        << bytes.size();
    EXPECT_EQ(1u, gatewise::ReadDWord(d, L"dwKept")) << "a failed load changes nothing";
  }
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 random(45);
  for (int round = 0; round < 5000; ++round) {
    std::string bytes = sound;
    // One to three edits a round, each overwriting a byte, erasing up to 8 or inserting one. erase
    // stops at the end of the string, so a position near the end is fine.
    for (int e = 0, n = 1 + static_cast<int>(random() % 3); e < n; ++e) {
      size_t at = random() % bytes.size();
      switch (random() % 3) {
        case 0: bytes[at] = static_cast<char>(random()); break;
        case 1: bytes.erase(at, 1 + random() % 8); break;
        default: bytes.insert(at, 1, static_cast<char>(random())); break;
      }
      // The next edit takes a remainder by size(), which must not be zero.
      if (bytes.empty()) bytes = "G";
    }
    CZentComPtr<IZentSSOData> d = New();
    // Some mutations still load, such as a changed letter inside a string, so neither outcome is a
    // failure. What does load must save again, which Bytes checks.
    if (d->LoadFromBytes(reinterpret_cast<const BYTE*>(bytes.data()),
                         static_cast<DWORD>(bytes.size())) == S_OK)
      Bytes(d);  // whatever loaded writes back
  }
}

}  // namespace

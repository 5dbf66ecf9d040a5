// Data bags, lists and byte blocks: typed values, defaults left in place, nested bags' lives.
#include <gtest/gtest.h>

#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"

namespace {

// Fills and reads the property bag, the list and the byte block through their interfaces. The
// first test stores five values of different kinds, reads them through matching and other getters,
// and checks the result codes for values that do not fit, keys that are absent and an index past
// the end. The second passes one bag from a bag to a list and drops the references held outside,
// so reading it back shows that each container keeps what it was given.
TEST(DataTest, ValuesReadBackByKindAndMissingKeysLeaveTheDefault) {
  CZentComPtr<IZentData> data;
  ASSERT_EQ(S_OK, Util::Data::CreateZentData(&data));
  data->PutString(L"NotifyViewTips", L"\u540c\u6b65\U0001F600");
  data->PutInt(L"NotifyViewOKRst", 1);
  // 4294967301 is 2^32 + 5, so cutting it to 32 bits would give 5; GetInt has to refuse it
  // instead.
  data->PutInt64(L"uin", 4294967301LL);
  data->PutBool(L"bCancelClose", TRUE);
  // 2^32 - 1 is above the int32_t maximum but still fits 32 bits, so GetInt accepts it and gives
  // -1.
  data->PutInt64(L"dword", 0xFFFFFFFFLL);

  EXPECT_EQ(CZentStringW(L"\u540c\u6b65\U0001F600"), data->GetStringOr(L"NotifyViewTips"));
  EXPECT_EQ(1, data->GetIntOr(L"NotifyViewOKRst", -1));
  int32_t small = 7;
  EXPECT_EQ(DISP_E_TYPEMISMATCH, data->GetInt(L"uin", &small))
      << "a 64-bit value that does not fit";
  EXPECT_EQ(S_OK, data->GetInt(L"dword", &small));
  EXPECT_EQ(-1, small) << "a DWORD kept in 64 bits reads back as its 32 bits";
  int64_t wide = 0;
  EXPECT_EQ(S_OK, data->GetInt64(L"NotifyViewOKRst", &wide));
  EXPECT_EQ(1, wide);
  BOOL flag = FALSE;
  EXPECT_EQ(S_OK, data->GetBool(L"bCancelClose", &flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(1, data->GetIntOr(L"bCancelClose", 0)) << "a bool reads as 0 or 1";

  int32_t kept = 42;
  EXPECT_EQ(S_FALSE, data->GetInt(L"absent", &kept));
  EXPECT_EQ(42, kept);
  EXPECT_EQ(CZentStringW(L"dflt"), data->GetStringOr(L"absent", L"dflt"));
  BSTR text = nullptr;
  EXPECT_EQ(DISP_E_TYPEMISMATCH, data->GetString(L"uin", &text));
  EXPECT_EQ(nullptr, text);

  EXPECT_EQ(5u, data->GetCount());
  BSTR key = nullptr;
  ASSERT_EQ(S_OK, data->GetKeyAt(0, &key));
  // The tips key was put first, yet index 0 gives this one, so the index does not follow the order
  // of the puts.
  EXPECT_STREQ(L"NotifyViewOKRst", key);
  SysFreeString(key);
  // With five keys the last index is 4. The string in key is freed already, so it must not be
  // freed again after this call.
  EXPECT_EQ(S_FALSE, data->GetKeyAt(5, &key));
  EXPECT_EQ(S_OK, data->Remove(L"uin"));
  EXPECT_FALSE(data->HasKey(L"uin"));
}

TEST(DataTest, NestedBagsAndListsHoldTheirItemsUntilReplaced) {
  CZentComPtr<IZentData> outer = Util::Data::CreateZentData();
  outer->Release();  // CreateZentData's reference was taken by the holder's own AddRef
  IZentData* inner = Util::Data::CreateZentData();
  inner->PutInt(L"client", 2);
  outer->PutInterface(L"attachParam", inner);
  inner->Release();  // the outer bag keeps it alive

  CZentComPtr<IZentData> back;
  ASSERT_EQ(S_OK, outer->GetInterface(L"attachParam", __uuidof(IZentData),
                                      reinterpret_cast<void**>(&back)));
  EXPECT_EQ(2, back->GetIntOr(L"client"));

  CZentComPtr<IZentArray> list;
  Util::Data::CreateZentArray(&list);
  list->AddString(L"*.tmp");
  list->AddData(back);
  list->AddInt64(-3);
  EXPECT_EQ(3u, list->GetCount());
  BSTR item = nullptr;
  ASSERT_EQ(S_OK, list->GetString(0, &item));
  EXPECT_STREQ(L"*.tmp", item);
  SysFreeString(item);
  CZentComPtr<IZentData> second;
  ASSERT_EQ(S_OK, list->GetData(1, &second));
  EXPECT_EQ(2, second->GetIntOr(L"client"));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, list->GetString(2, &item));
  EXPECT_EQ(E_INVALIDARG, list->GetString(3, &item));
  EXPECT_EQ(S_OK, list->RemoveAt(0));
  EXPECT_EQ(2u, list->GetCount());

  CZentComPtr<IZentBuffer> buffer;
  Util::Data::CreateZentBuffer(&buffer);
  EXPECT_EQ(0u, buffer->GetLength());
  const char bytes[] = {1, 2, 3};
  // The length is passed on its own because the array has no terminating zero.
  buffer->SetData(bytes, 3);
  ASSERT_EQ(3u, buffer->GetLength());
  EXPECT_EQ(3, buffer->GetData()[2]);
}

}  // namespace

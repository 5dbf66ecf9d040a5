// Memory and ring buffers: padding, reads past the end, growth, copies, wrapped content.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/Buffer.h"

using VurUrar::CMemBuffer;
using VurUrar::CRollBuffer;

TEST(MemBuffer, ValuesArePaddedToFourBytesAndReadBack) {
  CMemBuffer buf;
  const unsigned char raw[3] = {1, 2, 3};
  buf.SetBytes(raw, 3);
  buf.SetBytes(std::wstring(L"h\u00e9"));
  EXPECT_EQ(buf.GetCursorPos(), 12);  // 3 -> 4, count 4, two UTF-16 units 4
  buf.SetBytes(std::string("abcde"));
  buf.SetBytes(std::wstring(L"\U0001F600"));  // one character, two UTF-16 units
  EXPECT_EQ(buf.GetCursorPos(), 12 + 4 + 8 + 4 + 4);

  buf.SeekToBegin();
  unsigned char back[3] = {0, 0, 0};
  buf.GetBytes(back, 3);
  EXPECT_EQ(0, std::memcmp(raw, back, 3));
  std::wstring w;
  buf.GetBytes(w);
  EXPECT_EQ(w, L"h\u00e9");
  std::string n;
  buf.GetBytes(n);
  EXPECT_EQ(n, "abcde");
  buf.GetBytes(w);
  EXPECT_EQ(w, L"\U0001F600");
  // The wide count is in UTF-16 units, little-endian.
  int32_t count = 0;
  std::memcpy(&count, buf.GetRawData() + 4, 4);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(buf.GetRawData()[8], 'h');
  EXPECT_EQ(buf.GetRawData()[9], 0);
}

TEST(MemBuffer, ReadsPastTheCapacityDoNothing) {
  CMemBuffer buf;
  ASSERT_EQ(buf.GetSize(), 64);
  buf.Seek(0, 60);
  EXPECT_EQ(buf.GetCursorPos(), 60);
  unsigned char dest[8];
  std::memset(dest, 0xAB, sizeof dest);
  buf.GetBytes(dest, 8);
  EXPECT_EQ(buf.GetCursorPos(), 60);
  EXPECT_EQ(dest[0], 0xAB);

  // A string whose count claims more than the capacity holds is read as empty.
  CMemBuffer evil;
  int32_t huge = 0x7FFFFFF0;
  evil.SetBytes(&huge, 4);
  evil.SeekToBegin();
  std::string s = "keep?";
  evil.GetBytes(s);
  EXPECT_TRUE(s.empty());
  std::wstring w = L"x";
  int32_t negative = -5;
  CMemBuffer neg(&negative, 4);
  neg.GetBytes(w);
  EXPECT_TRUE(w.empty());
  // Fewer than 4 bytes left: the string is emptied and the cursor stays.
  buf.Seek(0, 62);
  s = "x";
  buf.GetBytes(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(buf.GetCursorPos(), 62);
}

TEST(MemBuffer, GrowthSequenceAndCopies) {
  CMemBuffer buf;
  std::vector<int> sizes;
  unsigned char four[4] = {9, 9, 9, 9};
  for (int i = 0; i < 700; ++i) {
    buf.SetBytes(four, 4);
    if (sizes.empty() || sizes.back() != buf.GetSize()) sizes.push_back(buf.GetSize());
  }
  EXPECT_EQ(sizes, (std::vector<int>{64, 128, 256, 512, 1024, 1536, 2304, 3456}));
  // A large write jumps straight to the size it needs.
  CMemBuffer big;
  std::vector<unsigned char> block(5000, 7);
  big.SetBytes(block.data(), 5000);
  EXPECT_EQ(big.GetSize(), 5000);

  CMemBuffer copy(buf);
  EXPECT_EQ(copy.GetSize(), buf.GetSize());
  EXPECT_EQ(copy.GetCursorPos(), 0);
  EXPECT_EQ(0, std::memcmp(copy.GetRawData(), buf.GetRawData(), 2800));
  CMemBuffer small(four, 3);
  EXPECT_EQ(small.GetSize(), 64);
  small = small;
  EXPECT_EQ(small.GetRawData()[2], 9);
  small = buf;
  EXPECT_EQ(small.GetSize(), buf.GetSize());
  buf.Seek(1, 100000);
  EXPECT_EQ(buf.GetCursorPos(), 0);
}

TEST(RollBuffer, WrappedContentCopiesInTwoPieces) {
  CRollBuffer ring(8);
  const unsigned char first[5] = {0, 0, 0, 0, 0};
  ring.PushBack(first, 5);
  ASSERT_EQ(ring.GetCapacity(), 8u);
  ASSERT_EQ(ring.RemoveFront(5), 1);  // head 5, empty
  EXPECT_EQ(ring.GetHead(), 5u);
  const unsigned char data[6] = {1, 2, 3, 4, 5, 6};
  ring.PushBack(data, 6);
  EXPECT_EQ(ring.GetCapacity(), 8u);
  unsigned char out[10] = {0};
  uint32_t len = 10;
  ASSERT_TRUE(ring.GetDataCopy(0, out, len));
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(0, std::memcmp(out, data, 6));
  unsigned char *p1, *p2;
  uint32_t l1, l2;
  ASSERT_TRUE(ring.GetRowPtr(0, 6, p1, l1, p2, l2));
  EXPECT_EQ(l1, 3u);
  EXPECT_EQ(l2, 3u);
  EXPECT_EQ(p1[0], 1);
  EXPECT_EQ(p2[0], 4);
  EXPECT_FALSE(ring.InSingleBuffer(0, 6));
  EXPECT_TRUE(ring.InSingleBuffer(0, 3));
  // Exactly to the end of the array: the second piece starts at index 0 with 0 bytes.
  ASSERT_TRUE(ring.GetRowPtr(0, 3, p1, l1, p2, l2));
  EXPECT_EQ(l1, 3u);
  EXPECT_NE(p2, nullptr);
  EXPECT_EQ(l2, 0u);
  EXPECT_FALSE(ring.GetRowPtr(6, 1, p1, l1, p2, l2));
  EXPECT_EQ(p1, nullptr);
  EXPECT_EQ(ring[4], 5);
  len = 4;
  EXPECT_FALSE(ring.GetDataCopy(6, out, len));

  EXPECT_EQ(ring.RemoveFront(7), 0);
  EXPECT_EQ(ring.RemoveBack(0), 0);
  EXPECT_EQ(ring.RemoveBack(2), 1);
  EXPECT_EQ(ring.RemoveFront(4), 1);
  EXPECT_EQ(ring.GetDataSize(), 0u);
  EXPECT_EQ(ring.GetHead(), 1u);  // where the content ended
}

TEST(RollBuffer, PushFrontAndGrowthKeepOrder) {
  CRollBuffer ring(8);
  const unsigned char a[3] = {10, 11, 12};
  ring.PushBack(a, 3);  // head 0
  const unsigned char b[2] = {1, 2};
  ring.PushFront(b, 2);
  EXPECT_EQ(ring.GetHead(), 6u);  // the last two indexes
  std::vector<unsigned char> got;
  for (uint32_t i = 0; i < ring.GetDataSize(); ++i) got.push_back(ring[i]);
  EXPECT_EQ(got, (std::vector<unsigned char>{1, 2, 10, 11, 12}));
  // Growing past the capacity unrolls the content from head 0.
  const unsigned char c[6] = {20, 21, 22, 23, 24, 25};
  ring.PushBack(c, 6);
  EXPECT_EQ(ring.GetCapacity(), 16u);  // 11 * 3 / 2
  EXPECT_EQ(ring.GetHead(), 0u);
  unsigned char out[11];
  uint32_t len = 11;
  ASSERT_TRUE(ring.GetDataCopy(0, out, len));
  EXPECT_EQ(std::vector<unsigned char>(out, out + 11),
            (std::vector<unsigned char>{1, 2, 10, 11, 12, 20, 21, 22, 23, 24, 25}));
  ring.PushFront(b, 0);
  EXPECT_EQ(ring.GetDataSize(), 11u);
  ring.Clear();
  EXPECT_EQ(ring.GetDataSize(), 0u);
  ring.Release();
  ring.PushFront(b, 2);
  EXPECT_EQ(ring[0], 1);
  EXPECT_EQ(ring[1], 2);
}

// Archives with and without the TEA layer, and the byte-order writers that fill them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TavlenWire/transport/CryptArchive.h"
#include "TavlenWire/transport/LogReport.h"
#include "transport_test_util.h"

using namespace OmbrixNet;
using transport_test::Hex;

namespace {

// Returns the bytes as the archive hands them out, which for a crypt archive filled by writing
// means the enciphered form.
std::string Out(CArchiveBase& a) {
  std::vector<unsigned char> bytes;
  a.GetBuffer(&bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The content as it is held (an input archive holds the deciphered bytes).
std::string Plain(CCryptMemory& a) {
  std::vector<unsigned char> bytes;
  // The qualified call uses CMemory's own GetBuffer and bypasses an override in CCryptMemory.
  a.CMemory::GetBuffer(&bytes);
  return std::string(bytes.begin(), bytes.end());
}

void Put(CArchiveBase& a, const std::string& s) {
  size_t written = 0;
  a.Write(s.data(), s.size(), &written);
}

}  // namespace

// The letter at index i is 'a' + i: index 10 gives 'k' and index 15 gives 'p', which is why the
// full key ends in "klmnop".
TEST(CryptArchive, AShortKeyIsFilledUpWithLettersByPosition) {
  // "0123456789" + "klmnop" must decipher what the full key enciphered.
  const unsigned char full[] = "0123456789klmnop";
  CCryptMemory withFull(0, 0, full, 16, 1, 1, 0);
  Put(withFull, "secret");
  const std::string cipher = Out(withFull);
  // The same key array is passed with length 10, so its last six characters must come from the
  // filling and not from the caller.
  CCryptMemory withShort(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), 0, 0,
                         full, 10, 1, 1, 0);
  EXPECT_EQ(Plain(withShort), "secret");
}

// With a prefix of 6, six bytes leave nothing to encipher and the size stays 6. With a prefix of
// 2, twelve bytes leave ten, which grow to 24, three eight-byte TEA blocks, so the total is 2 + 24
// = 26.
TEST(CryptArchive, OnlyTheBytesAfterThePrefixAreEnciphered) {
  const unsigned char key[] = "0123456789abcdef";
  CCryptMemory six(6, 6, key, 16, 1, 1, 0);
  Put(six, "abcdef");
  EXPECT_EQ(six.GetSize(), 6u);
  EXPECT_EQ(Out(six), "abcdef");

  CCryptMemory two(2, 2, key, 16, 1, 1, 0);
  Put(two, "ab0123456789");
  EXPECT_EQ(two.GetSize(), 26u);
  const std::string out = Out(two);
  ASSERT_EQ(out.size(), 26u);
  EXPECT_EQ(out.substr(0, 2), "ab");
  // Read back with the same prefix: the clear part as it is, the rest deciphered.
  CCryptMemory back(reinterpret_cast<const unsigned char*>(out.data()), out.size(), 2, 2, key, 16,
                    1, 1, 0);
  EXPECT_EQ(Plain(back), "ab0123456789");
}

TEST(CryptArchive, BytesThatDoNotDecipherAreRefused) {
  const unsigned char key[] = "0123456789abcdef";
  // Sixteen bytes are two whole TEA blocks, so the input is not refused for a ragged length.
  const std::string junk(16, 'j');
  try {
    CCryptMemory in(reinterpret_cast<const unsigned char*>(junk.data()), junk.size(), 0, 0, key, 16,
                    1, 1, 0);
    // Without this line a constructor that accepted the junk would let the test pass.
    FAIL() << "deciphered junk";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid encrypt buffer!");
  }
}

// An offset from the start (origin 0) must be below the size, so 4 fails on four bytes and 0 fails
// on an empty archive. From the end (origin 2), 0 down to minus the size is accepted. Origin 7 is
// refused.
TEST(MemoryArchive, SeekStaysInsideTheContent) {
  CMemory empty;
  EXPECT_FALSE(empty.Seek(0, 0));
  EXPECT_TRUE(empty.Seek(0, 2));
  CMemory m;
  Put(m, "abcd");
  struct Case {
    int64_t offset;
    int origin;
    bool ok;
  } cases[] = {{3, 0, true},  {4, 0, false}, {-1, 0, false}, {0, 2, true},
               {-4, 2, true}, {1, 2, false}, {-5, 2, false}, {0, 7, false}};
  for (const Case& c : cases)
    EXPECT_EQ(m.Seek(c.offset, c.origin), c.ok) << c.offset << "/" << c.origin;
}

// After "ab" is read, "ef" goes to the end, so the next read yields "cdef". Asking for 8 bytes and
// getting 4 still succeeds; only a read with nothing left returns false.
TEST(MemoryArchive, AWriteAfterAPartialReadAppendsAndKeepsTheReadPosition) {
  CMemory m;
  Put(m, "abcd");
  char two[2];
  size_t n = 0;
  ASSERT_TRUE(m.Read(two, 2, &n));
  Put(m, "ef");
  char rest[8];
  ASSERT_TRUE(m.Read(rest, sizeof rest, &n));
  EXPECT_EQ(std::string(rest, n), "cdef");
  EXPECT_FALSE(m.Read(rest, sizeof rest, &n));
}

// The first 18 bytes are 2 + 4 + 8 for the numbers, then 2 for the length and 2 for "hi".
TEST(ByteOrderStreams, NumbersGoBigEndianAndStringsCarryASixteenBitLength) {
  CMemory m;
  CStream stream(&m);
  CNBOStreamProxy writer(&stream, false);
  writer.WriteU16(0x0102);
  writer.WriteU32(0x03040506);
  writer.WriteU64(0x0708090A0B0C0D0EULL);
  writer.WriteString("hi");
  writer.WriteString(std::string(65537, 'x'));  // the length is taken modulo 65536
  const std::string out = Out(m);
  EXPECT_EQ(Hex(out.substr(0, 18)),
            "0102"
            "03040506"
            "0708090A0B0C0D0E"
            "0002"
            "6869");
  // 65537 modulo 65536 is 1, yet all 65537 characters follow the length, as the total size shows.
  EXPECT_EQ(Hex(out.substr(18, 2)), "0001");
  EXPECT_EQ(out.size(), 20u + 65537u);

  uint8_t byte = 0;
  // Reading past the end through a stream throws, whereas CMemory's Read reports it by returning
  // false.
  CMemory empty;
  CStream reader(&empty);
  EXPECT_THROW(reader.ReadU8(&byte), std::runtime_error);
}

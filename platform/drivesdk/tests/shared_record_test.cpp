// Shared records: equal bytes held once, the table of live blocks through growth and removals,
// and holders coming and going on several threads.
#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/drivesdk/SharedRecord.h"
#include "tavlen_lite_message.pb.h"

namespace {

using drivesdk::SharedRecord;

SharedRecord recordOf(const std::string& bytes) { return SharedRecord::of(bytes.data(), bytes.size()); }

std::string bytesOf(const SharedRecord& r) {
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

TEST(SharedRecordTest, EqualBytesAreOneBlockUntilTheLastHolderGoes) {
  const size_t before = SharedRecord::liveBlocks();
  {
    SharedRecord a = recordOf("shared-record-a");
    SharedRecord b = recordOf("shared-record-a");
    SharedRecord c = recordOf("shared-record-c");
    EXPECT_EQ(a.data(), b.data());
    EXPECT_NE(a.data(), c.data());
    EXPECT_EQ(SharedRecord::liveBlocks(), before + 2);
    a = SharedRecord();
    EXPECT_EQ(bytesOf(b), "shared-record-a");
    EXPECT_EQ(SharedRecord::liveBlocks(), before + 2);
    b = c;
    EXPECT_EQ(SharedRecord::liveBlocks(), before + 1);
  }
  EXPECT_EQ(SharedRecord::liveBlocks(), before);
}

TEST(SharedRecordTest, AnEmptyRecordIsARecordAndNoRecordIsNone) {
  const SharedRecord none;
  const SharedRecord empty = SharedRecord::of(nullptr, 0);
  const SharedRecord encoded = SharedRecord::encode(tavlen::lite::FileItem());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.data(), nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty.size(), 0u);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded.data(), empty.data());
}

TEST(SharedRecordTest, AnEncodedMessageIsItsSerializationSharedWithTheSameBytes) {
  tavlen::lite::FileItem file;
  file.set_file_id("0123456789abcdef");
  file.set_filename("report.txt");
  file.set_file_size(1234);
  file.set_file_sha(std::string(20, '\x7f'));
  file.set_app_data(std::string(5000, 'd'));  // past the stack buffer
  const SharedRecord encoded = SharedRecord::encode(file);
  EXPECT_EQ(bytesOf(encoded), file.SerializeAsString());
  EXPECT_EQ(recordOf(file.SerializeAsString()).data(), encoded.data());
}

// Many records made and let go in a scrambled order: every record still held is found again as
// the same block (a removal that breaks a probe run would make a second block), and nothing is
// left once all go.
TEST(SharedRecordTest, TheTableFindsEveryHeldRecordThroughGrowthAndRemovals) {
  const size_t before = SharedRecord::liveBlocks();
  std::mt19937 random(52);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) texts.push_back("table-" + std::to_string(i * 7919 % 20011));
  std::vector<SharedRecord> held;
  for (const std::string& t : texts) held.push_back(recordOf(t));
  EXPECT_EQ(SharedRecord::liveBlocks(), before + texts.size());
  std::vector<size_t> order(texts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  for (size_t round = 0; round < 4; ++round) {
    // A quarter goes each round; the others are looked up again.
    const size_t from = round * order.size() / 4, to = (round + 1) * order.size() / 4;
    for (size_t k = from; k < to; ++k) held[order[k]] = SharedRecord();
    for (size_t k = to; k < order.size(); ++k) {
      const size_t i = order[k];
      ASSERT_EQ(recordOf(texts[i]).data(), held[i].data()) << texts[i];
    }
    EXPECT_EQ(SharedRecord::liveBlocks(), before + order.size() - to);
  }
  EXPECT_EQ(SharedRecord::liveBlocks(), before);
}

// Threads make, copy and drop the same few records: a block let go while another thread finds
// it in the table would be read after its end (the sanitizer build sees that).
TEST(SharedRecordTest, HoldersOnSeveralThreadsNeverKeepOrReadAFreedBlock) {
  const size_t before = SharedRecord::liveBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string text = "race-" + std::to_string((i + t) % 3);
        SharedRecord a = recordOf(text);
        SharedRecord b = a;
        if (bytesOf(b) != text) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(SharedRecord::liveBlocks(), before);
}

}  // namespace

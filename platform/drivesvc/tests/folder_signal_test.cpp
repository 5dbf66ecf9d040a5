// The folder signal: inotify records checked against the bytes read before their names are
// compared, a write to a watched file heard, the watch armed only while someone listens, and
// listeners that leave (also from inside a call) are not called again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/drivesvc/FolderSignal.h"

using drivesvc::FolderSignal;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// Appends one inotify record; `claimed` is the name length the record says it has (the name's
// bytes, padded with NULs, are written only up to `name`'s own size plus padding).
void addRecord(std::string* out, uint32_t mask, const std::string& name, uint32_t claimed,
               size_t written) {
  inotify_event event{};
  event.wd = 1;
  event.mask = mask;
  event.len = claimed;
  out->append(reinterpret_cast<const char*>(&event), sizeof event);
  std::string bytes = name;
  bytes.resize(written, '\0');
  out->append(bytes);
}

struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  FolderSignal::Listener listener() {
    return [this] {
      std::lock_guard<std::mutex> g(mutex);
      ++count;
      changed.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, kBound, [&] { return count >= n; });
  }
};

class FolderSignalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/folder-signal-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    folder_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
  void append(const std::string& name) { std::ofstream(folder_ + "/" + name, std::ios::app) << "x"; }

  std::string folder_;
};

}  // namespace

TEST(FolderSignalRecords, NamesAreComparedOnlyWithinTheBytesRead) {
  const std::set<std::string> names{"drive.db-wal"};
  struct Case {
    const char* what;
    std::string bytes;
    bool named;
  };
  std::string watched, other, lost, cutShort, exact, second, header;
  addRecord(&watched, IN_MODIFY, "drive.db-wal", 16, 16);
  addRecord(&other, IN_MODIFY, "drive.db", 16, 16);
  addRecord(&lost, IN_Q_OVERFLOW, "", 0, 0);
  addRecord(&cutShort, IN_MODIFY, "drive.db-wal", 64, 8);  // says 64 name bytes, 8 were read
  addRecord(&exact, IN_CREATE, "drive.db-wal", 12, 12);    // no NUL inside its length
  addRecord(&second, IN_MODIFY, "bodies", 16, 16);
  addRecord(&second, IN_MODIFY, "drive.db-wal", 16, 16);
  header = watched.substr(0, sizeof(inotify_event) - 1);
  const Case cases[] = {
      {"the watched file", watched, true},
      {"another file", other, false},
      {"events were lost", lost, true},
      {"a record longer than what was read", cutShort, false},
      {"a name filling its length", exact, true},
      {"the watched file in the second record", second, true},
      {"less than a record's header", header, false},
      {"nothing", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.named, FolderSignal::recordsNameAny(c.bytes.data(), c.bytes.size(), names))
        << c.what;
}

TEST_F(FolderSignalTest, AWriteToAWatchedFileIsHeardWhileSomeoneListens) {
  FolderSignal signal(folder_, {"drive.db-wal"});
  EXPECT_FALSE(signal.watching()) << "nobody listens yet";
  Calls calls;
  const int64_t id = signal.listen(calls.listener());
  EXPECT_TRUE(signal.watching());
  append("drive.db-wal");
  ASSERT_TRUE(calls.waitFor(1));
  signal.notify();  // a change this process knows of
  ASSERT_TRUE(calls.waitFor(2));
  signal.unlisten(id);
  EXPECT_FALSE(signal.watching()) << "the last listener took the watch with it";
  const int after = calls.count;
  append("drive.db-wal");
  signal.notify();
  EXPECT_EQ(after, calls.count) << "a listener that left is not called";
}

TEST_F(FolderSignalTest, AListenerMayLeaveFromInsideItsCallAndTheSignalGoesWithListeners) {
  auto signal = std::make_unique<FolderSignal>(folder_, std::set<std::string>{"drive.db-wal"});
  Calls calls;
  int64_t self = 0;
  std::mutex idMutex;
  {
    std::lock_guard<std::mutex> g(idMutex);
    self = signal->listen([&] {
      std::lock_guard<std::mutex> g(idMutex);
      signal->unlisten(self);  // returns at once on the signal's own thread
      calls.listener()();
    });
  }
  Calls stays;
  signal->listen(stays.listener());
  signal->notify();
  ASSERT_TRUE(calls.waitFor(1));
  ASSERT_TRUE(stays.waitFor(1));
  signal->notify();
  ASSERT_TRUE(stays.waitFor(2));
  EXPECT_EQ(1, calls.count);
  signal.reset();  // with a listener still there: its thread ends
}

// The delivery inbox: arrival order, "latest wins" only across keyed entries, bounded turns that
// let other work of the loop in, and no stall after an entry that throws or turns a nested loop.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/ipc/IpcInbox.h"
#include "platform/win/message_queue.h"

using namespace VurUrar;

namespace {

class FnTask : public CTask {
 public:
  explicit FnTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

CTask* Note(std::vector<std::string>* ran, const std::string& name) {
  return new FnTask([ran, name] { ran->push_back(name); });
}

struct InboxTest : ::testing::Test {
  std::shared_ptr<CMessageLoop> loop = std::make_shared<CMessageLoop>();
  std::shared_ptr<CIpcInbox> inbox = std::make_shared<CIpcInbox>();
  std::vector<std::string> ran;

  // Everything posted so far runs, then the loop ends.
  void RunAll() {
    inbox->Post(loop, 0, new FnTask([this] { loop->Quit(); }));
    loop->Run();
  }
};

TEST_F(InboxTest, OnlyTheNewestWaitingEntryOfAKeyRunsAndNoneEverPassesAnUnkeyedOne) {
  const uint64_t scan = 1, speed = 2;
  struct Step {
    const char* name;
    uint64_t key;
  } steps[] = {
      {"scan1", scan}, {"speed1", speed}, {"begin", 0},  {"scan2", scan},
      {"scan3", scan}, {"speed2", speed}, {"state", 0},  {"scan4", scan},
  };
  for (const Step& s : steps) inbox->Post(loop, s.key, Note(&ran, s.name));
  RunAll();
  // scan2 gives way to scan3 (only keyed entries between them); scan1 and speed1 stay, as
  // "begin" stands between them and the newer ones.
  EXPECT_EQ(ran, (std::vector<std::string>{"scan1", "speed1", "begin", "scan3", "speed2", "state",
                                           "scan4"}));
  EXPECT_EQ(inbox->Replaced(), 1u);
  EXPECT_EQ(inbox->Waiting(), 0u);
}

TEST_F(InboxTest, ALongRunOfEntriesLetsOtherWorkOfTheLoopInBetweenTurns) {
  const int kEntries = 3 * static_cast<int>(CIpcInbox::kMaxEntriesPerTurn);
  int served = 0;
  int servedBeforeOther = -1;
  for (int i = 0; i < kEntries; ++i) inbox->Post(loop, 0, new FnTask([&] { ++served; }));
  // Posted after the first entry, so behind the inbox's first turn on the loop.
  loop->PostTask(new FnTask([&] { servedBeforeOther = served; }), 0);
  RunAll();
  EXPECT_EQ(served, kEntries);
  EXPECT_GE(servedBeforeOther, 1);
  EXPECT_LE(servedBeforeOther, static_cast<int>(CIpcInbox::kMaxEntriesPerTurn));
}

TEST_F(InboxTest, AnEntryThatThrowsLeavesTheRestToBeServed) {
  static int reported = 0;
  reported = 0;
  CMessageLoop::SetExceptionReporter([](const char*) { ++reported; });
  inbox->Post(loop, 0, Note(&ran, "first"));
  inbox->Post(loop, 0, new FnTask([] { throw std::runtime_error("bad entry"); }));
  inbox->Post(loop, 0, Note(&ran, "after"));
  RunAll();
  CMessageLoop::SetExceptionReporter(nullptr);
  EXPECT_EQ(reported, 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "after"}));
}

// A modal run or a wait for a reply turns the UI loop inside an entry: what arrives meanwhile
// must be served there, or the wait never ends.
TEST(InboxNested, AnEntryTurningANestedLoopSeesEntriesThatArriveMeanwhile) {
  auto loop = std::make_shared<CMessageLoopUI>();
  auto inbox = std::make_shared<CIpcInbox>();
  bool replied = false;
  bool sawReply = false;
  inbox->Post(loop, 0, new FnTask([&] {
                inbox->Post(loop, 0, new FnTask([&] { replied = true; }));
                // Turn the thread's messages as a modal wait does, with a bound on the turns.
                for (int turn = 0; turn < 20 && !replied; ++turn) {
                  MsgWaitForMultipleObjectsEx(0, nullptr, 100, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
                  MSG msg;
                  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                  }
                }
                sawReply = replied;
              }));
  inbox->Post(loop, 0, new FnTask([&] { loop->Quit(); }));
  loop->Run();
  EXPECT_TRUE(sawReply);
}

}  // namespace

// The message bus: delivery order, message 0 on every addition, duplicates, answers through the
// data, Release, and listeners that change the list while a message is delivered.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TavlenFrontend/bus/MessageMgr.h"

namespace {

// Records "<name>:<id>" for every message it receives; an optional action runs after that.
struct Recorder final : IListener {
  Recorder(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  void OnMessage(IListener* self, uint32_t id, void* data) override {
    EXPECT_EQ(self, this);
    log->push_back(name + ":" + std::to_string(id));
    if (action) action(id, data);
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<void(uint32_t, void*)> action;
};

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = CMessageMgr::GetInstance(); }
  void TearDown() override { CMessageMgr::Release(); }
  CMessageMgr* bus_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(BusTest, AddingSendsMessageZeroToEveryListenerInOrder) {
  Recorder a("a", &log_), b("b", &log_);
  bus_->SendMessageW(5, nullptr);  // nobody listens yet
  bus_->AddListener(&a);
  EXPECT_EQ(log_, std::vector<std::string>{"a:0"});
  bus_->AddListener(&b);
  bus_->SendMessageW(9, nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"a:0", "a:0", "b:0", "a:9", "b:9"}));
  bus_->DelListener(&a);
  bus_->DelListener(&b);
}

TEST_F(BusTest, DuplicatesAreCalledTwiceAndRemovedOneAtATime) {
  Recorder a("a", &log_);
  bus_->AddListener(&a);
  bus_->AddListener(&a);
  log_.clear();
  bus_->SendMessageW(13, nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"a:13", "a:13"}));
  bus_->DelListener(&a);
  log_.clear();
  bus_->SendMessageW(13, nullptr);
  EXPECT_EQ(log_, std::vector<std::string>{"a:13"});
  bus_->DelListener(&a);
  bus_->DelListener(&a);  // not registered any more: nothing happens
}

TEST_F(BusTest, ListenerAnswersThroughTheDataAndMaySendFromInside) {
  Recorder stopper("stopper", &log_);
  stopper.action = [this](uint32_t id, void* data) {
    if (id == 14) {
      *static_cast<int*>(data) = 1;
      bus_->SendMessageW(4, nullptr);  // nested: delivered before the outer send returns
    }
  };
  Recorder other("other", &log_);
  bus_->AddListener(&stopper);
  bus_->AddListener(&other);
  log_.clear();
  int stop = 0;
  bus_->SendMessageW(14, &stop);
  EXPECT_EQ(stop, 1);
  EXPECT_EQ(log_, (std::vector<std::string>{"stopper:14", "stopper:4", "other:4", "other:14"}));
  bus_->DelListener(&stopper);
  bus_->DelListener(&other);
}

TEST_F(BusTest, ReleaseGivesAFreshEmptyBus) {
  Recorder a("a", &log_);
  bus_->AddListener(&a);
  CMessageMgr::Release();
  bus_ = CMessageMgr::GetInstance();
  log_.clear();
  bus_->SendMessageW(2, nullptr);
  EXPECT_TRUE(log_.empty());
}

// Listeners that leave, or add others, during a delivery: the walk is not disturbed, a listener
// that left is not called again (even when it was removed by another and destroyed), and one
// that was added joins from the next message on.
TEST_F(BusTest, ListChangesDuringDeliveryDoNotDisturbTheWalk) {
  Recorder* doomed = new Recorder("doomed", &log_);
  Recorder late("late", &log_);
  Recorder leaver("leaver", &log_);
  leaver.action = [&](uint32_t id, void*) {
    if (id != 7) return;
    bus_->DelListener(&leaver);
    bus_->DelListener(doomed);
    delete doomed;
    doomed = nullptr;
    bus_->AddListener(&late);
  };
  Recorder last("last", &log_);
  bus_->AddListener(&leaver);
  bus_->AddListener(doomed);
  bus_->AddListener(&last);
  log_.clear();
  bus_->SendMessageW(7, nullptr);
  // late receives the message 0 of its own addition while the outer delivery is under way.
  EXPECT_EQ(log_, (std::vector<std::string>{"leaver:7", "last:0", "late:0", "last:7"}));
  log_.clear();
  bus_->SendMessageW(8, nullptr);
  EXPECT_EQ(log_, (std::vector<std::string>{"last:8", "late:8"}));
  bus_->DelListener(&last);
  bus_->DelListener(&late);
}

}  // namespace

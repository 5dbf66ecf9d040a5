// What `tavlenctl watch` prints when the daemon tells it that notices were dropped while it was not
// reading: how many were not shown, the daemon's state as it is then (a sync under way or ended
// meanwhile, a pause, a question that waits), counts that say they leave some out, and a last
// line that never says the folder agrees with the drive on the strength of a sync it did not see
// whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/ctl/WatchPrinter.h"

using tavlenctl::WatchPrinter;

namespace {

const char kFolder[] = "/home/u/Sync";

class MissedNotices : public ::testing::Test {
 protected:
  WatchPrinter Make() {
    WatchPrinter p(
        false, [this](const std::string& t) { out_ += t; }, kFolder, [] { return int64_t(0); });
    p.SetController("tavlenctl");
    return p;
  }
  static ipc::CNotifySyncFileInfoReq Up(const std::string& name) {
    ipc::CNotifySyncFileInfoReq f;
    f.file_path = std::string(kFolder) + "/";
    f.file_name = name;
    f.source = 'L';
    f.operation = '+';
    f.type = 'R';
    f.state = 2;
    return f;
  }
  static ipc::CNotifySyncTaskEndReq End(uint64_t seq) {
    ipc::CNotifySyncTaskEndReq e;
    e.sync_sequence = seq;
    return e;
  }
  static ipc::CSyncStateGetRsp State(uint64_t running) {
    ipc::CSyncStateGetRsp s;
    s.retcode = 0;
    s.sync_sequence = running;
    return s;
  }
  // The lines printed since the last call.
  std::vector<std::string> Said() {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = out_.find('\n', start)) != std::string::npos) {
      lines.push_back(out_.substr(start, end - start));
      start = end + 1;
    }
    out_.clear();
    return lines;
  }
  std::string out_;
};

}  // namespace

TEST_F(MissedNotices, ASyncThatEndedUnseenIsSaidAndTheLastLineDoesNotClaimAgreement) {
  WatchPrinter p = Make();
  p.RunBegan(3);
  p.FileInfo(Up("a.txt"));
  Said();
  p.NoticesMissed(120);
  p.CaughtUp(State(0));
  EXPECT_EQ((std::vector<std::string>{
                "not shown: 120 notices of the daemon came while this watch was not reading "
                "(the counts leave them out)",
                "sync 3 ended while this watch was not reading; no sync runs now"}),
            Said());
  p.Finish(false);
  EXPECT_EQ((std::vector<std::string>{"this watch did not see all of the last sync: the folder "
                                      "may not agree with the drive (up 1, down 0, 120 notices "
                                      "not shown)"}),
            Said());
  // A sync seen from its start to its end is said as ever.
  p.RunBegan(4);
  p.FileInfo(Up("b.txt"));
  p.RunEnded(End(4));
  Said();
  p.Finish(false);
  EXPECT_EQ((std::vector<std::string>{"the last sync applied its changes; the folder agrees with "
                                      "the drive as far as it saw (up 2, down 0, 120 notices not "
                                      "shown)"}),
            Said());
}

TEST_F(MissedNotices, ASyncUnderWayThatEndsWellAfterMissedNoticesIsNotSaidToHaveHadNoDifferences) {
  WatchPrinter p = Make();
  p.RunBegan(5);
  p.NoticesMissed(1);
  p.CaughtUp(State(5));
  p.RunEnded(End(5));
  EXPECT_EQ((std::vector<std::string>{
                "sync 5: started",
                "not shown: 1 notice of the daemon came while this watch was not reading (the "
                "counts leave them out)",
                "sync 5 is under way",
                "sync 5 ended: without an error; not all of its notices were shown (up 0, down 0, "
                "1 notice not shown)"}),
            Said());
  p.Finish(false);
  const std::vector<std::string> last = Said();
  ASSERT_EQ(1u, last.size());
  EXPECT_EQ(0u, last[0].find("this watch did not see all of the last sync")) << last[0];
}

TEST_F(MissedNotices, APauseAndAQuestionThatCameUnseenAreShownFromTheState) {
  WatchPrinter p = Make();
  p.RunBegan(6);
  Said();
  p.NoticesMissed(40);
  ipc::CSyncStateGetRsp state = State(7);
  state.is_sync_paused = 1;
  state.waiting = true;
  state.waiting_interrupt.msg_type = 4097;
  state.waiting_interrupt.fluctuated_count = 35;
  state.waiting_interrupt.baseline_count = 40;
  p.CaughtUp(state);
  const std::vector<std::string> said = Said();
  ASSERT_GE(said.size(), 5u);
  EXPECT_EQ("syncing is paused (`tavlenctl resume` resumes it)", said[1]);
  EXPECT_EQ("sync 7 is under way", said[2]);
  EXPECT_EQ(0u, said[3].find("sync 7 waits for an answer: a large change would remove, move or "
                             "replace 35 of the 40"))
      << said[3];
  p.Finish(false);
  EXPECT_EQ(0u, Said()[0].find("the folder does not agree with the drive yet: sync 7 waits"));
  // A state that could not be read is said as such.
  ipc::CSyncStateGetRsp failed;
  failed.retcode = -3;
  p.CaughtUp(failed);
  EXPECT_EQ((std::vector<std::string>{"the daemon's state could not be read (-3)"}), Said());
}

// What `tavlenctl watch` prints: one progress line rewritten in place on a terminal and plain,
// unrepeated lines elsewhere; paths with '/' as the daemon spells them (a '\' in a local name
// stays); failures with their text and code; transfers, removals, moves and conflict copies in
// words and counted apart, a folder removed with its content in one line on either side; a run
// ended by an error with its code in words; a sync that waits for an answer to a large change,
// listed by what each item would do, also to a watch that connects during the wait; pauses and
// resumes; a sync joined midway by the number the daemon gives, with no other line glued to its
// progress; and a last line that says whether the folder agrees with the drive, never while a
// change is known to wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "daemon/ctl/WatchPrinter.h"
#include "daemon_test_env.h"
#include "ipc/IpcConverters.h"

using tavlenctl::WatchPrinter;

namespace {

class Printer : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = daemon_test::MakeTempRoot("printer");
    ASSERT_FALSE(root_.empty());
    folder_ = root_ + "/Sync Folder";
    daemon_test::fs::create_directories(folder_ + "/Git/Contrib");
    daemon_test::WriteFile(folder_ + "/Git/Contrib/ReadMe.TXT", "x");
  }
  void TearDown() override { daemon_test::fs::remove_all(root_); }

  WatchPrinter Make(bool terminal) {
    return WatchPrinter(
        terminal, [this](const std::string& t) { out_ += t; }, folder_, [this] { return now_; });
  }
  ipc::CNotifySyncFileInfoReq File(const std::string& rel, int side, int op, int state = 2) {
    ipc::CNotifySyncFileInfoReq f;
    const std::string full = folder_ + "/" + rel;
    f.file_path = full.substr(0, full.rfind('/') + 1);
    f.file_name = full.substr(full.rfind('/') + 1);
    f.source = side;
    f.operation = op;
    f.type = 'R';
    f.state = state;
    return f;
  }
  static ipc::CNotifySyncTotalProgressReq Listing(uint64_t done, const std::string& path) {
    ipc::CNotifySyncTotalProgressReq p;
    p.progress_type = 0;
    p.scaned_count = done;
    p.pre_scan_count = 100;
    p.scan_path = path;
    return p;
  }
  static ipc::CNotifySyncTaskEndReq End(uint64_t seq, int status = 0) {
    ipc::CNotifySyncTaskEndReq e;
    e.sync_sequence = seq;
    e.status = status;
    return e;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = out_.find('\n', start)) != std::string::npos) {
      lines.push_back(out_.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::string root_, folder_, out_;
  int64_t now_ = 0;
};

TEST_F(Printer, PathsAreShownWithSlashesRelativeToTheFolderAndSpeltAsTheDaemonSentThem) {
  WatchPrinter p = Make(false);
  const struct {
    std::string raw;
    bool drive;
    std::string shown, why;
  } cases[] = {
      {"Git\\Contrib\\ReadMe.TXT", true, "Git/Contrib/ReadMe.TXT", "a drive path"},
      {folder_ + "/Git/Contrib/ReadMe.TXT", false, "Git/Contrib/ReadMe.TXT", "a path in the folder"},
      {folder_ + "/Git/Contrib/Gone 001.jpg", false, "Git/Contrib/Gone 001.jpg", "a removed file"},
      // On disk only "ReadMe.TXT": another file, which must not lend its spelling.
      {folder_ + "/Git/Contrib/readme.txt", false, "Git/Contrib/readme.txt",
       "removed beside a twin"},
      {folder_ + "/git/contrib/x.txt", false, "git/contrib/x.txt",
       "folders spelt otherwise on disk"},
      // A local name may hold a backslash: it is part of the name, not a folder.
      {folder_ + "/Git/a\\b.txt", false, "Git/a\\b.txt", "a backslash in a local name"},
      {"Git/x\\y", false, "Git/x\\y", "a backslash in an engine path"},
      {"", false, "", "no path"},
      {"???", false, "", "the engine's text for no path"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, p.Shown(c.raw, c.drive)) << c.why;
}

TEST_F(Printer, AFailureShowsItsTextAndItsCodeAndADriveRefusalInWords) {
  const struct {
    int32_t code;
    std::string message, why;
  } cases[] = {
      {83190043, "",
       "refused by the drive: a name on the drive holds no \\ or /, is not . or .., and has at "
       "most 255 characters (83190043)"},
      {85190050, "", "upload refused: the drive could not store it (85190050)"},
      {87190041, "", "download refused: what it names is no longer on the drive (87190041)"},
      {21000005, "cannot read it: Permission denied", "cannot read it: Permission denied (21000005)"},
      {83999999, "", "83999999"},  // not a code of the drive: as it came
      {0, "no reason", "no reason"},
  };
  for (const auto& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    ipc::CNotifySyncFileInfoReq f = File("Git/a\\b.txt", 'L', '+', 4);
    f.error_code = c.code;
    f.error_message = c.message;
    p.FileInfo(f);
    EXPECT_EQ("failed: Git/a\\b.txt: " + c.why + "\n", out_);
  }
}

ipc::CNotifySyncInterruptReq::DiffInfoMsg Change(int from, int op, const std::string& path,
                                                 const std::string& original = "",
                                                 int type = 'R') {
  ipc::CNotifySyncInterruptReq::DiffInfoMsg d;
  d.from = from;
  d.option = op;
  d.path = path;
  d.originalPath = original;
  d.type = type;
  return d;
}

TEST_F(Printer, ASyncThatWaitsForALargeChangeIsSaidWithWhatItIsAndHowToAnswer) {
  WatchPrinter p = Make(false);
  p.SetController("tavlenctl --instance '/home/me/Sync Folder'");
  p.RunBegan(7);
  ipc::CNotifySyncInterruptReq other;
  other.msg_type = 4096;  // not a large change: nothing to answer
  p.Interrupted(other);
  ipc::CNotifySyncInterruptReq large;
  large.msg_type = large.err_code = 4097;
  large.fluctuated_count = 5002;
  large.baseline_count = 5030;
  large.left_diff_info = {Change('L', '=', "photos"), Change('L', '^', "notes.txt")};
  for (int i = 0; i < 6; ++i)
    large.right_diff_info.push_back(Change('R', '-', "old/f" + std::to_string(i)));
  large.right_diff_info.push_back(Change('R', '~', "Papiere/a\\b.txt", "docs/a\\b.txt"));
  p.Interrupted(large);
  p.Finish(false);
  const std::string answer = "`tavlenctl --instance '/home/me/Sync Folder' answer ";
  EXPECT_EQ((std::vector<std::string>{
                "sync 7: started",
                "sync 7 waits for an answer: a large change would remove, move or replace 5002 "
                "of the 5030 items synced so far",
                "  removed here with its content, would be removed on the drive: photos",
                "  removed on the drive, would be removed here: old/f0",
                "  removed on the drive, would be removed here: old/f1",
                "  removed on the drive, would be removed here: old/f2",
                "  removed on the drive, would be removed here: old/f3",
                "  removed on the drive, would be removed here: old/f4",
                "  and 1 more removed on the drive, would be removed here",
                "  moved on the drive, would be moved here: docs/a\\b.txt -> Papiere/a\\b.txt",
                "  replaced here, would be replaced on the drive: notes.txt",
                "answer: " + answer + "continue` applies it; " + answer +
                    "stop` cancels it and pauses syncing (`tavlenctl --instance '/home/me/Sync "
                    "Folder' resume` asks again)",
                "the folder does not agree with the drive yet: sync 7 waits for an answer to a "
                "large change (" +
                    answer + "continue` or " + answer + "stop`) (up 0, down 0)",
            }),
            Lines());

  // Once answered, the sync goes on: the wait is over.
  out_.clear();
  ipc::CNotifySyncStateReq applying;
  applying.sync_state = 6;
  p.RunState(applying);
  p.Finish(false);
  EXPECT_NE(std::string::npos, Lines().back().find("stopped during sync 7")) << out_;
}

// What each kind of item would do, listed by kind in the question's order with how many more of
// each: a folder renamed with 100 of its files edited is one move and 100 contents replaced, as
// the renaming side and the receiving side hear of it; a folder removed with its content is one
// line.  The question names the three kinds its count takes in, whichever are there.
TEST_F(Printer, ALargeChangeIsListedByWhatEachOfItsItemsWouldDo) {
  using Entries = std::vector<ipc::CNotifySyncInterruptReq::DiffInfoMsg>;
  const auto renamedWithEdits = [](int side) {
    Entries e = {Change(side, '~', "E4X", "E4", 'D')};
    for (int d = 0; d < 20; ++d)
      for (int f = 0; f < 15; f += 3) {
        const std::string name = "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
        e.push_back(Change(side, '^', "E4X" + name, "E4" + name));
      }
    return e;
  };
  const struct {
    const char* what;
    Entries changes;
    std::vector<std::string> lines;  // below the question, above the answer
  } cases[] = {
      {"a folder renamed here with 100 files edited",
       renamedWithEdits('L'),
       {"  folder moved here, would be moved on the drive: E4 -> E4X",
        "  replaced here, would be replaced on the drive: E4X/d0/f0.txt",
        "  replaced here, would be replaced on the drive: E4X/d0/f3.txt",
        "  replaced here, would be replaced on the drive: E4X/d0/f6.txt",
        "  replaced here, would be replaced on the drive: E4X/d0/f9.txt",
        "  replaced here, would be replaced on the drive: E4X/d0/f12.txt",
        "  and 95 more replaced here, would be replaced on the drive"}},
      {"the same rename heard from the drive",
       renamedWithEdits('R'),
       {"  folder moved on the drive, would be moved here: E4 -> E4X",
        "  replaced on the drive, would be replaced here: E4X/d0/f0.txt",
        "  replaced on the drive, would be replaced here: E4X/d0/f3.txt",
        "  replaced on the drive, would be replaced here: E4X/d0/f6.txt",
        "  replaced on the drive, would be replaced here: E4X/d0/f9.txt",
        "  replaced on the drive, would be replaced here: E4X/d0/f12.txt",
        "  and 95 more replaced on the drive, would be replaced here"}},
      {"a folder removed on the drive with its content",
       {Change('R', '=', "G", "G", 'D')},
       {"  removed on the drive with its content, would be removed here: G"}},
      {"a file moved here, one replaced and one removed on the drive",
       {Change('L', '^', "a"), Change('L', '~', "new", "old"), Change('R', '-', "b")},
       {"  removed on the drive, would be removed here: b",
        "  moved here, would be moved on the drive: old -> new",
        "  replaced here, would be replaced on the drive: a"}},
  };
  for (const auto& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    p.RunBegan(3);
    ipc::CNotifySyncInterruptReq r;
    r.msg_type = 4097;
    r.fluctuated_count = 101;
    r.baseline_count = 323;
    for (const auto& d : c.changes)
      (d.from == 'L' ? r.left_diff_info : r.right_diff_info).push_back(d);
    p.Interrupted(r);
    std::vector<std::string> want = {
        "sync 3: started",
        "sync 3 waits for an answer: a large change would remove, move or replace 101 of the 323 "
        "items synced so far"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    want.push_back(
        "answer: `tavlenctl answer continue` applies it; `tavlenctl answer stop` cancels it and "
        "pauses syncing (`tavlenctl resume` asks again)");
    EXPECT_EQ(want, Lines()) << c.what;
  }
}

TEST_F(Printer, PlainOutputCountsRealTransfersApartFromRemovalsAndNeverRepeatsALine) {
  WatchPrinter p = Make(false);
  p.RunBegan(1);
  for (int i = 0; i < 5; ++i) p.Progress(Listing(10, "Git\\Contrib"));  // within 5 s: once
  now_ += 6000;
  p.Progress(Listing(50, "Git\\Contrib"));
  p.FileInfo(File("Git/Contrib/ReadMe.TXT", 'R', '+'));
  p.FileInfo(File("Git/new.txt", 'L', '+'));
  p.FileInfo(File("Git/old.txt", 'R', '-'));
  p.FileInfo(File("Git/Contrib/ReadMe.TXT", 'R', '+', 1));  // in progress: not counted
  p.RunEnded(End(1));
  p.Finish(false);
  EXPECT_EQ((std::vector<std::string>{
                "sync 1: started",
                "sync 1: listing the drive 10/100 Git/Contrib",
                "sync 1: listing the drive 50/100 Git/Contrib",
                "down Git/Contrib/ReadMe.TXT",
                "up Git/new.txt",
                "removed here Git/old.txt",
                "sync 1 ended: 3 changes applied (up 1, down 1, 1 removed)",
                "the last sync applied its changes; the folder agrees with the drive as far as "
                "it saw (up 1, down 1, 1 removed)",
            }),
            Lines());
  EXPECT_EQ(std::string::npos, out_.find('\r'));
}

// Each applied change in words: a folder removed with its content, a move on either side with
// where it went from and to (a move applied here names its old path in file_path), a conflict
// copy with which version kept the name; each counted where it belongs.
TEST_F(Printer, EachAppliedChangeSaysWhatHappenedInWords) {
  const struct {
    int side, op, type;
    std::string path, from, to, copy;
    std::string line, totals;
    bool own;  // a line of its own on a terminal too
  } cases[] = {
      {'L', '=', 'D', "fl", "", "", "", "folder removed on the drive with its content fl",
       "1 removed", true},
      {'R', '=', 'D', "fl", "", "", "", "folder removed here with its content fl", "1 removed",
       true},
      {'L', '-', 'D', "empty", "", "", "", "folder removed on the drive empty", "1 removed", true},
      {'R', '-', 'R', "old.txt", "", "", "", "removed here old.txt", "1 removed", false},
      {'L', '~', 'D', "Proj 2026", "Proj", "Proj 2026", "",
       "folder moved on the drive: Proj -> Proj 2026", "1 moved", true},
      {'R', '~', 'D', "Proj", "Proj", "Proj 2026", "", "folder moved here: Proj -> Proj 2026",
       "1 moved", true},
      {'R', '~', 'R', "a/x.txt", "a/x.txt", "b/x.txt", "", "moved here: a/x.txt -> b/x.txt",
       "1 moved", true},
      {'L', '#', 'R', "r.txt", "", "", "r (2).txt",
       "conflict: r.txt was changed here and on the drive; this folder's version keeps the name, "
       "the drive's is kept as r (2).txt",
       "1 conflict copy", true},
      {'R', '#', 'R', "r.txt", "", "", "r (2).txt",
       "conflict: r.txt was changed here and on the drive; the drive's version keeps the name, "
       "this folder's is kept as r (2).txt",
       "1 conflict copy", true},
      {'L', '+', 'D', "new", "", "", "", "folder up new", "", false},
      {'R', '+', 'R', "d.txt", "", "", "", "down d.txt", "", false},
  };
  for (const auto& c : cases) {
    for (bool terminal : {false, true}) {
      out_.clear();
      WatchPrinter p = Make(terminal);
      p.RunBegan(1);
      ipc::CNotifySyncFileInfoReq f = File(c.path, c.side, c.op);
      f.type = c.type;
      if (!c.from.empty()) f.moved_from = folder_ + "/" + c.from;
      if (!c.to.empty()) f.moved_to = folder_ + "/" + c.to;
      if (!c.copy.empty()) f.copy_path = folder_ + "/" + c.copy;
      p.FileInfo(f);
      if (terminal) {
        EXPECT_EQ(c.own, out_.find(c.line + "\n") != std::string::npos) << c.line << ": " << out_;
        continue;
      }
      p.RunEnded(End(1));
      const std::string down = c.op == '+' && c.type == 'R' ? "1" : "0";
      ASSERT_EQ(3u, Lines().size()) << out_;
      EXPECT_EQ(c.line, Lines()[1]);
      EXPECT_EQ("sync 1 ended: 1 changes applied (up 0, down " + down +
                    (c.totals.empty() ? "" : ", " + c.totals) + ")",
                Lines()[2]);
    }
  }
}

// A folder whose items the run moved elsewhere one by one is removed empty: it is not said to
// go with its content, on the side that sends the change or the one that receives it, whether
// its removal names itself as the folder removed or not.
TEST_F(Printer, AFolderEmptiedByMovesIsNotSaidToGoWithItsContent) {
  const struct {
    int side;
    bool namesItself;
    std::string line;
  } cases[] = {
      {'L', false, "folder removed on the drive after its content moved: Wr"},
      {'R', false, "folder removed here after its content moved: Wr"},
      {'R', true, "folder removed here after its content moved: Wr"},
  };
  for (const auto& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    p.RunBegan(1);
    for (const char* name : {"d1/a.txt", "d2/b.txt"}) {
      ipc::CNotifySyncFileInfoReq moved = File(std::string("Wn/") + name, c.side, '~');
      moved.moved_from = folder_ + "/Wr/" + name;
      moved.moved_to = folder_ + "/Wn/" + name;
      p.FileInfo(moved);
    }
    ipc::CNotifySyncFileInfoReq gone = File("Wr", c.side, c.namesItself ? '-' : '=');
    gone.type = 'D';
    if (c.namesItself) {
      // The receiving side removes the emptied folders inside first, each naming the top one.
      for (const char* sub : {"Wr/d1", "Wr/d2"}) {
        ipc::CNotifySyncFileInfoReq emptied = File(sub, c.side, '-');
        emptied.type = 'D';
        emptied.removed_with = folder_ + "/Wr";
        p.FileInfo(emptied);
      }
      gone.removed_with = folder_ + "/Wr";
    }
    p.FileInfo(gone);
    p.RunEnded(End(1));
    EXPECT_NE(std::string::npos, out_.find(c.line + "\n")) << out_;
    EXPECT_EQ(std::string::npos, out_.find("with its content")) << out_;
  }
  // A folder beside the one items moved out of still goes with its content.
  out_.clear();
  WatchPrinter p = Make(false);
  p.RunBegan(1);
  ipc::CNotifySyncFileInfoReq moved = File("Wn/a.txt", 'R', '~');
  moved.moved_from = folder_ + "/Wr/a.txt";
  p.FileInfo(moved);
  ipc::CNotifySyncFileInfoReq gone = File("W", 'R', '=');
  gone.type = 'D';
  p.FileInfo(gone);
  EXPECT_NE(std::string::npos, out_.find("folder removed here with its content W\n")) << out_;
}

// The side that receives a folder's removal hears of its 300 files, 20 folders and the folder
// one by one, each naming the removed folder they lie in: it says the folder removed with its
// content in one line, as the removing side does, and counts one removal.  Where the folder's
// own removal fails or never comes, what was removed inside it is said item by item (the first
// thousand; the rest counted).
TEST_F(Printer, AFolderRemovedWithItsContentIsOneLineOnEitherSide) {
  enum class Outcome { kRemoved, kFailed, kRunEnded };
  const struct {
    const char* what;
    int side;
    Outcome end;
    int folders, files;       // inside G, and in each of them
    size_t lines;             // between the run's first and last line
    std::string first, last;  // the first of them, and the run's end
  } cases[] = {
      {"received", 'R', Outcome::kRemoved, 20, 15, 1, "folder removed here with its content G",
       "sync 1 ended: 1 changes applied (up 0, down 0, 1 removed)"},
      {"sent", 'L', Outcome::kRemoved, 20, 15, 1,
       "folder removed on the drive with its content G",
       "sync 1 ended: 1 changes applied (up 0, down 0, 1 removed)"},
      {"the folder's removal failed", 'R', Outcome::kFailed, 20, 15, 321,
       "failed: G: download refused", "sync 1 ended: 1 files failed (up 0, down 0, 320 removed)"},
      {"the run ended first", 'R', Outcome::kRunEnded, 20, 15, 320, "removed here G/d0/f0.txt",
       "sync 1 ended: 320 changes applied (up 0, down 0, 320 removed)"},
      // 1000 said, "and 201 more removed here in G".
      {"a large folder's removal failed", 'R', Outcome::kFailed, 1, 1200, 1002,
       "failed: G: download refused", "sync 1 ended: 1 files failed (up 0, down 0, 1201 removed)"},
  };
  for (const auto& c : cases) {
    for (bool terminal : {false, true}) {
      out_.clear();
      WatchPrinter p = Make(terminal);
      p.RunBegan(1);
      const std::string folder = folder_ + "/G";
      for (int d = 0; d < c.folders; ++d) {
        const std::string sub = "G/d" + std::to_string(d);
        for (int f = 0; f < c.files; ++f) {
          ipc::CNotifySyncFileInfoReq file = File(sub + "/f" + std::to_string(f) + ".txt", c.side, '-');
          file.removed_with = folder;
          p.FileInfo(file);
        }
        ipc::CNotifySyncFileInfoReq emptied = File(sub, c.side, '-');
        emptied.type = 'D';
        emptied.removed_with = folder;
        p.FileInfo(emptied);
      }
      if (c.end != Outcome::kRunEnded) {
        ipc::CNotifySyncFileInfoReq top = File("G", c.side, '-', c.end == Outcome::kFailed ? 4 : 2);
        top.type = 'D';
        top.removed_with = folder;
        top.error_code = c.end == Outcome::kFailed ? 87190041 : 0;
        p.FileInfo(top);
      }
      p.RunEnded(End(1));
      if (terminal) {
        EXPECT_EQ(c.end == Outcome::kRemoved, out_.find(c.first + "\n") != std::string::npos)
            << c.what << ": " << out_;
        EXPECT_EQ(std::string::npos, out_.find("\nremoved here G/")) << c.what;
        continue;
      }
      const std::vector<std::string> lines = Lines();
      ASSERT_EQ(c.lines + 2, lines.size()) << c.what << ": " << out_;
      EXPECT_NE(std::string::npos, lines[1].find(c.first)) << c.what << ": " << lines[1];
      EXPECT_EQ(c.last, lines.back()) << c.what;
      if (c.folders * (c.files + 1) > 1000) {
        EXPECT_EQ("and 201 more removed here in G", lines[lines.size() - 2]) << c.what;
      }
    }
  }
}

// A run that ends with an error says the code and what it means where that is known: the
// daemon's text, else the drive's refusal in words; the last line says the same.
TEST_F(Printer, ARunEndedByAnErrorSaysWhatItsCodeMeans) {
  const struct {
    int32_t code;
    std::string message, said;
  } cases[] = {
      {83190041, "", "error 83190041: refused by the drive: what it names is no longer on the drive"},
      {85190050, "", "error 85190050: upload refused: the drive could not store it"},
      {10002333, "Sync finished, but some files/folders failed to sync.",
       "error 10002333: Sync finished, but some files/folders failed to sync."},
      {83999999, "", "error 83999999"},  // no words known for it
  };
  for (const auto& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    p.RunBegan(20);
    ipc::CNotifySyncTaskEndReq end = End(20, c.code);
    end.err_msg = c.message;
    p.RunEnded(end);
    p.Finish(false);
    EXPECT_EQ((std::vector<std::string>{
                  "sync 20: started",
                  "sync 20 ended: " + c.said + " (up 0, down 0)",
                  "the folder does not agree with the drive yet: the last sync ended with " +
                      c.said + " (up 0, down 0)",
              }),
              Lines());
  }
}

// A watch that connects while a sync waits learns it from the daemon's state, and not twice when
// the notification comes as well; pauses and resumes are said once each, whoever made them.
TEST_F(Printer, AWaitOrAPauseUnderWayWhenTheWatchConnectsIsSaidOnce) {
  WatchPrinter p = Make(false);
  ipc::CSyncStateGetRsp state;
  state.sync_sequence = 4;
  state.waiting = true;
  state.waiting_interrupt.msg_type = 4097;
  state.waiting_interrupt.fluctuated_count = 35;
  state.waiting_interrupt.baseline_count = 45;
  state.waiting_interrupt.left_diff_info = {Change('L', '-', "many/f0.txt")};
  p.Connected(state);
  p.Interrupted(state.waiting_interrupt);  // the notification, heard as the watch connected
  p.Paused(true);
  p.Paused(true);
  p.Paused(false);
  EXPECT_EQ((std::vector<std::string>{
                "sync 4 waits for an answer: a large change would remove, move or replace 35 of "
                "the 45 items synced so far",
                "  removed here, would be removed on the drive: many/f0.txt",
                "answer: `tavlenctl answer continue` applies it; `tavlenctl answer stop` cancels "
                "it and pauses syncing (`tavlenctl resume` asks again)",
                "syncing is paused (`tavlenctl resume` resumes it)",
                "syncing resumed",
            }),
            Lines());

  out_.clear();
  WatchPrinter paused = Make(false);
  ipc::CSyncStateGetRsp idle;
  idle.is_sync_paused = 1;
  paused.Connected(idle);
  paused.Finish(false);
  EXPECT_EQ((std::vector<std::string>{
                "syncing is paused (`tavlenctl resume` resumes it)",
                "no sync has ended yet: the folder may not agree with the drive (up 0, down 0)",
            }),
            Lines());
}

TEST_F(Printer, OnATerminalOneProgressLineIsRewrittenInPlace) {
  WatchPrinter p = Make(true);
  p.RunBegan(2);
  p.Progress(Listing(1, "Git"));
  p.Progress(Listing(2, "Git\\Contrib"));
  p.FileInfo(File("Git/Contrib/ReadMe.TXT", 'R', '+'));
  EXPECT_EQ(std::string::npos, out_.find('\n')) << "progress only: no new line";
  EXPECT_NE(std::string::npos,
            out_.find("\r\033[Ksync 2: listing the drive (up 0, down 0)  2/100 Git/Contrib"));
  p.FileInfo(File("Git/x.txt", 'L', '+', 4));  // a failure stands on a line of its own
  p.RunEnded(End(2));
  p.RunBegan(3);
  p.RunEnded(End(3));
  p.Finish(false);
  const auto lines = Lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("failed: Git/x.txt: 0"));
  EXPECT_NE(std::string::npos, lines[1].find("sync 2 ended: 1 files failed"));
  EXPECT_NE(std::string::npos, lines[2].find("sync 3 ended: no differences, the folder agrees"));
  EXPECT_EQ("the folder agrees with the drive (up 0, down 1)", lines[3]);
}

// Another step's line while a progress line stands: the progress line is taken away first, so
// the two never share a line, and it is drawn again with the next report.
TEST_F(Printer, AnotherStepsLineNeverMixesWithTheLineInPlace) {
  WatchPrinter p = Make(true);
  p.RunBegan(1);
  p.Progress(Listing(1, "Git"));
  p.Note("syncing " + folder_);
  p.Progress(Listing(2, "Git"));
  EXPECT_EQ(
      "\r\033[Ksync 1: started (up 0, down 0)"
      "\r\033[Ksync 1: listing the drive (up 0, down 0)  1/100 Git"
      "\r\033[Ksyncing " +
          folder_ +
          "\n"
          "\r\033[Ksync 1: listing the drive (up 0, down 0)  2/100 Git",
      out_);
  WatchPrinter plain = Make(false);
  out_.clear();
  plain.Note("syncing " + folder_);
  EXPECT_EQ("syncing " + folder_ + "\n", out_);
}

// A watch that joins a sync under way hears its progress before any beginning: it asks the
// daemon's state for the sync's number once and draws no progress until it knows it, so that no
// "sync 0" is ever shown; without a state it shows the progress unnumbered.  Another step's
// line, or an error of the controller, never shares the progress line.  A sync joined midway is
// not said to have had no differences, nor the folder to agree on its strength.
TEST_F(Printer, ASyncJoinedMidwayGoesByItsNumberAndNoOtherLineGluesToItsProgress) {
  const auto counting = [](uint64_t done, const std::string& path) {
    ipc::CNotifySyncTotalProgressReq p;
    p.progress_type = 1;
    p.scaned_count = done;
    p.scan_path = path;
    return p;
  };
  const auto state = [](int32_t retcode, uint64_t running) {
    ipc::CSyncStateGetRsp s;
    s.retcode = retcode;
    s.sync_sequence = running;
    return s;
  };
  const std::string joinedEnd =
      "sync 5 ended: without an error; not all of its notices were shown (up 0, down 0)\n";
  const std::string notAllSeen =
      "this watch did not see all of the last sync: the folder may not agree with the drive "
      "(up 0, down 0)\n";
  const struct {
    const char* what;
    bool terminal, canAsk;
    std::function<void(WatchPrinter&)> events;
    std::string out;
    int asks;
  } cases[] = {
      {"on a terminal", true, true,
       [&](WatchPrinter& p) {
         p.Progress(counting(0, "many/m1308.txt"));
         p.Progress(counting(1, "many/m1308.txt"));
         p.Joined(state(0, 5));
         p.Progress(counting(2, "many/m1309.txt"));
         p.Note("signed in as 10001");
         p.RunEnded(End(5));
         p.Finish(false);
       },
       "\r\033[Ksync 5: counting (up 0, down 0)  2 many/m1309.txt"
       "\r\033[Ksigned in as 10001\n" +
           joinedEnd + notAllSeen,
       1},
      {"in plain lines", false, true,
       [&](WatchPrinter& p) {
         p.Progress(counting(0, "many/m1308.txt"));
         p.Joined(state(0, 5));
         p.Progress(counting(2, "many/m1309.txt"));
         p.Note("signed in as 10001");
         p.RunEnded(End(5));
         p.Finish(false);
       },
       "sync 5: counting 2 many/m1309.txt\nsigned in as 10001\n" + joinedEnd + notAllSeen, 1},
      {"ended before the state came", false, true,
       [&](WatchPrinter& p) {
         p.Progress(counting(0, "many/m1308.txt"));
         p.RunEnded(End(5));
         p.Joined(state(0, 0));
         p.RunBegan(6);
         p.Progress(counting(2, "many/m1309.txt"));
       },
       joinedEnd + "sync 6: started\nsync 6: counting 2 many/m1309.txt\n", 1},
      {"a beginning heard before the state came", false, true,
       [&](WatchPrinter& p) {
         p.RunBegan(6);
         p.Joined(state(0, 6));
         p.RunEnded(End(6));
       },
       "sync 6: started\nsync 6 ended: no differences, the folder agrees with the drive (up 0, "
       "down 0)\n",
       0},
      {"the state unreadable", false, true,
       [&](WatchPrinter& p) {
         p.Progress(counting(0, "many/m1308.txt"));
         p.Joined(state(5, 0));
         p.Progress(counting(2, "many/m1309.txt"));
       },
       "sync: counting 2 many/m1309.txt\n", 1},
      {"nobody to ask", true, false,
       [&](WatchPrinter& p) {
         p.Progress(counting(0, "many/m1308.txt"));
         p.EndProgressLine();
         p.EndProgressLine();
       },
       "\r\033[Ksync: counting (up 0, down 0)  0 many/m1308.txt\r\033[K", 0},
      {"an error on a terminal", true, false,
       [&](WatchPrinter& p) {
         p.RunBegan(1);
         p.EndProgressLine();
         p.Progress(counting(2, "many/m1309.txt"));
       },
       "\r\033[Ksync 1: started (up 0, down 0)\r\033[K"
       "\r\033[Ksync 1: counting (up 0, down 0)  2 many/m1309.txt",
       0},
      {"an error elsewhere", false, false,
       [&](WatchPrinter& p) {
         p.RunBegan(1);
         p.EndProgressLine();
       },
       "sync 1: started\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    out_.clear();
    int asks = 0;
    WatchPrinter p = Make(c.terminal);
    if (c.canAsk) p.SetAskState([&asks] { ++asks; });
    c.events(p);
    EXPECT_EQ(c.out, out_);
    EXPECT_EQ(c.asks, asks);
    EXPECT_EQ(std::string::npos, out_.find("sync 0")) << out_;
  }
}

TEST_F(Printer, TheLastLineSaysWhatIsLeftAndWhy) {
  struct Case {
    std::function<void(WatchPrinter&)> events;
    bool gone;
    std::string last;
  } cases[] = {
      {[](WatchPrinter&) {}, false, "no sync has ended yet"},
      {[](WatchPrinter& p) { p.RunBegan(4); }, false, "stopped during sync 4"},
      {[](WatchPrinter& p) {
         p.RunBegan(5);
         p.RunEnded(End(5, 83000041));
       },
       false, "the last sync ended with error 83000041"},
      {[this](WatchPrinter& p) {
         p.RunBegan(6);
         p.FileInfo(File("Git/bad.txt", 'L', '+', 4));
         p.RunEnded(End(6));
       },
       false, "1 files failed (Git/bad.txt: 0)"},
      {[](WatchPrinter&) {}, true, "the daemon has stopped"},
      // Changes the daemon has seen since the last sync, which no sync took up yet.
      {[](WatchPrinter& p) {
         p.RunBegan(7);
         p.RunEnded(End(7));
         p.ChangesWaiting(1);
       },
       false,
       "the folder does not agree with the drive yet: changes to 1 item made since the last sync "
       "were not synced yet (up 0, down 0)"},
      {[this](WatchPrinter& p) {
         p.RunBegan(8);
         p.FileInfo(File("Git/new.txt", 'L', '+'));
         p.RunEnded(End(8));
         p.ChangesWaiting(-1);
       },
       false,
       "the folder does not agree with the drive yet: changes made since the last sync were not "
       "synced yet (up 1, down 0)"},
      {[](WatchPrinter& p) {
         p.RunBegan(9);
         p.RunEnded(End(9));
         p.ChangesWaiting(0);
       },
       false, "the folder agrees with the drive (up 0, down 0)"},
  };
  for (const Case& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    c.events(p);
    p.Finish(c.gone);
    ASSERT_FALSE(Lines().empty());
    EXPECT_NE(std::string::npos, Lines().back().find(c.last)) << Lines().back();
  }
}

// A failure first said without its reason (a progress notice read after the file failed) is said
// again with the reason once a notice gives it, and the last line quotes the reason; a failure
// said with its reason is not said twice.
TEST_F(Printer, AFailureSaidWithoutItsReasonIsSaidAgainWithIt) {
  WatchPrinter p = Make(false);
  p.RunBegan(3);
  p.FileInfo(File("Mmv1/f199.txt", 'L', '~', 4));  // code 0, no text
  ipc::CNotifySyncFileInfoReq why = File("Mmv1/f199.txt", 'L', '~', 4);
  why.error_code = 21000005;
  why.error_message = "cannot read it: Permission denied";
  p.FileInfo(why);
  p.FileInfo(why);
  p.RunEnded(End(3));
  p.Finish(false);
  const std::vector<std::string> lines = Lines();
  const std::string reason = "Mmv1/f199.txt: cannot read it: Permission denied (21000005)";
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "failed: " + reason)) << out_;
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.back().find("1 files failed (" + reason + ")")) << out_;
}

// The daemon given another folder by another start while this watch runs: said at once in a line
// naming both folders; the syncs of the earlier folder, ended before or after, count for nothing,
// and the last line names the folder it speaks of and says the earlier one is no longer synced.
// It never says that the earlier folder agrees.
TEST_F(Printer, ADaemonGivenAnotherFolderIsSaidAndFollowed) {
  const std::string other = root_ + "/OtherD";
  const std::string moved = "the daemon now syncs " + other + ", as another start gave it that "
                            "folder: " + folder_ + " is no longer synced, and this watch follows " +
                            other;
  const std::string released = "; " + folder_ + " is no longer synced: another start gave the "
                               "daemon " + other;
  struct Case {
    const char* what;
    std::function<void(WatchPrinter&)> events;
    std::string last;
  } cases[] = {
      {"told while idle, after a quiet sync of the earlier folder",
       [&](WatchPrinter& p) {
         p.RunBegan(9);
         p.RunEnded(End(9));
         p.FolderGiven();
         p.DaemonFolder(other + "/");
         p.ChangesWaiting(0);
       },
       "no sync has ended yet: the folder " + other + " may not agree with the drive (up 0, "
       "down 0)" + released},
      {"the new folder's sync began before the answer and ended quietly",
       [&](WatchPrinter& p) {
         p.RunBegan(9);
         p.RunEnded(End(9));
         p.FolderGiven();
         p.RunBegan(10);
         p.DaemonFolder(other);
         p.RunEnded(End(10));
         p.ChangesWaiting(0);
       },
       "the folder " + other + " agrees with the drive (up 0, down 0)" + released},
      {"the earlier folder's sync ends after the change",
       [&](WatchPrinter& p) {
         p.RunBegan(9);
         p.FolderGiven();
         p.DaemonFolder(other);
         p.RunEnded(End(9));
         p.ChangesWaiting(0);
       },
       "no sync has ended yet: the folder " + other + " may not agree"},
      {"the word of the change was missed: the last state names the folder",
       [&](WatchPrinter& p) {
         p.RunBegan(9);
         p.RunEnded(End(9));
         p.DaemonFolder(other);
         p.ChangesWaiting(0);
       },
       "no sync has ended yet: the folder " + other + " may not agree"},
  };
  for (const Case& c : cases) {
    out_.clear();
    WatchPrinter p = Make(false);
    bool asked = false;
    p.SetAskFolder([&asked] { asked = true; });
    c.events(p);
    p.Finish(false);
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), moved)) << c.what << "\n" << out_;
    EXPECT_NE(std::string::npos, lines.back().find(c.last)) << c.what << "\n" << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find(released)) << c.what << "\n" << lines.back();
    EXPECT_EQ(std::string::npos, lines.back().find("the folder agrees")) << c.what;
    // What a line said of the earlier folder before the change was true then; after it, no
    // line says that a folder agrees on the strength of the earlier folder's sync.
    const auto said = std::find(lines.begin(), lines.end(), moved);
    for (auto line = said; line != lines.end(); ++line) {
      if (line->find("sync 9") == 0) {
        EXPECT_EQ(std::string::npos, line->find("agrees")) << *line;
      }
    }
  }

  // The word that the daemon was given a folder asks which; its own folder again changes nothing;
  // what comes next is shown relative to the folder followed.
  out_.clear();
  WatchPrinter p = Make(false);
  int asked = 0;
  p.SetAskFolder([&asked] { ++asked; });
  ipc::CNotifySyncStateReq given;
  given.sync_state = 10;
  p.RunState(given);
  EXPECT_EQ(1, asked);
  p.DaemonFolder(folder_);
  EXPECT_EQ("", out_);
  p.RunState(given);
  EXPECT_EQ(2, asked);
  p.DaemonFolder(other);
  p.RunBegan(11);
  ipc::CNotifySyncFileInfoReq f;
  f.file_path = other + "/d/";
  f.file_name = "n.txt";
  f.source = 'L';
  f.operation = '+';
  f.type = 'R';
  f.state = 2;
  p.FileInfo(f);
  EXPECT_EQ("up d/n.txt", Lines().back());
}

// The files starts set aside are said as the watch connects, and again when the daemon's balloon
// says that a start set files aside and the state asked then says something new: never the same
// line twice, and once more after the folder was emptied and filled again.
TEST_F(Printer, FilesStartsSetAsideAreSaidAsTheWatchConnectsAndWhenAStartSetsMoreAside) {
  WatchPrinter p = Make(false);
  int asked = 0;
  p.SetAskFolder([&asked] { ++asked; });
  const std::string one = "1 file (2.9 KiB) is kept aside in " + folder_ + "/.kalder/7/recycle";
  const std::string two = "2 files (5.9 KiB) are kept aside in " + folder_ + "/.kalder/7/recycle";
  ipc::CSyncStateGetRsp state;
  state.retcode = 0;
  state.sync_folder = folder_;
  state.kept_note = one;
  p.Connected(state);
  ipc::MsgBody balloon;
  ipc::PackReqBody(ipc::CNotifyShowBubbleTipReq(), &balloon);
  p.OnNotification(23210, balloon);
  EXPECT_EQ(1, asked);
  p.KeptNote(one);  // the balloon of the start the watch connected after
  p.KeptNote(two);  // a later start set another aside
  p.OnNotification(23210, balloon);
  p.KeptNote(two);
  p.KeptNote("");   // someone emptied the folder
  p.KeptNote(one);
  p.NoticesMissed(3);
  state.kept_note = one;
  p.CaughtUp(state);
  EXPECT_EQ(2, asked);
  EXPECT_EQ((std::vector<std::string>{
                one,
                two,
                one,
                "not shown: 3 notices of the daemon came while this watch was not reading (the "
                "counts leave them out)",
                "no sync runs now",
            }),
            Lines());
}

}  // namespace

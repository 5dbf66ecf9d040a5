#include "daemon/ctl/WatchPrinter.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "ipc/IpcConverters.h"
#include "platform/drivesvc/DriveService.h"

namespace tavlenctl {

namespace {

// Progress lines that are not on a terminal come at most this often.
const int64_t kPlainProgressMs = 5000;
// A progress line on a terminal is cut to this many bytes.
const size_t kStatusWidth = 110;

// The interruption of a run that waits for an answer to a large change.
const int32_t kMassChange = 4097;
// Items of a large change listed by name; the rest are counted.
const size_t kMassChangeShown = 5;
// Removals held for a removed folder's line, each with its notice; the rest are counted, so
// that a folder of a million files holds little while it is removed.
const size_t kHeldKept = 1000;

// Engine codes that carry a code of the drive in their low digits: what they stand for.
const struct {
  int32_t base;
  const char* what;
} kDriveBands[] = {
    {83000000, "refused by the drive"},
    {85000000, "upload refused"},
    {87000000, "download refused"},
};
const int32_t kDriveBandWidth = 1000000;

std::string Count(uint64_t n, const char* what) { return std::to_string(n) + " " + what; }

// What an error code means in words: the daemon's text; without one, the drive's refusal where
// the code is one; else nothing.
std::string CodeInWords(int32_t code, const std::string& message) {
  if (!message.empty()) return message;
  for (const auto& band : kDriveBands) {
    if (code < band.base || code >= band.base + kDriveBandWidth) continue;
    const char* reason = drivesvc::refusalText(code - band.base);
    if (reason) return std::string(band.what) + ": " + reason;
  }
  return std::string();
}

// Why an item failed: its words with the code.
std::string FailureText(int32_t code, const std::string& message) {
  const std::string number = std::to_string(code);
  const std::string words = CodeInWords(code, message);
  if (words.empty()) return number;
  return code == 0 ? words : words + " (" + number + ")";
}

// An error that ended a run: the code, then its words where they are known.
std::string RunErrorText(int32_t code, const std::string& message) {
  const std::string words = CodeInWords(code, message);
  return "error " + std::to_string(code) + (words.empty() ? "" : ": " + words);
}

// A change of a large change's list: what happened, on which side, and what applying it would
// do on the other.
std::string MassChangeItem(const ipc::CNotifySyncInterruptReq::DiffInfoMsg& d) {
  const bool here = d.from == 'L';  // found here, so it would go to the drive
  const char* verb = "changed";
  const char* content = "";
  switch (d.option) {
    case '-': verb = "removed"; break;
    case '=':
      verb = "removed";
      content = " with its content";
      break;
    case '^': verb = "replaced"; break;
    case '~': verb = "moved"; break;
    default: break;
  }
  // A folder moved is said as the applied move is ("folder moved here: ..."); a removed one
  // keeps the words it has always had.
  const char* folder = d.option == '~' && d.type == 'D' ? "folder " : "";
  return std::string(folder) + verb + (here ? " here" : " on the drive") + content +
         ", would be " + verb + (here ? " on the drive" : " here");
}

// The order in which a large change's kinds are listed, as the question names them.
int KindRank(int option) {
  switch (option) {
    case '-':
    case '=': return 0;
    case '~': return 1;
    case '^': return 2;
    default: return 3;
  }
}

// The entries of a large change that are said alike, in the order they came.
struct MassChangeGroup {
  int rank;
  std::string said;
  std::vector<const ipc::CNotifySyncInterruptReq::DiffInfoMsg*> entries;
};

std::vector<MassChangeGroup> GroupMassChange(const ipc::CNotifySyncInterruptReq& r) {
  std::vector<MassChangeGroup> groups;
  for (const auto* list : {&r.left_diff_info, &r.right_diff_info}) {
    for (const auto& d : *list) {
      const std::string said = MassChangeItem(d);
      auto g = std::find_if(groups.begin(), groups.end(),
                            [&](const MassChangeGroup& x) { return x.said == said; });
      if (g == groups.end()) g = groups.insert(groups.end(), {KindRank(d.option), said, {}});
      g->entries.push_back(&d);
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const MassChangeGroup& a, const MassChangeGroup& b) { return a.rank < b.rank; });
  return groups;
}

}  // namespace

WatchPrinter::WatchPrinter(bool terminal, Write write, std::string folder, Clock clock)
    : terminal_(terminal), write_(std::move(write)), folder_(std::move(folder)),
      clock_(std::move(clock)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
  syncedFolder_ = folder_;
}

std::string WatchPrinter::Shown(const std::string& raw, bool drivePath) const {
  // The engine's text for "no path yet".
  if (raw == "???") return std::string();
  std::string path = raw;
  if (drivePath)
    for (char& c : path)
      if (c == '\\') c = '/';
  // Relative to the sync folder.  The names keep the daemon's spelling: a removed file is no
  // longer on disk to be asked, and a sibling whose name differs only in case is another file.
  if (!folder_.empty() && path.size() >= folder_.size() &&
      ::strncasecmp(path.c_str(), folder_.c_str(), folder_.size()) == 0 &&
      (path.size() == folder_.size() || path[folder_.size()] == '/'))
    path = path.substr(std::min(path.size(), folder_.size() + 1));
  return path;
}

void WatchPrinter::Line(const std::string& text) {
  if (terminal_) {
    write_((statusShown_ ? "\r\033[K" : "") + text + "\n");
    statusShown_ = false;
    lastPhase_.clear();  // the progress line is drawn again with the next report
    return;
  }
  if (text == lastLine_) return;
  lastLine_ = text;
  write_(text + "\n");
}

std::string WatchPrinter::Totals() const {
  std::string t = "up " + std::to_string(up_) + ", down " + std::to_string(down_);
  if (removed_) t += ", " + Count(removed_, "removed");
  if (moved_) t += ", " + Count(moved_, "moved");
  if (conflicts_)
    t += ", " + Count(conflicts_, conflicts_ == 1 ? "conflict copy" : "conflict copies");
  if (notShown_) t += ", " + Count(notShown_, notShown_ == 1 ? "notice not shown" : "notices not shown");
  return t;
}

std::string WatchPrinter::RunName() const {
  return sequence_ == 0 ? std::string("sync") : "sync " + std::to_string(sequence_);
}

void WatchPrinter::EndProgressLine() {
  if (!terminal_ || !statusShown_) return;
  write_("\r\033[K");
  statusShown_ = false;
  lastPhase_.clear();
}

void WatchPrinter::Status(const std::string& phase, const std::string& detail, bool force) {
  // Progress of a sync this watch joined midway waits until the daemon has told its number.
  if (sequence_ == 0 && !numberUnknown_) {
    if (!askState_) {
      numberUnknown_ = true;
    } else {
      if (!numberAsked_) {
        numberAsked_ = true;
        askState_();
      }
      return;
    }
  }
  const int64_t now = clock_();
  if (terminal_) {
    std::string line = RunName() + ": " + phase + " (" + Totals() + ")";
    if (!detail.empty()) line += "  " + detail;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.size() > kStatusWidth) line = line.substr(0, kStatusWidth - 3) + "...";
    write_("\r\033[K" + line);
    statusShown_ = true;
    lastPhase_ = phase;
    return;
  }
  // Plain lines: a new phase at once, the same phase again only after a while.
  if (!force && phase == lastPhase_ && now - lastStatusAt_ < kPlainProgressMs) return;
  lastPhase_ = phase;
  lastStatusAt_ = now;
  std::string line = RunName() + ": " + phase;
  if (!detail.empty()) line += " " + detail;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  Line(line);
}

void WatchPrinter::RunBegan(uint64_t sequence) {
  SayHeld();
  sequence_ = sequence;
  running_ = true;
  waiting_ = false;
  missedRun_ = false;
  runChanges_ = 0;
  runFailures_.clear();
  unexplained_.clear();
  movedOutOf_.clear();
  firstFailure_.clear();
  firstFailurePath_.clear();
  Status("started", "", true);
}

void WatchPrinter::Progress(const ipc::CNotifySyncTotalProgressReq& p) {
  switch (p.progress_type) {
    case 0:  // the drive's tree is being listed
      Status("listing the drive",
             std::to_string(p.scaned_count) + "/" + std::to_string(p.pre_scan_count) + " " +
                 Shown(p.scan_path, true),
             false);
      break;
    case 1:  // both sides are being counted
      Status("counting", std::to_string(p.scaned_count) + " " + Shown(p.scan_path), false);
      break;
    default: {  // both sides are being compared
      char percent[16];
      std::snprintf(percent, sizeof percent, "%.0f%%", p.scanProgress * 100.0);
      Status("comparing", std::string(percent) + " " + Shown(p.scan_path), false);
    }
  }
}

std::string WatchPrinter::Applied(const ipc::CNotifySyncFileInfoReq& f, bool* own) {
  const std::string path = Shown(f.file_path + f.file_name);
  // The patch's side is the side whose state wins: 'L' goes to the drive, 'R' comes here.
  const bool toDrive = f.source == 'L';
  const char* where = toDrive ? "on the drive" : "here";
  const bool folder = f.type == 'D';
  *own = false;
  switch (f.operation) {
    case '-':
      ++removed_;
      *own = folder;
      return std::string(folder ? "folder removed " : "removed ") + where + " " + path;
    case '=':
      ++removed_;
      *own = true;
      if (folder) return FolderRemoved(toDrive, path);
      return std::string("removed ") + where + " with its content " + path;
    case '~': {
      ++moved_;
      *own = true;
      const std::string from = f.moved_from.empty() ? path : Shown(f.moved_from);
      const size_t slash = from.rfind('/');
      if (slash != std::string::npos) movedOutOf_.insert(from.substr(0, slash));
      const std::string to = f.moved_to.empty() ? path : Shown(f.moved_to);
      return std::string(folder ? "folder moved " : "moved ") + where + ": " + from + " -> " + to;
    }
    case '#': {
      // The winning side's version keeps the name; the other one is the copy.
      ++conflicts_;
      *own = true;
      std::string line = "conflict: " + path + " was changed here and on the drive; ";
      if (f.copy_path.empty()) return line + "both versions were kept";
      const std::string copy = Shown(f.copy_path);
      return line +
             (toDrive ? "this folder's version keeps the name, the drive's is kept as "
                      : "the drive's version keeps the name, this folder's is kept as ") +
             copy;
    }
    case '+':
    case '^':
      if (folder) {
        ++folders_;
        return std::string(toDrive ? "folder up " : "folder down ") + path;
      }
      ++(toDrive ? up_ : down_);
      return std::string(toDrive ? "up " : "down ") + path;
    default: return std::string("changed ") + where + " " + path;
  }
}

void WatchPrinter::FileInfo(const ipc::CNotifySyncFileInfoReq& f) {
  if (f.state == 4) {
    const std::string path = Shown(f.file_path + f.file_name);
    const std::string why = FailureText(f.error_code, f.error_message);
    const bool explained = !CodeInWords(f.error_code, f.error_message).empty();
    if (runFailures_.insert(path).second) {
      if (firstFailure_.empty()) {
        firstFailure_ = path + ": " + why;
        firstFailurePath_ = path;
      }
      Line("failed: " + path + ": " + why);
      if (!explained) unexplained_.insert(path);
    } else if (explained && unexplained_.erase(path) != 0) {
      // Said before without its reason: the reason, once known, is said too.
      if (firstFailurePath_ == path) firstFailure_ = path + ": " + why;
      Line("failed: " + path + ": " + why);
    }
    // A folder whose removal failed was not removed with its content: what went from inside it
    // is said item by item.
    if (!f.removed_with.empty() && Shown(f.removed_with) == path) SayHeld(path);
    return;
  }
  if (f.state != 2) return;
  waiting_ = false;
  if (!f.removed_with.empty()) {
    // A removal inside a folder the run removes waits for the folder's, which says both.
    const std::string folder = Shown(f.removed_with);
    const std::string path = Shown(f.file_path + f.file_name);
    if (path != folder) {
      Held& held = held_[folder];
      if (held.kept.size() < kHeldKept)
        held.kept.push_back(f);
      else
        ++held.more;
      held.toDrive = f.source == 'L';
      // The progress line still shows the removal under way.
      if (terminal_)
        Status("applying", std::string("removing ") + (f.source == 'L' ? "on the drive " : "") + path,
               true);
      return;
    }
    // Held folders alone were emptied by the run's moves, or were empty: no file went with it.
    bool filesWent = false;
    auto it = held_.find(folder);
    if (it != held_.end()) {
      filesWent = it->second.more > 0;
      for (const ipc::CNotifySyncFileInfoReq& kept : it->second.kept) filesWent |= kept.type != 'D';
      held_.erase(it);
    }
    ++removed_;
    ++runChanges_;
    const bool toDrive = f.source == 'L';
    Line(filesWent ? std::string("folder removed ") + (toDrive ? "on the drive" : "here") +
                         " with its content " + path
                   : FolderRemoved(toDrive, path));
    return;
  }
  Say(f);
}

bool WatchPrinter::MovedOutOf(const std::string& folder) const {
  auto it = movedOutOf_.lower_bound(folder);
  return it != movedOutOf_.end() &&
         (*it == folder || it->compare(0, folder.size() + 1, folder + "/") == 0);
}

// A folder removed with what it held; one whose items this run moved elsewhere first is said
// so, since nothing of its content was removed with it.
std::string WatchPrinter::FolderRemoved(bool toDrive, const std::string& path) const {
  const std::string where = toDrive ? "on the drive" : "here";
  if (MovedOutOf(path)) return "folder removed " + where + " after its content moved: " + path;
  return "folder removed " + where + " with its content " + path;
}

void WatchPrinter::Say(const ipc::CNotifySyncFileInfoReq& f) {
  bool own = false;
  const std::string what = Applied(f, &own);
  ++runChanges_;
  if (terminal_ && !own)
    Status("applying", what, true);
  else
    Line(what);
}

void WatchPrinter::SayHeld() {
  while (!held_.empty()) SayHeld(held_.begin()->first);
}

void WatchPrinter::SayHeld(const std::string& folder) {
  auto it = held_.find(folder);
  if (it == held_.end()) return;
  const Held held = std::move(it->second);
  held_.erase(it);
  for (const auto& f : held.kept) Say(f);
  if (held.more == 0) return;
  removed_ += held.more;
  runChanges_ += held.more;
  Line("and " + Count(held.more, "more removed ") + (held.toDrive ? "on the drive" : "here") +
       " in " + folder);
}

void WatchPrinter::RunState(const ipc::CNotifySyncStateReq& s) {
  switch (s.sync_state) {
    case 10: FolderGiven(); break;
    case 2: Status("comparing", "", true); break;
    case 6:
      waiting_ = false;
      Status("applying", "", true);
      break;
    default: break;
  }
}

void WatchPrinter::RunEnded(const ipc::CNotifySyncTaskEndReq& e) {
  SayHeld();
  if (e.sync_sequence != 0 && e.sync_sequence <= earlierRunsUpTo_) {
    // A sync of the folder the daemon synced before, ended as it let that folder go: it says
    // nothing of the folder synced now.
    Line("sync " + std::to_string(e.sync_sequence) + " of " + previousFolder_ + " ended" +
         (e.status != 0 ? ": " + RunErrorText(e.status, e.err_msg) : std::string()) +
         " (that folder is no longer synced)");
    return;
  }
  // A sync whose beginning this watch did not hear did things it did not see.
  if (!running_ || sequence_ != e.sync_sequence) missedRun_ = true;
  running_ = false;
  waiting_ = false;
  lastStatus_ = e.status;
  lastMessage_ = e.err_msg;
  lastRunQuiet_ = e.status == 0 && runChanges_ == 0 && runFailures_.empty() && !missedRun_;
  std::string text = "sync " + std::to_string(e.sync_sequence) + " ended: ";
  if (e.status != 0)
    text += RunErrorText(e.status, e.err_msg);
  else if (!runFailures_.empty())
    text += Count(runFailures_.size(), "files failed");
  else if (missedRun_)
    text += "without an error; not all of its notices were shown";
  else if (runChanges_ == 0)
    text += "no differences, the folder agrees with the drive";
  else
    text += Count(runChanges_, "changes applied");
  Line(text + " (" + Totals() + ")");
}

void WatchPrinter::Interrupted(const ipc::CNotifySyncInterruptReq& r) {
  if (r.msg_type != kMassChange) return;
  // A watch that connects while the wait begins hears of it twice: from the daemon's state and
  // from the notification.
  if (waiting_ && waitingCount_ == r.fluctuated_count) return;
  waiting_ = true;
  waitingCount_ = r.fluctuated_count;
  // The count takes in all three kinds, whichever of them this change holds.
  Line(RunName() + " waits for an answer: a large change would remove, move or replace " +
       std::to_string(r.fluctuated_count) + " of the " + std::to_string(r.baseline_count) +
       " items synced so far");
  // Each kind with a few of its items, and how many more of that kind.
  for (const MassChangeGroup& g : GroupMassChange(r)) {
    for (size_t i = 0; i < g.entries.size() && i < kMassChangeShown; ++i) {
      const auto& d = *g.entries[i];
      std::string path = Shown(d.path);
      if (d.option == '~' && !d.originalPath.empty() && d.originalPath != d.path)
        path = Shown(d.originalPath) + " -> " + Shown(d.path);
      Line("  " + g.said + ": " + path);
    }
    if (g.entries.size() > kMassChangeShown)
      Line("  and " + std::to_string(g.entries.size() - kMassChangeShown) + " more " + g.said);
  }
  Line("answer: `" + controller_ + " answer continue` applies it; `" + controller_ +
       " answer stop` cancels it and pauses syncing (`" + controller_ +
       " resume` asks again)");
}

void WatchPrinter::Paused(bool paused) {
  if (paused_ == (paused ? 1 : 0)) return;
  paused_ = paused ? 1 : 0;
  Line(paused ? "syncing is paused (`" + controller_ + " resume` resumes it)"
              : std::string("syncing resumed"));
}

void WatchPrinter::Waiting(uint64_t sequence, const ipc::CNotifySyncInterruptReq& interrupt) {
  if (!running_ || sequence_ != sequence) {
    sequence_ = sequence;
    running_ = true;
    waiting_ = false;
  }
  Interrupted(interrupt);
}

void WatchPrinter::NoticesMissed(uint64_t missed) {
  SayHeld();
  notShown_ += missed;
  missedRun_ = true;
  Line("not shown: " + Count(missed, missed == 1 ? "notice" : "notices") +
       " of the daemon came while this watch was not reading (the counts leave them out)");
}

void WatchPrinter::CaughtUp(const ipc::CSyncStateGetRsp& state) {
  if (state.retcode != 0) {
    Line("the daemon's state could not be read (" + std::to_string(state.retcode) + ")");
    return;
  }
  DaemonFolder(state.sync_folder);
  KeptNote(state.kept_note);
  // A pause, or a resume of a pause it knew of, that it did not see.
  if (state.is_sync_paused || paused_ == 1)
    Paused(state.is_sync_paused != 0);
  else
    paused_ = 0;
  if (state.sync_sequence == 0) {
    Line(running_ ? "sync " + std::to_string(sequence_) +
                        " ended while this watch was not reading; no sync runs now"
                  : std::string("no sync runs now"));
    running_ = false;
    waiting_ = false;
  } else {
    if (!running_ || sequence_ != state.sync_sequence) {
      sequence_ = state.sync_sequence;
      running_ = true;
      waiting_ = false;
    }
    Line("sync " + std::to_string(sequence_) + " is under way");
  }
  if (state.waiting)
    Waiting(state.sync_sequence, state.waiting_interrupt);
  else
    waiting_ = false;
}

void WatchPrinter::Joined(const ipc::CSyncStateGetRsp& state) {
  if (state.retcode != 0) {
    numberUnknown_ = sequence_ == 0;
    return;
  }
  // Its beginning was heard meanwhile, or it has ended (its end names it).
  if (sequence_ != 0 || state.sync_sequence == 0) return;
  sequence_ = state.sync_sequence;
  running_ = true;
  missedRun_ = true;  // what it did before the watch joined went unseen
}

void WatchPrinter::KeptNote(const std::string& note) {
  if (note == keptSaid_) return;
  keptSaid_ = note;
  if (!note.empty()) Line(note);
}

void WatchPrinter::Connected(const ipc::CSyncStateGetRsp& state) {
  DaemonFolder(state.sync_folder);
  KeptNote(state.kept_note);
  if (state.is_sync_paused)
    Paused(true);
  else
    paused_ = 0;
  if (state.waiting) Waiting(state.sync_sequence, state.waiting_interrupt);
}

void WatchPrinter::Finish(bool daemonGone) {
  SayHeld();
  std::string text;
  if (daemonGone) {
    text = "the daemon has stopped";
  } else if (waiting_) {
    text = "the folder does not agree with the drive yet: sync " + std::to_string(sequence_) +
           " waits for an answer to a large change (`" + controller_ +
           " answer continue` or `" + controller_ + " answer stop`)";
  } else if (running_) {
    text = "stopped during sync " + std::to_string(sequence_) +
           ": the folder may not agree with the drive yet";
  } else if (missedRun_) {
    text = "this watch did not see all of the last sync: the folder may not agree with the drive";
  } else if (lastStatus_ < 0) {
    text = "no sync has ended yet: the folder may not agree with the drive";
  } else if (lastStatus_ != 0) {
    text = "the folder does not agree with the drive yet: the last sync ended with " +
           RunErrorText(lastStatus_, lastMessage_);
  } else if (!runFailures_.empty()) {
    text = "the folder does not agree with the drive yet: " +
           Count(runFailures_.size(), "files failed") + " (" + firstFailure_ + ")";
  } else if (!changesKnown_) {
    text = "not known whether the folder agrees with the drive: the last sync ended well, but "
           "the daemon's state could not be read as the watch ended";
  } else if (changesWaiting_ != 0) {
    // The last sync ended well, but the daemon has seen changes since that no sync took up.
    text = "the folder does not agree with the drive yet: changes " +
           (changesWaiting_ > 0 ? "to " + Count(static_cast<uint64_t>(changesWaiting_),
                                                changesWaiting_ == 1 ? "item" : "items") +
                                      " "
                                : std::string()) +
           "made since the last sync were not synced yet";
  } else if (lastRunQuiet_) {
    text = "the folder agrees with the drive";
  } else {
    text = "the last sync applied its changes; the folder agrees with the drive as far as it "
           "saw";
  }
  std::string moved;
  if (!earlierFolder_.empty()) {
    // The folder the line speaks of is named: it is not the one this watch began with, which
    // the daemon no longer syncs.
    const std::string subject = "the folder ";
    const size_t at = text.find(subject);
    if (at != std::string::npos) text.insert(at + subject.size(), syncedFolder_ + " ");
    moved = "; " + earlierFolder_ + " is no longer synced: another start gave the daemon " +
            syncedFolder_;
  }
  Line(text + " (" + Totals() + ")" + moved);
}

bool WatchPrinter::SameFolder(const std::string& a, const std::string& b) const {
  return a == b || (sameFolder_ && sameFolder_(a, b));
}

void WatchPrinter::FolderGiven() {
  // The syncs begun so far were of the folder the daemon had before.
  folderAsked_ = true;
  folderGivenAfter_ = sequence_;
  if (askFolder_) askFolder_();
}

void WatchPrinter::DaemonFolder(const std::string& given) {
  // Without a word of the daemon that its folder changed, every sync seen so far may have been
  // of the earlier folder.
  const uint64_t before = folderAsked_ ? folderGivenAfter_ : sequence_;
  folderAsked_ = false;
  std::string folder = given;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return;
  if (syncedFolder_.empty()) {
    syncedFolder_ = folder;
    return;
  }
  if (SameFolder(syncedFolder_, folder)) return;
  SayHeld();
  previousFolder_ = syncedFolder_;
  if (earlierFolder_.empty())
    earlierFolder_ = syncedFolder_;
  else if (SameFolder(earlierFolder_, folder))
    earlierFolder_.clear();  // back to the folder this watch began with
  syncedFolder_ = folder;
  if (!folder_.empty()) folder_ = folder;
  Line("the daemon now syncs " + folder + ", as another start gave it that folder: " +
       previousFolder_ + " is no longer synced, and this watch follows " + folder);
  earlierRunsUpTo_ = std::max(earlierRunsUpTo_, before);
  if (sequence_ > before) return;  // a sync of the new folder has begun: what is known is its
  // Nothing seen yet is of the new folder: no sync of it runs or has ended as far as this watch
  // knows, and nothing of the earlier folder's last sync counts for it.
  running_ = false;
  waiting_ = false;
  lastStatus_ = -1;
  lastMessage_.clear();
  lastRunQuiet_ = false;
  missedRun_ = false;
  runChanges_ = 0;
  runFailures_.clear();
  unexplained_.clear();
  firstFailure_.clear();
  firstFailurePath_.clear();
}

void WatchPrinter::OnNotification(uint32_t cmd, const ipc::MsgBody& body) {
  switch (cmd) {
    case 23201: {
      ipc::CNotifySyncTaskBeginReq b;
      ipc::UnpackReqBody(b, body);
      RunBegan(b.sync_sequence);
      break;
    }
    case 23202: {
      ipc::CNotifySyncTaskEndReq e;
      ipc::UnpackReqBody(e, body);
      RunEnded(e);
      break;
    }
    case 23205: {
      ipc::CNotifySyncTotalProgressReq p;
      ipc::UnpackReqBody(p, body);
      Progress(p);
      break;
    }
    case 23208: {
      ipc::CNotifySyncStateReq s;
      ipc::UnpackReqBody(s, body);
      RunState(s);
      break;
    }
    case 23215: {
      ipc::CNotifySyncInterruptReq i;
      ipc::UnpackReqBody(i, body);
      Interrupted(i);
      break;
    }
    case 23212: {
      ipc::CNotifySyncFileInfoReq f;
      ipc::UnpackReqBody(f, body);
      FileInfo(f);
      break;
    }
    case 23220: {
      ipc::CNotifySyncPausedReq p;
      ipc::UnpackReqBody(p, body);
      Paused(p.is_sync_paused != 0);
      break;
    }
    case 23210:
      // A balloon for the tray: a start set files aside, which the state says in words.
      if (askFolder_) askFolder_();
      break;
    default: break;
  }
}

}  // namespace tavlenctl

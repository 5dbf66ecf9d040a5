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

// Why an item failed: the daemon's text with its code; without a text, the drive's refusal in
// words where the code is one.
std::string FailureText(int32_t code, const std::string& message) {
  const std::string number = std::to_string(code);
  if (!message.empty()) return code == 0 ? message : message + " (" + number + ")";
  for (const auto& band : kDriveBands) {
    if (code < band.base || code >= band.base + kDriveBandWidth) continue;
    const char* reason = drivesvc::refusalText(code - band.base);
    if (reason) return std::string(band.what) + ": " + reason + " (" + number + ")";
  }
  return number;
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
  return std::string(verb) + (here ? " here" : " on the drive") + content + ", would be " + verb +
         (here ? " on the drive" : " here");
}

}  // namespace

WatchPrinter::WatchPrinter(bool terminal, Write write, std::string folder, Clock clock)
    : terminal_(terminal), write_(std::move(write)), folder_(std::move(folder)),
      clock_(std::move(clock)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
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
  return t;
}

void WatchPrinter::Status(const std::string& phase, const std::string& detail, bool force) {
  const int64_t now = clock_();
  if (terminal_) {
    std::string line = "sync " + std::to_string(sequence_) + ": " + phase + " (" + Totals() + ")";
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
  std::string line = "sync " + std::to_string(sequence_) + ": " + phase;
  if (!detail.empty()) line += " " + detail;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  Line(line);
}

void WatchPrinter::RunBegan(uint64_t sequence) {
  sequence_ = sequence;
  running_ = true;
  waiting_ = false;
  runChanges_ = 0;
  runFailures_.clear();
  firstFailure_.clear();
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
      return std::string(folder ? "folder removed " : "removed ") + where + " with its content " +
             path;
    case '~': {
      ++moved_;
      *own = true;
      const std::string from = f.moved_from.empty() ? path : Shown(f.moved_from);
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
    if (runFailures_.insert(path).second) {
      if (firstFailure_.empty()) firstFailure_ = path + ": " + why;
      Line("failed: " + path + ": " + why);
    }
    return;
  }
  if (f.state != 2) return;
  waiting_ = false;
  bool own = false;
  const std::string what = Applied(f, &own);
  ++runChanges_;
  if (terminal_ && !own)
    Status("applying", what, true);
  else
    Line(what);
}

void WatchPrinter::RunState(const ipc::CNotifySyncStateReq& s) {
  switch (s.sync_state) {
    case 2: Status("comparing", "", true); break;
    case 6:
      waiting_ = false;
      Status("applying", "", true);
      break;
    default: break;
  }
}

void WatchPrinter::RunEnded(const ipc::CNotifySyncTaskEndReq& e) {
  running_ = false;
  waiting_ = false;
  lastStatus_ = e.status;
  lastMessage_ = e.err_msg;
  lastRunQuiet_ = e.status == 0 && runChanges_ == 0 && runFailures_.empty();
  std::string text = "sync " + std::to_string(e.sync_sequence) + " ended: ";
  if (e.status != 0)
    text += "error " + std::to_string(e.status) + (e.err_msg.empty() ? "" : " " + e.err_msg);
  else if (!runFailures_.empty())
    text += Count(runFailures_.size(), "files failed");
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
  bool removes = false, replaces = false, moves = false;
  std::vector<const ipc::CNotifySyncInterruptReq::DiffInfoMsg*> items;
  for (const auto* list : {&r.left_diff_info, &r.right_diff_info}) {
    for (const auto& d : *list) {
      items.push_back(&d);
      removes |= d.option == '-' || d.option == '=';
      replaces |= d.option == '^';
      moves |= d.option == '~';
    }
  }
  std::vector<std::string> verbs;
  if (removes) verbs.push_back("remove");
  if (replaces) verbs.push_back("replace");
  if (moves) verbs.push_back("move");
  std::string change = verbs.empty() ? std::string("change") : verbs[0];
  for (size_t i = 1; i < verbs.size(); ++i)
    change += (i + 1 == verbs.size() ? " or " : ", ") + verbs[i];
  Line("sync " + std::to_string(sequence_) + " waits for an answer: a large change would " +
       change + " " + std::to_string(r.fluctuated_count) + " of the " +
       std::to_string(r.baseline_count) + " items synced so far");
  for (size_t i = 0; i < items.size() && i < kMassChangeShown; ++i) {
    const auto& d = *items[i];
    std::string path = Shown(d.path);
    if (d.option == '~' && !d.originalPath.empty() && d.originalPath != d.path)
      path = Shown(d.originalPath) + " -> " + Shown(d.path);
    Line("  " + MassChangeItem(d) + ": " + path);
  }
  if (items.size() > kMassChangeShown)
    Line("  and " + std::to_string(items.size() - kMassChangeShown) + " more");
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

void WatchPrinter::Connected(const ipc::CSyncStateGetRsp& state) {
  if (state.is_sync_paused)
    Paused(true);
  else
    paused_ = 0;
  if (state.waiting) Waiting(state.sync_sequence, state.waiting_interrupt);
}

void WatchPrinter::Finish(bool daemonGone) {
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
  } else if (lastStatus_ < 0) {
    text = "no sync has ended yet: the folder may not agree with the drive";
  } else if (lastStatus_ != 0) {
    text = "the folder does not agree with the drive yet: the last sync ended with error " +
           std::to_string(lastStatus_) + (lastMessage_.empty() ? "" : " " + lastMessage_);
  } else if (!runFailures_.empty()) {
    text = "the folder does not agree with the drive yet: " +
           Count(runFailures_.size(), "files failed") + " (" + firstFailure_ + ")";
  } else if (lastRunQuiet_) {
    text = "the folder agrees with the drive";
  } else {
    text = "the last sync applied its changes; the folder agrees with the drive as far as it "
           "saw";
  }
  Line(text + " (" + Totals() + ")");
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
    default: break;
  }
}

}  // namespace tavlenctl

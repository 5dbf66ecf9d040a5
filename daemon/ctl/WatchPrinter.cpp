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

// What a change of a large change's list does, by its side and operation.
std::string MassChangeItem(const ipc::CNotifySyncInterruptReq::DiffInfoMsg& d) {
  const bool toDrive = d.from == 'L';
  switch (d.option) {
    case '-': return toDrive ? "removed on the drive" : "removed here";
    case '=': return toDrive ? "removed on the drive with its content" : "removed here with its content";
    case '^': return toDrive ? "replaced on the drive" : "replaced here";
    case '~': return toDrive ? "moved on the drive" : "moved here";
    default: return "changed";
  }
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
  if (renamed_) t += ", " + Count(renamed_, "renamed");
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

void WatchPrinter::FileInfo(const ipc::CNotifySyncFileInfoReq& f) {
  const std::string path = Shown(f.file_path + f.file_name);
  if (f.state == 4) {
    const std::string why = FailureText(f.error_code, f.error_message);
    if (runFailures_.insert(path).second) {
      if (firstFailure_.empty()) firstFailure_ = path + ": " + why;
      Line("failed: " + path + ": " + why);
    }
    return;
  }
  if (f.state != 2) return;
  waiting_ = false;
  // The patch's side is the side whose state wins: 'L' goes to the drive, 'R' comes here.
  const bool toDrive = f.source == 'L';
  std::string what;
  if (f.operation == '-') {
    ++removed_;
    what = toDrive ? "removed on the drive" : "removed here";
  } else if (f.type == 'D') {
    ++folders_;
    what = toDrive ? "folder up" : "folder down";
  } else if (f.operation == '+' || f.operation == '^' || f.operation == '#') {
    ++(toDrive ? up_ : down_);
    what = toDrive ? "up" : "down";
  } else {
    ++renamed_;
    what = toDrive ? "renamed on the drive" : "renamed here";
  }
  ++runChanges_;
  if (terminal_)
    Status("applying", what + " " + path, true);
  else
    Line(what + " " + path);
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
  waiting_ = true;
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
    std::string line = "  " + MassChangeItem(d) + " " + Shown(d.path);
    if (d.option == '~' && !d.originalPath.empty() && d.originalPath != d.path)
      line = "  " + MassChangeItem(d) + " " + Shown(d.originalPath) + " -> " + Shown(d.path);
    Line(line);
  }
  if (items.size() > kMassChangeShown)
    Line("  and " + std::to_string(items.size() - kMassChangeShown) + " more");
  Line("answer: `" + controller_ + " answer continue` applies it; `" + controller_ +
       " answer stop` cancels it and pauses syncing (`" + controller_ +
       " resume` asks again)");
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
    default: break;
  }
}

}  // namespace tavlenctl

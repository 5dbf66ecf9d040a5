#include "daemon/ctl/WatchPrinter.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include "ipc/IpcConverters.h"

namespace tavlenctl {

namespace {

// Progress lines that are not on a terminal come at most this often.
const int64_t kPlainProgressMs = 5000;
// A progress line on a terminal is cut to this many bytes.
const size_t kStatusWidth = 110;

std::string Count(uint64_t n, const char* what) { return std::to_string(n) + " " + what; }

}  // namespace

WatchPrinter::WatchPrinter(bool terminal, Write write, std::string folder, Clock clock)
    : terminal_(terminal), write_(std::move(write)), folder_(std::move(folder)),
      clock_(std::move(clock)) {
  while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

std::string WatchPrinter::Shown(const std::string& raw) const {
  // The engine's text for "no path yet".
  if (raw == "???") return std::string();
  std::string path = raw;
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
                 Shown(p.scan_path),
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
    const std::string why = f.error_message.empty() ? std::to_string(f.error_code)
                                                    : f.error_message;
    if (runFailures_.insert(path).second) {
      if (firstFailure_.empty()) firstFailure_ = path + ": " + why;
      Line("failed: " + path + ": " + why);
    }
    return;
  }
  if (f.state != 2) return;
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
    case 6: Status("applying", "", true); break;
    default: break;
  }
}

void WatchPrinter::RunEnded(const ipc::CNotifySyncTaskEndReq& e) {
  running_ = false;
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

void WatchPrinter::Finish(bool daemonGone) {
  std::string text;
  if (daemonGone) {
    text = "the daemon has stopped";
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

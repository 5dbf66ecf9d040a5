#pragma once
// What `tavlenctl watch` prints: the daemon's notifications as text a person reads.
//
//   tavlenctl::WatchPrinter out(isatty(1), write, "/home/me/Tavlen", clock);
//   client.OnNotification([&](uint32_t cmd, const ipc::MsgBody& b) { out.OnNotification(cmd, b); });
//   ...
//   out.Finish();   // the last line: the folder agrees with the drive, or what is left and why
//
// On a terminal one progress line is rewritten in place; failures and the end of each run come
// as lines of their own above it.  Elsewhere (a pipe, a log) the same facts come as plain lines:
// one per file transferred or removed, one when the phase of a run changes, progress at most
// every five seconds, and never the same line twice in a row.  Paths are shown relative to the
// sync folder with '/', each name as the daemon spells it: the drive's listing reports join their
// names with '\' (a drive name holds none), while the engine's and the folder's paths are joined
// with '/' and a '\' in them belongs to a name.  "up" and "down" count the files really
// transferred; removals, moves and conflict copies are counted apart.  A folder removed (with its
// content or without), an item moved on either side (with where it went from and to) and a
// conflict copy made (which version kept the name, which the copy) each get a line of their own,
// on a terminal too.  A folder removed with its content is one line and one removal on either
// side, also where its items come one by one (the daemon names the removed folder they lie in).
// A failure, and a run that ends with an error, show the text and the code; a code that comes
// without a text is put in words where it is the drive's refusal.
//
// A run that waits for an answer to a large change (removals, moves or replacements of many of
// the items synced so far) is said with what it is, a few items of each kind (what happened, and
// what the answer "continue" would do about it) with how many more of that kind, and how to
// answer it: `tavlenctl answer continue` or
// `tavlenctl answer stop` (the controller's command, with its --instance, as SetController gives
// it).  A watch that starts later learns of such a wait, and of a pause, from the daemon's state
// (Connected).  Syncing paused or resumed, by whoever, is a line of its own.
//
// A watch that was not reading (stopped, its output paused) is told by the daemon how many
// notices it missed: it says so, counts them beside the totals, and shows the daemon's state as
// it is then (CaughtUp).  Until a sync begins that it sees from its start, it says nothing of the
// last sync that it did not see: the last line says the folder may not agree.
//
// A watch that connects while a sync runs hears its progress before any beginning: it asks the
// daemon's state for the sync's number (SetAskState, answered in Joined) and shows no progress
// line until it knows it.  A sync it joined midway, like one whose notices it missed, is not
// said to have had no differences, nor the folder to agree on its strength.
//
// Another start may give the daemon another folder while the watch runs (`tavlenctl start
// OTHER`): the daemon says that its folder changed (23208 with state 10), and the watch asks its
// state for the folder (SetAskFolder, answered in DaemonFolder), as it reads it in every state it
// is given.  A folder other than the one it watched is said at once in a line naming both, and
// the watch follows it: paths are shown relative to it, the syncs of the earlier folder are said
// as such and count for nothing, and the last line names the folder it speaks of and says that
// the earlier one is no longer synced.
//
// Files a start set aside, as it could not tell them from someone's write, are kept in the work
// folder until a person removes them: the daemon's state says so in a line (kept_note) while they
// are there, which the watch says as it connects, and again when the daemon's balloon (23210)
// says that a start set files aside and the state asked then says something new (KeptNote).
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/IpcStructs.h"

namespace ipc {
class MsgBody;
}

namespace tavlenctl {

class WatchPrinter {
 public:
  using Write = std::function<void(const std::string&)>;
  using Clock = std::function<int64_t()>;  // monotonic milliseconds

  WatchPrinter(bool terminal, Write write, std::string folder, Clock clock);

  void OnNotification(uint32_t cmd, const ipc::MsgBody& body);

  // The notifications, decoded (tests call these directly).
  void RunBegan(uint64_t sequence);
  void Progress(const ipc::CNotifySyncTotalProgressReq& progress);
  void FileInfo(const ipc::CNotifySyncFileInfoReq& file);
  void RunState(const ipc::CNotifySyncStateReq& state);
  void RunEnded(const ipc::CNotifySyncTaskEndReq& end);
  void Interrupted(const ipc::CNotifySyncInterruptReq& interrupt);
  void Paused(bool paused);
  // The daemon's state when the watch connected: a pause, and a sync that already waits.
  void Connected(const ipc::CSyncStateGetRsp& state);
  // The daemon dropped `missed` notices while the watch was not reading.
  void NoticesMissed(uint64_t missed);
  // The daemon's state, asked after notices were missed (retcode non-zero: it could not be read).
  void CaughtUp(const ipc::CSyncStateGetRsp& state);
  // A sync (by its number) that waits for an answer: what `status` shows.
  void Waiting(uint64_t sequence, const ipc::CNotifySyncInterruptReq& interrupt);
  // What the daemon said as the watch ended: changes it has seen since the last sync began that
  // no sync has taken up yet (how many items, -1 an unknown number, 0 none).
  void ChangesWaiting(int64_t count) { changesWaiting_ = count; }
  // The daemon could not be asked as the watch ended: whether changes wait is not known.
  void ChangesNotKnown() { changesKnown_ = false; }
  // The last line; a progress line in place is ended first.  It says the folder agrees with the
  // drive only when the last sync ended well and no change is known to wait.
  void Finish(bool daemonGone);
  // A line of another step (the start step's "syncing FOLDER"), printed through the printer so
  // that it stands above a progress line in place, never inside it.
  void Note(const std::string& text) { Line(text); }
  // Takes a progress line in place away, so that what is written next elsewhere (an error on
  // standard error, which shares the terminal) starts a line of its own; the next report draws
  // it again.
  void EndProgressLine();
  // How to ask the daemon's state when progress comes for a sync whose beginning this watch did
  // not hear; the answer goes to Joined.  Without it such a sync's progress has no number.
  void SetAskState(std::function<void()> ask) { askState_ = std::move(ask); }
  // The daemon's state, asked for the number of a sync that ran as the watch joined it.
  void Joined(const ipc::CSyncStateGetRsp& state);
  // How the user calls this controller for the folder ("tavlenctl", or with its --instance),
  // for the answer to a large change.
  void SetController(std::string command) { controller_ = std::move(command); }
  // How to ask the daemon's state when it says that its folder changed, or shows a balloon (a
  // start set files aside); the answer's folder goes to DaemonFolder, its kept_note to KeptNote.
  void SetAskFolder(std::function<void()> ask) { askFolder_ = std::move(ask); }
  // What the daemon's state says of the files starts set aside: said as a line unless it is
  // what was said last; empty: nothing is kept (a later line is said again).
  void KeptNote(const std::string& note);
  // Whether two folder paths name one folder (the file system's answer; by default their text).
  void SetSameFolder(std::function<bool(const std::string&, const std::string&)> same) {
    sameFolder_ = std::move(same);
  }
  // The daemon said that it was given a folder (23208 with state 10).
  void FolderGiven();
  // The folder the daemon syncs, as a state answer names it (empty: none, or not said).
  void DaemonFolder(const std::string& folder);

  // A path from the daemon shown as the user knows it: relative to the folder, its names spelt
  // as the daemon sent them; a drive path (joined with '\') with '/'.
  std::string Shown(const std::string& path, bool drivePath = false) const;

 private:
  void Status(const std::string& phase, const std::string& detail, bool force);
  // "sync N", or "sync" while the number of the sync that runs is not known.
  std::string RunName() const;
  void Line(const std::string& text);
  std::string Totals() const;
  // What an applied change did, in words; `own` when it stands on a line of its own.
  std::string Applied(const ipc::CNotifySyncFileInfoReq& file, bool* own);
  // An applied change said and counted.
  void Say(const ipc::CNotifySyncFileInfoReq& file);
  // Says, one by one, the removals held for a folder whose own removal failed or did not come
  // (for all of them, or for one).
  void SayHeld();
  void SayHeld(const std::string& folder);
  bool MovedOutOf(const std::string& folder) const;
  bool SameFolder(const std::string& a, const std::string& b) const;
  std::string FolderRemoved(bool toDrive, const std::string& path) const;

  bool terminal_;
  Write write_;
  std::string folder_;
  Clock clock_;
  bool statusShown_ = false;  // a progress line stands on the terminal
  std::string lastLine_;
  std::string lastPhase_;
  int64_t lastStatusAt_ = 0;
  uint64_t up_ = 0, down_ = 0, removed_ = 0, moved_ = 0, conflicts_ = 0, folders_ = 0;
  uint64_t runChanges_ = 0;
  std::set<std::string> runFailures_;
  // Failures said without a reason (a bare code, or none): said again once a notice gives it.
  std::set<std::string> unexplained_;
  std::string firstFailure_;
  std::string firstFailurePath_;
  bool running_ = false;
  uint64_t sequence_ = 0;
  int lastStatus_ = -1;  // -1: no run ended yet
  std::string lastMessage_;
  bool lastRunQuiet_ = false;  // the last run ended well and had nothing to do
  uint64_t notShown_ = 0;      // notices the daemon dropped while the watch was not reading
  bool missedRun_ = false;     // some notices of the running or last sync were not shown
  bool waiting_ = false;       // the running sync waits for an answer to a large change
  int64_t waitingCount_ = -1;  // how many items the large change it waits for would touch
  int paused_ = -1;            // syncing is paused (1) or not (0); -1 not known
  int64_t changesWaiting_ = 0;
  bool changesKnown_ = true;
  // Removals inside a folder the run removes, by the folder as shown: held until the folder's
  // own removal says all of them in one line.  The first are kept to be said one by one should
  // the folder's removal fail; the rest are counted.
  struct Held {
    std::vector<ipc::CNotifySyncFileInfoReq> kept;
    uint64_t more = 0;
    bool toDrive = false;
  };
  std::map<std::string, Held> held_;
  // The folders this run moved items out of, as shown: a folder removed once its content has
  // moved away is not said to go with its content.
  std::set<std::string> movedOutOf_;
  std::string controller_ = "tavlenctl";
  std::function<void()> askState_;
  // The number of the sync under way was asked (Joined answers), or cannot be known.
  bool numberAsked_ = false;
  bool numberUnknown_ = false;
  // The folder the daemon syncs as this watch knows it (the watched one until told otherwise),
  // the one it synced before it was given another (empty while it was not), and the syncs up to
  // which number were of a folder before it.
  std::string syncedFolder_;
  std::string earlierFolder_;
  std::string previousFolder_;  // the one it synced right before the last change
  uint64_t earlierRunsUpTo_ = 0;
  // The daemon said that it was given a folder, and its state was asked for which one: the
  // syncs up to this number began before.
  bool folderAsked_ = false;
  uint64_t folderGivenAfter_ = 0;
  std::function<void()> askFolder_;
  std::string keptSaid_;  // the last line said of the kept files
  std::function<bool(const std::string&, const std::string&)> sameFolder_;
};

}  // namespace tavlenctl

// Start, stop, pause and resume, the paused and state queries and the answer to a mass-change
// interrupt.  Each handler decides under runLock and calls the engine client only after
// releasing it (see TavlenMirror.h).  A handler that may pause or resume the engine tells every
// client when it did (23220).  The counters: syncSequence runs done in the current series,
// syncTimes runs asked for (-1 no limit); "continuous" is 0/-1 and "stopped" 0/0.
#include "service/Notifications.h"
#include "service/ScanProgress.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

int CTavlenMirror::RunStateOfClient() {
  // The engine tells only whether a run exists; a run that exists reports its own end.
  return client && client->getRunState() != 0 ? 1 : 0;
}

void CTavlenMirror::NotifyPausedChange(bool before) {
  if (!client) return;
  const bool now = client->isPaused();
  if (now == before) return;
  ipc::CNotifySyncPausedReq paused;
  paused.is_sync_paused = now ? 1 : 0;
  notify::Paused(paused);
}

void CTavlenMirror::EndWait() {
  std::lock_guard<std::recursive_mutex> g(runLock);
  waitingInterrupt.reset();
}

int CTavlenMirror::DoServerAction(const ipc::CSyncStartReq& req, ipc::CSyncStartRsp&) {
  stopOption = 0;
  enum { kNothing, kResume, kSyncNow } action = kNothing;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (!client) {
      if (stopped && syncSequence == syncTimes) {
        syncSequence = 0;
        syncTimes = req.sync_times;
      }
      return 0;
    }
    if (!stopped) {
      action = kResume;
    } else if (syncSequence == syncTimes) {
      syncSequence = 0;
      syncTimes = req.sync_times;
      action = req.sync_times == -1 ? kResume : kSyncNow;
    }
  }
  const bool before = client->isPaused();
  if (action == kResume) client->resume(true);
  if (action == kSyncNow) client->syncNow();
  NotifyPausedChange(before);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncStartImmediatelyReq&,
                                  ipc::CSyncStartImmediatelyRsp&) {
  stopOption = 0;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    const bool equal = syncSequence == syncTimes;
    if (!client) {
      if (stopped && equal) ResetForContinuous();
      return 0;
    }
    if (stopped) {
      if (!equal) return 0;
      ResetForContinuous();
    }
  }
  const bool before = client->isPaused();
  client->resume(true);
  NotifyPausedChange(before);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncPauseReq&, ipc::CSyncPauseRsp&) {
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    initProgress = 0.0;
    if (!client) return 0;
    if (compareProgressStrategy) compareProgressStrategy->Reset();
    heldScanProgress.reset();
    StopNowOrAtRunEnd(false);
  }
  EndWait();  // the run that waited is cancelled
  const int runState = RunStateOfClient();
  const bool before = client->isPaused();
  client->pause(true);
  NotifyPausedChange(before);
  if (runState != 1) {
    ipc::CNotifySyncStateReq state;
    state.sync_state = 8;
    state.error = 10000;
    state.isCanceled = true;
    notify::SyncState(state);
  }
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncResumeReq&, ipc::CSyncResumeRsp&) {
  if (!client) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (syncSequence == syncTimes) ResetForContinuous();
  }
  const bool before = client->isPaused();
  client->resume(true);
  NotifyPausedChange(before);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncStopReq& req, ipc::CSyncStopRsp&) {
  stopOption = req.option;
  if (!client) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    StopNowOrAtRunEnd(false);
    waitingInterrupt.reset();  // the run that waited is cancelled
  }
  const bool before = client->isPaused();
  client->pause(true);
  NotifyPausedChange(before);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CIsSyncPausedReq&, ipc::CIsSyncPausedRsp& rsp) {
  if (!client) return 0;
  rsp.retcode = 0;
  rsp.is_sync_paused = client->isPaused() ? 1 : 0;
  return 0;
}

// A client that connects while a sync waits (a `tavlenctl watch` started later, `status`)
// learns of the wait here: 23215 went only to those connected when the wait began.  A watch
// that ends learns whether changes wait that no sync has taken up: the folder's watch first
// hands over what it has recorded, so that a change made just before the question is known.
// A change the drive has reported counts too (its number of items unknown), except the echo of
// this client's own commits.  Every answer names the folder the daemon syncs, so that a watch
// or a window whose daemon another start gave another folder follows it, and says what the
// folder's kept files hold while they hold anything (KeptFiles.cpp).
int CTavlenMirror::DoServerAction(const ipc::CSyncStateGetReq&, ipc::CSyncStateGetRsp& rsp) {
  rsp.retcode = 0;
  // The folder as 22219 took it, before the engine has opened on it too: a client told by
  // 23208 (10) that the folder changed reads which one it is here.
  rsp.sync_folder = syncRoot;
  {
    std::lock_guard<std::mutex> g(keptLock);
    rsp.kept_note = keptNote;
    rsp.kept_tip = keptTip;
  }
  if (!client) return 0;
  if (diskRepo) diskRepo->catchUpWatch();
  rsp.changes_waiting = client->changesWaiting();
  rsp.is_sync_paused = client->isPaused() ? 1 : 0;
  std::lock_guard<std::recursive_mutex> g(runLock);
  if (syncStatus != SYNC_STATUS_IDLE) rsp.sync_sequence = static_cast<uint64_t>(syncSequence + 1);
  if (waitingInterrupt) {
    rsp.waiting = true;
    rsp.waiting_interrupt = *waitingInterrupt;
  }
  if (lastRunSequence != 0) {
    rsp.last_run_sequence = lastRunSequence;
    rsp.last_run_ended_ms_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - lastRunEndedAt)
                                    .count();
    rsp.last_run_end = lastRunEnd;
  }
  return 0;
}

// An answer is for the sync that waits for it; with none waiting it changes nothing (no pause
// of a folder that nobody asked about) and says so.
int CTavlenMirror::DoServerAction(const ipc::CSyncInterruptResultReq& req,
                                  ipc::CSyncInterruptResultRsp& rsp) {
  if (req.msgType != kFluctuationMsgType) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (!client || !waitingInterrupt) {
      rsp.retcode = kNoSyncWaits;
      rsp.retmsg = "no sync waits for an answer to a large change";
      return kNoSyncWaits;
    }
    waitingInterrupt.reset();
  }
  if (req.continue_) {
    client->confirmInterrupt();
    return 0;
  }
  const bool before = client->isPaused();
  client->pause(true);
  NotifyPausedChange(before);
  std::lock_guard<std::recursive_mutex> g(runLock);
  StopNowOrAtRunEnd(true);
  return 0;
}

}  // namespace VurUrar

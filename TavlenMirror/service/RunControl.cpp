// Start, stop, pause and resume, the paused query and the answer to a mass-change interrupt.
// Each handler decides under runLock and calls the engine client only after releasing it (see
// TavlenMirror.h).  The counters: syncSequence runs done in the current series, syncTimes runs
// asked for (-1 no limit); "continuous" is 0/-1 and "stopped" 0/0.
#include "service/Notifications.h"
#include "service/ScanProgress.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

int CTavlenMirror::RunStateOfClient() {
  // The engine tells only whether a run exists; a run that exists reports its own end.
  return client && client->getRunState() != 0 ? 1 : 0;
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
  if (action == kResume) client->resume(true);
  if (action == kSyncNow) client->syncNow();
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
  client->resume(true);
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
  const int runState = RunStateOfClient();
  client->pause(true);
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
  client->resume(true);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncStopReq& req, ipc::CSyncStopRsp&) {
  stopOption = req.option;
  if (!client) return 0;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    StopNowOrAtRunEnd(false);
  }
  client->pause(true);
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CIsSyncPausedReq&, ipc::CIsSyncPausedRsp& rsp) {
  if (!client) return 0;
  rsp.retcode = 0;
  rsp.is_sync_paused = client->isPaused() ? 1 : 0;
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CSyncInterruptResultReq& req,
                                  ipc::CSyncInterruptResultRsp&) {
  if (req.msgType != kFluctuationMsgType || !client) return 0;
  if (req.continue_) {
    client->confirmInterrupt();
    return 0;
  }
  client->pause(true);
  std::lock_guard<std::recursive_mutex> g(runLock);
  StopNowOrAtRunEnd(true);
  return 0;
}

}  // namespace VurUrar

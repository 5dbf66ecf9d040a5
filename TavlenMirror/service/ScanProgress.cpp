/*
 * Turns the engine's scan and start-up callbacks into progress notifications for the UI. Scan
 * updates arrive on engine threads, are reduced to one value and throttled under runLock, and go
 * out after the lock is released. Start-up steps run on the main loop and fill the lower half of
 * the bar through initProgress.
 */
#include "service/ScanProgress.h"

#include <algorithm>

#include "base/DiskUtilString.h"
#include "service/Notifications.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

double CCompareProgressStrategy::UpdateProgress(const kalder::_diff_status& status, bool local) {
  const double ratio = status.total == 0
                           ? 0.0
                           : static_cast<double>(status.done) / static_cast<double>(status.total);
  (local ? m_localRatio : m_remoteRatio) = ratio;
  // The slower side sets the pace: 80 of 100 local and 40 of 100 cloud entries give 0.5 + 0.5 *
  // 0.4 = 0.7. A total that grows later lowers its ratio, and m_progress then keeps the bar where
  // it was.
  const double value = std::max(0.5 + 0.5 * std::min(m_localRatio, m_remoteRatio), m_progress);
  m_progress = value;
  return value;
}

void CCompareProgressStrategy::Reset() { m_localRatio = m_remoteRatio = m_progress = 0.0; }

bool CFrequentLocalProgressControl::ShouldSkip(double progress) {
  const int64_t now = m_clock();
  // Both cases pass even inside the time window. m_lastProgress is the last value let through, not
  // the last one seen: after 0.97 went out, 0.985 passes at once, while 0.99 right behind it is
  // held back.
  if (progress - m_lastProgress > 0.5 ||
      (progress > kNearlyDone && m_lastProgress <= kNearlyDone)) {
    m_lastProgress = progress;
    m_lastTick = now;
    return false;
  }
  if (now - m_lastTick < kWindowMs) return true;
  m_lastTick = now;
  m_lastProgress = progress;
  return false;
}

// On the engine's threads, once per scanned entry of either side.
void CTavlenMirror::onScanUpdate(const kalder::_diff_status& status, bool local) {
  if (reportMgr)
    reportMgr->ReportFirstScan(status.kind, serverRepo ? serverRepo->Repository() : nullptr);
  ipc::CNotifySyncTotalProgressReq req;
  req.pre_scan_count = static_cast<uint64_t>(status.total);
  req.scaned_count = static_cast<uint64_t>(status.done);
  const kalder::FilePath path(status.path);
  if (!path.empty()) req.scan_path = path.toUtf8();
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (!compareProgressStrategy) return;
    double value = 0.5;
    if (status.kind == 0) {
      req.progress_type = 1;
    } else {
      req.progress_type = 2;
      value = compareProgressStrategy->UpdateProgress(status, local);
    }
    req.scanProgress = value;
    if (localProgressControl->ShouldSkip(value)) {
      if (value > IFrequentControl::kNearlyDone)
        heldScanProgress.reset(new ipc::CNotifySyncTotalProgressReq(std::move(req)));
      return;
    }
    // A value that goes out makes an older held one stale, and sending that one afterwards would
    // move the bar back.
    heldScanProgress.reset();
  }
  notify::Progress(req);
}

// On the main loop, for each step of the engine's initialisation.
void CTavlenMirror::onServerRepoProgressTask(int64_t done, int64_t total, const std::string& path,
                                             bool finished, int code) {
  if (code != 0) {
    ipc::CNotifySyncStateReq state;
    state.sync_state = 8;
    state.error = code;
    notify::SyncState(state);
    std::lock_guard<std::recursive_mutex> g(runLock);
    initProgress = 0.0;
    return;
  }
  double fraction = 1.0;
  ipc::CNotifySyncTotalProgressReq req;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (finished) {
      initProgress = 0.0;
    } else {
      fraction = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total);
      fraction = std::max(fraction, 0.0);
      // An unfinished step stays below 1, so it sends at most 0.99 * 0.5 = 0.495; the finished
      // call sends 0.5.
      if (fraction >= 1.0) fraction = 0.99;
    }
    initProgress = std::max(initProgress * 0.5, fraction);
    req.progress_type = 0;
    req.scanProgress = initProgress * 0.5;
    if (finished) initProgress = 0.0;
  }
  req.pre_scan_count = static_cast<uint64_t>(total);
  req.scaned_count = static_cast<uint64_t>(done);
  req.scan_path = path;
  notify::Progress(req);
}

}  // namespace VurUrar

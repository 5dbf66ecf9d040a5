// What the facade does with the engine's run callbacks: the phase notifications (23208 with
// sync_state 1..8), the begin and end of each run (23201, 23202), the end of a series (23204),
// the mass-change interrupt (23215, kept while the run waits for its answer) and the conflicts
// settled by keeping both copies.  They run on the engine's threads with the client's lock held.
#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "TavlenWire/OmbrixNetMgr.h"
#include "base/DiskUtilString.h"
#include "cloud/ServerMeta.h"
#include "common/DiskLog.h"
#include "ipc/DiffInfo.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/Metadata.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/Syncline.h"
#include "platform/win/clock.h"
#include "service/Notifications.h"
#include "service/ScanProgress.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";
// A right-side addition larger than this is not counted as disk growth.
const int64_t kDiskSizeBound = 10LL << 32;

std::string Utf8(const std::wstring& text) { return kalder::wideToMultiByte(text, true); }

void PrintLines(const std::wstring& tag, const std::vector<std::wstring>& lines) {
  for (const std::wstring& line : lines) kalder::log(kalder::LogLevel::I, tag, line);
}

// An entry of the interrupt's lists for one thing the large change would do, made as an entry
// of a patch with the same records is: the path after the change (before it, for a removal),
// the new place and the old one.
ipc::CNotifySyncInterruptReq::DiffInfoMsg ItemDiffInfo(const kalder::FluctuationItem& item) {
  const bool removal = item.operation == '-' || item.operation == '=';
  const kalder::FilePath& old = item.from.empty() ? item.path : item.from;
  return ipc::MakePatchDiffInfo(static_cast<char>(item.operation), static_cast<char>(item.side),
                                item.type, item.size, item.path.toUtf8(),
                                removal ? std::string() : item.path.toUtf8(), old.toUtf8());
}

// The folder a path lies in; empty for a path at the top.
kalder::FilePath ParentOf(const kalder::FilePath& path) {
  if (path.empty() || path == kalder::FilePath::UNKNOWN) return kalder::FilePath();
  kalder::FilePath parent = path.parentString();
  return parent.length() >= path.length() ? kalder::FilePath() : parent;
}

std::wstring DiffLine(const kalder::DiffInfoPtr& diff) {
  wchar_t kind = L'^';
  if (diff->kind() == '-') kind = L'-';
  if (diff->kind() == '+') kind = diff->origin() ? L'*' : L'+';
  return std::wstring(1, kind) + L" " + diff->path().wstring();
}

}  // namespace

std::string CTavlenMirror::NotifyErrorText(const kalder::Error& error) {
  std::string text = Utf8(error.message());
  if (text.empty()) text = DiskUtil::Utf8FromWS(GetErrorCode(error.code()));
  return text;
}

void CTavlenMirror::onSyncStart(kalder::SyncInfoPtr run) {
  if (!client) return;
  if (run->getRetryLeft() == kRetryLimit && serverRepo) serverRepo->ClearRetryRecord();
  kalder::log(kalder::LogLevel::D, "test",
              std::wstring(L"started, verify => ") + (run->isVerify() ? L"1" : L"0"));
  ipc::CNotifySyncTaskBeginReq begin;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    syncStatus = SYNC_STATUS_RUNNING;
    stopped = 0;
    waitingInterrupt.reset();
    removedWithFolder.clear();
    begin.sync_sequence = static_cast<uint64_t>(syncSequence + 1);
    begin.total_sync_sequence = static_cast<uint64_t>(totalSyncSequence + 1);
  }
  ipc::CNotifySyncStateReq state;
  state.sync_state = 1;
  notify::SyncState(state);
  notify::TaskBegin(begin);
}

void CTavlenMirror::onScanStart() {
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    heldScanProgress.reset();  // a scan that never completed holds nothing for this one
  }
  ipc::CNotifySyncStateReq state;
  state.sync_state = 2;
  notify::SyncState(state);
}

void CTavlenMirror::onResolveStart() {
  ipc::CNotifySyncStateReq state;
  state.sync_state = 4;
  notify::SyncState(state);
}

void CTavlenMirror::onApplyStart() {
  EndWait();  // answered, or never asked
  ipc::CNotifySyncStateReq state;
  state.sync_state = 6;
  notify::SyncState(state);
}

void CTavlenMirror::onScanComplete(const kalder::Error&,
                                   const std::vector<kalder::DiffInfoPtr>& left,
                                   const std::vector<kalder::DiffInfoPtr>& right) {
  std::vector<std::wstring> lines{L"======= left_diffs ======="};
  for (const auto& d : left) lines.push_back(DiffLine(d));
  lines.push_back(L"======= right_diffs =======");
  for (const auto& d : right) lines.push_back(DiffLine(d));
  lines.push_back(L"======= end_diffs =======");
  PrintLines(L"kd.SCAN", lines);
  std::unique_ptr<ipc::CNotifySyncTotalProgressReq> held;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    held.swap(heldScanProgress);
  }
  if (held) notify::Progress(*held);  // the scan's last value, held back by the limiter
  ipc::CNotifySyncStateReq state;
  state.sync_state = 3;
  notify::SyncState(state);
  std::lock_guard<std::recursive_mutex> g(runLock);
  if (compareProgressStrategy) compareProgressStrategy->Reset();
  heldScanProgress.reset();
}

// A side's removals reach the other side one item at a time, the content of a folder before the
// folder: each notice of one inside a removed folder names the highest removed folder, so that
// the folder removed with its content can be said in one line, as the side that removed it
// sees it.
void CTavlenMirror::NoteRemovedFolders(const std::vector<kalder::PatchPtr>& patches) {
  std::map<int, kalder::PathSet> folders;  // by side
  for (const kalder::PatchPtr& p : patches)
    if (p && (p->operation == '-' || p->operation == '=') && p->type() == kalder::kTypeFolder)
      folders[p->side].insert(p->path());
  std::unordered_map<const kalder::PatchInfoStruct*, kalder::FilePath> with;
  std::set<std::pair<int, kalder::FilePath>> holding;  // folders with a removal below them
  for (const kalder::PatchPtr& p : patches) {
    if (!p || (p->operation != '-' && p->operation != '=')) continue;
    auto side = folders.find(p->side);
    if (side == folders.end()) continue;
    kalder::FilePath top;
    for (kalder::FilePath at = ParentOf(p->path()); !at.empty(); at = ParentOf(at))
      if (side->second.count(at)) top = at;
    if (top.empty()) continue;
    with[p.get()] = top;
    holding.emplace(p->side, top);
  }
  for (const kalder::PatchPtr& p : patches)
    if (p && p->type() == kalder::kTypeFolder && (p->operation == '-' || p->operation == '=') &&
        holding.count(std::make_pair(static_cast<int>(p->side), p->path())))
      with[p.get()] = p->path();
  std::lock_guard<std::recursive_mutex> g(runLock);
  removedWithFolder.swap(with);
}

void CTavlenMirror::onResolveComplete(const kalder::Error&,
                                      const std::vector<kalder::PatchPtr>& patches) {
  std::vector<std::wstring> lines{L"======= begin_patches ======="};
  for (const auto& p : patches) lines.push_back(p->toString());
  lines.push_back(L"======= end_patches =======");
  PrintLines(L"kd.RESOLVE", lines);
  NoteRemovedFolders(patches);
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    if (!patches.empty()) patchesResolved = true;
    runPatchCount = patches.size();
  }
  ipc::CNotifySyncStateReq state;
  state.sync_state = 5;
  state.patch_count = patches.size();
  for (const kalder::PatchPtr& p : patches) {
    const int64_t size = p->size();
    if (size > 0) state.total_file_size += static_cast<uint64_t>(size);
    const std::string text = Utf8(p->toString());
    if (p->operation == '+' && p->side == 'R' && size > 0) {
      TAVLOG(1, kModule, L"Compute DiskSize right update patch (%s), size(%lld)", text.c_str(),
             static_cast<long long>(size));
      if (size <= kDiskSizeBound) state.total_disk_size += size;
    } else if (p->operation == '#' && size > 0) {
      TAVLOG(1, kModule, L"Compute DiskSize keep both patch (%s), size(%lld)", text.c_str(),
             static_cast<long long>(size));
      if (size <= kDiskSizeBound) state.total_disk_size += size;
    } else if ((p->operation == '=' || p->operation == '-') && p->side == 'R' && p->rightOrigin &&
               p->rightOrigin->size() > 0) {
      TAVLOG(1, kModule, L"Compute DiskSize remove patch (%s), size(%lld)", text.c_str(),
             static_cast<long long>(p->rightOrigin->size()));
      state.total_disk_size -= p->rightOrigin->size();
    }
  }
  notify::SyncState(state);
}

ipc::CNotifySyncInterruptReq::DiffInfoMsg CTavlenMirror::ConvertFronSyncDiffInfo(
    const kalder::PatchPtr& patch) {
  return ipc::MakePatchDiffInfo(static_cast<char>(patch->operation), static_cast<char>(patch->side),
                                patch->type(), patch->size(), patch->path().toUtf8(),
                                patch->presentPath().toUtf8(), patch->secondaryPath().toUtf8());
}

ipc::CNotifySyncInterruptReq::DiffInfoMsg CTavlenMirror::ConvertFromDiffInfo(
    const kalder::DiffInfoPtr& diff) {
  return ipc::MakeScanDiffInfo(static_cast<char>(diff->kind()), diff->path().toUtf8());
}

void CTavlenMirror::onResolveFluctuated(const kalder::SyncFluctuation& fluctuation) {
  ipc::CNotifySyncInterruptReq req;
  req.msg_type = kFluctuationMsgType;
  req.err_code = kFluctuationMsgType;
  req.err_msg = Utf8(fluctuation.error.toString());
  // What the change would do, item by item; a report that names only its patches (one made
  // without the count's words) lists the patches.
  for (const kalder::FluctuationItem& item : fluctuation.items)
    (item.side == 'L' ? req.left_diff_info : req.right_diff_info).push_back(ItemDiffInfo(item));
  if (fluctuation.items.empty()) {
    for (const kalder::PatchPtr& p : fluctuation.patches) {
      if (!p) continue;
      (p->side == 'L' ? req.left_diff_info : req.right_diff_info)
          .push_back(ConvertFronSyncDiffInfo(p));
    }
  }
  req.fluctuated_count = fluctuation.count;
  req.baseline_count = fluctuation.total;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    waitingInterrupt.reset(new ipc::CNotifySyncInterruptReq(req));
  }
  std::function<void(const ipc::CNotifySyncInterruptRsp&)> observer = interruptAnswerObserver;
  notify::SendForAnswer(
      &CIpcTavlenDaemonServerMgr::m_cmdNotifySyncInterrupt, req,
      [observer](const ipc::CNotifySyncInterruptReq&, const ipc::CNotifySyncInterruptRsp& answer) {
        TAVLOG(1, kModule, L"SyncInterrupt answer msg_type(%d) ret(%d) continue(%d)",
               answer.msg_type, answer.ret, answer.continue_ ? 1 : 0);
        if (observer) observer(answer);
      });
}

void CTavlenMirror::onApplyComplete(const kalder::Error& error) {
  ipc::CNotifySyncStateReq state;
  state.sync_state = 7;
  state.error = error.code();
  state.err_msg = NotifyErrorText(error);
  notify::SyncState(state);
}

std::vector<kalder::_patch_result> CTavlenMirror::ExtractConflictFileInfo(
    const kalder::PatchResultMap& results) {
  std::vector<kalder::_patch_result> out;
  for (const auto& entry : results) {
    const kalder::PatchPtr& p = entry.first;
    if (p && p->operation == '#' && p->leftPresent && p->rightPresent &&
        p->leftPresent->type() == 'R' && p->rightPresent->type() == 'R')
      out.push_back(entry.second);
  }
  return out;
}

void CTavlenMirror::AddConflictInfo(const kalder::PatchResultMap& results,
                                    ipc::CNotifySyncStateReq& req) {
  for (const kalder::_patch_result& r : ExtractConflictFileInfo(results)) {
    const kalder::PatchPtr& p = r.patch;
    if (!p || !p->leftPresent || !p->rightPresent || !r.copyInfo) continue;
    const auto* local = dynamic_cast<const kalder::DiskMeta*>(p->leftPresent->meta());
    if (!local || !p->rightPresent->meta()) continue;
    ipc::ConflictItemPair pair;
    pair.left.path = r.copyInfo->path().toUtf8();
    pair.left.size = p->leftPresent->size();
    pair.left.mtime =
        (static_cast<int64_t>(local->lastWriteTime()) - winplat::kFileTimeUnixEpoch) / 10000;
    pair.left.sha1 = Utf8(p->leftPresent->digest());
    pair.right.path = p->rightPresent->path().toUtf8();
    pair.right.size = p->rightPresent->size();
    pair.right.mtime = cloudModifiedTime(p->rightPresent);
    pair.right.sha1 = Utf8(p->rightPresent->digest());
    req.conflicts.push_back(pair);
  }
}

void CTavlenMirror::onSyncComplete(kalder::SyncInfoPtr run) {
  const kalder::Error result = run->getResult();
  kalder::log(kalder::LogLevel::D, "test", L"sync finished: " + result.toString());
  kalder::SyncCounters counters;
  run->getCounters(&counters);
  const bool changed = counters.leftDiffCount > 0 || counters.rightDiffCount > 0;
  if (changed && !run->isCancelled() && reportMgr) {
    reportMgr->ReportSyncResult(run);
    reportMgr->ReportVipSyncResult(run);
    OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
    if (result.code() != 0 && net && reportMgr->IsVipUin(net->GetUserUin())) TryTransportLog();
  }

  bool refresh = false;
  ipc::CNotifySyncTaskEndReq end;
  ipc::CNotifySyncStopReq stop;
  bool seriesEnds = false, askNext = false;
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    initProgress = 0.0;
    waitingInterrupt.reset();
    removedWithFolder.clear();
    refresh = patchesResolved;
    patchesResolved = false;
    ++syncSequence;
    syncStatus = SYNC_STATUS_IDLE;
    ++totalSyncSequence;
    end.sync_sequence = static_cast<uint64_t>(syncSequence);
    end.total_sync_sequence = static_cast<uint64_t>(totalSyncSequence);
    if (stopPending == 1 || syncSequence == syncTimes) {
      seriesEnds = true;
      stop.has_sync_times = static_cast<uint64_t>(syncSequence);
      stop.total_has_sync_times = static_cast<uint64_t>(totalSyncSequence);
      stopped = 1;
      stopPending = 0;
      ResetForStop();
    } else if (syncTimes != -1 &&
               static_cast<uint64_t>(syncTimes) > static_cast<uint64_t>(syncSequence)) {
      askNext = true;
    }
  }
  if (refresh && kernelLink) kernelLink->GetUserTimeStamp();

  ipc::CNotifySyncStateReq state;
  state.sync_state = 8;
  state.isCanceled = run->isCancelled();
  state.error = result.code();
  state.err_msg = NotifyErrorText(result);
  // The engine keeps the failed paths of a run together; each goes to the list of the side
  // whose change failed, as its patch says: a change found on the cloud side ('R') is a cloud
  // path, every other one a local path under the sync folder.  Each keeps its spelling: the UI
  // shows it and opens its folder.
  if (auto* line = dynamic_cast<kalder::Syncline*>(run.get())) {
    std::set<kalder::FilePath, kalder::FilePathLess> cloudSide;
    run->withPatchResults([&cloudSide](const kalder::PatchResultMap& results) {
      for (const auto& entry : results) {
        const kalder::PatchPtr& p = entry.first;
        if (!p || p->side != kalder::Patch::Right || entry.second.error.code() == 0) continue;
        cloudSide.insert(p->path());
        cloudSide.insert(p->sortPath());
      }
    });
    const std::wstring syncRootW = SyncRootForEngine();
    for (const auto& failure : line->getFailures()) {
      if (cloudSide.count(failure.first)) {
        state.errRightDiffPaths.push_back(failure.first.toUtf8());
        continue;
      }
      std::wstring path = failure.first.wstring();
      if (path.compare(0, syncRootW.size(), syncRootW) != 0 || syncRootW.empty())
        path = syncRootW + L"/" + path;
      state.errleftDiffPaths.push_back(Utf8(path));
    }
  }
  run->withPatchResults(
      [this, &state](const kalder::PatchResultMap& results) { AddConflictInfo(results, state); });
  {
    std::lock_guard<std::recursive_mutex> g(runLock);
    lastRunEnd = state;
    lastRunEnd.patch_count = runPatchCount;
    lastRunSequence = end.total_sync_sequence;
    if (runPatchCount != 0 || !anyRunApplied) lastRunEndedAt = std::chrono::steady_clock::now();
    anyRunApplied = anyRunApplied || runPatchCount != 0;
    runPatchCount = 0;
  }
  notify::SyncState(state);

  end.status = result.code();
  end.err_msg = Utf8(result.message());
  notify::TaskEnd(end);
  if (seriesEnds) notify::Stop(stop);
  if (askNext && client) client->syncNow();
}

}  // namespace VurUrar

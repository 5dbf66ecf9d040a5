// The main window's progress display: the scan, the transfer totals, the animation, and where
// each file event of the daemon belongs in the list manager's tables.
#include <cmath>

#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/mainwnd/MainRequests.h"
#include "TavlenFrontend/mainwnd/MainUtil.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/stores/IgnoreDB.h"

namespace VurUrar {
namespace GUI {

using namespace mainwnd;

namespace {
// Segments of a shown scan path are cut at this many characters.
constexpr size_t kSegmentLimit = 12;

// The dots are added on top of the limit, so a cut segment is three characters longer than it:
// with limit 12, a 20-character name shows its first 12 characters and "...".
std::wstring Cut(const std::wstring& segment, size_t limit) {
  return segment.size() >= limit ? segment.substr(0, limit) + L"..." : segment;
}
}  // namespace

// Both 0 and 1 show as "1", so a scan that has just begun doesn't read zero. Other values are
// printed as they come, with no clamping.
void CVurUrarMain::SetScanPercent(int value) {
  SetText(Element(L"ScanningPercantStatic"), value == 0 || value == 1 ? L"1" : std::to_wstring(value));
}

// Splits the path, then rebuilds it by segment count. Four or more segments keep the first two and
// the last: "a/b/c/d/e" becomes "a/b/.../e". An empty path gives an empty string.
std::wstring CVurUrarMain::ShortenScanPath(const std::wstring& path) {
  // A path from the daemon may use either separator; the shown form keeps the one it met.
  std::vector<std::wstring> segments;
  std::vector<wchar_t> separators;
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == L'\\' || path[i] == L'/') {
      segments.push_back(path.substr(start, i - start));
      separators.push_back(path[i]);
      start = i + 1;
    }
  }
  // A trailing separator adds no empty last segment, while a leading one does leave an empty first
  // segment. The last segment gets a separator too, so separators.front() below is valid even for
  // a path with none, which falls back to '/'.
  if (start < path.size()) {
    segments.push_back(path.substr(start));
    separators.push_back(separators.empty() ? L'/' : separators.back());
  }
  const size_t n = segments.size();
  if (n == 0) return std::wstring();
  const wchar_t sep = separators.front();
  const size_t m = kSegmentLimit;
  if (n >= 4) {
    return Cut(segments[0], m) + sep + Cut(segments[1], m) + sep + L"..." + sep +
           Cut(segments[n - 1], m);
  }
  // Fewer segments get more room each: one may show 36 characters, two 24 each, three 12 each.
  const size_t limit = (4 - n) * m;
  std::wstring result;
  for (const std::wstring& s : segments) result += Cut(s, limit) + sep;
  // The loop puts a separator after each segment, so the last one is surplus.
  result.pop_back();
  return result;
}

void CVurUrarMain::OnNotifyScanningTotalProgress(const ipc::CNotifySyncTotalProgressReq& req) {
  if (!Element(L"ScanningStatic") || !Element(L"ScanningPathStatic") || m_closing) return;
  // Without this return, the check below would leave the awaiting frame for the scanning one while
  // the question is still unanswered.
  if (m_frame == kFrameAwaiting) return;  // the scan is over: its changes wait for the answer
  if (m_frame != kFrameScanning) PostScanningTask();
  // The progress arrives as a fraction and is rounded up: 0.123 gives 13, and any small positive
  // progress already gives 1.
  const double percent = std::ceil(req.scanProgress * 100.0);
  Tavkit::FrontendLog(3, L"VurUrarMain", L"OnNotifyScanningTotalProgress", L"扫描：%d,%.0f",
                      static_cast<int>(req.progress_type), percent);
  SetText(Element(L"ScanningStatic"),
          req.progress_type == 0 ? L"正在扫描云端目录..." : L"正在比对云端本地目录...");
  SetScanPercent(static_cast<int>(percent));
  SetText(Element(L"ScanningPathStatic"), ShortenScanPath(Utf8(req.scan_path)));
}

// Totals that arrive after the sync has finished, or while the mass-change question waits, are
// dropped so that they don't overwrite the texts shown then.
void CVurUrarMain::OnTotalProgress(_TotalProgress& progress) {
  if (m_syncFinished || m_closing || m_frame == kFrameAwaiting) return;
  wchar_t text[128];
  if (progress.runningFiles)
    swprintf(text, 128, L"正在同步%llu项文件...", static_cast<unsigned long long>(progress.runningFiles));
  else
    swprintf(text, 128, L"正在同步中...");
  SetText(Element(L"SyncFilesStatusStatic"), text);
  CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr();
  // Both counts are made signed before subtracting, since a finished list longer than the total
  // would otherwise wrap to a huge number. Failed files count as finished too: 10 in total with 2
  // completed and 1 failed leaves 7. Zero or less clears the text.
  const long long remaining = static_cast<long long>(progress.totalFiles) -
                              static_cast<long long>(mgr ? mgr->FinishedList().size() : 0);
  SetSyncStatusWarning(remaining > 0 ? L"剩余" + std::to_wstring(remaining) + L"项文件" : L"");
  CZentStringW done, total;
  Tavkit::FormatFileSize1(progress.doneBytes, done);
  Tavkit::FormatFileSize1(progress.totalBytes, total);
  // The total is shown only when it is known and not below the bytes done, so the line can't read
  // as more done than there is.
  const std::wstring progressText =
      progress.totalBytes != 0 && progress.totalBytes >= progress.doneBytes
          ? L"总进度: " + done.Std() + L"/" + total.Std()
          : L"总进度: " + done.Std();
  if (progress.speed != 0) {
    CZentStringW speed;
    Tavkit::FormatFileSize1(progress.speed, speed);
    SetStatusTexts(progressText, L"传输速度:" + speed.Std() + L"/s");
  } else {
    SetStatusTexts(progressText, L"HIDE");
  }
}

void CVurUrarMain::OnTimer(UINT id) {
  if (m_closing) return;
  if (id == kUserInfoTimer) {
    MainRequests()->UserInfoGetInterval();
    return;
  }
  if (id == kLastSyncTextTimer) {
    RefreshLastSyncText();
    return;
  }
  if (id != kAnimationTimer) return;
  // Outside this state or without a network the frame number stays put, and the animation later
  // goes on from the same image.
  if (m_statusKind != 1 || !m_netConnected) return;
  CZentComPtr<IVeldImage> image;
  if (IVeldElement* e = Element(L"RollingImg"))
    e->QueryInterface(__uuidof(IVeldImage), reinterpret_cast<void**>(&image));
  if (image)
    image->SetImage((L"platformtheme:main\\MainFrame\\sync\\ic_sync_" +
                     std::to_wstring(m_animationFrame) + L".png").c_str());
  // The modulo keeps the number between 0 and kAnimationFrames - 1, so an image is needed for each
  // of these numbers.
  m_animationFrame = (m_animationFrame + 1) % kAnimationFrames;
}

// Sorts one file event into the manager's tables. The order of the checks matters: a running key
// is only updated, then an error code outranks the state, then completion, and what is left is
// waiting or running.
void CVurUrarMain::OnNotifySyncFileInfo(const ipc::CNotifySyncFileInfoReq& req) {
  if (req.source == ItemSource::kBaseline || m_closing) return;
  if (m_frame != kFrameSyncing) ActiveFrame(kFrameSyncing);
  Tavkit::FrontendLog(3, L"VurUrarMain", L"OnNotifySyncFileInfo",
                      L"收到任务信息: filename:%s,filepath:%s,operation:%d,source:%d,state:%d,type:%d,"
                      L"error_code:%d,err_msg:%s,cursize:%.2f,speed:%.2f,totalsize:%.2f,describe:%s",
                      req.file_name.c_str(), req.file_path.c_str(), req.operation, req.source,
                      req.state, req.type, req.error_code, req.error_message.c_str(),
                      static_cast<double>(req.sync_progress_info.curr),
                      static_cast<double>(req.sync_progress_info.speed),
                      static_cast<double>(req.sync_progress_info.total),
                      req.sync_progress_info.desc.c_str());
  const int64_t now = Tavkit::GetSystemTime();
  SyncListItemInfo record = SyncListItemInfo::FromNotification(req, now);
  // This comes before the manager and table checks, so the tip is also tried for a file that is
  // already running.
  if (req.error_code != 0) ShowErrorTips(FormatSyncErrorCode(req.error_code));
  CSyncFilesUpdateMgr* mgr = CSyncFilesUpdateMgr::GetSingletonPtr();
  if (!mgr) return;
  const SyncItemKey key = record.Key();
  if (mgr->RunningTable().count(key)) {
    mgr->UpdateItem(record);
    return;
  }
  if (req.error_code != 0) {
    record.status_time = now;
    record.kind = ItemKind::kFailed;
    // A repeated error for a listed key stops here, before it can enter the finished list again.
    if (mgr->ErrorTable().count(key)) return;
    CIgnoreDB* ignore = CIgnoreDB::GetSingletonPtr();
    // The user's ignore choice is looked up by full path, while the tables use the record's key.
    // Without the ignore store the failure counts as an ordinary error.
    if (ignore && ignore->IsIgnored(record.FullPath()))
      mgr->IgnoredTable().emplace(key, record);
    else
      mgr->ErrorTable().emplace(key, record);
    mgr->FinishedList().push_front(ShareRecord(record));
    mgr->WaitingTable().erase(key);
    Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNotifySyncFileInfo", L"同步错误=>%s(%s),ErrCode:%d,ErrMsg:%s",
                        record.file_name.c_str(), record.file_path.c_str(), record.error_code,
                        record.error_message.c_str());
    return;
  }
  if (req.state == ItemState::kCompleted) {
    record.status_time = now;
    record.kind = ItemKind::kCompleted;
    // Must come before the bytes are added, or a repeated completion would count the file's size
    // twice.
    if (mgr->CompletedTable().count(key)) return;
    mgr->AddCompletedBytes(record.total);
    Tavkit::FrontendLog(2, L"VurUrarMain", L"OnNotifySyncFileInfo", L"同步完成=>%s(%s)",
                        record.file_name.c_str(), record.file_path.c_str());
    mgr->FinishedList().push_front(ShareRecord(record));
    mgr->CompletedTable().emplace(key, record);
    mgr->WaitingTable().erase(key);
    mgr->RunningTable().erase(key);
    return;
  }
  record.queue_time = now;
  if (record.kind == ItemKind::kWaiting) {
    // emplace leaves an existing entry alone, so a file reported as waiting twice keeps its first
    // record and queue time.
    mgr->WaitingTable().emplace(key, record);
  } else {
    // The key leaves the waiting table as it enters the running one, so the file isn't listed in
    // both. Later events for it take the update path at the top.
    mgr->WaitingTable().erase(key);
    mgr->RunningTable().emplace(key, record);
  }
}

}  // namespace GUI
}  // namespace VurUrar

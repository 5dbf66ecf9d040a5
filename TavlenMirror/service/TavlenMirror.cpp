/*
 * Builds, wires up and takes down the sync service's facade, and holds its small shared helpers.
 * Init connects the request channels, the push subscription and the interval signal. What these
 * last two deliver is wrapped in a task and posted to the main loop. The daily log upload request
 * takes the same push path as a push from the server. The status getters and setters share one
 * recursive lock with the run callbacks.
 */
#include "service/TavlenMirror.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "TavlenWire/LyrnMgr.h"
#include "cloud/ServerRepo.h"
#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/Log.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"
#include "service/CloudSides.h"
#include "service/CommandFactory.h"
#include "service/MyClient.h"
#include "service/Notifications.h"
#include "service/ScanProgress.h"
#include "service/SyncPathRule.h"
#include "service/SyncReport.h"
#include "service/TavlenContext.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";
const int64_t kDayMs = 86400000;

// Every engine log entry goes to the service's log at level 1, whatever its own level.
void PrintLog(kalder::LogLevel, const std::wstring& tag, const std::wstring& message) {
  if (tag.empty()) {
    CDiskLog::LogThreadSafeNonVA(L"" __FILE__, __LINE__, L"PrintLog", 1, L"", message.c_str());
    return;
  }
  // The tagged line is put together in the thread's own buffer, which keeps its memory.
  thread_local std::wstring line;
  line.assign(1, L'[').append(tag).append(1, L']').append(message);
  CDiskLog::LogThreadSafeNonVA(L"" __FILE__, __LINE__, L"PrintLog", 1, L"", line.c_str());
  // The buffer normally keeps its memory between calls. After a line that grew it past 16384
  // characters it is swapped with an empty string, so that one huge message does not hold its
  // memory for the thread's lifetime.
  if (line.capacity() > 16384) std::wstring().swap(line);
}

// Wall-clock time rather than the tick count, because the value is written to disk and compared
// after a restart, when a count since boot would have begun again.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::wstring LogRecordFile() {
  const std::wstring appData = DiskUtil::GetAppdataPath();
  if (appData.empty()) return std::wstring();
  return appData + L"Zenvoro/TavlenDesk/LogRecoreder.ini";
}

// Whether a day has passed since the last log upload was asked for.
bool ShouldTransportLog(const std::wstring& file) {
  // No record yet counts as due. A file without the key also does: the default "0" is read, and
  // the present time is far more than a day past it.
  if (!DiskUtil::IsFileExist(file)) return true;
  wchar_t buffer[257] = {0};
  if (GetPrivateProfileStringW(L"Recorder", L"Time", L"0", buffer, 256, file.c_str()) == 0)
    return false;
  // wcstoll reports overflow only through errno and leaves it untouched on success, so an old
  // value must be cleared first. An overflowing number, no digits or trailing characters all mean
  // not due.
  errno = 0;
  wchar_t* end = nullptr;
  const long long last = std::wcstoll(buffer, &end, 10);
  if (errno != 0 || end == buffer || *end != L'\0') return false;
  const int64_t now = WallClockMs();
  // With last = 1000000, a now of 87400000 is exactly one day later and not yet due; 87400001 is.
  // A clock set back before the recorded time gives false until it has passed that time by a day.
  return now > last && now - last > kDayMs;
}

// The folder is created first because the profile call makes the file but not its parent folders.
// A folder that could not be made shows up as a failed write.
bool RecordLogTransportTime(const std::wstring& file) {
  const size_t slash = file.rfind(L'/');
  if (slash != std::wstring::npos) DiskUtil::CreateAllDirectory(file.substr(0, slash));
  const std::wstring now =
      DiskUtil::Utf8ToWS(DiskUtil::format("%lld", static_cast<long long>(WallClockMs())));
  return WritePrivateProfileStringW(L"Recorder", L"Time", now.c_str(), file.c_str()) == 1;
}

}  // namespace

class CTavlenMirror::NotifyPushTask : public CTask {
 public:
  NotifyPushTask(int pushType, int messageType, const std::string& content)
      : pushType_(pushType), messageType_(messageType), content_(content) {}
  void Run() override {
    ipc::CNotifyPushReq req;
    req.push_type = pushType_;
    req.message_type = messageType_;
    req.content = content_;
    notify::Push(req);
  }

 private:
  int pushType_;
  int messageType_;
  std::string content_;
};

CTavlenMirror::CTavlenMirror(const std::shared_ptr<CMessageLoop>& loop)
    : CThreadUI(std::string()), mainLoop(loop), repostedCommands(new CIPCCommandMgrBase) {
  clock = [] { return static_cast<int64_t>(GetTickCount64()); };
  kalder::setLogSink(
      std::make_shared<kalder::delegate::Holder<kalder::LogSinkFunction>>(&PrintLog));
  if (!CTavlenMirrorCommandFactory::GetSingletonPtr())
    commandFactory.reset(new CTavlenMirrorCommandFactory);
  context = std::make_shared<TavlenContext>(mainLoop);
  compareProgressStrategy = std::make_shared<CCompareProgressStrategy>();
  // The lambda reads the clock member at the time of the call, so a source given later to SetClock
  // also drives this limiter.
  localProgressControl =
      std::make_shared<CFrequentLocalProgressControl>([this] { return clock(); });
  reportMgr = std::make_shared<CSyncInfoReportMgr>();
  cloudSideFactory = &MakeServerRepoSide;
  pathRuleFactory = &MakeSyncPathRule;
}

// The engine client is closed while both repositories are still held; they are released only
// afterwards.
CTavlenMirror::~CTavlenMirror() {
  kalder::Client::close(client);
  client = nullptr;
  myClient = nullptr;
  diskRepo.reset();
  serverRepo.reset();
  intervalConnection.disconnect();
  daemonReqConnection.disconnect();
  shellReqConnection.disconnect();
  repostedCommands.reset();
  commandFactory.reset();
  StopThread();
}

void CTavlenMirror::SetClock(std::function<int64_t()> source) { clock = std::move(source); }

int64_t CTavlenMirror::Now() const { return clock(); }

int CTavlenMirror::Init() {
  BindTavlenDaemonServerOnPBReqCallBack();
  BindTavlenDaemonShellServerOnPBReqCallBack();
  // A proxy change reaches the upload and download SDKs at once (through the push channel's
  // proxy forwarding), not only at the next sync start.
  OmbrixNet::CLyrnMgr::SetTransferProxySink(&ServerRepo::setTransferProxy);
  if (OmbrixNet::CLyrnMgr* lyrn = OmbrixNet::CLyrnMgr::GetSingletonPtr()) {
    // The subscription holds only a weak pointer, so it does not keep the facade alive, and a push
    // that comes after its end is dropped. shared_from_this needs an owning boost::shared_ptr, so
    // Init cannot be called from the constructor.
    boost::weak_ptr<CTavlenMirror> weak = shared_from_this();
    lyrn->SubscribeOnPush(
        [weak](int32_t pushType, int32_t messageType, std::string content) {
          if (boost::shared_ptr<CTavlenMirror> self = weak.lock())
            self->OnPush(pushType, messageType, content);
        },
        0);
  }
  // A link handed in through SetKernelLink before Init is kept; otherwise one is made here.
  if (!kernelLink) kernelLink = MakeKernelLink();
  if (kernelLink) {
    // The slot may outlive nothing: the connection goes with the facade.
    intervalConnection = kernelLink->SubscribeOnSynchronizeIntervalFetched(
        [this](long seconds) { OnSynchronizeIntervalFetched(seconds); });
  }
  return 0;
}

// Cuts off requests and proxy changes but leaves the engine client open; the destructor closes it.
// Disconnecting there a second time does nothing.
int CTavlenMirror::Shutdown() {
  daemonReqConnection.disconnect();
  shellReqConnection.disconnect();
  OmbrixNet::CLyrnMgr::SetTransferProxySink(nullptr);
  return 0;
}

// An exception leaving a thread's entry function would end the process, so it stops here and the
// quit line is still logged.
uint32_t CTavlenMirror::Run() {
  try {
    CThreadUI::Run();
  } catch (...) {
  }
  TAVLOG(1, kModule, L"Quit Ombrix");
  return 0;
}

bool CTavlenMirror::OnMainLoop() const {
  return mainLoop && CMessageLoop::Current() == mainLoop.get();
}

void CTavlenMirror::OnPush(int pushType, int messageType, const std::string& content) {
  TAVLOG(1, kModule, L"OnPush push_type(%d) message_type(%d)", pushType, messageType);
  if (mainLoop) mainLoop->PostTask(new NotifyPushTask(pushType, messageType, content), 0);
}

// Clamps before multiplying: -5 gives 0, 3600 gives 3600000, and anything above 2147483 gives
// 2147483000, which still fits a signed 32-bit count.
int64_t CTavlenMirror::IntervalMillis(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > kMaxIntervalSeconds) seconds = kMaxIntervalSeconds;
  return seconds * 1000;
}

// Called on the server command service's thread: the client is set up and replaced on the main
// loop, so the new interval is applied there.
void CTavlenMirror::OnSynchronizeIntervalFetched(long seconds) {
  if (!mainLoop) return;
  struct ApplyInterval : CTask {
    boost::weak_ptr<CTavlenMirror> facade;
    int64_t ms = 0;
    void Run() override {
      // By the time the task runs the facade may be gone or have no client; the interval is then
      // dropped, not kept for later.
      boost::shared_ptr<CTavlenMirror> self = facade.lock();
      if (self && self->myClient) self->client->setAutoSyncInterval(ms, false);
    }
  };
  ApplyInterval* task = new ApplyInterval;
  task->facade = weak_from_this();
  task->ms = IntervalMillis(seconds);
  mainLoop->PostTask(task, 0);
}

// The time is recorded before the push is sent. If it cannot be written no push goes out, since
// otherwise every later call would ask again.
void CTavlenMirror::TryTransportLog() {
  const std::wstring file = LogRecordFile();
  if (file.empty() || !ShouldTransportLog(file) || !RecordLogTransportTime(file)) return;
  TAVLOG(1, kModule, L"Transport log start for specific uin, send push");
  OnPush(301, 0, std::string());
}

std::wstring CTavlenMirror::GetErrorCode(int code) {
  CConfigCenter* config = CConfigCenter::GetSingletonPtr();
  if (!config) return std::wstring();
  // The unsigned subtraction tests both ends of the range at once, as smaller codes wrap to huge
  // offsets. 83000001 has offset 0 and is looked up as 1, 84999999 as 1999999; 83000000 and
  // 85000000 are looked up unchanged.
  const uint32_t offset = static_cast<uint32_t>(code) - 83000001u;
  const int lookup = offset <= 1999998u ? code - 83000000 : code;
  std::wstring text;
  config->GetErrCodeInfo(lookup, text);
  // Drops everything up to the first closing bracket, so "(12)disk full" becomes "disk full". A
  // text without one is returned whole.
  const size_t close = text.find(L')');
  if (!text.empty() && close != std::wstring::npos) text.erase(0, close + 1);
  return text;
}

int CTavlenMirror::SyncStatusToShowStatus(int record) {
  switch (record) {
    case 20: return 1;
    case 30: return 2;
    case 50: return 4;
    default: return 0;
  }
}

EnSyncStatus CTavlenMirror::GetSyncStatus() {
  std::lock_guard<std::recursive_mutex> g(runLock);
  return syncStatus;
}

void CTavlenMirror::SetSyncStatus(EnSyncStatus status) {
  std::lock_guard<std::recursive_mutex> g(runLock);
  syncStatus = status;
}

// Copies the fields under one lock, so that the counters, flags and status belong to the same
// moment; separate getters could mix two states.
CTavlenMirror::RunState CTavlenMirror::GetRunState() {
  std::lock_guard<std::recursive_mutex> g(runLock);
  return RunState{syncSequence, totalSyncSequence, syncTimes,  stopPending,
                  stopped,      stopOption.load(), syncStatus, initProgress};
}

// Lower groups are called first, and within a group slots run in the order they subscribed. The
// plain connection returned does not disconnect when it goes out of scope.
boost::signals2::connection CTavlenMirror::SubscribeOnUINotify(
    const UINotifySignal::slot_type& slot, int group) {
  return uiNotifySignal.connect(group, slot, boost::signals2::at_back);
}

}  // namespace VurUrar

// Per-file notifications (23212) while the engine applies a run's patches: progress of one
// patch and its outcome (a move with the paths before and after it, a keep-both with the
// conflict copy it made).  No notification while a stop option is set, and none for patches of
// side 'B' (baseline only).  Paths are the sync folder joined with the patch path, split at the
// last separator, and keep their spelling: the UI opens them and people read them, and the local
// file system tells letter case apart.
#include <charconv>
#include <string>
#include <system_error>

#include "common/DiskLog.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "kalderCore/public/sync/StateBook.h"
#include "service/Notifications.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

// The display states of a file: being applied, failed.
const int kApplyingState = 1;
const int kFailedState = 4;

// The display state of a file while it is being applied, from its engine record.
int ProgressState(int record) {
  switch (record) {
    case kalder::SyncRecord::Syncing:
    case kalder::SyncRecord::Synced: return kApplyingState;
    case kalder::SyncRecord::Failed: return kFailedState;
    default: return 0;
  }
}

// "<label><value>" for the engine log entries below, appended in place (they are written for
// every applied file, so no stream is built for them).
void AppendField(std::wstring& text, const wchar_t* label, int64_t value) {
  text += label;
  text += std::to_wstring(value);
}

void AppendField(std::wstring& text, const wchar_t* label, const std::wstring& value) {
  text += label;
  text += value;
}

// A speed as a wide stream shows a double by default: six significant digits, as "%g" in the
// C locale, whatever locale the process runs with.
void AppendSpeed(std::wstring& text, const wchar_t* label, double value) {
  char digits[64];
  const std::to_chars_result r =
      std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general, 6);
  text += label;
  if (r.ec == std::errc()) text.append(digits, r.ptr);
}

}  // namespace

// A progress report read after the patch's result (the run reports the newest status of its
// appliers, and a patch may have failed meanwhile) says it failed: with the run's reason, never
// as a failure without one.  A record that says failed where this run holds no failure for the
// path is an earlier run's: the patch is being applied again now.
void CTavlenMirror::FailureOfRun(const kalder::FilePath& path, ipc::CNotifySyncFileInfoReq& req) {
  kalder::SynclinePtr run = client ? client->currentRun() : nullptr;
  if (run) {
    const auto failures = run->getFailures();
    auto it = failures.find(path);
    if (it != failures.end() && it->second.code() != 0) {
      req.error_code = it->second.code();
      req.error_message = NotifyErrorText(it->second);
      return;
    }
  }
  req.state = kApplyingState;
}

bool CTavlenMirror::ApplyNotifyWanted(const kalder::PatchPtr& patch) {
  // There is no debugger channel here; the engine's own log entries below carry the patch.
  if (!patch) return false;
  return stopOption.load() == 0 && (patch->side == 'L' || patch->side == 'R');
}

std::string CTavlenMirror::FullPathForNotify(const kalder::FilePath& path) {
  return kalder::wideToMultiByte(SyncRootForEngine() + L"/" + path.wstring(), true);
}

void CTavlenMirror::CommonApplyFields(const kalder::PatchPtr& patch,
                                      ipc::CNotifySyncFileInfoReq& req) {
  const std::string full = FullPathForNotify(patch->path());
  const size_t slash = full.rfind('/');
  if (slash != std::string::npos) {
    req.file_path = full.substr(0, slash + 1);
    req.file_name = full.substr(slash + 1);
  }
  req.type = patch->type();
  req.source = patch->side;
  req.operation = patch->operation;
}

void CTavlenMirror::onApplyUpdate(const kalder::_patch_status& status) {
  const kalder::PatchPtr& patch = status.patch;
  if (!ApplyNotifyWanted(patch)) return;
  ipc::CNotifySyncFileInfoReq req;
  CommonApplyFields(patch, req);
  const int record = client ? client->query(patch->path()) : 0;
  req.state = ProgressState(record);
  if (req.state == kFailedState) FailureOfRun(patch->path(), req);
  req.sync_progress_info.curr = status.currSize;
  req.sync_progress_info.total =
      status.totalSize > 0 ? status.totalSize : (patch->size() > 0 ? patch->size() : 0);
  req.sync_progress_info.speed = static_cast<int64_t>(status.speed);
  req.sync_progress_info.desc = kalder::wideToMultiByte(status.desc, true);
  notify::FileProgress(req);

  std::wstring text = L"\nPatchUpdateInfo:";
  AppendField(text, L"\nFilePath:", patch->path().wstring());
  AppendField(text, L"\ntype:", patch->type());
  AppendField(text, L"\ncurrRole:", status.role);
  AppendField(text, L"\ncurrAction:", status.action);
  AppendField(text, L"\nstate:", req.state);
  AppendField(text, L"\nerr_code:", 0);
  AppendField(text, L"\ncurrSize:", status.currSize);
  AppendField(text, L"\ntotalSize:", status.totalSize);
  AppendSpeed(text, L"\nspeed:", status.speed);
  AppendField(text, L"\ndesc:", status.desc);
  AppendField(text, L"\n\nPatch Info:\n", patch->toString());
  kalder::log(kalder::LogLevel::I, "DISK_TEST", text);
  if (req.state == 0) {
    TAVLOG(1, kModule,
           L"SyncUpdate Status Failure,FilePath:%s, type:%c,source:%c, operation:%c, state:%d, "
           L"describe:%s",
           patch->path().toUtf8().c_str(), patch->type(), patch->side, patch->operation, record,
           req.sync_progress_info.desc.c_str());
  }
}

void CTavlenMirror::onApplyOne(const kalder::_patch_result& result) {
  const kalder::PatchPtr& patch = result.patch;
  if (!ApplyNotifyWanted(patch)) return;
  ipc::CNotifySyncFileInfoReq req;
  CommonApplyFields(patch, req);
  req.state = result.error.code() == 0 ? 2 : 4;
  req.error_code = result.error.code();
  req.error_message = NotifyErrorText(result.error);
  req.sync_progress_info.curr = req.sync_progress_info.total = patch->size();
  if (patch->operation == '~') {
    const kalder::FileInfoPtr from = patch->originOf(patch->side);
    const kalder::FileInfoPtr to = patch->presentOf(patch->side);
    if (from) req.moved_from = FullPathForNotify(from->path());
    if (to) req.moved_to = FullPathForNotify(to->path());
  }
  if (patch->operation == '#' && result.copyInfo)
    req.copy_path = FullPathForNotify(result.copyInfo->path());
  if (patch->operation == '-' || patch->operation == '=') {
    kalder::FilePath folder;
    {
      std::lock_guard<std::recursive_mutex> g(runLock);
      auto it = removedWithFolder.find(patch.get());
      if (it != removedWithFolder.end()) folder = it->second;
    }
    if (!folder.empty()) req.removed_with = FullPathForNotify(folder);
  }
  notify::FileInfo(req);

  std::wstring text = L"\nPatchResultInfo:";
  AppendField(text, L"\nFilePath:", patch->path().wstring());
  AppendField(text, L"\ntype:", patch->type());
  AppendField(text, L"\ncurrRole:", result.role);
  AppendField(text, L"\ncurrAction:", result.action);
  AppendField(text, L"\nstate:", req.state);
  AppendField(text, L"\nerr_code:", result.error.code());
  AppendField(text, L"\n\nPatch Info:\n", patch->toString());
  kalder::log(kalder::LogLevel::I, "DISK_TEST_APPLYONE", text);
}

}  // namespace VurUrar

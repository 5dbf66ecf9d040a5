// Per-file notifications (23212) while the engine applies a run's patches: progress of one
// patch and its outcome.  No notification while a stop option is set, and none for patches of
// side 'B' (baseline only).  Paths are the sync folder joined with the patch path, lower-cased
// in ASCII and split at the last separator.
#include <sstream>

#include "common/DiskLog.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "service/Notifications.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";

// The display state of a file while it is being applied, from its engine record.
int ProgressState(int record) {
  switch (record) {
    case 20:
    case 30: return 1;
    case 50: return 4;
    default: return 0;
  }
}

}  // namespace

bool CTavlenMirror::ApplyNotifyWanted(const kalder::PatchPtr& patch) {
  // There is no debugger channel here; the engine's own log entries below carry the patch.
  if (!patch) return false;
  return stopOption.load() == 0 && (patch->side == 'L' || patch->side == 'R');
}

void CTavlenMirror::CommonApplyFields(const kalder::PatchPtr& patch,
                                      ipc::CNotifySyncFileInfoReq& req) {
  std::string full =
      kalder::wideToMultiByte(SyncRootForEngine() + L"/" + patch->path().wstring(), true);
  for (char& c : full)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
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
  req.sync_progress_info.curr = status.currSize;
  req.sync_progress_info.total =
      status.totalSize > 0 ? status.totalSize : (patch->size() > 0 ? patch->size() : 0);
  req.sync_progress_info.speed = static_cast<int64_t>(status.speed);
  req.sync_progress_info.desc = kalder::wideToMultiByte(status.desc, true);
  notify::FileProgress(req);

  std::wostringstream text;
  text << L"\nPatchUpdateInfo:" << L"\nFilePath:" << patch->path().wstring() << L"\ntype:"
       << patch->type() << L"\ncurrRole:" << status.role << L"\ncurrAction:" << status.action
       << L"\nstate:" << req.state << L"\nerr_code:" << 0 << L"\ncurrSize:" << status.currSize
       << L"\ntotalSize:" << status.totalSize << L"\nspeed:" << status.speed << L"\ndesc:"
       << status.desc << L"\n\nPatch Info:\n"
       << patch->toString();
  kalder::log(kalder::LogLevel::I, "DISK_TEST", text.str());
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
  notify::FileInfo(req);

  std::wostringstream text;
  text << L"\nPatchResultInfo:" << L"\nFilePath:" << patch->path().wstring() << L"\ntype:"
       << patch->type() << L"\ncurrRole:" << result.role << L"\ncurrAction:" << result.action
       << L"\nstate:" << req.state << L"\nerr_code:" << result.error.code() << L"\n\nPatch Info:\n"
       << patch->toString();
  kalder::log(kalder::LogLevel::I, "DISK_TEST_APPLYONE", text.str());
}

}  // namespace VurUrar

#include "service/GuidExaminer.h"

#include <errno.h>

#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "common/SyncPathRegistry.h"
#include "kalderCore/public/common/FileSystem.h"
#include "platform/win/error_codes.h"
#include "platform/win/ini_file.h"
#include "service/SafePaths.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";
const size_t kValueChars = 260;
// The work folder's recycle folder, and in it the files starts set aside (the local
// repository's kept files).
const char kRecycleFolder[] = "recycle";
const char kKeptFolder[] = "unfinished";

std::wstring Wide(const std::string& text) { return DiskUtil::Utf8ToWS(text); }

// An open folder as a path the engine's step-by-step opening starts from.
kalder::FilePath OpenedFolder(int fd) {
  return kalder::FilePath(Wide("/proc/self/fd/" + std::to_string(fd)));
}

std::string ReadValue(const wchar_t* section, const wchar_t* key, const std::wstring& file) {
  wchar_t buffer[kValueChars + 1] = {0};
  GetPrivateProfileStringW(section, key, L"", buffer, kValueChars, file.c_str());
  return DiskUtil::Utf8FromWS(buffer);
}

}  // namespace

bool CGuidExaminer::CheckSyncID(const std::string& path, const std::string& uin,
                                bool& resetPending) {
  if (uin.empty() || path.empty()) {
    TAVLOG(1, kModule, L"CheckID Failed,the strUin(%s)", uin.c_str());
    return false;
  }
  SyncIdRecord expected{GetGuidFromReg(true), path, uin};
  if (DiskUtil::IsFileExist(Wide(IniPath(path)))) {
    SyncIdRecord file;
    if (!ReadSyncIDFile(file, path)) {
      TAVLOG(1, kModule, L"Read Syncid from file Failed");
      return false;
    }
    return VerifySyncId(file, expected, resetPending);
  }
  if (!CreateSyncIDFile(expected)) {
    TAVLOG(1, kModule, L"Create Syncid file failed");
    return false;
  }
  return true;
}

std::string CGuidExaminer::GetGuidFromReg(bool createIfEmpty) {
  std::string guid = DiskUtil::Utf8FromWS(CExternAppInterface::GetGuidFromReg());
  if (createIfEmpty && guid.empty()) {
    TAVLOG(1, kModule, L"Try to get guid but the reg is empty");
    if (CExternAppInterface::CreateGuidToReg())
      return DiskUtil::Utf8FromWS(CExternAppInterface::GetGuidFromReg());
    TAVLOG(1, kModule, L"Create guid to Reg Failed");
  }
  return guid;
}

bool CGuidExaminer::VerifySyncId(const SyncIdRecord& file, const SyncIdRecord& expected,
                                 bool& resetPending) {
  if (file == expected) {
    TAVLOG(1, kModule, L"Verify the syncid,same");
    return true;
  }
  if (file.uin.empty() && !file.guid.empty() && !file.localPath.empty() &&
      file.guid == expected.guid && file.localPath == expected.localPath) {
    TAVLOG(1, kModule, L"Verify the uin different but other is same,just set new syncid");
  } else {
    TAVLOG(1, kModule, L"Verify the syncid,different");
    ResetUserWorkDir(expected.localPath);
    resetPending = true;
  }
  return CreateSyncIDFile(expected);
}

bool CGuidExaminer::CreateSyncIDFile(const SyncIdRecord& record) {
  if (!DiskUtil::CreateAllDirectory(Wide(record.localPath))) {
    TAVLOG(1, kModule, L"Create dir of Syncfile failed(%s)", record.localPath.c_str());
    return false;
  }
  // The three keys in one rewrite of the file (its other lines kept): each rewrite replaces the
  // file, and on a busy disk a replacement waits for the data it replaces to be written out.
  const std::string file = IniPath(record.localPath);
  winplat::IniFile ini;
  ini.Load(file);
  ini.Set(L"SyncID", L"GUID", Wide(record.guid));
  ini.Set(L"SyncID", L"LocalPath", Wide(record.localPath));
  ini.Set(L"SyncID", L"UIN", Wide(record.uin));
  if (!ini.Save(file)) {
    TAVLOG(1, kModule, L"Write Syncid file failed(%s),err(%d)", file.c_str(),
           static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool CGuidExaminer::ReadSyncIDFile(SyncIdRecord& record, const std::string& path) {
  const std::wstring file = Wide(IniPath(path));
  if (!DiskUtil::IsFileExist(file)) return false;
  record.guid = ReadValue(L"SyncID", L"GUID", file);
  record.localPath = ReadValue(L"SyncID", L"LocalPath", file);
  record.uin = ReadValue(L"SyncID", L"UIN", file);
  return true;
}

bool CGuidExaminer::ReadResetFlag(const std::string& path) {
  return GetPrivateProfileIntW(L"RESET", L"reset", 0, Wide(IniPath(path)).c_str()) != 0;
}

bool CGuidExaminer::WriteResetFlag(const std::string& path, bool flag) {
  return WritePrivateProfileStringW(L"RESET", L"reset", flag ? L"1" : L"0",
                                    Wide(IniPath(path)).c_str()) != 0;
}

bool CGuidExaminer::ResetUserWorkDir(const std::string& path) {
  // Every step below the sync folder is opened from the one above without following a link, so
  // a link put in place of a work folder cannot lead the deletion anywhere else.
  int err = 0;
  const int fd = safepath::OpenFolderInside(syncRoot_, path, false, &err);
  if (fd < 0) {
    if (err == ENOENT) return true;
    TAVLOG(1, kModule, L"Reset refused outside the sync folder(%s),err(%d)", path.c_str(), err);
    return false;
  }
  // The files starts set aside stay where they are (their folder, whatever it holds), the rest
  // of the recycle folder goes.
  keptFiles_ = 0;
  uint64_t bytes = 0;
  const int recycle = kalder::fileOpenFolderBelow(OpenedFolder(fd), kRecycleFolder, false, &err);
  const int kept = recycle < 0 ? -1
                               : kalder::fileOpenFolderBelow(OpenedFolder(recycle), kKeptFolder,
                                                             false, &err);
  if (kept >= 0 && kalder::fileCountAt(kept, &keptFiles_, &bytes) != 0) keptFiles_ = 0;
  int e = 0;
  if (kept >= 0) {
    e = kalder::fileEmptyFolderAt(recycle, kKeptFolder);
    const int rest = kalder::fileEmptyFolderAt(fd, {".kalder", kRecycleFolder});
    if (e == 0) e = rest;
  } else {
    e = kalder::fileEmptyFolderAt(fd, ".kalder");
  }
  kalder::fileCloseFolder(kept);
  if (keptFiles_ > 0) {
    const std::wstring folder = Wide(path + "/" + kRecycleFolder + "/" + kKeptFolder);
    TAVLOG(1, kModule,
           L"the work folder %ls was reset; the %llu files (%llu bytes) that starts set aside "
           L"stay in %ls",
           Wide(path).c_str(), static_cast<unsigned long long>(keptFiles_),
           static_cast<unsigned long long>(bytes), folder.c_str());
  }
  kalder::fileCloseFolder(recycle);
  kalder::fileCloseFolder(fd);
  return e == 0;
}

}  // namespace VurUrar

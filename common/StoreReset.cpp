// Per-account store file: opening with the mark check, resets, and backups of database files.

#include "common/StoreReset.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "common/BTreeEngine.h"
#include "common/DeviceDbOps.h"
#include "common/DiskLog.h"
#include "common/SharedConstants.h"
#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"

namespace VurUrar {

namespace {

// Fifteen characters and a closing zero byte; checkMark compares all 16 bytes.
const unsigned char kMark[16] = {'O', 'm', 'b', 'r', 'i', 'x', ' ', 'D',
                                 'a', 't', 'a', ' ', '1', '0', '8', 0};
const wchar_t kModule[] = L"OmbrixCommon";

void StoreLog(const wchar_t* source, int line, const wchar_t* function, const wchar_t* format,
              const std::wstring& a, const std::wstring& b = std::wstring()) {
  CDiskLog::LogThreadSafe(source, line, function, 2, kModule, format, a.c_str(), b.c_str());
}

std::string utf8(const std::wstring& w) { return DiskUtil::Utf8FromWS(w); }
std::wstring wide(const std::string& s) { return DiskUtil::Utf8ToWS(s); }

// A file name given by a caller: one plain component.
bool plainName(const std::wstring& name) { return devicedb::IsPlainFileName(name); }

bool ensureDir(const std::string& p) { return DiskUtil::MakePrivateFolder(p); }

// "<appdata>/Zenvoro/TavlenDesk", created when asked; empty on failure.
std::string dataFolder(bool create) {
  // With create false the folder may not exist yet, so the directory check turns that case into
  // the empty result too.
  std::string dir = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, create);
  if (dir.empty() || !DiskUtil::IsDirectoryPath(dir)) return std::string();
  return dir;
}

void truncateFile(const std::string& p) { DiskUtil::TruncateAndSync(p); }

// First free name of the form "<path>.bad", "<path>.bad.1", ...
std::string asideName(const std::string& path) {
  // For "7.db" the names tried are "7.db.bad", "7.db.bad.1" and so on. The search is bounded:
  // "7.db.bad.99" is returned without a check of its own.
  std::string p = path + ".bad";
  for (int i = 1; i < 100 && DiskUtil::FileExists(p); ++i) p = path + ".bad." + std::to_string(i);
  return p;
}

// Checks the mark of an existing store file.  1: usable (absent, empty or marked, or held by
// another writer, which the open will refuse); 0: the file could not be read.
int checkMark(const std::string& path) {
  DiskUtil::CDiskFile file;
  // A missing file counts as usable because the open that follows may create it; any other failure
  // to open stops the caller.
  if (!file.Open(path, DiskUtil::CDiskFile::kReadWrite)) return file.WasMissing() ? 1 : 0;
  if (!file.TryLockExclusive()) return 1;
  unsigned char head[16];
  const int64_t got = file.ReadAt(head, sizeof head, 0);
  if (got < 0) return 0;  // a read error is not a reason to throw the file away
  // An empty file passes, which is the state Reset and ClearDBData leave behind. A file of 1 to 15
  // bytes fails the length test and is treated as foreign.
  if (got == 0 || (got == int64_t(sizeof head) && memcmp(head, kMark, sizeof head) == 0)) return 1;
  // Not a store: keep its bytes beside it (still holding its lock) and start an empty store.
  std::string aside = asideName(path);
  bool moved = DiskUtil::RenameReplacing(path, aside);
  file.Close();
  if (!moved) return 0;
  std::string journal = BtJournalPath(path);
  // The journal belongs to the file just moved, so it must not stay beside the new store that
  // takes over the path.
  if (DiskUtil::FileExists(journal)) DiskUtil::RenameReplacing(journal, asideName(journal));
  StoreLog(L"src\\VurUrarDb", __LINE__, L"VurUrar::CVurUrarDb::Open",
           L"Store file without its mark moved aside: %ls -> %ls", wide(path), wide(aside));
  return 1;
}

}  // namespace

CVurUrarDb::CVurUrarDb() = default;

CVurUrarDb::~CVurUrarDb() {
  // The flag is set by ResetDb and ResetErrorDb and cleared when a file is emptied. Exceptions are
  // swallowed because one that leaves a destructor ends the process.
  if (m_flush) {
    try {
      Flush();
    } catch (...) {
    }
  }
}

int CVurUrarDb::Open(const std::wstring& name) {
  if (!plainName(name)) return 0;
  std::string dir = dataFolder(true);
  if (dir.empty()) return 0;
  std::string path = dir + "/" + utf8(name);
  // The mark is checked before the engine opens the file, so a foreign file is already out of the
  // way by then.
  if (!checkMark(path)) return 0;
  std::wstring wpath = wide(path);
  if (CBTree::Open(wpath) != 0) return 0;
  // Recorded only after a successful open (the engine reports success as 0, this method as 1), so
  // Reset works on the last file that really opened.
  m_path = wpath;
  return 1;
}

void CVurUrarDb::Reset() {
  // The store is closed before its file is cut to nothing. m_path is kept, so a later Reset still
  // knows the file; without any earlier successful open there is nothing to empty.
  Close();
  if (m_path.empty()) return;
  StoreLog(L"src\\VurUrarDb", 33, L"VurUrar::CVurUrarDb::Reset", L"Clear cached database file %ls",
           m_path);
  std::string path = utf8(m_path);
  truncateFile(path);
  // The journal is emptied with the store, since what it holds refers to contents that are gone.
  truncateFile(BtJournalPath(path));
  m_flush = 0;
}

// Works from a name instead of m_path, so it can also empty a file that never opened successfully.
// The folder is not created here, and a missing file or a directory is left alone with m_flush
// unchanged.
void CVurUrarDb::ClearDBData(const std::wstring& name) {
  Close();
  if (name.empty() || !plainName(name)) return;
  std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  if (folder.empty()) return;
  std::string path = folder + "/" + utf8(name);
  if (!DiskUtil::FileExists(path) || DiskUtil::IsDirectoryPath(path)) return;
  StoreLog(L"src\\VurUrarDb", 177, L"VurUrar::CVurUrarDb::ClearDBData",
           L"Clear cached database file %ls", wide(path));
  truncateFile(path);
  truncateFile(BtJournalPath(path));
  m_flush = 0;
}

void CVurUrarDb::ResetDb(const std::wstring& name) {
  Reset();
  // Must follow Reset, which clears the flag. Reset empties the file recorded in m_path, while the
  // open below uses the given name and its result is not reported.
  m_flush = 1;
  ResetDomainTable();
  Open(name);
}

// Empties the file by name, because a damaged store may have failed to open and so never reached
// m_path. Unlike ResetDb it returns the result of the open.
int CVurUrarDb::ResetErrorDb(const std::wstring& name) {
  ClearDBData(name);
  m_flush = 1;
  ResetDomainTable();
  return Open(name);
}

// ---------------------------------------------------------------------------------------------

namespace {
bool copyFile(const std::string& from, const std::string& to) {
  DiskUtil::CDiskFile in;
  // The source is opened first, so a missing source fails before the target is touched.
  if (!in.Open(from, DiskUtil::CDiskFile::kRead)) return false;
  // The callback streams the data in 64 KB pieces and succeeds only at end of input; a read or
  // write error makes it return false. Mode 0600 limits the copy to its owner.
  return winplat::ReplaceFileWith(to, 0600, [&in](int fd) {
           char buf[65536];
           for (;;) {
             const int64_t r = in.Read(buf, sizeof buf);
             if (r < 0) return false;
             if (r == 0) return true;
             if (!winplat::WriteAll(fd, buf, size_t(r))) return false;
           }
         }) == 0;
}
}  // namespace

int CDataBaseBackup::GetAppdataBakPath(std::wstring& path) {
  std::string dir = dataFolder(true);
  if (dir.empty()) return 0;
  dir += "/bak";
  if (!ensureDir(dir)) return 0;
  path = wide(dir);
  return 1;
}

int CDataBaseBackup::GetAppdataTavlenPath(std::wstring& path) {
  std::string dir = dataFolder(false);
  if (dir.empty()) return 0;
  path = wide(dir);
  return 1;
}

int CDataBaseBackup::BackupAllDataBase(uint64_t account) {
  std::wstring data, bak;
  // The data folder is looked up first and without creating it, so when it is missing no backup
  // folder is made either.
  if (!GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
  for (const wchar_t* ext : SharedNames::kBackupExtensions) {
    std::string name = "/" + std::to_string(account) + "." + utf8(ext);
    // Account 42 gives "/42.db" and "/42.sc". The copies are best effort: a file that is missing
    // or fails does not stop the other or change the result.
    copyFile(utf8(data) + name, utf8(bak) + name);
  }
  return 1;
}

int CDataBaseBackup::RecoveryFromDB(const std::wstring& name) {
  std::wstring data, bak;
  if (!plainName(name) || !GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
  // The reverse copy, from backup to data folder. Here the result counts: without a backup of that
  // name the method returns 0 and the live file stays as it is.
  return copyFile(utf8(bak) + "/" + utf8(name), utf8(data) + "/" + utf8(name)) ? 1 : 0;
}

int CDataBaseBackup::DeleteBackupDB(const std::wstring& name) {
  std::wstring bak;
  if (!plainName(name) || !GetAppdataBakPath(bak)) return 0;
  // The result of the removal is ignored, so 1 means the name and folder were valid, not that a
  // backup existed.
  DiskUtil::RemoveFile(utf8(bak) + "/" + utf8(name));
  return 1;
}

int CDataBaseBackup::DeleteDB(const std::wstring& name) {
  std::wstring data, bak;
  if (!plainName(name) || !GetAppdataTavlenPath(data) || !GetAppdataBakPath(bak)) return 0;
  DiskUtil::RemoveFile(utf8(data) + "/" + utf8(name));
  // The backup goes as well; otherwise RecoveryFromDB could bring the deleted database back.
  DiskUtil::RemoveFile(utf8(bak) + "/" + utf8(name));
  return 1;
}

}  // namespace VurUrar

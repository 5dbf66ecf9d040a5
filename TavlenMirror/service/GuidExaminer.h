#pragma once
// The identity record of a per-account work folder ("guid.ini"): which installation, folder and
// account wrote the state kept there.  At every start-up the record is compared with this
// installation's GUID (from the registry), the folder and the account; a record that belongs to
// someone else empties the folder (the engine's ".kalder" subfolder stays, the client resets
// its baseline through its own operations) and is rewritten.  The same file carries the reset
// mark of the reset-sync request.
//
//   userWorkDir/guid.ini
//     [SyncID]  GUID=<registry GUID>  LocalPath=<userWorkDir>  UIN=<account, low 32 bits>
//     [RESET]   reset=0|1
//
// The reset keeps the files starts set aside (recycle/unfinished: a person's writes the sync
// could not tell from its own, kept nowhere else): the rest of the folder is emptied around them,
// and the log names them.
//
// The reset action deletes only below the folder it is given, and only when that folder lies
// strictly inside the sync folder the examiner was made for, reached from the sync folder's
// descriptor without following a link: a wrong path or a link in the work path never reaches the
// rest of the disk.  Paths are UTF-8 and used as they are (no code-page round trip).
#include <cstdint>
#include <string>

namespace VurUrar {

struct SyncIdRecord {
  std::string guid;
  std::string localPath;
  std::string uin;
  bool operator==(const SyncIdRecord& o) const {
    return guid == o.guid && localPath == o.localPath && uin == o.uin;
  }
};

class CGuidExaminer {
 public:
  // syncRoot: the sync folder that every folder handed to the reset action must lie in.
  explicit CGuidExaminer(const std::string& syncRoot) : syncRoot_(syncRoot) {}

  // False when the account or the path is empty, or the file cannot be read or written.
  // resetPending is set when the folder was emptied because the record was someone else's.
  bool CheckSyncID(const std::string& path, const std::string& uin, bool& resetPending);
  static std::string GetGuidFromReg(bool createIfEmpty);
  static bool CreateSyncIDFile(const SyncIdRecord& record);
  bool VerifySyncId(const SyncIdRecord& file, const SyncIdRecord& expected, bool& resetPending);
  static bool ReadSyncIDFile(SyncIdRecord& record, const std::string& path);
  static bool ReadResetFlag(const std::string& path);
  static bool WriteResetFlag(const std::string& path, bool flag);
  // Deletes every entry of the folder except subfolders named exactly ".kalder", and the
  // files starts set aside ("recycle/unfinished").  A folder that does not exist counts as done;
  // one outside the sync folder, or one whose path below the sync folder passes through a link,
  // is refused (false).
  bool ResetUserWorkDir(const std::string& path);
  // How many set-aside files the last reset of this examiner kept (0: none, or no reset).
  uint64_t KeptFilesOfReset() const { return keptFiles_; }

  static std::string IniPath(const std::string& path) { return path + "/guid.ini"; }

 private:
  std::string syncRoot_;
  uint64_t keptFiles_ = 0;
};

}  // namespace VurUrar

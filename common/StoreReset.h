#pragma once
// The signed-in account's B-tree store in the product's per-user folder, and backups of the
// account's database files.

#include <cstdint>
#include <string>

#include "common/BTree.h"
#include "common/Singleton.h"
#include "common/shared_export.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CVurUrarDb : public CBTree, public Singleton<CVurUrarDb> {
 public:
  CVurUrarDb();
  ~CVurUrarDb() override;

  // Opens the store file of that name in the data folder: 1 on success, 0 on failure.
  // A file that does not begin with the store's mark is moved aside, never opened.
  int Open(const std::wstring& name);
  // Closes the store and empties its data file and journal.
  void Reset();
  void ResetDb(const std::wstring& name);
  int ResetErrorDb(const std::wstring& name);

  const std::wstring& GetPath() const { return m_path; }

 protected:
  void ClearDBData(const std::wstring& name);

 private:
  int m_flush = 1;
  std::wstring m_path;
};

class TAVLEN_SHARED_EXPORT CDataBaseBackup {
 public:
  int BackupAllDataBase(uint64_t account);
  int RecoveryFromDB(const std::wstring& name);
  int DeleteBackupDB(const std::wstring& name);
  int DeleteDB(const std::wstring& name);

 protected:
  int GetAppdataBakPath(std::wstring& path);
  int GetAppdataTavlenPath(std::wstring& path);
};

}  // namespace VurUrar

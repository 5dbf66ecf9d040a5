#pragma once
// CIgnoreDB: the files whose sync errors the user chose to ignore, table IgnoreDB (one column
// ColumnIgnorePath, the primary key) of the per-account file "<uin>.db" in the product's data
// folder, mirrored in memory so that the membership test touches no disk.
//
// Every entry is keyed by one key, whoever reads or writes it: the file's full local path,
// exactly as given.  Letter case counts: "/home/u/Tavlen/A/b.txt" and "/home/u/tavlen/a/B.TXT"
// are two entries, as they are two files on the disk.  A caller that holds a path relative to
// the sync folder (in either separator form) makes the full path with FullPathOf first.
//
//   CIgnoreDB::GetSingletonPtr()->AddPath(CIgnoreDB::FullPathOf(syncFolder, L"docs\\a.txt"));
//   if (store->Contains(CIgnoreDB::FullPathOf(syncFolder, relative))) ...   // ignored
//
// One object per process (made by the daemon link when the sync path changes, never freed).
// The file follows the signed-in account: after an account change the next operation opens the
// new account's file, creates its table and reloads the set.  Connections last one operation.
#include <set>
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/stores/UserDataDb.h"
#include "base/TimeLockEvent.h"
#include "common/Singleton.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CIgnoreDB : public Singleton<CIgnoreDB> {
 public:
  CIgnoreDB();
  ~CIgnoreDB();

  // The key of a full local path.
  static std::wstring KeyOf(const std::wstring& fullPath);
  // The full local path of a path relative to the sync folder ('\' or '/' separated; leading
  // separators are dropped).
  static std::wstring FullPathOf(const std::wstring& syncFolder, const std::wstring& relative);

  // Creates the table when missing, then loads it.
  void Initialize();
  bool Open();
  void Close();
  // Fills the set from the table: true when rows were read.
  bool Load();

  bool Contains(const std::wstring& fullPath);
  // Stores the paths, then adds them to the set: non-zero on success, 0 (and nothing added to
  // the set) when the file cannot be opened or a write fails.
  int AddPaths(const std::vector<std::wstring>& fullPaths);
  void AddPath(const std::wstring& fullPath);
  // Writes the paths that the set does not hold yet.
  bool StorePaths(const std::vector<std::wstring>& fullPaths);
  void RemovePaths(const std::vector<std::wstring>& fullPaths);
  int RemovePath(const std::wstring& fullPath);

  // The names the main window and the file list use.
  bool IsIgnored(const std::wstring& fullPath) { return Contains(fullPath); }
  void Add(const std::wstring& fullPath) { AddPath(fullPath); }

  std::wstring GetDatabasePath() const { return m_db.File().Path(); }

 private:
  // Binds the signed-in account's file; after a change the set is reloaded from it.
  void FollowAccount();

  userdb::CAccountDb m_db;
  CLock m_lock;
  std::set<std::wstring> m_keys;
};

}  // namespace GUI
}  // namespace VurUrar

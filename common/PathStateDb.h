#pragma once
// CPathStateDB: the overlay extension's view of the sync state of every path of a sync folder,
// read straight from the engine's two databases in the folder's work folder: the baseline
// ("baseline.db", every row complete) and the state book ("syncjour.db", the record of paths
// in flight).  Both are opened read-only and read whole into a map from lower-cased path to
// display status: 1 syncing, 2 complete, 4 error.
//
//   CPathStateDB db;                                   // the process-wide instance
//   if (!db.IsOpen(work)) db.Open(work);               // work ends with '/'
//   PathMap current, changed;
//   if (db.QueryPathState(work, current, previous, changed)) previous = current;
//   db.close(work);
//
// Folders are matched by exact comparison.  No lock: one worker thread uses it.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Singleton.h"
#include "common/shared_export.h"

struct sqlite3;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CPathStateDB : public Singleton<CPathStateDB> {
 public:
  typedef std::map<std::wstring, int> PathMap;

  static const std::wstring g_strSyncJourFileName;
  static const std::wstring g_strSyncJourTableName;
  static const std::wstring g_strDbBaselineFileName;
  static const std::wstring g_strDbBaselineTableName;

  // The two connections of one work folder.
  struct TAVLEN_SHARED_EXPORT PathDBStruct {
    PathDBStruct() = default;
    ~PathDBStruct();
    PathDBStruct(const PathDBStruct&) = delete;
    PathDBStruct& operator=(const PathDBStruct&) = delete;
    // Closes both connections; a connection busy with statements has them finalized and is
    // tried again, at most five passes a second apart.
    void Close();

    sqlite3* m_pSyncJour = nullptr;
    sqlite3* m_pBaseline = nullptr;
    std::wstring m_strFolder;
    bool m_bOpen = false;
  };

  CPathStateDB();
  ~CPathStateDB();

  // Opens the folder's two files read-only; false (both closed) when either cannot be opened.
  bool Open(const std::wstring& folder);
  bool IsOpen(const std::wstring& folder) const;
  // The state book, then the baseline into the map (the baseline wins for a path in both).
  // False when the folder is not open or neither file could be read.
  bool QueryPathState(const std::wstring& folder, PathMap& paths);
  // The baseline, then the state book into current (the state book wins); then every path
  // whose status differs from previous goes to changed with its current status, and every
  // path that vanished with its previous one.  False, with changed untouched, when either
  // read failed.
  bool QueryPathState(const std::wstring& folder, PathMap& current, const PathMap& previous,
                      PathMap& changed);
  bool close(const std::wstring& folder);
  bool close();

 private:
  std::shared_ptr<PathDBStruct> GetPathDB(const std::wstring& folder) const;
  bool QueryBaseline(sqlite3* db, PathMap& paths);
  bool QueryJour(sqlite3* db, PathMap& paths);
  static int SyncStatusToShowStatus(int record);
  static bool SyncStatusToShowStatus(int record, int& status);

  std::vector<std::shared_ptr<PathDBStruct>> m_vecPathDB;
};

}  // namespace VurUrar

#pragma once
// CServerFilterPathDB: the account's selective-sync choice, table ServerFilterPathDB of the
// per-account file "<uin>.db" in the product's data folder (the ignore list's file too).  The
// selective-sync window writes the whole choice (DeleteAll, then SaveNodes) and reads it back to
// restore its tree; the daemon link reads the unchecked and partly checked paths for the filter
// request.
//
//   create table if not exists 'ServerFilterPathDB' (Column_Path TEXT, Column_ParentPath TEXT,
//     Column_IsExpand INTEGER, Column_IsChecked INTEGER, Column_NodeType INTEGER,
//     primary key(Column_Path,Column_ParentPath));
//
// Column_Path is the node's own name (the root's is "Tavlen"), Column_ParentPath the parent's
// cloud path joined by backslashes (empty at the top), Column_IsChecked 0, 1 or 2.  Every value
// is bound, never written into the statement text.
//
// One object per process (GetInstance; made by whoever first needs it, never freed).  The file
// follows the signed-in account: every operation first checks the account and, after a change,
// opens the new account's file and creates its table.  Each operation uses a connection of its
// own that is closed before it returns.  Results: true on success; the four readers return true
// only when they found at least one row, and append nothing otherwise.
#include <string>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/stores/TreeNodeInfo.h"
#include "TavlenFrontend/stores/UserDataDb.h"
#include "base/TimeLockEvent.h"
#include "common/Singleton.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CServerFilterPathDB : public Singleton<CServerFilterPathDB> {
 public:
  // The name under which the cloud root is stored.
  static const wchar_t kRootName[];

  CServerFilterPathDB();
  ~CServerFilterPathDB();

  static CServerFilterPathDB* GetInstance() { return GetSingletonPtr(); }

  bool Open();
  void Close();

  // Checked and partly checked nodes; the root's name reads back empty.
  bool GetSelectedNodes(std::vector<tag_TreeNodeInfo>& nodes);
  // Checked nodes (the root keeps its name).
  bool GetCheckedNodes(std::vector<tag_TreeNodeInfo>& nodes);
  // Full paths of the partly checked nodes (the root as "Tavlen").
  bool GetPartialFolderPaths(std::vector<std::wstring>& paths);
  // The paths not to sync, from the unchecked nodes: a files node at the top gives "*", the
  // root gives "", any other node its full path.
  bool GetFilterPaths(std::vector<std::wstring>& paths);
  // Whether the files node of that full path is stored as checked.
  bool IsCheckedFolder(const std::wstring& fullPath);
  bool DeleteAll();
  // Writes the nodes in order (a row with the same name and parent is replaced); the first
  // failure stops with false and keeps the rows written before it.
  bool SaveNodes(const std::vector<tag_TreeNodeInfo>& nodes);

  // The names the daemon link uses for the filter request.
  bool GetUnchecked(std::vector<std::wstring>& paths) { return GetFilterPaths(paths); }
  bool GetPartlyChecked(std::vector<std::wstring>& paths) { return GetPartialFolderPaths(paths); }
  bool GetUnchecked(std::vector<CZentStringW>& paths) {
    return Append(&CServerFilterPathDB::GetFilterPaths, paths);
  }
  bool GetPartlyChecked(std::vector<CZentStringW>& paths) {
    return Append(&CServerFilterPathDB::GetPartialFolderPaths, paths);
  }

  // The daemon's spelling of a stored or tree path: '/' between the names where the rows and
  // the selective-sync tree put '\' (no name holds either), UTF-8.  TreePath is the way back.
  //   DaemonPath(L"Photos\\2019\\*") == "Photos/2019/*"
  static std::string DaemonPath(const std::wstring& path);
  static std::wstring TreePath(const std::string& daemonPath);

  // The file that the last operation used.
  std::wstring GetDatabasePath() const { return m_db.File().Path(); }

 protected:
  void CreateTable();
  // Binds the signed-in account's file, creating its table after a change.
  void FollowAccount();
  bool ReadNodes(const std::wstring& where, bool emptyRootName,
                 std::vector<tag_TreeNodeInfo>& nodes);
  bool Append(bool (CServerFilterPathDB::*reader)(std::vector<std::wstring>&),
              std::vector<CZentStringW>& paths);

 private:
  userdb::CAccountDb m_db;
  CLock m_lock;
};

}  // namespace GUI
}  // namespace VurUrar

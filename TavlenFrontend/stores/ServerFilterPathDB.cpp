/*
 * Stores a tree of nodes with their check states as rows of one SQLite table and turns the rows
 * back into nodes or path lists. Operations take the same route: follow the account, open a
 * connection, put a Scope on it so that it closes on return, then run the statement. The list
 * readers are filters over ReadNodes, differing in the check state they select and in whether the
 * root's name is emptied. Following must come before opening, since after an account change it
 * opens and closes the same handle to create the table.
 */
#include "TavlenFrontend/stores/ServerFilterPathDB.h"

#include <sqlite3.h>

#include <algorithm>

#include "common/DataBaseAdapter.h"

namespace VurUrar {
namespace GUI {

const wchar_t CServerFilterPathDB::kRootName[] = L"Tavlen";

namespace {

const wchar_t kTable[] = L"ServerFilterPathDB";
// ReadNodes and SaveNodes move values by position, so this column order must match the order of
// their calls. The key pairs name with parent, so 2019 can exist under both Photos and Videos.
const wchar_t kCreate[] =
    L"create table if not exists 'ServerFilterPathDB' (Column_Path TEXT, Column_ParentPath TEXT, "
    L"Column_IsExpand INTEGER, Column_IsChecked INTEGER, Column_NodeType INTEGER, "
    L"primary key(Column_Path,Column_ParentPath));";

// Guards opening and table creation for every object of the class.
CLock& OpenLock() {
  // Never deleted, so the reference held inside m_db stays valid however late an object is
  // destroyed.
  static CLock* lock = new CLock;
  return *lock;
}

std::wstring FullPath(const std::wstring& parent, const std::wstring& name) {
  return parent.empty() ? name : parent + L"\\" + name;
}

}  // namespace

CServerFilterPathDB::CServerFilterPathDB() : m_db(OpenLock()) { FollowAccount(); }

CServerFilterPathDB::~CServerFilterPathDB() { Close(); }

void CServerFilterPathDB::FollowAccount() {
  if (m_db.Follow()) CreateTable();
}

bool CServerFilterPathDB::Open() { return m_db.Open(); }

void CServerFilterPathDB::Close() { m_db.Close(); }

void CServerFilterPathDB::CreateTable() { m_db.CreateTable(kCreate); }

// The where text is pasted into the statement unbound, so pass only fixed conditions, as the
// callers here do. Rows gather in a local list first; a failed prepare and an empty result both
// give false.
bool CServerFilterPathDB::ReadNodes(const std::wstring& where, bool emptyRootName,
                                    std::vector<tag_TreeNodeInfo>& nodes) {
  FollowAccount();
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  if (a.Sqlite3Prepare(m_db.Handle(), std::wstring(L"select * from ") + kTable + L" where " +
                                          where) != SQLITE_OK) {
    a.Sqlite3FinalizeStmt();
    return false;
  }
  std::vector<tag_TreeNodeInfo> found;
  while (a.Sqlite3Step() == SQLITE_ROW) {
    tag_TreeNodeInfo node;
    node.HasChild = 0;
    a.Sqlite3ColumnString(node.Name);
    a.Sqlite3ColumnString(node.ParentPath);
    a.Sqlite3ColumnInt(node.ExpandType);
    a.Sqlite3ColumnInt(node.CheckType);
    a.Sqlite3ColumnInt(node.Type);
    // Must happen before Path is built: the root has an empty parent, so its Path then comes out
    // empty instead of "Tavlen".
    if (emptyRootName && node.Name == kRootName) node.Name.clear();
    node.Path = FullPath(node.ParentPath, node.Name);
    found.push_back(std::move(node));
  }
  a.Sqlite3FinalizeStmt();
  if (found.empty()) return false;
  nodes.insert(nodes.end(), found.begin(), found.end());
  return true;
}

bool CServerFilterPathDB::GetSelectedNodes(std::vector<tag_TreeNodeInfo>& nodes) {
  return ReadNodes(L"Column_IsChecked <> 0", true, nodes);
}

bool CServerFilterPathDB::GetCheckedNodes(std::vector<tag_TreeNodeInfo>& nodes) {
  return ReadNodes(L"Column_IsChecked = 1", false, nodes);
}

bool CServerFilterPathDB::GetPartialFolderPaths(std::vector<std::wstring>& paths) {
  std::vector<tag_TreeNodeInfo> nodes;
  if (!ReadNodes(L"Column_IsChecked = 2", false, nodes)) return false;
  for (const tag_TreeNodeInfo& node : nodes) paths.push_back(node.Path);
  return true;
}

bool CServerFilterPathDB::GetFilterPaths(std::vector<std::wstring>& paths) {
  std::vector<tag_TreeNodeInfo> nodes;
  if (!ReadNodes(L"Column_IsChecked=0", true, nodes)) return false;
  for (const tag_TreeNodeInfo& node : nodes) {
    // An unchecked 2019 under Photos gives Photos\2019, and the files node under Photos gives
    // Photos\*. The root gives an empty path because ReadNodes was asked to clear its name.
    if (node.Type == kTreeNodeFiles && node.ParentPath.empty())
      paths.push_back(L"*");
    else
      paths.push_back(node.Path);
  }
  return true;
}

std::string CServerFilterPathDB::DaemonPath(const std::wstring& path) {
  std::wstring slashed = path;
  std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
  return Util::Convert::Utf8FromWS(slashed).Std();
}

std::wstring CServerFilterPathDB::TreePath(const std::string& daemonPath) {
  std::wstring path = Util::Convert::Utf8ToWS(daemonPath).Std();
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

bool CServerFilterPathDB::Append(bool (CServerFilterPathDB::*reader)(std::vector<std::wstring>&),
                                 std::vector<CZentStringW>& paths) {
  std::vector<std::wstring> found;
  if (!(this->*reader)(found)) return false;
  // The reader yields std::wstring, and inserting the range converts each one to CZentStringW.
  paths.insert(paths.end(), found.begin(), found.end());
  return true;
}

bool CServerFilterPathDB::IsCheckedFolder(const std::wstring& fullPath) {
  FollowAccount();
  // Splits at the last backslash, the reverse of FullPath: Photos\2019\* becomes the name * and
  // the parent Photos\2019. Without a backslash the whole text is the name and the parent is
  // empty. A folder row never matches, because the query demands node type 1.
  const size_t cut = fullPath.rfind(L'\\');
  const std::wstring parent = cut == std::wstring::npos ? std::wstring() : fullPath.substr(0, cut);
  const std::wstring name = cut == std::wstring::npos ? fullPath : fullPath.substr(cut + 1);
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter::Rows rows;
  CDataBaseAdapter a(CDataBaseAdapter::kVector);
  const int rc = a.ExecSqlite3(m_db.Handle(),
                               std::wstring(L"select * from ") + kTable +
                                   L" where Column_Path = ? and Column_ParentPath = ? and "
                                   L"Column_IsChecked = 1 and Column_NodeType = 1",
                               {name, parent}, &rows);
  // A query that matches nothing also succeeds, so the rows decide the answer.
  return rc == SQLITE_OK && !rows.empty();
}

bool CServerFilterPathDB::DeleteAll() {
  FollowAccount();
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  return CDataBaseAdapter(CDataBaseAdapter::kNone)
             .ExecSqlite3(m_db.Handle(), std::wstring(L"delete from ") + kTable, nullptr) ==
         SQLITE_OK;
}

// One prepared statement serves all the nodes. Rows absent from the list stay in the table, so a
// full replacement needs DeleteAll first. An empty list writes nothing and returns true once the
// statement prepares.
bool CServerFilterPathDB::SaveNodes(const std::vector<tag_TreeNodeInfo>& nodes) {
  CAutoLock guard(m_lock);
  FollowAccount();
  if (!Open()) return false;
  userdb::CAccountDb::Scope scope(m_db);
  CDataBaseAdapter a(CDataBaseAdapter::kNone);
  if (a.Sqlite3Prepare(m_db.Handle(), std::wstring(L"replace into '") + kTable +
                                          L"' values(?,?,?,?,?)") != SQLITE_OK) {
    a.Sqlite3FinalizeStmt();
    return false;
  }
  bool ok = true;
  for (const tag_TreeNodeInfo& node : nodes) {
    // The binds follow the column order of kCreate. Without the reset after a finished step,
    // SQLite would refuse the binds of the next node.
    if (a.Sqlite3Bind(node.Name) != SQLITE_OK || a.Sqlite3Bind(node.ParentPath) != SQLITE_OK ||
        a.Sqlite3Bind(node.ExpandType) != SQLITE_OK || a.Sqlite3Bind(node.CheckType) != SQLITE_OK ||
        a.Sqlite3Bind(node.Type) != SQLITE_OK || a.Sqlite3Step() != SQLITE_DONE ||
        a.Sqlite3ResetStmt() != SQLITE_OK) {
      ok = false;
      break;
    }
  }
  a.Sqlite3FinalizeStmt();
  return ok;
}

}  // namespace GUI
}  // namespace VurUrar

#pragma once
// What the UI's own SQLite stores share (internal to the library): their files in the product's
// data folder ("<application data>/Zenvoro/TavlenDesk"), and the binding of the per-account file
// "<uin>.db" to the account that is signed in now.
//
// Connections are opened read-write, created when missing, in serialized mode, with the common
// busy timeout (another connection to the same file waits instead of failing).
#include <cstdint>
#include <string>

#include "base/TimeLockEvent.h"

struct sqlite3;

namespace VurUrar {
namespace GUI {
namespace userdb {

// "<data folder>/<file name>"; empty when the data folder is unknown.
std::wstring DataFilePath(const std::wstring& fileName);
// Opens a file by its UTF-8 path; null on failure (nothing is left open).
sqlite3* Open(const std::string& utf8Path);
void Close(sqlite3*& db);

// The per-account database file "<uin>.db".  Follow() binds it to the account that is signed in
// now (Util::Contact::GetSelfUin); a store calls it before each operation and sets its table up
// again whenever it answers true, so that an account that signs in after another within the
// same process gets its own file.  Without an account (uin 0) there is no file: every operation
// of the stores fails.
class CAccountFile {
 public:
  // True when the binding changed (the first call included).
  bool Follow();
  int64_t Uin() const { return m_uin; }
  const std::wstring& Path() const { return m_path; }
  const std::string& Utf8Path() const { return m_utf8; }

 private:
  bool m_bound = false;
  int64_t m_uin = 0;
  std::wstring m_path;
  std::string m_utf8;
};

// A store's per-account file and the connection of the operation under way (one at a time).
// Opening takes the lock that the store's class shares among its objects.
class CAccountDb {
 public:
  explicit CAccountDb(CLock& openLock) : m_openLock(openLock) {}
  ~CAccountDb() { Close(); }
  CAccountDb(const CAccountDb&) = delete;
  CAccountDb& operator=(const CAccountDb&) = delete;

  // As CAccountFile::Follow.
  bool Follow() { return m_file.Follow(); }
  const CAccountFile& File() const { return m_file; }
  bool Open();
  void Close() { userdb::Close(m_pDB); }
  sqlite3* Handle() const { return m_pDB; }
  // Opens, runs the statement, closes: true when it ran.
  bool CreateTable(const wchar_t* sql);

  // Closes the connection when the operation leaves, whatever way.
  class Scope {
   public:
    explicit Scope(CAccountDb& db) : m_db(db) {}
    ~Scope() { m_db.Close(); }

   private:
    CAccountDb& m_db;
  };

 private:
  CLock& m_openLock;
  CAccountFile m_file;
  sqlite3* m_pDB = nullptr;
};

}  // namespace userdb
}  // namespace GUI
}  // namespace VurUrar

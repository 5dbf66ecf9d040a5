#pragma once
// What the UI's own SQLite stores share (internal to the library): their files in the product's
// data folder ("<application data>/Zenvoro/TavlenDesk"), and the binding of the per-account file
// "<uin>.db" to the account that is signed in now.
//
// Connections are opened read-write, created when missing, in serialized mode, with the common
// busy timeout (another connection to the same file waits instead of failing).
#include <cstdint>
#include <string>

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

}  // namespace userdb
}  // namespace GUI
}  // namespace VurUrar

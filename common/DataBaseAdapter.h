#pragma once
// CDataBaseAdapter: the thin layer through which the common services talk to SQLite.  It never
// opens or closes a connection: the caller owns its connection and hands it to each call.
//
// Two ways of working:
//  1. Whole statements: ExecSqlite3 runs SQL text and hands every result row to the collector
//     of the adapter's kind (1 integer, 2 text, 3 rows of text; other kinds ignore rows).  The
//     form with parameters binds values from outside as text instead of writing them into SQL.
//  2. One prepared statement: Sqlite3Prepare, positional binds, Sqlite3Step, positional column
//     reads, Sqlite3ResetStmt, Sqlite3FinalizeStmt.
//
//   CDataBaseAdapter a(0);
//   a.Sqlite3Prepare(db, L"select path, n from t where k = ?;");
//   a.Sqlite3Bind(key);
//   while (a.Sqlite3Step() == SQLITE_ROW) { a.Sqlite3ColumnString(path); a.Sqlite3ColumnInt(n); }
//   a.Sqlite3FinalizeStmt();
//
// Results are SQLite's codes, unchanged.  Text is stored as UTF-8 and always read back as UTF-8.
// The owner finalizes a statement before the adapter goes away; copies share the statement.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/shared_export.h"

struct sqlite3;
struct sqlite3_stmt;

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CDataBaseAdapter {
 public:
  enum { kNone = 0, kInt = 1, kString = 2, kVector = 3 };
  typedef std::vector<std::vector<std::wstring>> Rows;

  explicit CDataBaseAdapter(int kind);
  CDataBaseAdapter(const CDataBaseAdapter&) = default;
  CDataBaseAdapter& operator=(const CDataBaseAdapter&) = default;
  ~CDataBaseAdapter();

  void SetDBType(int kind) { m_nType = kind; }

  // context: int* for kind 1, std::wstring* for kind 2, Rows* for kind 3.  A null connection
  // gives 1 (SQLITE_ERROR).  A busy database is tried up to six times, 1 ms apart.
  int ExecSqlite3(sqlite3* db, const std::wstring& sql, void* context);
  // The first statement of sql with the values bound as text to its parameters 1..n.
  int ExecSqlite3(sqlite3* db, const std::wstring& sql, const std::vector<std::wstring>& params,
                  void* context);

  int Sqlite3Prepare(sqlite3* db, const std::wstring& sql);
  // Each bind uses the next parameter index and then advances it, also when SQLite refuses.
  // Integers are bound as 64-bit values: signed ones sign-extended, unsigned ones
  // zero-extended.
  template <typename T, typename = typename std::enable_if<std::is_integral<T>::value>::type>
  int Sqlite3Bind(const T& value) {
    return BindInt64(static_cast<int64_t>(value));
  }
  int Sqlite3Bind(const std::wstring& value);
  int Sqlite3Bind(const wchar_t* value);
  // The bytes are not copied: they stay in use until the statement is finalized or rebound.
  int Sqlite3BindBLOB(const void* data, const uint32_t& size);
  int Sqlite3BindNull();
  // Restarts the column cursor, then steps: SQLITE_ROW, SQLITE_DONE or an error.
  int Sqlite3Step();

  // Each reads the next column and advances the cursor; the target is written only when the
  // column has the matching type (INTEGER, TEXT).
  void Sqlite3ColumnInt(int& out);
  void Sqlite3ColumnUInt64(uint64_t& out);
  void Sqlite3ColumnInt64(int64_t& out);
  void Sqlite3ColumnString(std::wstring& out);
  // Valid until the next step, reset or finalize; null and 0 for NULL.
  const unsigned char* Sqlite3ColumnBLOB(uint32_t& size);
  // Reads column 1; the cursor advances only when it is not TEXT.
  void Sqlite3ColumnStringForColumnName(std::wstring& out);

  int Sqlite3ResetStmt();
  int Sqlite3FinalizeStmt();
  int ColumnCount() const;
  int64_t LastInsertRowId() const;
  static int64_t Sqlite3GetLastInsertId(sqlite3* db);
  static int CheckRslt(int code) { return code; }

  // --- helpers for the local databases ---
  // The identifier in back quotes, with its back quotes doubled.
  static std::wstring QuoteName(const std::wstring& name);
  // Doubles every single quote of a text literal's value, in place.
  static void DoubleQuotes(std::wstring& value);
  // Installs the busy timeout that the local databases wait for a lock held by another
  // connection (default 3000 ms).
  static void ApplyBusyTimeout(sqlite3* db);
  static void SetBusyTimeoutMs(int ms);
  static int BusyTimeoutMs();
  // Makes sure the table exists with at least the given columns.  The layout is read from
  // the schema: a missing table is created; a table lacking a column is dropped and created
  // anew; a failure to read the schema (busy, I/O) returns its code and changes nothing.
  // 0 on success.
  static int EnsureTable(sqlite3* db, const std::wstring& table,
                         const std::vector<std::wstring>& columns, const std::wstring& createSql);

 private:
  typedef int (*Callback)(void*, int, char**, char**);
  static int _sql_callback_Int(void* context, int count, char** values, char** names);
  static int _sql_callback_String(void* context, int count, char** values, char** names);
  static int _sql_callback_Vector(void* context, int count, char** values, char** names);
  Callback ChoiceCallBack() const;
  int BindIndex() { return m_nParamIndex++; }
  int BindInt64(int64_t value);

  int m_nType;
  int m_bStmtOpen = 0;
  int m_nParamIndex = 1;
  int m_nColumnIndex = 0;
  sqlite3_stmt* m_pStmt = nullptr;
  sqlite3* m_pDb = nullptr;
  std::wstring m_strSql;
};

}  // namespace VurUrar

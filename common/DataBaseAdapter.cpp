/*
 * Runs SQL on a connection that the caller supplies, in one of two ways. ExecSqlite3 runs a text
 * to its end, passes rows to the callback chosen by the adapter's kind and tries again while the
 * database is busy. The prepared-statement calls instead share one statement and two cursors, for
 * parameters and columns, so binds and reads must follow the order of the SQL. EnsureTable builds
 * on the first way to check a table's layout. The busy timeout is one value for the whole process.
 */
#include "common/DataBaseAdapter.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "base/DiskUtilString.h"
#include "platform/win/clock.h"

namespace VurUrar {

namespace {

// Each attempt can also wait for the connection's busy timeout: at 3000 ms, six attempts may take
// about 18 seconds before SQLITE_BUSY is returned.
constexpr int kExecAttempts = 6;
std::atomic<int> g_busyTimeoutMs{3000};

// SQLite compares identifiers without regard to the case of ASCII letters.
std::wstring FoldName(std::wstring name) {
  // Folded by hand, so the result does not depend on the locale: DevId becomes devid, and letters
  // outside ASCII stay as they are.
  for (wchar_t& c : name) {
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  }
  return name;
}

std::wstring Decode(const char* value) {
  // Stored text is UTF-8 whatever the system's language.
  return value ? DiskUtil::Utf8ToWS(value) : std::wstring();
}

}  // namespace

CDataBaseAdapter::CDataBaseAdapter(int kind) : m_nType(kind) {}

CDataBaseAdapter::~CDataBaseAdapter() = default;

// Each row overwrites the target, so the last row's first column remains. NULL gives 0, and a
// query without rows leaves the target untouched. Returning 0 tells sqlite3_exec to go on; another
// value would abort the query.
int CDataBaseAdapter::_sql_callback_Int(void* context, int count, char** values, char**) {
  if (context && count > 0) *static_cast<int*>(context) = values[0] ? std::atoi(values[0]) : 0;
  return 0;
}

int CDataBaseAdapter::_sql_callback_String(void* context, int count, char** values, char**) {
  if (context && count > 0) *static_cast<std::wstring*>(context) = Decode(values[0]);
  return 0;
}

int CDataBaseAdapter::_sql_callback_Vector(void* context, int count, char** values, char**) {
  if (!context) return 0;
  std::vector<std::wstring> row;
  row.reserve(count);
  // A NULL column becomes an empty string, so a row keeps its column count and positions.
  for (int i = 0; i < count; ++i) row.push_back(Decode(values[i]));
  static_cast<Rows*>(context)->push_back(std::move(row));
  return 0;
}

CDataBaseAdapter::Callback CDataBaseAdapter::ChoiceCallBack() const {
  switch (m_nType) {
    case kInt: return &_sql_callback_Int;
    case kString: return &_sql_callback_String;
    case kVector: return &_sql_callback_Vector;
    default: return nullptr;
  }
}

int CDataBaseAdapter::ExecSqlite3(sqlite3* db, const std::wstring& sql, void* context) {
  if (!db) return SQLITE_ERROR;
  const std::string text = DiskUtil::Utf8FromWS(sql);
  const Callback callback = ChoiceCallBack();
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kExecAttempts; ++attempt) {
    char* message = nullptr;
    rc = sqlite3_exec(db, text.c_str(), callback, context, &message);
    // SQLite allocates the message, so it must be freed here; callers get the code alone.
    if (message) sqlite3_free(message);
    if (rc != SQLITE_BUSY) break;
    if (attempt + 1 < kExecAttempts) Sleep(1);
  }
  return rc;
}

int CDataBaseAdapter::ExecSqlite3(sqlite3* db, const std::wstring& sql,
                                  const std::vector<std::wstring>& params, void* context) {
  if (!db) return SQLITE_ERROR;
  const std::string text = DiskUtil::Utf8FromWS(sql);
  const Callback callback = ChoiceCallBack();
  int rc = SQLITE_OK;
  for (int attempt = 0; attempt < kExecAttempts; ++attempt) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &stmt, nullptr);
    // Happens when the text is empty or holds only blanks or comments.
    if (rc == SQLITE_OK && !stmt) return SQLITE_OK;  // no statement in the text
    if (rc == SQLITE_OK) {
      // SQLite numbers parameters from 1. One value too many gives SQLITE_RANGE and the statement
      // is not run; a parameter left without a value is NULL.
      for (size_t i = 0; i < params.size() && rc == SQLITE_OK; ++i) {
        const std::string value = DiskUtil::Utf8FromWS(params[i]);
        // SQLite must copy the bytes, because value ends with this pass of the loop, before the
        // first step.
        rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), value.data(),
                               static_cast<int>(value.size()), SQLITE_TRANSIENT);
      }
      if (rc == SQLITE_OK) {
        const int columns = sqlite3_column_count(stmt);
        std::vector<char*> values(columns > 0 ? columns : 1);
        std::vector<char*> names(columns > 0 ? columns : 1);
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          // Stepping goes on without a callback, since the statement has to reach its end to take
          // full effect.
          if (!callback) continue;
          for (int c = 0; c < columns; ++c) {
            // These pointers hold only until the next step, so a callback must copy what it keeps,
            // as Decode does.
            values[c] =
                reinterpret_cast<char*>(const_cast<unsigned char*>(sqlite3_column_text(stmt, c)));
            names[c] = const_cast<char*>(sqlite3_column_name(stmt, c));
          }
          callback(context, columns, values.data(), names.data());
        }
        // Makes success look the same as in the sqlite3_exec form.
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
      }
    }
    // Finalized before the pause, so no statement stays open between attempts. A null statement
    // after a failed prepare is accepted.
    sqlite3_finalize(stmt);
    if (rc != SQLITE_BUSY) break;
    if (attempt + 1 < kExecAttempts) Sleep(1);
  }
  return rc;
}

int CDataBaseAdapter::Sqlite3Prepare(sqlite3* db, const std::wstring& sql) {
  m_pDb = db;
  if (m_bStmtOpen == 1) {
    m_bStmtOpen = 0;
    m_nParamIndex = 1;
    m_nColumnIndex = 0;
    const int rc = sqlite3_finalize(m_pStmt);
    m_pStmt = nullptr;
    // SQLite's finalize repeats the error of the statement's last step. In that case the new SQL
    // is not prepared, and a further call starts with no open statement.
    if (rc != SQLITE_OK) return rc;
  }
  // Set even if the prepare below fails; the next call then finalizes a null pointer, which does
  // nothing.
  m_bStmtOpen = 1;
  m_strSql = sql;
  const std::string text = DiskUtil::Utf8FromWS(sql);
  return sqlite3_prepare_v2(db, text.c_str(), static_cast<int>(text.size()), &m_pStmt, nullptr);
}

// An unsigned 64-bit 18446744073709551615 is stored as -1, and Sqlite3ColumnUInt64 turns it back.
int CDataBaseAdapter::BindInt64(int64_t value) {
  return sqlite3_bind_int64(m_pStmt, BindIndex(), value);
}

int CDataBaseAdapter::Sqlite3Bind(const std::wstring& value) {
  const std::string text = DiskUtil::Utf8FromWS(value);
  return sqlite3_bind_text(m_pStmt, BindIndex(), text.data(), static_cast<int>(text.size()),
                           SQLITE_TRANSIENT);
}

int CDataBaseAdapter::Sqlite3Bind(const wchar_t* value) {
  // A null pointer is stored as NULL, while an empty string is stored as empty text.
  if (!value) return Sqlite3BindNull();
  return Sqlite3Bind(std::wstring(value));
}

int CDataBaseAdapter::Sqlite3BindBLOB(const void* data, const uint32_t& size) {
  return sqlite3_bind_blob(m_pStmt, BindIndex(), data, static_cast<int>(size), SQLITE_STATIC);
}

int CDataBaseAdapter::Sqlite3BindNull() { return sqlite3_bind_null(m_pStmt, BindIndex()); }

int CDataBaseAdapter::Sqlite3Step() {
  m_nColumnIndex = 0;
  return sqlite3_step(m_pStmt);
}

// The cursor moves even when nothing is written, so later reads stay on their columns. A variable
// reused from row to row keeps its earlier value when the column is NULL.
void CDataBaseAdapter::Sqlite3ColumnInt(int& out) {
  const int column = m_nColumnIndex++;
  if (m_pStmt && sqlite3_column_type(m_pStmt, column) == SQLITE_INTEGER)
    out = sqlite3_column_int(m_pStmt, column);
}

void CDataBaseAdapter::Sqlite3ColumnUInt64(uint64_t& out) {
  const int column = m_nColumnIndex++;
  if (m_pStmt && sqlite3_column_type(m_pStmt, column) == SQLITE_INTEGER)
    out = static_cast<uint64_t>(sqlite3_column_int64(m_pStmt, column));
}

void CDataBaseAdapter::Sqlite3ColumnInt64(int64_t& out) {
  const int column = m_nColumnIndex++;
  if (m_pStmt && sqlite3_column_type(m_pStmt, column) == SQLITE_INTEGER)
    out = sqlite3_column_int64(m_pStmt, column);
}

void CDataBaseAdapter::Sqlite3ColumnString(std::wstring& out) {
  const int column = m_nColumnIndex++;
  if (m_pStmt && sqlite3_column_type(m_pStmt, column) == SQLITE_TEXT)
    out = Decode(reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, column)));
}

const unsigned char* CDataBaseAdapter::Sqlite3ColumnBLOB(uint32_t& size) {
  const int column = m_nColumnIndex++;
  if (!m_pStmt) {
    size = 0;
    return nullptr;
  }
  // The blob is fetched before its size, the order in which SQLite keeps the pointer and the byte
  // count in step.
  const void* data = sqlite3_column_blob(m_pStmt, column);
  size = static_cast<uint32_t>(sqlite3_column_bytes(m_pStmt, column));
  return static_cast<const unsigned char*>(data);
}

void CDataBaseAdapter::Sqlite3ColumnStringForColumnName(std::wstring& out) {
  if (m_pStmt && sqlite3_column_type(m_pStmt, 1) == SQLITE_TEXT) {
    out = Decode(reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, 1)));
    return;
  }
  ++m_nColumnIndex;
}

// Bound values survive a reset: a parameter not bound again keeps its old value in the next run.
int CDataBaseAdapter::Sqlite3ResetStmt() {
  m_nParamIndex = 1;
  m_nColumnIndex = 0;
  return sqlite3_reset(m_pStmt);
}

int CDataBaseAdapter::Sqlite3FinalizeStmt() {
  m_bStmtOpen = 0;
  m_nParamIndex = 1;
  m_nColumnIndex = 0;
  const int rc = sqlite3_finalize(m_pStmt);
  // Cleared so that a second finalize does nothing and column reads see no statement.
  m_pStmt = nullptr;
  return rc;
}

int CDataBaseAdapter::ColumnCount() const { return m_pStmt ? sqlite3_column_count(m_pStmt) : 0; }

// Uses the connection of the latest Sqlite3Prepare; ExecSqlite3 does not set it, so without a
// prepare the result is 0.
int64_t CDataBaseAdapter::LastInsertRowId() const { return Sqlite3GetLastInsertId(m_pDb); }

int64_t CDataBaseAdapter::Sqlite3GetLastInsertId(sqlite3* db) {
  return db ? sqlite3_last_insert_rowid(db) : 0;
}

std::wstring CDataBaseAdapter::QuoteName(const std::wstring& name) {
  // Back quotes: unlike double quotes, SQLite never reads an unknown name in them as a string.
  std::wstring out = L"`";
  for (wchar_t c : name) {
    // A name a`b comes out as `a``b`.
    if (c == L'`') out += L'`';
    out += c;
  }
  out += L'`';
  return out;
}

void CDataBaseAdapter::DoubleQuotes(std::wstring& value) {
  std::wstring out;
  out.reserve(value.size());
  for (wchar_t c : value) {
    // Turns it's into it''s; the enclosing quotes are left to the caller.
    if (c == L'\'') out += L'\'';
    out += c;
  }
  value.swap(out);
}

void CDataBaseAdapter::ApplyBusyTimeout(sqlite3* db) {
  if (db) sqlite3_busy_timeout(db, g_busyTimeoutMs.load());
}

// Connections that already have a timeout keep it; the new value counts from the next
// ApplyBusyTimeout.
void CDataBaseAdapter::SetBusyTimeoutMs(int ms) { g_busyTimeoutMs.store(ms < 0 ? 0 : ms); }

int CDataBaseAdapter::BusyTimeoutMs() { return g_busyTimeoutMs.load(); }

int CDataBaseAdapter::EnsureTable(sqlite3* db, const std::wstring& table,
                                  const std::vector<std::wstring>& columns,
                                  const std::wstring& createSql) {
  if (!db) return SQLITE_ERROR;
  // Read the layout; a failure here says nothing about the table, so nothing is dropped.
  int count = 0;
  CDataBaseAdapter probe(kInt);
  int rc = probe.ExecSqlite3(
      db, L"select count(*) from sqlite_master where type='table' and name=?;", {table}, &count);
  if (rc != SQLITE_OK) return rc;
  CDataBaseAdapter run(kNone);
  if (count == 0) return run.ExecSqlite3(db, createSql, nullptr);

  Rows info;
  CDataBaseAdapter layout(kVector);
  rc = layout.ExecSqlite3(db, L"select name from pragma_table_info(?);", {table}, &info);
  if (rc != SQLITE_OK) return rc;
  std::set<std::wstring> present;
  for (const auto& row : info) {
    if (!row.empty()) present.insert(FoldName(row[0]));
  }
  // Extra columns are accepted: expecting devid, a table with DevId and note matches.
  bool matches = !present.empty();
  for (const std::wstring& c : columns) {
    if (!present.count(FoldName(c))) matches = false;
  }
  if (matches) return SQLITE_OK;
  // A confirmed mismatch: the table is rebuilt to the expected layout.
  rc = run.ExecSqlite3(db, L"drop table if exists " + QuoteName(table) + L";", nullptr);
  if (rc != SQLITE_OK) return rc;
  return run.ExecSqlite3(db, createSql, nullptr);
}

}  // namespace VurUrar

/*
 * Opens SQLite connections, runs prepared statements and walks their rows, turning failures into
 * Error values. A Statement keeps its first error and skips later binds and runs, so a chain of
 * binds needs one check at the end. executeQuery passes the raw connection and statement pointers
 * and the error to a ResultSet, which owns neither. The Statement must therefore outlive its
 * cursor, and the Database its statements. Bind first, then run, and call reset before binding
 * values for another run.
 */
#include "kalderCore/public/common/Sqlite.h"

#include <sqlite3.h>

#include <cstring>

#include "kalderCore/public/common/TextConv.h"
#include "platform/win/sqlite_file.h"

namespace kalder {
namespace db {

namespace {

// Each connection's page cache: 512 KiB.
const char kPageCachePragma[] = "PRAGMA cache_size=-512";

// With a connection the text is that of its latest failed call, so call this before anything else
// uses the connection.
void raiseDb(Error& error, sqlite3* db, int rc, const char* function, int line) {
    std::wstring text = builtinString(kTextDatabaseError);
    if (db)
        text += fromUtf8(sqlite3_errmsg(db));
    else
        text += fromUtf8(sqlite3_errstr(rc));
    // Only the low byte of an extended result code is kept: 266 (a read error) becomes 10, the
    // general I/O error.
    error.set(kErrorDatabaseBase + (rc & 0xFF), text);
    error.setLocation(__FILE__, function, line);
}

}  // namespace

// On failure the handle stays null and the error is set; on success the caller's error is left as
// it came.
Database::Database(const FilePath& path, Error& error, int flags) {
    sqlite3* db = nullptr;
    // The engine's databases are its own files: a FIFO or link put in the place of one of them
    // (or of its journal or log) is refused before SQLite would wait on it for ever.
    std::string culprit;
    if (winplat::CheckSqliteFiles(path.toUtf8(), &culprit) != 0) {
        error.set(kErrorDatabaseBase + SQLITE_CANTOPEN,
                  builtinString(kTextDatabaseError) + L"not a regular file: " + fromUtf8(culprit));
        error.setLocation(__FILE__, __PRETTY_FUNCTION__, __LINE__);
        handle_ = nullptr;
        return;
    }
    const int rc = sqlite3_open_v2(path.toUtf8().c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        // A lock held by another connection is waited for up to 30 seconds before a call fails as
        // busy.
        sqlite3_busy_timeout(db, 30000);
        // The engine's files are read in order or a row at a time and the kernel caches their
        // pages anyway: a small page cache per connection keeps a large tree's daemon small
        // (SQLite's default of 2 MiB a connection adds up over the process's connections).
        sqlite3_exec(db, kPageCachePragma, nullptr, nullptr, nullptr);
        handle_ = db;
        return;
    }
    // SQLite usually hands back a connection even when opening fails. Its message must be read
    // before the close, and the close is needed to release it.
    raiseDb(error, db, rc, __PRETTY_FUNCTION__, __LINE__);
    if (db) sqlite3_close(db);
    handle_ = nullptr;
}

// SQLite refuses to close a connection that still has unfinalized statements, so these must be
// gone first.
Database::~Database() {
    if (handle_) sqlite3_close(handle_);
}

Statement::Statement(Database* database, const std::wstring& sql) {
    db_ = database ? database->handle() : nullptr;
    const std::string text = toUtf8(sql);
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, text.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        raiseDb(error_, db_, rc, __PRETTY_FUNCTION__, __LINE__);
        if (stmt) sqlite3_finalize(stmt);
        stmt_ = nullptr;
        db_ = nullptr;
        return;
    }
    stmt_ = stmt;
}

Statement::~Statement() { finalize(); }

// Clearing the pointers lets the destructor run after an explicit call. A ResultSet made earlier
// still holds the old pointer and must not be used any more.
void Statement::finalize() {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_ = nullptr;
}

void Statement::fail(int rc, int line) { raiseDb(error_, db_, rc, "kalder::db::Statement", line); }

// Parameter indexes start at 1, while the columns of a ResultSet start at 0. The text ends at its
// first zero character.
Statement& Statement::bindText(int index, const std::wstring& value) {
    if (error_.code() != 0) return *this;
    text_.clear();
    appendUtf8(text_, value);
    const int rc = sqlite3_bind_text(stmt_, index, text_.c_str(), -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc, __LINE__);
    return *this;
}

Statement& Statement::bindInt32(int index, int value) {
    if (error_.code() != 0) return *this;
    const int rc = sqlite3_bind_int(stmt_, index, value);
    if (rc != SQLITE_OK) fail(rc, __LINE__);
    return *this;
}

Statement& Statement::bindInt64(int index, int64_t value) {
    if (error_.code() != 0) return *this;
    const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) fail(rc, __LINE__);
    return *this;
}

// A non-null pointer with size 0 binds an empty blob, not NULL.
Statement& Statement::bindBlob(int index, const unsigned char* data, unsigned int size) {
    if (error_.code() != 0) return *this;
    const int rc = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc, __LINE__);
    return *this;
}

// Meant for statements without rows: a returned row is code 100 and is reported as 22000100.
bool Statement::execute() {
    if (error_.code() != 0) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return true;
    fail(rc, __LINE__);
    return false;
}

bool Statement::execute(Error& error) {
    const bool ok = execute();
    if (!ok) error = error_;
    return ok;
}

void Statement::reset() {
    if (!stmt_) return;  // a statement that failed to prepare stays failed
    // Resetting alone keeps the old bindings, hence the second call; a parameter not bound again
    // is then NULL. The result is ignored because it only repeats the error of the last step.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    error_.clear();
}

// Nothing is stepped yet. The error is copied, so a failed bind makes the first moveNext return
// false, and later failures show in the ResultSet's error, not the Statement's.
ResultSet Statement::executeQuery() {
    auto query = std::make_shared<_db_query>();
    query->db = db_;
    query->stmt = stmt_;
    query->row = -1;
    query->error = error_;
    return ResultSet(query);
}

// False means either the end or a failure; error() tells which. Rows count from 0, as the counter
// starts at -1. Stop at the first false, since another step after the end can start the query
// over.
bool ResultSet::moveNext() {
    _db_query& q = *query_;
    if (q.error.code() != 0) return false;
    const int rc = sqlite3_step(q.stmt);
    if (rc == SQLITE_ROW) {
        ++q.row;
        return true;
    }
    if (rc == SQLITE_DONE) return false;
    raiseDb(q.error, q.db, rc, __PRETTY_FUNCTION__, __LINE__);
    return false;
}

std::wstring ResultSet::getText(int column) const {
    const unsigned char* text = sqlite3_column_text(query_->stmt, column);
    // SQL NULL and an empty text both come back as an empty string.
    if (!text) return std::wstring();
    return fromUtf8(reinterpret_cast<const char*>(text));
}

SizedBytes ResultSet::getBlob(int column) const {
    const int n = sqlite3_column_bytes(query_->stmt, column);
    if (n > 0) {
        // The bytes belong to SQLite and last only until the next step, reset or finalize, so a
        // caller that keeps them longer must copy them.
        const void* data = sqlite3_column_blob(query_->stmt, column);
        return std::make_shared<_sized_bytes>(static_cast<const unsigned char*>(data),
                                              static_cast<size_t>(n), false);
    }
    // NULL and an empty blob give four zero bytes, so data is never null, but a size of 4 does not
    // prove that the column held anything.
    unsigned char* zeros = new unsigned char[4]();
    return std::make_shared<_sized_bytes>(zeros, 4, true);
}

// Larger values keep their low 32 bits: 4294967297 reads as 1. NULL reads as 0.
int32_t ResultSet::getInt32(int column) const { return sqlite3_column_int(query_->stmt, column); }

int64_t ResultSet::getInt64(int column) const { return sqlite3_column_int64(query_->stmt, column); }

}  // namespace db
}  // namespace kalder

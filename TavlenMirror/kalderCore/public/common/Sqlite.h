// Thin SQLite wrapper of the engine: a connection, a prepared statement with parameter
// binding and a forward cursor over rows. SQLite failures become 22000000 + the result code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kalder {

// A block of bytes shared by pointer; it frees its memory only when it owns it.
struct _sized_bytes {
    const unsigned char* data = nullptr;
    size_t size = 0;
    bool owned = false;
    _sized_bytes(const unsigned char* d, size_t n, bool own) : data(d), size(n), owned(own) {}
    ~_sized_bytes() {
        if (owned) delete[] data;
    }
    _sized_bytes(const _sized_bytes&) = delete;
    _sized_bytes& operator=(const _sized_bytes&) = delete;
};
using SizedBytes = std::shared_ptr<_sized_bytes>;

namespace db {

// Read-write, create when missing, serialized.
const int kOpenFlags = 0x10006;

class Database {
public:
    Database(const FilePath& path, Error& error, int flags = kOpenFlags);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    sqlite3* handle() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

struct _db_query {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int32_t row = -1;
    Error error;
};

class ResultSet {
public:
    explicit ResultSet(std::shared_ptr<_db_query> query) : query_(std::move(query)) {}
    bool moveNext();
    std::wstring getText(int column) const;
    SizedBytes getBlob(int column) const;
    int32_t getInt32(int column) const;
    int64_t getInt64(int column) const;
    const Error& error() const { return query_->error; }
    int32_t row() const { return query_->row; }

private:
    std::shared_ptr<_db_query> query_;
};

class Statement {
public:
    Statement(Database* database, const std::wstring& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bindText(int index, const std::wstring& value);
    Statement& bindInt32(int index, int value);
    Statement& bindInt64(int index, int64_t value);
    // A null pointer binds SQL NULL.
    Statement& bindBlob(int index, const unsigned char* data, unsigned int size);

    // Steps once; true when the statement finished (a returned row counts as a failure).
    bool execute();
    // As above; on false the statement's error is copied into `error`.
    bool execute(Error& error);
    ResultSet executeQuery();
    // Makes a prepared statement ready to run again with new values: bindings and the error of
    // its last run are cleared. A statement that failed to prepare stays failed.
    void reset();
    void finalize();

    const Error& error() const { return error_; }

private:
    void fail(int rc, int line);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    Error error_;
    std::string text_;  // UTF-8 of the text being bound; SQLite copies it, the memory is reused
};

}  // namespace db
}  // namespace kalder

/*
 * Redirects a test's environment to a throwaway folder and fills it with the files and databases
 * that the shell code reads. A TempHome has to be made before anything touches the registry or the
 * runtime folder, and has to outlive that use. WriteStateDb then builds both SQLite files, with
 * Exec turning a failed statement into an exception, and Touch adds the real files beside them.
 * The environment variables are shared by the whole process, so only one TempHome can be in effect
 * at a time.
 */
#pragma once
// Test helpers: a temporary home (registry, runtime folder) and the engine's two state
// databases of a sync folder, written with the engine's own table statements.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/registry.h"

namespace shelltest {

// The primary key compares without regard to ASCII case, so "A.txt" and "a.txt" are the same row
// in either table.
const char kBaselineCreate[] =
    "CREATE TABLE IF NOT EXISTS _baseline_content_ (_path_ TEXT NOT NULL PRIMARY KEY COLLATE "
    "NOCASE, _type_ INT NOT NULL, _dgst_ TEXT, _size_ BIGINT NOT NULL, _left_ BLOB, _rght_ BLOB);";
const char kStateBookCreate[] =
    "CREATE TABLE IF NOT EXISTS _kd_state_book_ (_path_ TEXT NOT NULL PRIMARY KEY COLLATE "
    "NOCASE, _stat_ INT NOT NULL);";

inline std::string Narrow(const std::wstring& w) { return winplat::WideToUtf8(w); }
inline std::wstring Wide(const std::string& s) { return winplat::Utf8ToWide(s); }

// A fresh HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR; removed on destruction.
class TempHome {
 public:
  TempHome() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the six X characters
    // in place.
    char tmpl[] = "/tmp/shell-test-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/data");
    std::filesystem::create_directories(root + "/run");
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("TAVLEN_MACHINE_REGISTRY", (root + "/machine.db").c_str(), 1);
    // Closes registry files still open from an earlier home, so that the next access opens those
    // of this one.
    winplat::RegistryCloseFiles();
  }
  ~TempHome() {
    // The registry files lie below root, so they are closed before the folder is removed.
    winplat::RegistryCloseFiles();
    // With an error code remove_all reports a failure there and does not throw, which a destructor
    // must not do.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root;
};

inline void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is SQLite's own allocation: it is copied first, then freed, and only the copy
    // travels with the exception.
    std::string text = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(text);
  }
}

// Writes (replacing) the baseline rows and the state book rows of a database folder.
inline void WriteStateDb(const std::string& dbFolder, const std::vector<std::string>& baseline,
                         const std::vector<std::pair<std::string, int>>& book) {
  std::filesystem::create_directories(dbFolder);
  sqlite3* db = nullptr;
  sqlite3_open((dbFolder + "/baseline.db").c_str(), &db);
  Exec(db, kBaselineCreate);
  // The delete and the inserts share one transaction, so another connection sees the old rows or
  // the new ones, never a half-filled table.
  Exec(db, "BEGIN; DELETE FROM _baseline_content_;");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO _baseline_content_ VALUES(?, 0, '', 0, NULL, NULL)", -1, &st,
                     nullptr);
  for (const std::string& path : baseline) {
    // SQLite numbers parameters from 1. SQLITE_TRANSIENT makes it take its own copy of the text.
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    // A statement that has been stepped must be reset before the next path can be bound to it.
    sqlite3_reset(st);
  }
  // Comes before the close, because sqlite3_close refuses a connection that still has open
  // statements.
  sqlite3_finalize(st);
  Exec(db, "COMMIT;");
  sqlite3_close(db);
  sqlite3_open((dbFolder + "/syncjour.db").c_str(), &db);
  Exec(db, kStateBookCreate);
  Exec(db, "BEGIN; DELETE FROM _kd_state_book_;");
  sqlite3_prepare_v2(db, "INSERT INTO _kd_state_book_ VALUES(?, ?)", -1, &st, nullptr);
  for (const auto& row : book) {
    sqlite3_bind_text(st, 1, row.first.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, row.second);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT;");
  sqlite3_close(db);
}

inline void Touch(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "x";
}

}  // namespace shelltest

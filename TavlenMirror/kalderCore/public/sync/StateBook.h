// The state book: the last sync state of every path of a sync root, in syncjour.db.
// Writes are buffered and reach the file in batches, one exclusive transaction each.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/Sqlite.h"

namespace kalder {

// Per-path states.
struct SyncRecord {
    enum : int {
        None = 0,      // no state; recorded, it deletes the row
        Pending = 10,  // resolved, waiting to be applied
        Syncing = 20,  // handed to its applier
        Synced = 30,
        Removed = 40,
        Failed = 50,
    };
};

class StateBook {
public:
    static const wchar_t* const kTableName;  // "_kd_state_book_"
    static const wchar_t* const kFileName;   // "syncjour.db"
    static const int64_t kBatchSize = 100;   // the put after this many commits

    // Null with `error` set when the file cannot be opened, the table not made or not read.
    static std::unique_ptr<StateBook> open(const FilePath& path, Error& error);
    // Commits, then closes the database.
    ~StateBook();
    StateBook(const StateBook&) = delete;
    StateBook& operator=(const StateBook&) = delete;

    void put(const FilePath& path, int value);
    int get(const FilePath& path);
    // Writes the pending values in one transaction. When the transaction cannot begin or
    // commit they stay pending (and unknown to the committed map) for the next commit.
    void commit();
    // Forgets everything and empties the table.
    void clear();

    size_t pendingCount();
    // The open connection (tests adjust its busy wait).
    db::Database* database() { return db_.get(); }

private:
    StateBook(const FilePath& path, Error& error);

    using StateMap = std::map<FilePath, int, FilePathLess>;
    std::shared_ptr<db::Database> db_;
    StateMap committed_;
    StateMap pending_;
    std::recursive_mutex mutex_;
    int64_t putCount_ = 0;
};

}  // namespace kalder

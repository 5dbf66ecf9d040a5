// The state book: the last sync state of every path of a sync root, in syncjour.db.
// Writes are buffered and reach the file in batches, one exclusive transaction each: when
// kMaxPending paths wait, or at the first put once the oldest waiting value is kMaxPendingMillis
// old; besides, the owner commits at the points where the file must be whole (the end of a run,
// its flush period, closing). Reads answer waiting values as if they were written.
#pragma once

#include <cstdint>
#include <functional>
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
    // A put that leaves this many paths waiting commits them.
    static constexpr size_t kMaxPending = 8192;
    // A put commits when the oldest waiting value is this old (by the book's clock). A batch
    // that could not be written is retried after as many more paths or as much more time.
    static constexpr int64_t kMaxPendingMillis = 1000;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;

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
    // For tests: replaces the clock of the age bound (a steady clock until then).
    void setClock(Clock clock);
    // The open connection (tests adjust its busy wait).
    db::Database* database() { return db_.get(); }

private:
    StateBook(const FilePath& path, Error& error);

    using StateMap = std::map<FilePath, int, FilePathLess>;
    std::shared_ptr<db::Database> db_;
    StateMap committed_;
    StateMap pending_;
    std::recursive_mutex mutex_;
    Clock clock_;
    // The next commit is due when this many paths wait or at this clock time, whichever comes
    // first; both move on at every commit, also one that could not write.
    size_t commitAtCount_ = kMaxPending;
    int64_t commitAtTime_ = 0;
};

}  // namespace kalder

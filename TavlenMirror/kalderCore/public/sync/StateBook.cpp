/*
 * Keeps one integer per path in an SQLite table, behind two maps in memory. Opening loads the rows
 * into committed_; put() changes only pending_ and calls commit() when a limit is reached, and
 * commit() moves the values to committed_ after the transaction has succeeded. get() reads the
 * maps alone. The mutex is recursive because put() and the destructor call commit() while holding
 * it.
 */
#include "kalderCore/public/sync/StateBook.h"

#include <string>

#include "kalderCore/public/common/Looper.h"

namespace kalder {

const wchar_t* const StateBook::kTableName = L"_kd_state_book_";
const wchar_t* const StateBook::kFileName = L"syncjour.db";

namespace {

// The column order matters: the constructor reads path and state as columns 0 and 1, and commit()
// binds them in this order.
const wchar_t* const kColumns = L"_path_, _stat_";

}  // namespace

std::unique_ptr<StateBook> StateBook::open(const FilePath& path, Error& error) {
    std::unique_ptr<StateBook> book(new StateBook(path, error));
    if (error.code() != 0) return nullptr;
    return book;
}

StateBook::StateBook(const FilePath& path, Error& error) : clock_(&steadyTimeMillis) {
    db_ = std::make_shared<db::Database>(path, error, db::kOpenFlags);
    if (error.code() != 0) return;
    {
        // NOCASE lets a replace or delete hit a row whose path differs only in ASCII case, so
        // Docs/A and docs/a share one row.
        db::Statement create(db_.get(),
                             std::wstring(L"CREATE TABLE IF NOT EXISTS ") + kTableName +
                                 L" (      _path_  TEXT    NOT NULL PRIMARY KEY COLLATE NOCASE, "
                                 L"_stat_  INT     NOT NULL " +
                                 L" );");
        if (!create.execute(error)) return;
    }
    db::Statement select(db_.get(),
                         std::wstring(L"SELECT ") + kColumns + L" FROM " + kTableName + L";");
    db::ResultSet rows = select.executeQuery();
    while (rows.moveNext()) committed_[FilePath(rows.getText(0))] = rows.getInt32(1);
    if (rows.error().code() != 0) error = rows.error();
}

StateBook::~StateBook() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    commit();
    db_.reset();
}

void StateBook::put(const FilePath& path, int value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A path differing only in case is the same key: the newest spelling is written.
    auto it = pending_.find(path);
    if (it != pending_.end()) pending_.erase(it);
    const int64_t now = clock_();
    // The first waiting value starts the age limit: put at 5000, it is due at 6000, and a put of
    // another path at 5400 does not move that. Putting the sole waiting path again restarts it.
    if (pending_.empty()) commitAtTime_ = now + kMaxPendingMillis;
    pending_[path] = value;
    // One transaction for many puts: a run writes three states for each path it touches.
    if (pending_.size() >= commitAtCount_ || now >= commitAtTime_) commit();
}

int StateBook::get(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A waiting 0 must hide the committed value, so pending_ is asked first. Unknown paths also
    // give 0.
    auto p = pending_.find(path);
    if (p != pending_.end()) return p->second;
    auto c = committed_.find(path);
    return c != committed_.end() ? c->second : 0;
}

void StateBook::commit() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (pending_.empty() || !db_) return;
    // Values that cannot be written now wait another full batch before a put retries them.
    commitAtCount_ = pending_.size() + kMaxPending;
    // Both limits move before the attempt, so a locked file is not retried on every put: after a
    // failure with 8192 waiting, the next try comes at 16384 paths or 1000 ms later.
    commitAtTime_ = clock_() + kMaxPendingMillis;
    Error error;
    {
        db::Statement begin(db_.get(), L"BEGIN EXCLUSIVE;");
        if (!begin.execute(error)) return;  // stays pending for the next commit
    }
    {
        db::Statement insert(db_.get(), std::wstring(L"INSERT OR REPLACE INTO ") + kTableName +
                                            L" (" + kColumns + L") VALUES (?, ?);");
        db::Statement remove(db_.get(),
                             std::wstring(L"DELETE FROM ") + kTableName + L" WHERE _path_= ? ;");
        for (const auto& entry : pending_) {
            db::Statement& s = entry.second != 0 ? insert : remove;
            s.reset();
            s.bindText(1, entry.first.wstring());
            if (entry.second != 0) s.bindInt32(2, entry.second);
            s.execute(error);  // a failing row does not stop the batch
        }
    }
    db::Statement end(db_.get(), L"COMMIT;");
    if (!end.execute(error)) {
        // Ends the failed transaction, since a BEGIN inside an open one would be refused.
        db::Statement rollback(db_.get(), L"ROLLBACK;");
        rollback.execute(error);
        return;  // the file keeps its rows; so does the committed map
    }
    for (const auto& entry : pending_) {
        // Erased first because assigning to an existing key would keep its old spelling; a 0 is
        // not entered again.
        auto it = committed_.find(entry.first);
        if (it != committed_.end()) committed_.erase(it);
        if (entry.second != 0) committed_[entry.first] = entry.second;
    }
    pending_.clear();
    commitAtCount_ = kMaxPending;
}

void StateBook::clear() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    pending_.clear();
    committed_.clear();
    // The time limit needs no reset, as the next put finds pending_ empty and sets it.
    commitAtCount_ = kMaxPending;
    if (!db_) return;
    db::Statement del(db_.get(), std::wstring(L"DELETE FROM ") + kTableName);
    del.execute();
}

size_t StateBook::pendingCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pending_.size();
}

void StateBook::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(&steadyTimeMillis);
    // Times of two clocks cannot be compared, so the limit is set anew from the new one.
    commitAtTime_ = clock_() + kMaxPendingMillis;
}

}  // namespace kalder

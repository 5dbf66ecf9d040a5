// The digest library: a persistent index of local files by content (path -> digest and
// digest -> one path), used to borrow local copies and to name recycled files.
// Changes wait in memory and are written back in one exclusive transaction when kMaxPending of
// them wait, at the first change once the oldest is kMaxPendingMillis old, on flush (the
// repository's end of a run) and on close. Look-ups answer waiting changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/Sqlite.h"

namespace kalder {

class DiskLibrary {
public:
    // A new library on the database file, or null with the error filled.
    static DiskLibrary* open(const FilePath& path, Error& error);
    ~DiskLibrary();  // writes back what is pending
    DiskLibrary(const DiskLibrary&) = delete;
    DiskLibrary& operator=(const DiskLibrary&) = delete;

    void add(const FilePath& path, const std::wstring& digest);
    void remove(const FilePath& path);
    std::wstring findByDigest(const std::wstring& digest);
    std::wstring digestOf(const FilePath& path);
    void flush();

    // Changes held in memory before a write-back is due.
    static constexpr int64_t kMaxPending = 8192;
    // A change writes back when the oldest waiting one is this old (by the library's clock).
    static constexpr int64_t kMaxPendingMillis = 1000;
    // Milliseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;
    // For tests: replaces the clock of the age bound (a steady clock until then).
    void setClock(Clock clock);

private:
    DiskLibrary() = default;
    struct Pending {
        FilePath path;
        bool removal = false;
    };
    void flushLocked();
    // Counts one change and writes back when a bound is reached.
    void countChange();

    std::shared_ptr<db::Database> database_;
    std::map<std::wstring, Pending> pending_;               // digest -> change
    std::map<std::wstring, std::wstring> stored_;           // digest -> path
    std::map<FilePath, std::wstring, FilePathLess> known_;  // path -> digest
    // Paths forgotten since the last write-back; their rows are deleted then, also rows that
    // were written by an earlier write-back.
    std::set<FilePath, FilePathLess> removed_;
    // Rows to write at the next write-back, one per path, so that two paths with one content
    // both get their row.
    std::map<FilePath, std::wstring, FilePathLess> rows_;
    std::recursive_mutex lock_;
    int64_t pendingCount_ = 0;
    Clock clock_;
    int64_t flushAt_ = 0;  // clock time at which a change writes back
};

// A path between double quotes, with '"' and '&' inside preceded by '&'.
std::wstring quotedPath(const FilePath& path);

}  // namespace kalder

// The digest library: a persistent index of local files by content (path -> digest and
// digest -> one path), used to borrow local copies and to name recycled files.
// Changes wait in memory and are written back in one exclusive transaction when kMaxPending of
// them wait, at the first change once the oldest is kMaxPendingMillis old, on flush (the
// repository's end of a run) and on close. Look-ups answer waiting changes.
// Opening reads every row (so an unreadable table fails there) but keeps them as their bytes;
// they are put into the maps at the first add, removal or look-up, so a run that asks nothing
// of the library does not pay for them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kalderCore/public/common/DigestValue.h"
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

    void add(const FilePath& path, const DigestValue& digest);
    void remove(const FilePath& path);
    std::wstring findByDigest(const DigestValue& digest);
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
    DiskLibrary();
    void flushLocked();
    // Counts one change and writes back when a bound is reached.
    void countChange();

    // The maps below hold each path once, as a counted compact text shared by both
    // directions, and each digest as its 20 bytes (DigestCache.cpp).
    struct Index;

    std::shared_ptr<db::Database> database_;
    std::unique_ptr<Index> index_;
    std::recursive_mutex lock_;
    int64_t pendingCount_ = 0;
    Clock clock_;
    int64_t flushAt_ = 0;  // clock time at which a change writes back
};

// A path between double quotes, with '"' and '&' inside preceded by '&'.
std::wstring quotedPath(const FilePath& path);

}  // namespace kalder

#include "kalderCore/public/common/DigestCache.h"

#include <chrono>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/Log.h"

namespace kalder {

namespace {
const wchar_t kTag[] = L"kd.DiskLib";
const wchar_t kCreate[] =
    L"CREATE TABLE IF NOT EXISTS _kd_disk_library_ (      _path_  TEXT    NOT NULL PRIMARY KEY "
    L"COLLATE NOCASE, _dgst_  TEXT    NOT NULL  );";
const wchar_t kSelect[] = L"SELECT _path_, _dgst_ FROM _kd_disk_library_;";
const wchar_t kInsert[] =
    L"INSERT OR REPLACE INTO _kd_disk_library_ (_path_, _dgst_) VALUES (?, ?);";
const wchar_t kDelete[] = L"DELETE FROM _kd_disk_library_ WHERE _path_= ? ;";

int64_t steadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

std::wstring quotedPath(const FilePath& path) {
    std::wstring out = L"\"";
    for (wchar_t c : path.wstring()) {
        if (c == L'"' || c == L'&') out += L'&';
        out += c;
    }
    out += L'"';
    return out;
}

DiskLibrary* DiskLibrary::open(const FilePath& path, Error& error) {
    std::unique_ptr<DiskLibrary> lib(new DiskLibrary());
    lib->clock_ = &steadyMillis;
    lib->database_ = std::make_shared<db::Database>(path, error);
    if (error.code() != 0) return nullptr;
    {
        db::Statement create(lib->database_.get(), kCreate);
        if (!create.execute(error)) return nullptr;
    }
    db::Statement select(lib->database_.get(), kSelect);
    db::ResultSet rows = select.executeQuery();
    while (rows.moveNext()) {
        const std::wstring p = rows.getText(0);
        const std::wstring d = rows.getText(1);
        lib->stored_[d] = p;
        lib->known_[p] = d;
    }
    if (rows.error().code() != 0) {
        error = rows.error();
        return nullptr;
    }
    return lib.release();
}

DiskLibrary::~DiskLibrary() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushLocked();
}

void DiskLibrary::add(const FilePath& path, const std::wstring& digest) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::wstring d = lowerAsciiDigest(digest);
    log(LogLevel::I, kTag, L"DiskLibrary + " + quotedPath(path) + L" [DIGEST] " + d);
    pending_[d] = Pending{path, false};
    known_[path] = d;
    rows_[path] = d;
    removed_.erase(path);
    countChange();
}

void DiskLibrary::remove(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = known_.find(path);
    if (it == known_.end()) return;
    const std::wstring d = it->second;
    known_.erase(it);
    auto p = pending_.find(d);
    if (p != pending_.end() && !p->second.removal && p->second.path == path)
        p->second.removal = true;
    rows_.erase(path);
    removed_.insert(path);
    countChange();
}

void DiskLibrary::countChange() {
    const int64_t now = clock_();
    if (pendingCount_++ == 0) flushAt_ = now + kMaxPendingMillis;
    // One transaction for many changes: a scan adds every new file it finds.
    if (pendingCount_ >= kMaxPending || now >= flushAt_) flushLocked();
}

void DiskLibrary::setClock(Clock clock) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    clock_ = clock ? std::move(clock) : Clock(&steadyMillis);
    flushAt_ = clock_() + kMaxPendingMillis;
}

std::wstring DiskLibrary::findByDigest(const std::wstring& digest) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const std::wstring d = lowerAsciiDigest(digest);
    auto p = pending_.find(d);
    if (p != pending_.end()) {
        const FilePath answer = p->second.removal ? FilePath() : p->second.path;
        log(LogLevel::I, kTag, L"DiskLibrary ! " + quotedPath(answer) + L" [DIGEST] " + d);
        return answer.wstring();
    }
    auto s = stored_.find(d);
    if (s != stored_.end()) {
        log(LogLevel::I, kTag, L"DiskLibrary !! " + quotedPath(s->second) + L" [DIGEST] " + d);
        return s->second;
    }
    log(LogLevel::I, kTag, L"DiskLibrary ! <FAILED> [DIGEST] " + d);
    return std::wstring();
}

std::wstring DiskLibrary::digestOf(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto it = known_.find(path);
    if (it == known_.end()) return std::wstring();
    log(LogLevel::I, kTag, L"DiskLibrary > " + quotedPath(path) + L" [DIGEST] " + it->second);
    return it->second;
}

void DiskLibrary::flush() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    flushLocked();
}

void DiskLibrary::flushLocked() {
    Error error;
    bool began = false;
    if (!rows_.empty() || !removed_.empty()) {
        db::Statement begin(database_.get(), L"BEGIN EXCLUSIVE;");
        began = begin.execute(error);
    }
    if (began) {
        // Removals first, so that a path added again after its removal keeps its new row.
        db::Statement del(database_.get(), kDelete);
        for (const auto& path : removed_) {
            del.reset();
            del.bindText(1, path.wstring());
            del.execute();
        }
    }
    for (const auto& item : pending_)
        if (!item.second.removal) stored_[item.first] = item.second.path.wstring();
    if (began) {
        db::Statement insert(database_.get(), kInsert);
        for (const auto& row : rows_) {
            insert.reset();
            insert.bindText(1, row.first.wstring()).bindText(2, row.second);
            insert.execute();
        }
    }
    pending_.clear();
    rows_.clear();
    removed_.clear();
    if (began) {
        db::Statement commit(database_.get(), L"COMMIT;");
        if (!commit.execute(error)) {
            db::Statement rollback(database_.get(), L"ROLLBACK;");
            rollback.execute(error);
        }
    }
    pendingCount_ = 0;
}

}  // namespace kalder

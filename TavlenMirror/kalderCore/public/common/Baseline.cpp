/*
 * Remembers for each path one entry with its type, size, digest and the metas of a left and a
 * right side, in memory and in a SQLite table. Entries lie in maps by parent folder, and a store
 * and its working copies share these maps until one of them changes. A working copy logs its
 * changes; commit writes the log in one transaction and then brings the store's memory to the same
 * state. A version number refuses copies overtaken by another commit, while a stamp tells whether
 * memory changed since the copy was made. Methods ending in Unsafe expect the caller to hold the
 * mutex.
 */
#include "kalderCore/public/common/Baseline.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <vector>

#include "kalderCore/public/common/MutableFileInfo.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

// NOCASE makes paths that differ just in ASCII case one key, so writing `A.txt` replaces the row
// of `a.txt`.
const wchar_t kCreateSql[] =
    L"CREATE TABLE IF NOT EXISTS _baseline_content_ (      _path_  TEXT    NOT NULL PRIMARY KEY "
    L"COLLATE NOCASE, _type_  INT     NOT NULL, _dgst_  TEXT            , _size_  BIGINT  NOT "
    L"NULL, _left_  BLOB            , _rght_  BLOB               );";
// Both loaders read the columns by position (0 path, 1 type, 2 size, 3 digest, 4 left, 5 right),
// so a change of order here must be made in kSelectSqlUtf8 and in both loaders as well.
const wchar_t kSelectSql[] =
    L"SELECT _path_, _type_, _size_, _dgst_, _left_, _rght_ FROM _baseline_content_;";
// The order of the placeholders is the order in which writeRow binds 1 to 6.
const wchar_t kInsertSql[] =
    L"INSERT OR REPLACE INTO _baseline_content_ (_path_, _type_, _size_, _dgst_, _left_, _rght_) "
    L"VALUES (?, ?, ?, ?, ?, ?);";
const wchar_t kDeleteSql[] = L"DELETE FROM _baseline_content_ WHERE _path_= ? ;";
const wchar_t kDeleteAllSql[] = L"DELETE FROM _baseline_content_";

// A missing meta is bound as an empty blob, which the loaders turn back into null. Both buffers
// end with this function while the row is executed later, so this relies on bindBlob taking its
// own copy of the bytes.
void bindMeta(db::Statement& st, int index, const FileMeta* meta) {
    if (!meta) {
        st.bindBlob(index, nullptr, 0);
        return;
    }
    // Metas are small: one pass into a buffer on the stack, a second only for a larger one.
    unsigned char small[256];
    // toBlob answers the size the meta needs even when the buffer is too small: 200 means the
    // bytes are in `small`, 300 means a second call with a buffer of 300.
    const unsigned int n = FileMeta::toBlob(meta, small, sizeof small);
    if (n <= sizeof small) {
        st.bindBlob(index, small, n);
        return;
    }
    std::vector<unsigned char> buffer(n);
    FileMeta::toBlob(meta, buffer.data(), n);
    st.bindBlob(index, buffer.data(), n);
}

// The meta of a blob column; null for an empty or unreadable blob.
FileMeta* readMeta(const db::ResultSet& rows, int column) {
    // The blob stays in a local so that its bytes live while fromBlob reads them. The caller owns
    // the meta returned.
    const SizedBytes blob = rows.getBlob(column);
    return FileMeta::fromBlob(blob->data, static_cast<unsigned>(blob->size));
}

// The query of kSelectSql again, in the encoding sqlite3_prepare_v2 takes.
const char kSelectSqlUtf8[] =
    "SELECT _path_, _type_, _size_, _dgst_, _left_, _rght_ FROM _baseline_content_;";

// A text column as ResultSet::getText answers it. A text of ASCII only (every digest, most
// paths) is widened in one pass; any other goes through the UTF-8 conversion.
std::wstring columnText(sqlite3_stmt* st, int column) {
    // The text is asked for before its length: sqlite3_column_bytes then counts the bytes of the
    // UTF-8 form just made. The pointer is good until the next step of the statement.
    const unsigned char* text = sqlite3_column_text(st, column);
    // SQL NULL, which the digest column allows, reads as an empty string.
    if (!text) return std::wstring();
    const int n = sqlite3_column_bytes(st, column);
    std::wstring out(static_cast<size_t>(n), L'\0');
    for (int i = 0; i < n; ++i) {
        const unsigned char c = text[i];
        // One such byte gives up the widened part and converts the whole text from its start: for
        // `ab` followed by a two-byte letter this happens at i = 2. A zero byte goes the same way
        // because fromUtf8 gets no length.
        if (c == 0 || c >= 0x80) return fromUtf8(reinterpret_cast<const char*>(text));
        out[static_cast<size_t>(i)] = static_cast<wchar_t>(c);
    }
    return out;
}

// The meta of a blob column; null for an empty or unreadable blob, as FileMeta::fromBlob of
// ResultSet::getBlob answers.
FileMeta* columnMeta(sqlite3_stmt* st, int column) {
    const void* data = sqlite3_column_blob(st, column);
    const int n = sqlite3_column_bytes(st, column);
    // SQLite answers a null pointer for a blob of length zero too, so NULL and empty both mean no
    // meta.
    if (!data || n <= 0) return nullptr;
    return FileMeta::fromBlob(static_cast<const unsigned char*>(data), static_cast<unsigned>(n));
}

bool runSql(db::Database* database, const wchar_t* sql, Error& error) {
    db::Statement st(database, sql);
    return st.execute(error);
}

}  // namespace

// ---- entries and infos -----------------------------------------------------------------

BaselineEntry::BaselineEntry(const FilePath& path, int type, int64_t size, const DigestValue& digest,
                             const FileMeta* left, const FileMeta* right)
    : path(path),
      type(type),
      size(size),
      digest(digest),
      left_(left ? left->clone() : nullptr),
      right_(right ? right->clone() : nullptr) {}

// Takes the metas over instead of cloning them, for the loaders, which have just built them and
// have no other use for them.
BaselineEntry::BaselineEntry(FilePath&& path, int type, int64_t size, DigestValue&& digest,
                             std::unique_ptr<FileMeta> left, std::unique_ptr<FileMeta> right)
    : path(std::move(path)),
      type(type),
      size(size),
      digest(std::move(digest)),
      left_(left.release()),
      right_(right.release()) {}

// The entry owns both metas, whether cloned or taken over; either may be null.
BaselineEntry::~BaselineEntry() {
    delete left_;
    delete right_;
}

// The entry gets clones of the metas, so the caller keeps its own.
BaselineEntryPtr BaseFileInfo::create(const FilePath& path, int type, int64_t size,
                                      const DigestValue& digest, const FileMeta* left,
                                      const FileMeta* right) {
    return std::make_shared<BaselineEntry>(path, type, size, digest, left, right);
}

// The left side decides path, type, size and digest, and the right one does so just when there is
// no left: sizes 10 and 12 give an entry of size 10. Each side keeps its own meta. With neither
// side the answer is null.
BaselineEntryPtr BaseFileInfo::fromSides(const FileInfoPtr& left, const FileInfoPtr& right) {
    const FileInfoPtr& source = left ? left : right;
    if (!source) return nullptr;
    return create(source->path(), source->type(), source->size(), source->digest(),
                  left ? left->meta() : nullptr, right ? right->meta() : nullptr);
}

// ---- views -----------------------------------------------------------------------------

class BaselineView : public FileView {
public:
    // Shows the baseline as one side sees it: the same entries, with `left` choosing the side each
    // info is made for.
    BaselineView(BaselineBase* owner, bool left) : owner_(owner), left_(left) {}

    FileInfoPtr find(const FilePath& path) override { return wrap(owner_->find(path)); }

    int listChildren(const FilePath& path, std::vector<FileInfoPtr>& out, bool recursive) override {
        return forEachChild(
            path, &out,
            [](void* ctx, const FileInfoPtr& info) {
                static_cast<std::vector<FileInfoPtr>*>(ctx)->push_back(info);
            },
            recursive);
    }

    int mapChildren(const FilePath& path, FileInfoMap& out, bool recursive) override {
        if (!recursive) {
            // The direct children come in path order, so each goes in at the end of `out`.
            std::lock_guard<std::recursive_mutex> lock(owner_->mutex_);
            // This reads the owner's index directly, hence the lock above. No caller's code runs
            // in the loop, so the folder need not be held by a pointer of its own as in
            // visitChildren.
            auto it = owner_->folders_->find(path);
            if (it == owner_->folders_->end()) return 0;
            int count = 0;
            for (const auto& child : *it->second) {
                ++count;
                FileInfoPtr info = wrap(child.second);
                // The end is just a hint: if `out` already holds later paths the insert takes
                // longer but lands in the right place, and an info already there for the path is
                // replaced.
                if (info) out.insert_or_assign(out.end(), info->path(), std::move(info));
            }
            return count;
        }
        // With subfolders the infos come folder by folder, not in one path order, so each is
        // placed by an ordinary lookup.
        return forEachChild(
            path, &out,
            [](void* ctx, const FileInfoPtr& info) {
                if (info) (*static_cast<FileInfoMap*>(ctx))[info->path()] = info;
            },
            recursive);
    }

    int forEachChild(const FilePath& path, void* context, FileInfoVisitor visitor,
                     bool recursive) override {
        // Without a visitor the children are merely counted and no infos are built.
        if (!visitor) return owner_->forEachChild(path, nullptr, nullptr, recursive);
        struct Ctx {
            BaselineView* self;
            void* context;
            FileInfoVisitor visitor;
        } ctx{this, context, visitor};
        // The visitor gets its state through the context pointer, so the view and the caller's
        // visitor travel in `ctx`. It may live on the stack because every call is made before
        // forEachChild returns.
        return owner_->forEachChild(
            path, &ctx,
            [](void* c, const BaselineEntryPtr& entry) {
                Ctx* x = static_cast<Ctx*>(c);
                x->visitor(x->context, x->self->wrap(entry));
            },
            recursive);
    }

    // Null when no shared_ptr owns the baseline, as with the plain pointer Baseline::create
    // returns; the caller must then keep the baseline alive by other means.
    std::shared_ptr<const void> keepAlive() const override {
        return std::shared_ptr<const void>(owner_->weak_from_this().lock());
    }

private:
    FileInfoPtr wrap(const BaselineEntryPtr& entry) const {
        if (!entry) return nullptr;
        return std::make_shared<BaseFileInfo>(entry, left_);
    }
    // A plain pointer, since the baseline owns its views: a shared_ptr back would form a cycle and
    // neither would be freed.
    BaselineBase* owner_;
    bool left_;
};

// ---- in-memory baseline ----------------------------------------------------------------

BaselineBase::BaselineBase()
    : folders_(std::make_shared<FolderIndex>()),
      left_(std::make_shared<BaselineView>(this, true)),
      right_(std::make_shared<BaselineView>(this, false)) {}

BaselineBase::~BaselineBase() = default;

// Lets a folder be looked up by a piece of a longer path without building a string for it. Both
// mixed overloads must order paths exactly as the index orders its keys, or lookups would miss
// folders that are there.
bool BaselineBase::FolderLess::operator()(const FilePath& a, const PathSpan& b) const {
    const std::wstring& t = a.wstring();
    return comparePathText(t.data(), static_cast<ptrdiff_t>(t.size()), b.text,
                           static_cast<ptrdiff_t>(b.length), false) < 0;
}

bool BaselineBase::FolderLess::operator()(const PathSpan& a, const FilePath& b) const {
    const std::wstring& t = b.wstring();
    return comparePathText(a.text, static_cast<ptrdiff_t>(a.length), t.data(),
                           static_cast<ptrdiff_t>(t.size()), false) < 0;
}

// The span points into the string of `path` and is valid just as long as that string is.
// `/a/b.txt` gives `/a`, `/a` gives `/`, and `a.txt` gives the empty span, which is the key of the
// top folder.
BaselineBase::PathSpan BaselineBase::parentSpan(const FilePath& path) {
    // The same cuts as FilePath::parentString.
    const std::wstring& s = path.wstring();
    const PathSpan none{s.data(), 0};
    if (s.empty()) return none;
    const size_t pos = s.find_last_of(FilePath::kSeparator);
    if (pos == std::wstring::npos) return none;
    // Without this test `/` would come out as its own parent.
    if (s.find_first_not_of(FilePath::kSeparator) == std::wstring::npos) return none;  // "/"
    // A run of separators counts as one: in `a//b` the last is at 2 and `end` moves back to 1,
    // giving `a`.
    size_t end = pos;
    while (end > 0 && s[end - 1] == FilePath::kSeparator) --end;
    if (end == 0) return PathSpan{s.data(), 1};  // "/"
    return PathSpan{s.data(), end};
}

BaselineEntryPtr BaselineBase::find(const FilePath& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The root has no parent folder to be found in, so it is kept apart from the maps.
    if (path.empty()) return root_;
    auto folder = folders_->find(parentSpan(path));
    if (folder == folders_->end()) return nullptr;
    auto it = folder->second->find(path);
    return it == folder->second->end() ? nullptr : it->second;
}

// The caller holds the mutex. The folder itself is neither passed to the callback nor counted, and
// a parent comes before its children.
int BaselineBase::visitChildren(const FilePath& path, bool recursive,
                                const EntryCallback* callback) {
    auto it = folders_->find(path);
    if (it == folders_->end() || it->second->empty()) return 0;
    // A plain count needs no walk.
    if (!callback && !recursive) return static_cast<int>(it->second->size());
    // The folder is held while it is visited: a callback may change this baseline.
    const FolderPtr folder = it->second;
    // The extra holder makes ownFolder copy the map before a change, so the loop goes on over the
    // old one: if the callback for `a` removes `b`, `b` is still visited.
    int count = 0;
    for (const auto& child : *folder) {
        if (callback) (*callback)(child.second);
        ++count;
        // The walk goes down through folder entries. After `a` is removed, `a/x` no longer shows
        // up in a recursive listing from the top, though find still returns it.
        if (recursive && child.second && child.second->type == kTypeFolder)
            count += visitChildren(child.first, true, callback);
    }
    return count;
}

int BaselineBase::listChildren(const FilePath& path, std::vector<BaselineEntryPtr>& out,
                               bool recursive) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    EntryCallback cb = [&out](const BaselineEntryPtr& e) { out.push_back(e); };
    return visitChildren(path, recursive, &cb);
}

int BaselineBase::mapChildren(const FilePath& path, BaselineEntryMap& out, bool recursive) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Entries already in `out` stay unless a child has the same path. The count returned is of
    // children visited, not the size of `out`.
    EntryCallback cb = [&out](const BaselineEntryPtr& e) {
        if (e) out[e->path] = e;
    };
    return visitChildren(path, recursive, &cb);
}

int BaselineBase::forEachChild(const FilePath& path, void* context, BaselineEntryVisitor visitor,
                               bool recursive) {
    // The visitor runs under this lock on the calling thread; the mutex is recursive, so it may
    // call back into the baseline.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!visitor) return visitChildren(path, recursive, nullptr);
    EntryCallback cb = [context, visitor](const BaselineEntryPtr& e) { visitor(context, e); };
    return visitChildren(path, recursive, &cb);
}

FileView* BaselineBase::leftView() { return left_.get(); }
FileView* BaselineBase::rightView() { return right_.get(); }

int BaselineBase::size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The root counts as an entry: a newly created store answers 1.
    return count_;
}

// Folders are kept with size 0 and no digest, whatever the caller passes: one given as 4096 bytes
// is replaced by a new entry with clones of its metas. Other entries come back as the same
// pointer.
BaselineEntryPtr BaselineBase::normalizeEntry(const BaselineEntryPtr& entry) {
    if (entry && entry->type == kTypeFolder && (entry->size != 0 || !entry->digest.empty()))
        return BaseFileInfo::create(entry->path, kTypeFolder, 0, DigestValue(), entry->leftMeta(),
                                    entry->rightMeta());
    return entry;
}

// First of two levels of copy on write. Copying the index copies pointers, not folder maps; those
// become shared by both indexes, which ownFolder then sees in their use counts.
void BaselineBase::ownIndex() {
    // Sharers only read the maps; a count of one means no one else can see them any more.
    if (folders_.use_count() > 1) folders_ = std::make_shared<FolderIndex>(*folders_);
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader let go
}

// Returns the map of the folder that holds `path`, ready to be written, and creates it if missing.
// Iterators into the index taken before this call may belong to the old, shared index and must not
// be used afterwards.
BaselineBase::Folder& BaselineBase::ownFolder(const FilePath& path) {
    ownIndex();
    const PathSpan parent = parentSpan(path);
    // lower_bound gives the folder or, if it is missing, the place it belongs, which then serves
    // as the hint for the insert.
    auto it = folders_->lower_bound(parent);
    if (it == folders_->end() || FolderLess()(parent, it->first))
        it = folders_->emplace_hint(it, path.parentString(), nullptr);
    FolderPtr& folder = it->second;
    if (!folder) {
        folder = std::make_shared<Folder>();
    } else if (folder.use_count() > 1) {
        // Just this folder's map is copied; the other holders go on reading the old one.
        folder = std::make_shared<Folder>(*folder);
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *folder;
}

// Costs the same for any number of entries, as a single index pointer is shared. Both baselines
// must be kept from changing meanwhile: copy() holds the store's lock, applyCommitted those of
// both.
void BaselineBase::shareFrom(const BaselineBase& other) {
    root_ = other.root_;
    folders_ = other.folders_;
    count_ = other.count_;
}

void BaselineBase::clearUnsafe() {
    root_.reset();
    // A new index rather than clearing the old one, which a working copy may still share.
    folders_ = std::make_shared<FolderIndex>();
    count_ = 0;
}

// True when the path is new. The entry must not be null; its parent folder needs no entry of its
// own.
bool BaselineBase::putUnsafe(const BaselineEntryPtr& entry) {
    if (entry->path.empty()) {
        const bool added = !root_;
        if (added) ++count_;
        root_ = entry;
        return added;
    }
    Folder& folder = ownFolder(entry->path);
    auto inserted = folder.emplace(entry->path, entry);
    if (inserted.second) {
        ++count_;
        return true;
    }
    // The key keeps its first spelling while the entry brings its own: after `a.txt` and then
    // `A.txt` the key is still `a.txt`, but find returns the entry spelled `A.txt`.
    inserted.first->second = entry;
    return false;
}

bool BaselineBase::removeUnsafe(const FilePath& path, Error&) {
    if (path.empty()) {
        if (!root_) return false;
        root_.reset();
        --count_;
        return true;
    }
    auto it = folders_->find(parentSpan(path));
    // Tested before ownFolder, which would otherwise copy shared maps or create an empty folder
    // for a path that is not there.
    if (it == folders_->end() || it->second->find(path) == it->second->end()) return false;
    Folder& folder = ownFolder(path);
    folder.erase(path);
    --count_;
    // An empty folder map goes; the entries below a removed folder stay where they are.
    if (folder.empty()) folders_->erase(folders_->find(parentSpan(path)));
    return true;
}

// Changes memory alone, whereas putRoot goes through put, so that a copy logs the root and the
// store writes its row.
void BaselineBase::putRootUnsafe() {
    putUnsafe(BaseFileInfo::create(FilePath(), kTypeFolder, 0, L"", nullptr, nullptr));
}

bool BaselineBase::putRoot(Error& error) {
    return put(BaseFileInfo::create(FilePath(), kTypeFolder, 0, L"", nullptr, nullptr), error);
}

// ---- working copy ----------------------------------------------------------------------

BaselineCopy::BaselineCopy(const BaselineBase& from, uint64_t baseVersion)
    : baseVersion_(baseVersion) {
    shareFrom(from);  // shared until either side changes (see ownFolder)
}

bool BaselineCopy::put(const BaselineEntryPtr& entry, Error&) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    BaselineEntryPtr e = normalizeEntry(entry);
    // An existing path may have come from the store and not from the log, so this number is an
    // upper bound on the superseded changes.
    if (!putUnsafe(e)) ++mayHaveSuperseded_;
    log_.emplace_back(e->path, e);
    if (mayHaveSuperseded_ >= compactAt_) {
        // Superseded changes are dropped, so that a path changed again and again keeps one.
        // A log of new paths only (a first sync) is never sorted before its commit.
        log_ = changes();
        mayHaveSuperseded_ = 0;
        // The threshold grows with the log so that sorting stays rare: 300 remaining changes give
        // 1024, while 5000 wait for 5000 more possible repeats.
        compactAt_ = std::max<size_t>(1024, log_.size());
    }
    return true;
}

bool BaselineCopy::remove(const FilePath& path, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool removed = removeUnsafe(path, error);
    // A null entry in the log stands for a removal. A path that was not there leaves no trace in
    // the log.
    if (removed) {
        log_.emplace_back(path, nullptr);
        ++mayHaveSuperseded_;
    }
    return removed;
}

bool BaselineCopy::reset(Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clearUnsafe();
    // Earlier changes no longer matter, since the flag makes the commit empty the table first. The
    // root put below becomes the first change of the new log.
    log_.clear();
    mayHaveSuperseded_ = 0;
    resetFlag_ = true;
    return putRoot(error);
}

std::vector<std::pair<FilePath, BaselineEntryPtr>> BaselineCopy::changes() const {
    // Sorted by path, the changes of one path stay in the order made: the last of each wins.
    // The first spelling of a path is kept for it, as a map keyed without regard to case does.
    std::vector<size_t> order(log_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const FilePathLess less;
    // The sort must be stable, or the last change of a path could no longer be told. Puts of `b`,
    // `a`, `B` and then a removal of `a` sort to a, a, b, B and give two changes: `a` removed, and
    // `b` with the entry put as `B`.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return less(log_[a].first, log_[b].first); });
    std::vector<std::pair<FilePath, BaselineEntryPtr>> out;
    out.reserve(order.size());
    for (size_t i = 0; i < order.size();) {
        size_t last = i;
        // In sorted order, not less means the same path, so `last` ends at its latest change.
        while (last + 1 < order.size() && !less(log_[order[i]].first, log_[order[last + 1]].first))
            ++last;
        out.emplace_back(log_[order[i]].first, log_[order[last]].second);
        i = last + 1;
    }
    return out;
}

// ---- store -----------------------------------------------------------------------------

Baseline* Baseline::create(const FilePath& path, Error& error) {
    // The caller owns the store returned. On failure the answer is null and `error` tells why.
    auto* store = new BaselineImpl();
    if (!store->open(path, error) || error.code() != 0) {
        delete store;
        return nullptr;
    }
    return store;
}

BaselineImpl::~BaselineImpl() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Pointers handed out by copy() must not be used after this.
    copies_.clear();
}

bool BaselineImpl::open(const FilePath& path, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    database_ = std::make_shared<db::Database>(path, error);
    if (error.code() != 0) return false;
    if (!runSql(database_.get(), kCreateSql, error)) return false;

    // A failed attempt may have put some rows into memory already, which is why everything is
    // cleared before the second reading.
    if (!loadRows()) {
        // Read again through the wrapper, which reports what failed as every store does.
        clearUnsafe();
        db::Statement select(database_.get(), kSelectSql);
        db::ResultSet rows = select.executeQuery();
        LoadCursor cursor;
        while (rows.moveNext()) {
            std::unique_ptr<FileMeta> left(readMeta(rows, 4));
            std::unique_ptr<FileMeta> right(readMeta(rows, 5));
            FilePath path(rows.getText(0));
            const int type = rows.getInt32(1);
            const int64_t size = rows.getInt64(2);
            putLoadedUnsafe(std::make_shared<BaselineEntry>(std::move(path), type, size,
                                                            DigestValue(rows.getText(3)),
                                                            std::move(left), std::move(right)),
                            cursor);
        }
        // moveNext also answers false on a failure, so the error must be checked to tell a broken
        // reading from the end of the rows.
        if (rows.error().code() != 0) {
            error = rows.error();
            return false;
        }
    }
    // A table without a root row, such as a new one, gets its root in memory; no row is written
    // here.
    if (!root_) putRootUnsafe();
    return true;
}

bool BaselineImpl::loadRows() {
    // Every row is read where SQLite holds its columns: no copies of the texts and blobs on
    // the way, the same values as the wrapper's readers give.
    sqlite3* db = database_->handle();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kSelectSqlUtf8, -1, &st, nullptr) != SQLITE_OK) {
        // A failed prepare leaves `st` null, which sqlite3_finalize accepts.
        sqlite3_finalize(st);
        return false;
    }
    LoadCursor cursor;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // SQLite's column pointers end with the next step, so texts and metas are turned into
        // objects of their own within the loop.
        std::unique_ptr<FileMeta> left(columnMeta(st, 4));
        std::unique_ptr<FileMeta> right(columnMeta(st, 5));
        FilePath path(columnText(st, 0));
        const int type = sqlite3_column_int(st, 1);
        const int64_t size = sqlite3_column_int64(st, 2);
        putLoadedUnsafe(std::make_shared<BaselineEntry>(std::move(path), type, size,
                                                        DigestValue(columnText(st, 3)),
                                                        std::move(left), std::move(right)),
                        cursor);
    }
    sqlite3_finalize(st);
    // Any other end, such as a busy or damaged database, counts as failure, and open then reads
    // again through the wrapper.
    return rc == SQLITE_DONE;
}

void BaselineImpl::putLoadedUnsafe(const BaselineEntryPtr& entry, LoadCursor& cursor) {
    if (entry->path.empty()) {
        putUnsafe(entry);
        return;
    }
    // Rows come in the order they were written, which is path order within each commit: most
    // rows are in the folder of the row before, and after it in that folder. Nothing shares the
    // maps while the store opens, so the folder kept at hand is this store's own.
    const PathSpan parent = parentSpan(entry->path);
    // An exact comparison is enough to recognise the same folder again. A parent spelled in
    // another case just costs a lookup, which finds the same map.
    if (!cursor.folder || cursor.key->size() != parent.length ||
        std::wmemcmp(cursor.key->data(), parent.text, parent.length) != 0) {
        cursor.folder = &ownFolder(entry->path);
        // The key belongs to the index, not to the entry, so it stays in place while further
        // folders are added.
        cursor.key = &folders_->find(parent)->first.wstring();
    }
    Folder& folder = *cursor.folder;
    const size_t before = folder.size();
    // emplace_hint does not say whether it inserted, so the size before and after tells. The hint
    // makes rows in path order go in without a search.
    auto it = folder.emplace_hint(folder.end(), entry->path, entry);
    if (folder.size() != before)
        ++count_;
    else
        it->second = entry;  // a later row of the same path wins, as in putUnsafe
}

// A statement used for several rows must be reset before each call.
bool BaselineImpl::writeRow(db::Statement& insert, const BaselineEntryPtr& e, Error& error) {
    insert.bindText(1, e->path.wstring())
        .bindInt32(2, e->type)
        .bindInt64(3, e->size)
        .bindText(4, e->digest);
    bindMeta(insert, 5, e->leftMeta());
    bindMeta(insert, 6, e->rightMeta());
    return insert.execute(error);
}

bool BaselineImpl::put(const BaselineEntryPtr& entry, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    BaselineEntryPtr e = normalizeEntry(entry);
    db::Statement insert(database_.get(), kInsertSql);
    // The table is written first, so a failed write leaves memory as it was.
    if (!writeRow(insert, e, error)) return false;
    putUnsafe(e);
    // Tells applyCommitted that memory moved on. The version stays the same, so copies already out
    // can still be committed.
    ++stamp_;
    return true;
}

bool BaselineImpl::remove(const FilePath& path, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    db::Statement del(database_.get(), kDeleteSql);
    del.bindText(1, path.wstring());
    if (!del.execute(error)) return false;
    ++stamp_;
    // False without an error means that the path was not in memory; the delete itself succeeded.
    return removeUnsafe(path, error);
}

bool BaselineImpl::reset(Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!runSql(database_.get(), kDeleteAllSql, error)) return false;
    clearUnsafe();
    ++stamp_;
    return putRoot(error);
}

// The store owns the copy, and the pointer returned is the handle for commit or release. Version
// and stamp record the state it started from.
Baseline* BaselineImpl::copy() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto c = std::make_shared<BaselineCopy>(*this, version_);
    c->baseStamp_ = stamp_;
    Baseline* key = c.get();
    copies_[key] = c;
    return key;
}

void BaselineImpl::release(Baseline* copy) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Null or an unknown pointer does nothing.
    copies_.erase(copy);
}

bool BaselineImpl::commit(Baseline* copyBase, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Null or a pointer not registered here is refused as outdated without being dereferenced.
    auto it = copyBase ? copies_.find(copyBase) : copies_.end();
    if (it == copies_.end()) {
        KD_RAISE(error, kErrorBaselineOutdated, builtinString(kTextBaselineOutdated));
        return false;
    }
    std::shared_ptr<BaselineCopy> copy = it->second;
    if (!runSql(database_.get(), L"BEGIN EXCLUSIVE;", error)) return false;
    if (commitDb(copy.get(), error) && runSql(database_.get(), L"COMMIT;", error)) {
        // Only a committed transaction reaches memory, so memory never holds what the file lost.
        applyCommitted(copy.get());
        copies_.erase(copyBase);
        // Makes all other open copies outdated: of two made at version 3, the first commit moves
        // the store to 4 and the second is refused. A failed commit leaves its copy registered, to
        // be tried again or released.
        ++version_;
        return true;
    }
    runSql(database_.get(), L"ROLLBACK;", error);
    return false;
}

// Writes to the database alone, inside the transaction commit has opened; a false answer makes
// commit roll back. The copy's lock is taken after the store's.
bool BaselineImpl::commitDb(BaselineCopy* copy, Error& error) {
    std::lock_guard<std::recursive_mutex> lock(copy->mutex_);
    if (copy->baseVersion_ != version_) {
        KD_RAISE(error, kErrorBaselineOutdated, L"基线副本已失效");
        return false;
    }
    // The emptied table gets its root row first, and removals in the log are then skipped.
    if (copy->resetFlag_) {
        if (!runSql(database_.get(), kDeleteAllSql, error)) return false;
        db::Statement root(database_.get(), kInsertSql);
        if (!writeRow(root, BaseFileInfo::create(FilePath(), kTypeFolder, 0, L"", nullptr, nullptr),
                      error))
            return false;
    }
    db::Statement insert(database_.get(), kInsertSql);
    db::Statement del(database_.get(), kDeleteSql);
    for (const auto& item : copy->changes()) {
        if (item.second) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            if (!writeRow(insert, item.second, error)) return false;
        } else if (!copy->resetFlag_) {
            // Deleting a row that is not there succeeds: a path put and removed again within
            // one copy counts as done.
            del.reset();
            del.bindText(1, item.first.wstring());
            if (!del.execute(error)) return false;
        }
    }
    return true;
}

void BaselineImpl::applyCommitted(BaselineCopy* copy) {
    std::lock_guard<std::recursive_mutex> lock(copy->mutex_);
    // Raised before the comparison, hence the + 1. A copy made at stamp 7 finds 8 here if nothing
    // else was written and its maps are taken over. A direct put in between makes it 9, and the
    // changes are replayed so that this put is not lost.
    ++stamp_;
    if (copy->baseStamp_ + 1 == stamp_) {
        // Memory has not changed since the copy was made, so the copy's maps are exactly this
        // memory with the changes applied: take them over (shared, copy on write).
        shareFrom(*copy);
        return;
    }
    if (copy->resetFlag_) {
        clearUnsafe();
        putRootUnsafe();
    }
    // The transaction is already committed, so a path missing from memory is no failure and
    // nothing is reported.
    Error scratch;
    for (const auto& item : copy->changes()) {
        if (item.second)
            putUnsafe(item.second);
        else if (!copy->resetFlag_)
            removeUnsafe(item.first, scratch);
    }
}

// ---- fake ------------------------------------------------------------------------------

BaselineFake* BaselineFake::instance() {
    // Never deleted, so the pointer stays good until the process ends, even while other static
    // objects are being destroyed.
    static BaselineFake* fake = new BaselineFake();
    return fake;
}

// Sets the error and answers false, so that a caller can return the result directly as its own
// failure.
bool BaselineFake::__reponseAsError(Error& error) {
    KD_RAISE(error, 999, L"Baseline had been invalid.");
    return false;
}

}  // namespace kalder

// The baseline: the last state on which both sides of a sync root agreed, kept in
// baseline.db and in memory, with working copies for sync runs and per-side views.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kalderCore/public/common/BaselineView.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/Sqlite.h"

namespace kalder {

// One row; immutable once made. Its path text is shared with the infos and entries it was made
// from (see SharedText), so a file named in the scan, its patch, the working copy and the store
// holds it once; its digest is held compactly by each (see DigestValue).
class BaselineEntry {
public:
    BaselineEntry(const FilePath& path, int type, int64_t size, const DigestValue& digest,
                  const FileMeta* left, const FileMeta* right);
    // Takes the metas over instead of copying them (an entry read from the store).
    BaselineEntry(FilePath&& path, int type, int64_t size, DigestValue&& digest,
                  std::unique_ptr<FileMeta> left, std::unique_ptr<FileMeta> right);
    ~BaselineEntry();
    BaselineEntry(const BaselineEntry&) = delete;
    BaselineEntry& operator=(const BaselineEntry&) = delete;

    const FilePath path;
    const int type;
    const int64_t size;
    const DigestValue digest;
    const FileMeta* leftMeta() const { return left_; }
    const FileMeta* rightMeta() const { return right_; }

private:
    FileMeta* left_;
    FileMeta* right_;
};
using BaselineEntryPtr = std::shared_ptr<BaselineEntry>;
using BaselineEntryMap = std::map<FilePath, BaselineEntryPtr, FilePathLess>;
typedef void (*BaselineEntryVisitor)(void* context, const BaselineEntryPtr& entry);

// One side of one entry presented as a file info.
class BaseFileInfo : public FileInfoStruct {
public:
    BaseFileInfo(BaselineEntryPtr entry, bool left) : entry_(std::move(entry)), left_(left) {}
    const FilePath& path() const override { return entry_->path; }
    int type() const override { return entry_->type; }
    int64_t size() const override { return entry_->size; }
    const DigestValue& digest() const override { return entry_->digest; }
    const FileMeta* meta() const override {
        return left_ ? entry_->leftMeta() : entry_->rightMeta();
    }
    const BaselineEntryPtr& entry() const { return entry_; }

    static BaselineEntryPtr create(const FilePath& path, int type, int64_t size,
                                   const DigestValue& digest, const FileMeta* left,
                                   const FileMeta* right);
    // Path, type, size and digest from the left info (else the right one), a meta from each.
    static BaselineEntryPtr fromSides(const FileInfoPtr& left, const FileInfoPtr& right);

private:
    BaselineEntryPtr entry_;
    bool left_;
};

class Baseline {
public:
    virtual ~Baseline() = default;
    virtual BaselineEntryPtr find(const FilePath& path) = 0;
    virtual int listChildren(const FilePath& path, std::vector<BaselineEntryPtr>& out,
                             bool recursive) = 0;
    virtual int mapChildren(const FilePath& path, BaselineEntryMap& out, bool recursive) = 0;
    virtual int forEachChild(const FilePath& path, void* context, BaselineEntryVisitor visitor,
                             bool recursive) = 0;
    virtual FileView* leftView() = 0;
    virtual FileView* rightView() = 0;
    virtual bool put(const BaselineEntryPtr& entry, Error& error) = 0;
    virtual bool remove(const FilePath& path, Error& error) = 0;
    virtual bool reset(Error& error) = 0;
    virtual Baseline* copy() = 0;
    virtual bool commit(Baseline* copy, Error& error) = 0;
    virtual void release(Baseline* copy) = 0;
    virtual int size() = 0;

    // Opens (and creates when missing) the store on a database file; null with the error set.
    static Baseline* create(const FilePath& path, Error& error);
};

class BaselineView;

// The in-memory baseline shared by the store and its copies.
class BaselineBase : public Baseline, public std::enable_shared_from_this<BaselineBase> {
public:
    BaselineBase();
    ~BaselineBase() override;

    BaselineEntryPtr find(const FilePath& path) override;
    int listChildren(const FilePath& path, std::vector<BaselineEntryPtr>& out,
                     bool recursive) override;
    int mapChildren(const FilePath& path, BaselineEntryMap& out, bool recursive) override;
    int forEachChild(const FilePath& path, void* context, BaselineEntryVisitor visitor,
                     bool recursive) override;
    FileView* leftView() override;
    FileView* rightView() override;
    int size() override;

    // The entries by folder: each folder's direct children in path order, the root apart. A
    // folder's map is shared between the store and its copies until one of them changes it (copy
    // on write, folder by folder), so a copy costs the index, not the entries.
    using Folder = BaselineEntryMap;
    using FolderPtr = std::shared_ptr<Folder>;
    // A folder's path as a part of a longer text, so that the folder of an entry is found
    // without making its path.
    struct PathSpan {
        const wchar_t* text;
        size_t length;
    };
    struct FolderLess {
        using is_transparent = void;
        bool operator()(const FilePath& a, const FilePath& b) const { return a.compare(b) < 0; }
        bool operator()(const FilePath& a, const PathSpan& b) const;
        bool operator()(const PathSpan& a, const FilePath& b) const;
    };
    using FolderIndex = std::map<FilePath, FolderPtr, FolderLess>;
    // The folder part of a path: the text parentString() answers.
    static PathSpan parentSpan(const FilePath& path);

protected:
    static BaselineEntryPtr normalizeEntry(const BaselineEntryPtr& entry);
    // Shared maps are never changed: every change goes through these, which first give this
    // object the index and the folder of its own.
    void ownIndex();
    Folder& ownFolder(const FilePath& path);  // the folder that holds `path`
    void clearUnsafe();
    // True when the path was not there before.
    bool putUnsafe(const BaselineEntryPtr& entry);
    bool removeUnsafe(const FilePath& path, Error& error);
    void putRootUnsafe();
    bool putRoot(Error& error);
    void shareFrom(const BaselineBase& other);
    using EntryCallback = std::function<void(const BaselineEntryPtr&)>;
    int visitChildren(const FilePath& path, bool recursive, const EntryCallback* callback);

    BaselineEntryPtr root_;
    std::shared_ptr<FolderIndex> folders_;
    int count_ = 0;  // entries, the root included
    std::shared_ptr<BaselineView> left_;
    std::shared_ptr<BaselineView> right_;
    std::recursive_mutex mutex_;

    friend class BaselineImpl;
    friend class BaselineCopy;
    friend class BaselineView;
};

// A sync run's working copy: changes stay in its own maps and change log until committed.
class BaselineCopy : public BaselineBase {
public:
    BaselineCopy(const BaselineBase& from, uint64_t baseVersion);
    bool put(const BaselineEntryPtr& entry, Error& error) override;
    bool remove(const FilePath& path, Error& error) override;
    bool reset(Error& error) override;
    Baseline* copy() override { return this; }
    bool commit(Baseline* copy, Error&) override { return copy == this; }
    void release(Baseline*) override {}

private:
    friend class BaselineImpl;
    // The last change of each path (case-insensitive) since the copy was made or reset, in
    // path order.
    std::vector<std::pair<FilePath, BaselineEntryPtr>> changes() const;
    // Every change in the order made; a null entry records a removal.
    std::vector<std::pair<FilePath, BaselineEntryPtr>> log_;
    // Changes that may have superseded an earlier one of the log (a put over an entry, a
    // removal); when they reach compactAt_, superseded changes are dropped from the log.
    size_t mayHaveSuperseded_ = 0;
    size_t compactAt_ = 1024;
    bool resetFlag_ = false;
    uint64_t baseVersion_;
    uint64_t baseStamp_ = 0;  // the store's change stamp when this copy was made
};

// The store on baseline.db.
class BaselineImpl : public BaselineBase {
public:
    BaselineImpl() = default;
    ~BaselineImpl() override;
    bool open(const FilePath& path, Error& error);

    bool put(const BaselineEntryPtr& entry, Error& error) override;
    bool remove(const FilePath& path, Error& error) override;
    bool reset(Error& error) override;
    Baseline* copy() override;
    bool commit(Baseline* copy, Error& error) override;
    void release(Baseline* copy) override;

    uint64_t version() const { return version_; }

private:
    // The folder of the row last read while the store opens, so that the next row of the same
    // folder needs no look-up in the folder index.
    struct LoadCursor {
        const std::wstring* key = nullptr;  // the folder's path text in the index
        Folder* folder = nullptr;
    };
    // Reads every row into memory; false when the file could not be read this way (the rows
    // read so far stay).
    bool loadRows();
    // Puts an entry read from the file while the store opens (no copy shares its maps yet).
    void putLoadedUnsafe(const BaselineEntryPtr& entry, LoadCursor& cursor);
    // The database part of a commit, inside the transaction; memory is left alone.
    bool commitDb(BaselineCopy* copy, Error& error);
    // Applies a committed copy's changes to memory.
    void applyCommitted(BaselineCopy* copy);
    bool writeRow(db::Statement& insert, const BaselineEntryPtr& entry, Error& error);

    std::shared_ptr<db::Database> database_;
    std::map<Baseline*, std::shared_ptr<BaselineCopy>> copies_;
    uint64_t version_ = 0;
    uint64_t stamp_ = 0;  // counts every change of the store's memory
};

// Answers nothing and refuses every change (error 999).
class BaselineFake : public Baseline {
public:
    BaselineEntryPtr find(const FilePath&) override { return nullptr; }
    int listChildren(const FilePath&, std::vector<BaselineEntryPtr>&, bool) override { return 0; }
    int mapChildren(const FilePath&, BaselineEntryMap&, bool) override { return 0; }
    int forEachChild(const FilePath&, void*, BaselineEntryVisitor, bool) override { return 0; }
    FileView* leftView() override { return &view_; }
    FileView* rightView() override { return &view_; }
    bool put(const BaselineEntryPtr&, Error& error) override { return __reponseAsError(error); }
    bool remove(const FilePath&, Error& error) override { return __reponseAsError(error); }
    bool reset(Error& error) override { return __reponseAsError(error); }
    Baseline* copy() override { return nullptr; }
    bool commit(Baseline*, Error&) override { return false; }
    void release(Baseline*) override {}
    int size() override { return 0; }

    static BaselineFake* instance();
    static bool __reponseAsError(Error& error);

private:
    FileViewFake view_;
};

}  // namespace kalder

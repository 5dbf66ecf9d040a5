// The local side of a sync: the repository over one folder on disk. Before it changes or
// reads an item for the sync it checks that the item is still what the sync run believes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kalderCore/public/common/Differ.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/FileWatch.h"
#include "kalderCore/public/common/Repository.h"

namespace kalder {

class JournalOp;
class StagingJournal;
struct StagedOp;

class DiskRepo : public Repository, public Differ {
public:
    DiskRepo(const FilePath& root, const FilePath& libraryPath, const FilePath& recyclePath);
    ~DiskRepo() override;

    using Repository::erase;
    using Repository::makeDir;
    using Repository::pull;
    using Repository::push;
    using Repository::remove;
    using Repository::rename;

    // The first start of a folder in a process settles what an earlier process recorded and
    // left when it was killed midway through a push or a removal, by what each name holds: the
    // downloads it was writing go, a user's file it had moved out of its name goes back (or,
    // changed since and with a new file at its name, beside it as a conflict copy), and what
    // cannot be settled stays recorded for the next start. It names in the log the files whose
    // names look like staging names but that are not known to be the program's: they are kept,
    // not synced.
    InitFuture init(int64_t value) override;
    std::wstring displayName() override;
    const FilePath& rootPath() override { return root_; }
    void addPathRules(PathFilter& filter) override;
    bool isValid() override { return true; }
    int64_t fileIdOf(const FileMeta* meta) override;
    void onSyncComplete() override;
    FileBodyPtr borrow(const FileInfoPtr& info) override;
    Differ* asDiffer() override { return this; }

    AccessFuture pull(const FileInfoPtr& info) override;
    AccessFuture push(const FilePath& path, const FileInfoPtr& expected, const FileBodyPtr& body,
                      int32_t option) override;
    AccessFuture makeDir(const FilePath& path, bool withParents) override;
    // A folder from a source with permission bits is made open to its owner alone and then
    // given the source's bits, so it is never more open than the source's while it is filled;
    // its owner keeps every right in it (kFolderOwnerMode), so that the sync can fill it. A
    // folder already there gets the same bits.
    AccessFuture makeDir(const FilePath& path, bool withParents,
                         const FileInfoPtr& source) override;
    static constexpr int32_t kFolderOwnerMode = 0700;
    AccessFuture remove(const FileInfoPtr& info) override;
    AccessFuture rename(const FileInfoPtr& info, const FilePath& newPath, int32_t option) override;
    void push(AccessPromise& promise, const FilePath& path, const FileInfoPtr& expected,
              const FileBodyPtr& body, int32_t option) override;
    void erase(AccessPromise& promise, const FileInfoPtr& info, FileView* view) override;

    int64_t syncDelay() override { return 5000; }
    void onWatchOpened(const ListenerHandle& item, bool first) override;
    void onWatchClosed(const ListenerHandle& item, bool last) override;
    void doScan(DiffPromise& promise, const std::vector<RecursiveFilePath>& paths, FileView* view,
                const PathFilter* filter) override;

    // True when the item at the absolute `path` still matches `info` (with no info or no meta:
    // when nothing is there). `status` is used instead of reading it when given.
    static bool checkInfo(const FilePath& path, const _file_status* status, const FileInfoPtr& info,
                          Error& error);
    // A relative path from elsewhere must name something inside the root: not empty, not
    // absolute, no empty, "." or ".." component and no NUL. Error kErrorInvalidPath otherwise.
    static bool checkRelativePath(const FilePath& path, Error& error);

    FileInfoPtr makeInfo(const FilePath& path, const _file_status* status,
                         const FileDigestPtr& digester, Error& error);
    bool eraseInternal(const FilePath& path, const _file_status* status, const FileInfoPtr& info,
                       FileView* view, Error& error);
    bool recycle(const FilePath& path, const _file_status* status, Error& error, bool recursive);
    void onFileEvents(const std::vector<FileEvent>& events, bool overflow);

    // A test's hook, called with an item's absolute path once the item has been checked and
    // before it is moved or removed: a test writes into the item there. None by default.
    using CheckedHook = std::function<void(const FilePath&)>;
    void setCheckedHookForTest(CheckedHook hook) { checkedHook_ = std::move(hook); }
    // A test's hook, called once a checked file has been moved out of its name (to `aside`,
    // which then holds it) and before it is checked there again. None by default.
    using MovedAsideHook = std::function<void(const FilePath& target, const FilePath& aside)>;
    void setMovedAsideHookForTest(MovedAsideHook hook) { movedAsideHook_ = std::move(hook); }

    // What the recycle folder's kept files hold: the files starts moved out of the folder as
    // they could not tell them from a file someone wrote (keepUnfinished), which nothing removes.
    struct KeptFiles {
        FilePath folder;        // where they are kept
        uint64_t files = 0;     // how many files it holds, and their bytes
        uint64_t bytes = 0;
        uint64_t setAside = 0;  // how many this start moved there (0 at the end of a run)
    };
    // Told what the kept files are after each start's settling and after each run's cleaning,
    // on the engine's thread that does it. Set before init.
    using KeptListener = std::function<void(const KeptFiles&)>;
    void setKeptListener(KeptListener listener) { keptListener_ = std::move(listener); }
    // What the kept files' folder holds now, counted.
    KeptFiles keptFiles() const;

    DiskLibrary* library() { return library_.get(); }
    bool recycleReady() const { return recycleReady_; }
    // The recycle folder, opened without following a link: from the sync folder's descriptor
    // step by step when it lies inside the sync folder, else refusing a link in its own name.
    // A link swapped in at run time makes this -1 (errno value in *err).  Close with
    // fileCloseFolder.
    int openRecycleFolder(int* err) const;
    const FilePath& recyclePath() const { return recyclePath_; }
    bool isWatching();
    // Hands what the watch has recorded until now to the change listeners (FileWatch::catchUp).
    void catchUpWatch();

private:
    // Saves a body at `target` through one staging file beside it; `info` then describes what
    // was moved into place. With quickOnly a body that would take long declines: false, error
    // untouched. A given promise may cancel the hashing.
    bool saveBody(const FileBodyPtr& body, const FilePath& target, const FileInfoPtr& expected,
                  bool quickOnly, AccessPromise* promise, FileInfoPtr& info, Error& error);

    // The repository's own changes, so that the watcher does not report them back: the status
    // an item was given (kTypeFolder with fileId 0 for a new folder, whatever its identity, and
    // with its identity and mode for the mode given to a folder just made; kTypeOther with size
    // -1 for an item removed). Noted before the change is made, so that no event of it can come
    // first; forgotten when the change fails or its event came. With
    // `out`, the change is a replace that moves the file at the name out before the written one
    // (of `status`) comes in: an event there is its own while the name is free or holds that
    // one, a removal's too (the move out is a removal where it goes by a second name).
    void noteOwnChange(const FilePath& path, const _file_status& status, bool out = false);
    void forgetOwnChange(const FilePath& path, const _file_status& status, bool out = false);
    // True when an event of `type` at `path` is one of the repository's own changes: a
    // creation or move-in ('N', 'R') or a removal or move-out ('D', 'R') that one of its notes
    // makes, while the item is now as that change or a later one of its own left it (exactly as
    // written, or gone). A change ('U') is only where it gave a folder its mode.
    bool isOwnChange(int32_t type, const FilePath& path);
    void pruneOwnChanges();

    struct OwnChange {
        _file_status status;
        std::chrono::steady_clock::time_point when;
        bool out;
    };

    // Between the check of an item and the act on it: the test's hook, and for a move the
    // gate a test program may stand (TAVLEN_TEST_MOVE_GATE).
    void checkedForTest(const FilePath& path, bool move);

    // Puts the staging file (whose status is `written`) in the place of the file `expected`
    // describes, only while the file there is still that one; `op` records the steps.
    bool replaceChecked(JournalOp& op, const FilePath& staging, const FilePath& target,
                        const FileInfoPtr& expected, const _file_status& written, Error& error);
    // As replaceChecked where the file system cannot exchange two names: the checked file
    // moves aside first, and the staging file moves into the free name.
    bool replaceMovingAside(JournalOp& op, const FilePath& staging, const FilePath& target,
                            const FileInfoPtr& expected, const _file_status& written,
                            Error& error);
    // A user's file at `aside`, changed since its check, whose name `target` holds another
    // file now: it moves beside that name under a conflict copy's name, which the next run
    // syncs. False (and a log line) when it cannot: it stays where it is, recorded.
    bool keepAsCopy(const FilePath& aside, const FilePath& target);
    // The earlier process's records of staging names (kept in a file beside the digest
    // library), acted on at the first start; then the unrecorded names of that form are logged.
    void recoverStaging();
    // Settles one push or removal an earlier process left; false when something could not be
    // done (its records, with `made`, what the settling recorded, stay for the next start).
    // `removed` counts the files that went, `ignored` the records that named no name of its.
    bool settleStaged(const StagedOp& op, std::string& made, int& removed, int& ignored);
    // The user's file of such a push or removal, found at `aside` with the status `now`, whose
    // status was `checked` before it left `target`; `downloads` are the statuses the push's
    // download was recorded with.
    bool settleUsersFile(const FilePath& aside, const _file_status& now, const FilePath& target,
                         const _file_status& checked, const std::vector<_file_status>& downloads,
                         int& removed);
    // A file this program made at a staging name, `path`, whose content it cannot tell from a
    // file someone wrote (written to since it was recorded, or cut within a write), of the
    // status `st`: moved into the recycle folder's kept files (which its cleaning leaves),
    // never deleted, and named in the log. False (and leftOver) when it cannot be.
    bool keepUnfinished(const FilePath& path, const _file_status& st);
    // A file an earlier process made at `path` that a start could not settle (`what` it could
    // not, and `why`): named in the log, and passed by as this process's until a later start.
    void leftOver(const FilePath& path, const wchar_t* what, const Error& why);
    // The journal of staging names: beside the digest library, named after it.
    FilePath journalPath() const;

    // Deletes an item, moving files into the recycle folder when it is ready.
    bool dispose(const FilePath& path, Error& error);
    // Deletes the file `info` describes, checked at `path`, only while it is still that file.
    bool disposeChecked(const FilePath& path, const FileInfoPtr& info, Error& error);
    // Moves a file into the recycle folder under its digest (deletes it when one is there).
    bool recycleFile(const FilePath& path, const std::wstring& digest, Error& error);
    // The baseline view of the last scan: what removals of folders check their content against.
    FileView* scanView(std::shared_ptr<const void>& owner);
    static AccessFuture done(const _repo_access_result& r) { return AccessFuture::completed(r); }

    // Folders inside the root that hold this repository's own work (never watched).
    std::vector<FilePath> ownWorkFolders() const;
    FilePath root_;
    // Shared with a scan that hands the watch's latest changes over (catchUpWatch), so that
    // the scan holds no lock of the repository while they reach the listeners.
    std::shared_ptr<FileWatch> watcher_;
    std::unique_ptr<DiskLibrary> library_;
    FilePath libraryPath_;
    bool recycleReady_ = false;
    FilePath recyclePath_;
    CheckedHook checkedHook_;
    MovedAsideHook movedAsideHook_;
    KeptListener keptListener_;
    // The files the settling of this start has moved to the kept files so far.
    uint64_t setAside_ = 0;
    // Null when there is no digest library (nothing is recorded, nothing removed at a start).
    std::shared_ptr<StagingJournal> journal_;

    std::mutex stateMutex_;
    FileView* lastView_ = nullptr;
    std::shared_ptr<const void> lastViewOwner_;
    std::recursive_mutex watchMutex_;

    std::atomic<bool> watching_{false};
    std::mutex ownMutex_;
    // By native absolute path, in the order the changes were made.
    std::unordered_map<std::string, std::vector<OwnChange>> ownChanges_;
    size_t ownCount_ = 0;
    size_t pruneAt_ = 0;
};

}  // namespace kalder

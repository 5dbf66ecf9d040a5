// The local side's hooks of the diff walk: reading, listing, comparing and describing local
// items, hashing new files ahead of the walk, feeding the digest library and stopping running
// hashes on cancellation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kalderCore/public/common/DiffWalk.h"
#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestAhead.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FileSystem.h"

namespace kalder {

using FileStatusPtr = std::shared_ptr<_file_status>;

class DiskDiffHelper : public DiffHelper<FileStatusPtr> {
public:
    DiskDiffHelper(const FilePath& root, DiffPromise& promise,
                   const std::vector<RecursiveFilePath>* paths, FileView* view,
                   const PathFilter* filter, DiskLibrary* library);
    ~DiskDiffHelper();

    // Lock files that office programs keep beside an open document ("~$name.docx" and kin).
    static bool isOfficeOwnerFile(const FilePath& name);
    // desktop.ini and thumbs.db, compared without regard to case.
    static bool isShellFile(const FilePath& name);
    // A file name the scan passes over as none of the user's: a shell file, an office lock file,
    // a staging file of a copy, or a file a FUSE file system keeps while a program holds it open
    // after its removal (isFuseHiddenName).
    static bool notAUsersFile(const wchar_t* name, size_t length);

protected:
    FileInfoPtr makeInfo(const FilePath& path, const FileStatusPtr& status, Error& error) override;
    FileStatusPtr statusOf(const FilePath& path, Error& error) override;
    bool matches(const FilePath& path, const FileInfoPtr& origin,
                 const FileStatusPtr& status) override;
    void list(const FilePath& path, ChildMap& children, Error& error,
              std::wstring& failedPath) override;
    bool isFolder(const FileStatusPtr& status) override {
        return status && status->type == kTypeFolder;
    }
    int32_t typeOf(const FileStatusPtr& status) override { return status ? status->type : '?'; }
    bool isRemoteSide() override { return false; }
    void report(const _diff_status& status) override;
    void cancel() override;
    // A name with a twin under case folding, or a path below one; or a file the baseline knows
    // under a FUSE file system's hidden name (knownHiddenFile).
    bool excluded(const FilePath& path) override;
    // A local item that cannot be read or listed (no permission, gone, no longer a file) is
    // one item's trouble: it fails alone, whatever the error, unless the scan was cancelled.
    bool failsAlone(const Error&) override { return !isCancelled(); }
    FileInfoPtr describeFailed(const FilePath& path, const FileStatusPtr& status) override;
    // New files are hashed ahead of the walk, a few at once (DigestAhead).
    bool readsAhead(const FileStatusPtr& status) override {
        return status && status->type == kTypeFile;
    }
    void beginReadAhead(AheadList& entries) override;
    void endReadAhead() override { ahead_.pop(); }

private:
    using Twins = std::vector<std::pair<FilePath, _file_status>>;
    // Each group of names of a folder that fold to one name, under any of them.
    using TwinGroups = std::map<FilePath, Twins, FilePathLess>;
    // What a folder holds that no path here can carry: its names that fold to one name, and
    // its files and folders whose names are not UTF-8.
    struct Uncarried {
        TwinGroups twins;
        std::vector<FileCursor::NotUtf8> notUtf8;
    };
    // Every name of the group fails alone, the names of all of them in its text.
    void passOverTwins(const Twins& group);
    // The entry of the folder `folder` whose name is not UTF-8 fails alone, under its name with
    // each stray byte replaced.
    void passOverNotUtf8(const FilePath& folder, const FileCursor::NotUtf8& entry);
    // A file whose name has the form of a staging name that no write of this process holds is a
    // user's, which no path here carries (a download's staging name could be it): it fails alone.
    void passOverStagingName(const FilePath& rel, const _file_status& status);
    // Whether a name on the way from the root to `path` (the path's own included) cannot be
    // carried: it has a twin in its folder, or it stands for a name that is not UTF-8 (whose
    // stray bytes a change notice replaced). The first such name fails alone (with its twins)
    // and is excluded.
    bool uncarriedOnTheWay(const FilePath& path);
    // Whether `path` is a file the baseline knows under a FUSE file system's hidden name (an
    // older version carried such names) where no folder stands now: it stays known, neither
    // carried nor removed, so that the drive's copy and the folders holding it stay as the
    // baseline has them.
    bool knownHiddenFile(const FilePath& path);
    Uncarried uncarriedIn(const FilePath& folder);

    DiffPromise* promise_;
    FileDigestPtr digester_;
    std::mutex digesterMutex_;
    FilePath root_;
    DiskLibrary* library_;
    PathSet collided_;  // names that collide with a sibling's under case folding
    std::map<FilePath, Uncarried, FilePathLess> uncarried_;  // folders uncarriedOnTheWay read
    DigestAhead ahead_;
};

}  // namespace kalder

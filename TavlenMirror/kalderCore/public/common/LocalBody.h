// File bodies: the content of one file on its way from one repository to the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kalderCore/public/common/Delegate.h"
#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"

namespace kalder {

using ProgressFunction = std::function<void(int64_t done, int64_t total)>;
using ProgressListener = std::shared_ptr<delegate::Holder<ProgressFunction>>;

class FileBodyStruct {
public:
    virtual ~FileBodyStruct() = default;
    virtual bool isSavable() = 0;
    virtual const FilePath& path() = 0;
    virtual void setStampModifyTime(int32_t flag) = 0;
    // Saves the content at `destination`. With quickOnly a body that would take long declines:
    // false with the error untouched.
    virtual bool saveTo(const FilePath& destination, bool quickOnly, Error& error) = 0;
    virtual void setProgressListener(const ProgressListener& listener) = 0;
    virtual void cancel() = 0;
};
using FileBodyPtr = std::shared_ptr<FileBodyStruct>;

// A file the program writes in a work folder of its own (a download on its way), reached only
// through descriptors: the folder's, opened by the caller without following links, and the
// file's own.  It is written, read, forced to disk, moved into place and removed through them,
// never by its path's text, so a link swapped in for the folder meanwhile leads nowhere.  A
// file neither moved away nor kept is removed when its last holder lets it go.
class WorkFile {
public:
    // Creates `name` (or empties it) in the open folder dirFd, which the object takes over
    // (closed on failure too); `path` names the file in logs and records.  Null with the errno
    // value in *err; a link or anything but a regular file at the name is refused (ELOOP).
    static std::shared_ptr<WorkFile> create(int dirFd, const std::string& name,
                                            const FilePath& path, int* err);
    ~WorkFile();
    WorkFile(const WorkFile&) = delete;
    WorkFile& operator=(const WorkFile&) = delete;

    int fd() const { return fd_; }  // -1 once the file has moved away
    const FilePath& path() const { return path_; }
    // The current size, or -1 when it cannot be read.
    int64_t size() const;
    // Removes the file from its folder (once); true when it is gone.
    bool remove();
    // Gives the file the time `modifyTimeMs` (when above 0), forces it to disk and renames it to
    // `destination` (a path of the caller's, replacing a file there), then closes it; across file
    // systems the content is copied from the descriptor.
    bool moveTo(const FilePath& destination, CopyProgress progress, void* context,
                int64_t modifyTimeMs, bool* moved, Error& error);

private:
    WorkFile(int dirFd, int fd, const std::string& name, const FilePath& path);
    int dirFd_;
    int fd_;
    std::string name_;
    FilePath path_;
    bool gone_ = false;
};
using WorkFilePtr = std::shared_ptr<WorkFile>;

// A body that is a local file, saved by copying it or, when movable, by moving it.
class DiskFileBody : public FileBodyStruct {
public:
    // modifyTime: ms since 1970 to stamp on the destination; 0 or negative for none.
    DiskFileBody(const FilePath& path, bool movable, int64_t modifyTime);
    // A work file of the program's, saved by moving it through its descriptors.  `digest` is
    // the engine's digest text of its content when it was taken as the file was written
    // (empty: the saved file is read for it).
    DiskFileBody(const WorkFilePtr& file, const std::wstring& digest, int64_t modifyTime);
    static std::shared_ptr<DiskFileBody> create(const FilePath& path, bool movable,
                                                int64_t modifyTime) {
        return std::make_shared<DiskFileBody>(path, movable, modifyTime);
    }
    static std::shared_ptr<DiskFileBody> create(const WorkFilePtr& file,
                                                const std::wstring& digest, int64_t modifyTime) {
        return std::make_shared<DiskFileBody>(file, digest, modifyTime);
    }

    bool isSavable() override { return size_ >= 0; }
    const FilePath& path() override { return path_; }
    void setStampModifyTime(int32_t flag) override { stampModifyTime_ = flag; }
    // The permission bits (0777) the saved file gets; -1 (the default) leaves them to the saver.
    void setMode(int32_t mode) { mode_ = mode; }
    int32_t mode() const { return mode_; }
    bool saveTo(const FilePath& destination, bool quickOnly, Error& error) override;
    void setProgressListener(const ProgressListener& listener) override { progress_ = listener; }
    void cancel() override { cancelled_.store(true); }

    // Bodies up to this size are saved at once even when only a quick save is allowed.
    static const int64_t kQuickLimit = 65536;
    int64_t size() const { return size_; }
    bool movable() const { return movable_; }
    // The digest text of what the last successful save wrote, taken as a copy (or the work
    // file's writer) wrote it; empty when the save moved a file of unknown digest or failed (the
    // saved file must then be read for its digest).
    const std::wstring& copiedDigest() const { return copiedDigest_; }

private:
    bool saveNow(const FilePath& destination, Error& error);
    static bool onCopyProgress(void* context, int64_t copied, int64_t total);

    FilePath path_;
    int64_t size_ = 0;
    bool movable_;
    Error error_;
    std::atomic<bool> cancelled_{false};
    ProgressListener progress_;
    int64_t modifyTime_;
    int32_t stampModifyTime_ = 0;
    int32_t mode_ = -1;
    std::wstring copiedDigest_;
    WorkFilePtr work_;
    std::wstring workDigest_;
};

}  // namespace kalder

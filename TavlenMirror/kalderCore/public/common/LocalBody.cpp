#include "kalderCore/public/common/LocalBody.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

WorkFile::WorkFile(int dirFd, int fd, const std::string& name, const FilePath& path)
    : dirFd_(dirFd), fd_(fd), name_(name), path_(path) {}

std::shared_ptr<WorkFile> WorkFile::create(int dirFd, const std::string& name,
                                           const FilePath& path, int* err) {
    if (dirFd < 0) {
        *err = EBADF;
        return nullptr;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        ::close(dirFd);
        *err = EINVAL;
        return nullptr;
    }
    const int fd = ::openat(dirFd, name.c_str(),
                            O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = fd < 0 ? errno : ELOOP;
        if (fd >= 0) ::close(fd);
        ::close(dirFd);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::shared_ptr<WorkFile>(new WorkFile(dirFd, fd, name, path));
}

WorkFile::~WorkFile() {
    remove();
    if (fd_ >= 0) ::close(fd_);
    ::close(dirFd_);
}

int64_t WorkFile::size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool WorkFile::remove() {
    // Only the entry that is still this file: what another hand put at the name stays.
    struct stat mine, there;
    if (!gone_ && ::fstat(fd_, &mine) == 0 &&
        ::fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_ino == there.st_ino && mine.st_dev == there.st_dev)
        ::unlinkat(dirFd_, name_.c_str(), 0);
    gone_ = true;
    return true;
}

bool WorkFile::moveTo(const FilePath& destination, CopyProgress progress, void* context,
                      int64_t modifyTimeMs, bool* moved, Error& error) {
    *moved = false;
    struct stat mine, there;
    if (gone_ || ::fstat(fd_, &mine) != 0 ||
        ::fstatat(dirFd_, name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        mine.st_ino != there.st_ino || mine.st_dev != there.st_dev) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextSourceGone) + quotedPath(path_));
        return false;
    }
    // The file moves as it stays, its time included, so that the status told before the move
    // is the one a start finds after a kill.
    if (modifyTimeMs > 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(modifyTimeMs / 1000);
        times[1].tv_nsec = static_cast<long>(modifyTimeMs % 1000) * 1000000L;
        if (::futimens(fd_, times) != 0) {
            KD_RAISE_ERRNO(error, kTextCopyFailed, errno);
            return false;
        }
    }
    // Written elsewhere, the content is on disk before it moves towards its place.
    if (::fsync(fd_) != 0) {
        KD_RAISE_ERRNO(error, kTextCopyFailed, errno);
        return false;
    }
    // Onto another file system the content is copied (below), into a file the copy makes and
    // tells: this one is never at the destination, and is not told as if it were to be.
    struct stat folder;
    const bool sameFileSystem =
        ::stat(destination.parentString().native().c_str(), &folder) != 0 ||
        folder.st_dev == mine.st_dev;
    // Its identity is told before it moves, so that a record of the move can tell it from
    // whatever else holds the name later, a kill right after the move included.
    if (sameFileSystem) fileMovingTo(destination, fd_);
    if (sameFileSystem &&
        ::renameat(dirFd_, name_.c_str(), AT_FDCWD, destination.native().c_str()) == 0) {
        fileStepForTest("moved");
        gone_ = true;
        *moved = true;
        // Let go of the file now: its descriptor closed later (when the last holder of this
        // object goes) would tell a watcher of its new folder that it was written then.
        ::close(fd_);
        fd_ = -1;
        return true;
    }
    const int e = sameFileSystem ? errno : EXDEV;
    if (e != EXDEV) {
        KD_RAISE_ERRNO(error, kTextMoveFailed, e);
        return false;
    }
    // Another file system: the content is copied from this file's own descriptor.
    const FilePath self(fromUtf8("/proc/self/fd/" + std::to_string(fd_)));
    return fileCopy(self, destination, error, progress, context, modifyTimeMs);
}

DiskFileBody::DiskFileBody(const WorkFilePtr& file, const std::wstring& digest,
                           int64_t modifyTime)
    : path_(file ? file->path() : FilePath()),
      movable_(true),
      modifyTime_(modifyTime),
      work_(file),
      workDigest_(digest) {
    size_ = file ? file->size() : -1;
    if (size_ < 0) KD_RAISE(error_, kErrorItemOperation, builtinString(kTextSourceMissing) + quotedPath(path_));
}

DiskFileBody::DiskFileBody(const FilePath& path, bool movable, int64_t modifyTime)
    : path_(path), movable_(movable), modifyTime_(modifyTime) {
    // One status read: a source that cannot be read counts as missing.
    _file_status status;
    Error unread;
    if (!fileStatus(path, &status, unread))
        KD_RAISE(error_, kErrorItemOperation, builtinString(kTextSourceMissing) + quotedPath(path));
    else if (status.type == kTypeFile)
        size_ = status.size;
    else
        KD_RAISE(error_, kErrorItemOperation,
                 builtinString(kTextSourceIsFolder) + quotedPath(path));
}

bool DiskFileBody::saveTo(const FilePath& destination, bool quickOnly, Error& error) {
    if (error_.code() != 0) {
        error = error_;
        return false;
    }
    if (size_ == -1) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextSourceGone));
        return false;
    }
    if (work_ || (movable_ && path_.isSameRoot(destination))) return saveNow(destination, error);
    if (quickOnly && size_ > kQuickLimit) return false;
    return saveNow(destination, error);
}

bool DiskFileBody::onCopyProgress(void* context, int64_t copied, int64_t total) {
    auto* body = static_cast<DiskFileBody*>(context);
    if (!body) return true;
    if (body->cancelled_.load()) return false;
    if (body->progress_) {
        ProgressFunction fn = body->progress_->function();
        body->progress_->call([fn, copied, total]() { fn(copied, total); });
    }
    return true;
}

bool DiskFileBody::saveNow(const FilePath& destination, Error& error) {
    if (cancelled_.load()) {
        KD_RAISE(error, kErrorItemOperation, builtinString(kTextCancelled));
        return false;
    }
    const bool stamp = stampModifyTime_ != 0 && modifyTime_ > 0;
    // A copy takes the stamped time while its file is open, a moved file before it moves: what
    // comes to the destination has its time already.
    const int64_t copyTime = stamp ? modifyTime_ : 0;
    copiedDigest_.clear();
    bool ok;
    bool moved = false;
    if (work_) {
        ok = work_->moveTo(destination, &DiskFileBody::onCopyProgress, this, copyTime, &moved,
                           error);
        if (ok) copiedDigest_ = workDigest_;
    } else if (movable_) {
        // A file written elsewhere (a download) is on disk before it moves towards its place.
        if (stamp) writeFileMtime(path_, modifyTime_);
        ok = moved = fileForceToDisk(path_, error) && fileRename(path_, destination, error);
        if (!ok && error.code() == kErrorFileSystemBase + kWinNotSameDevice) {
            // Another file system: the content is copied instead.
            error.clear();
            ok = fileCopy(path_, destination, error, &DiskFileBody::onCopyProgress, this, copyTime);
        }
    } else {
        // Every byte passes through the copy: its digest is taken on the way.
        Sha1Stream sha1;
        ok = fileCopy(path_, destination, error, &DiskFileBody::onCopyProgress, this, copyTime,
                      &sha1);
        if (ok) copiedDigest_ = sha1.finish();
    }
    log(LogLevel::I, L"kd.FileBody",
        L" path " + quotedPath(path_) + L" modify time " + std::to_wstring(modifyTime_) +
            L" modify " + std::to_wstring(stampModifyTime_) + L" [change] ");
    // The saved file takes its permission bits here, before it moves into place.
    if (ok && mode_ >= 0) writeFileMode(destination, mode_);
    size_ = -1;
    return ok;
}

}  // namespace kalder

#include "kalderCore/public/common/LocalBody.h"

#include "kalderCore/public/common/Digest.h"
#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/FileSystem.h"
#include "kalderCore/public/common/Log.h"

namespace kalder {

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
    if (movable_ && path_.isSameRoot(destination)) return saveNow(destination, error);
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
    // A copy takes the stamped time while its file is open; a moved file gets it afterwards.
    const int64_t copyTime = stamp ? modifyTime_ : 0;
    copiedDigest_.clear();
    bool ok;
    bool moved = false;
    if (movable_) {
        // A file written elsewhere (a download) is on disk before it moves towards its place.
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
    // The saved file takes its permission bits and its time here, before it moves into place.
    if (ok && mode_ >= 0) writeFileMode(destination, mode_);
    if (ok && moved && stamp) writeFileMtime(destination, modifyTime_);
    size_ = -1;
    return ok;
}

}  // namespace kalder

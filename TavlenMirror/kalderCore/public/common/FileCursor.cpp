#include "kalderCore/public/common/FileCursor.h"

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

namespace {

// A listing of `dir` that failed: what could not be done, the folder, and why, under the code of
// the call that failed.
void raiseWalkFailed(Error& error, const FilePath& dir, int code, const std::wstring& reason) {
    KD_RAISE(error, code, builtinString(kTextWalkFailed) + dir.wstring() + L": " + reason);
}

void raiseWalkFailed(Error& error, const FilePath& dir, int errnoValue) {
    const int win = win32FromErrno(errnoValue);
    raiseWalkFailed(error, dir, kErrorFileSystemBase + win, systemErrorText(win));
}

}  // namespace

FileCursor::FileCursor(const FilePath& d, bool typesOnly)
    : dir(d), current(FilePath::UNKNOWN), typesOnly_(typesOnly) {}

FileCursor::~FileCursor() {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

bool FileCursor::moveNextUnsafe() {
    errno = 0;
    struct dirent* ent = ::readdir(static_cast<DIR*>(handle_));
    if (ent) {
        entryName_ = ent->d_name;
        entryType_ = ent->d_type;
        return true;
    }
    entryName_ = nullptr;
    if (errno != 0) raiseWalkFailed(error, dir, errno);
    return false;
}

void FileCursor::start(void* handle) {
    handle_ = handle;
    error.clear();
    // The join of dir and a name, as FilePath's operator/ makes it.
    prefix_ = dir.wstring();
    if (!prefix_.empty() && prefix_.back() != FilePath::kSeparator)
        prefix_ += FilePath::kSeparator;
}

void FileCursor::adopt(int dirFd) {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
    handle_ = nullptr;
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        raiseWalkFailed(error, dir, errno);
        ::close(dirFd);
        return;
    }
    start(d);
}

void FileCursor::noteNotUtf8(int fd, const std::wstring& lossyPath) {
    NotUtf8 entry;
    entry.name = entryName_;
    if (typesOnly_ && entryType_ != DT_UNKNOWN) {
        if (entryType_ != DT_DIR && entryType_ != DT_REG) return;
        entry.status.type = entryType_ == DT_DIR ? kTypeFolder : kTypeFile;
    } else {
        Error ignored;  // gone meanwhile, or not readable: nothing to report then
        if (!fileStatusAt(fd, entryName_, FilePath(lossyPath), &entry.status, ignored)) return;
        if (entry.status.type != kTypeFolder && entry.status.type != kTypeFile) return;
    }
    notUtf8.push_back(std::move(entry));
}

bool FileCursor::moveNext() {
    if (error.code() != 0) return false;
    if (!handle_) {
        DIR* d = ::opendir(dir.native().c_str());
        if (!d) {
            raiseWalkFailed(error, dir, errno);
            return false;
        }
        start(d);
    }
    const int fd = ::dirfd(static_cast<DIR*>(handle_));
    std::wstring text;
    for (;;) {
        if (!moveNextUnsafe()) return false;
        const char* name = entryName_;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        size_t length = 0;
        bool ascii = true;
        for (const char* c = name; *c; ++c, ++length)
            if (static_cast<unsigned char>(*c) >= 0x80) ascii = false;
        text.clear();
        text.reserve(prefix_.size() + length);
        text += prefix_;
        if (ascii) {
            // Plain ASCII is its own UTF-8 and needs no round trip.
            for (size_t i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(name[i]));
        } else {
            std::wstring wide = fromUtf8(name);
            if (toUtf8(wide) != name) {
                // A name that is not valid UTF-8 cannot be represented as a path of the engine:
                // the caller hears of it through notUtf8.
                KD_LOGW(L"kd.warn", L"skipped a name that is not UTF-8 in " << dir);
                noteNotUtf8(fd, text + wide);
                continue;
            }
            text += wide;
        }
        FilePath child(std::move(text));
        status.reset();
        if (typesOnly_ && entryType_ != DT_UNKNOWN) {
            if (entryType_ != DT_DIR && entryType_ != DT_REG) continue;
            status.type = entryType_ == DT_DIR ? kTypeFolder : kTypeFile;
            current = std::move(child);
            return true;
        }
        Error statusError;
        if (!fileStatusAt(fd, name, child, &status, statusError)) {
            // Gone between the listing and the status read (a temporary file, say): not listed.
            if (statusError.code() == kErrorFileSystemBase + kWinFileNotFound) continue;
            // Names without their status (a folder without its execute bit): the folder is
            // what cannot be listed.
            raiseWalkFailed(error, dir, statusError.code(), statusError.message());
            return false;
        }
        if (status.type == kTypeFolder || status.type == kTypeFile) {
            current = std::move(child);
            return true;
        }
    }
}

}  // namespace kalder

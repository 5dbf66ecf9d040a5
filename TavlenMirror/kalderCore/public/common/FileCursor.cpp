#include "kalderCore/public/common/FileCursor.h"

#include <dirent.h>
#include <errno.h>

#include <cstring>

#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"

namespace kalder {

FileCursor::FileCursor(const FilePath& d) : dir(d), current(FilePath::UNKNOWN) {}

FileCursor::~FileCursor() {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

bool FileCursor::moveNextUnsafe() {
    errno = 0;
    struct dirent* ent = ::readdir(static_cast<DIR*>(handle_));
    if (ent) {
        entryName_ = ent->d_name;
        return true;
    }
    entryName_ = nullptr;
    if (errno != 0) KD_RAISE_ERRNO(error, 8, errno);
    return false;
}

bool FileCursor::moveNext() {
    if (error.code() != 0) return false;
    if (!handle_) {
        DIR* d = ::opendir(dir.native().c_str());
        if (!d) {
            KD_RAISE_ERRNO(error, 8, errno);
            return false;
        }
        handle_ = d;
        error.clear();
    }
    for (;;) {
        if (!moveNextUnsafe()) return false;
        const char* name = entryName_;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        std::wstring wide = fromUtf8(name);
        if (toUtf8(wide) != name) {
            // A name that is not valid UTF-8 cannot be represented as a path of the engine.
            KD_LOGW(L"kd.warn", L"skipped a name that is not UTF-8 in " << dir);
            continue;
        }
        FilePath child = dir / FilePath(std::move(wide));
        status.reset();
        fileStatus(child, &status, error);
        if (error.code() != 0) return false;
        if (status.type == 'D' || status.type == 'R') {
            current = child;
            return true;
        }
    }
}

}  // namespace kalder

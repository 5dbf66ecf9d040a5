#include "kalderCore/public/common/FileSystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalderCore/public/common/DigestCache.h"
#include "kalderCore/public/common/Log.h"
#include "kalderCore/public/common/TextConv.h"
#include "platform/win/file_api.h"

namespace kalder {

namespace {

const int64_t kEpochDiffMs = 11644473600000LL;  // 1601-01-01 to 1970-01-01

int32_t typeOf(mode_t mode) {
    if (S_ISREG(mode)) return kTypeFile;
    if (S_ISDIR(mode)) return kTypeFolder;
    return '?';
}

void fillStatus(const struct stat& st, _file_status* out) {
    out->type = typeOf(st.st_mode);
    out->mtime = (static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + kEpochDiffMs) * 10000 +
                 st.st_mtim.tv_nsec / 100;
    out->size = out->type == kTypeFile ? static_cast<int64_t>(st.st_size) : 0;
    out->fileId = static_cast<int64_t>(st.st_ino);
    out->mode = static_cast<int32_t>(st.st_mode & (S_ISDIR(st.st_mode) ? kFolderModeBits : 0777));
}

void warn(const wchar_t* what, int errnoValue, const FilePath& path) {
    KD_LOGD(L"KD_WARN", what << win32FromErrno(errnoValue) << L"the path is " << path);
}

// Removes the entries of an open folder and then the folder itself, never following links.
int removeTreeAt(int parentFd, const char* name) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parentFd, name, 0) == 0) return 0;
        }
        return errno;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int e = errno;
        ::close(fd);
        return e;
    }
    int result = 0;
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(dir);
        if (!ent) {
            if (errno) result = errno;
            break;
        }
        if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
        struct stat st;
        if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            result = errno;
            break;
        }
        int r = S_ISDIR(st.st_mode)
                    ? removeTreeAt(fd, ent->d_name)
                    : (::unlinkat(fd, ent->d_name, 0) == 0 || errno == ENOENT ? 0 : errno);
        if (r) {
            result = r;
            break;
        }
    }
    ::closedir(dir);
    if (result) return result;
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// A listing of the open folder `dirFd` on a descriptor of its own, so that closing the listing
// leaves `dirFd` open; null, with errno in *error, when it cannot be had.
DIR* openListingAt(int dirFd, int* error) {
    const int listed = ::dup(dirFd);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        *error = errno;
        if (listed >= 0) ::close(listed);
    }
    return dir;
}

// A status read that finds nothing is part of normal work (an item that may be gone, a new
// item that is not there yet): no call stack for it.
void raiseStatusError(Error& error, int e) {
    if (e == ENOENT || e == ENOTDIR)
        KD_RAISE_ERRNO_EXPECTED(error, -1, e);
    else
        KD_RAISE_ERRNO(error, -1, e);
}

}  // namespace

int64_t fileTimeFromMillis(int64_t ms) { return (ms + kEpochDiffMs) * 10000; }
int64_t millisFromFileTime(int64_t fileTime) { return fileTime / 10000 - kEpochDiffMs; }

bool fileStatus(const FilePath& path, _file_status* out, Error& error) {
    if (!out) return false;
    struct stat st;
    if (::lstat(path.native().c_str(), &st) != 0) {
        int e = errno;
        raiseStatusError(error, e);
        warn(L"GetFileInformationByHandle Error", e, path);
        return false;
    }
    fillStatus(st, out);
    return true;
}

bool fileStatusAt(int dirFd, const char* name, const FilePath& path, _file_status* out,
                  Error& error) {
    if (!out) return false;
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int e = errno;
        raiseStatusError(error, e);
        warn(L"GetFileInformationByHandle Error", e, path);
        return false;
    }
    fillStatus(st, out);
    return true;
}

bool checkFileStatus(const FilePath& path, Error& error, const _file_status* expected) {
    if (!expected) return true;
    _file_status current;
    fileStatus(path, &current, error);
    if (error.code() != 0) {
        // The path, then why its status could not be read, then the code that says so.
        std::wstringstream msg;
        msg << builtinString(kTextStatusFailed) << path.wstring() << L": " << error.message()
            << L" (" << error.code() << L")";
        KD_RAISE(error, kErrorStatusNotConfirmed, msg.str());
        return false;
    }
    if (current != *expected) {
        KD_RAISE(error, kErrorStatusNotConfirmed, builtinString(kTextStatusChanged));
        return false;
    }
    return true;
}

bool isCopyTemporaryName(const wchar_t* name, size_t length) {
    const size_t infix = sizeof kCopyTemporaryInfix - 1;
    if (length < infix + 6 + 1) return false;  // at least one character of the destination's name
    const wchar_t* tail = name + length - 6 - infix;
    for (size_t i = 0; i < infix; ++i)
        if (tail[i] != static_cast<wchar_t>(kCopyTemporaryInfix[i])) return false;
    for (const wchar_t* c = tail + infix; c != name + length; ++c)
        if (!((*c >= L'0' && *c <= L'9') || (*c >= L'a' && *c <= L'z') ||
              (*c >= L'A' && *c <= L'Z')))
            return false;
    return true;
}

bool isFuseHiddenName(const wchar_t* name, size_t length) {
    static const wchar_t kPrefix[] = L".fuse_hidden";
    const size_t prefix = sizeof kPrefix / sizeof kPrefix[0] - 1;
    if (length <= prefix) return false;
    const ptrdiff_t n = static_cast<ptrdiff_t>(prefix);
    if (comparePathText(name, n, kPrefix, n, false) != 0) return false;
    for (const wchar_t* c = name + prefix; c != name + length; ++c) {
        const wchar_t f = foldPathChar(*c);
        if (!((f >= L'0' && f <= L'9') || (f >= L'A' && f <= L'F'))) return false;
    }
    return true;
}

namespace {
std::mutex stagingMutex;
std::multiset<std::string>& stagingNow() {
    static std::multiset<std::string> paths;
    return paths;
}
}  // namespace

void stagingBegins(const FilePath& path) {
    std::lock_guard<std::mutex> lock(stagingMutex);
    stagingNow().insert(path.native());
}

void stagingEnds(const FilePath& path) {
    std::lock_guard<std::mutex> lock(stagingMutex);
    auto at = stagingNow().find(path.native());
    if (at != stagingNow().end()) stagingNow().erase(at);
}

bool isStagingOfThisProcess(const FilePath& path) {
    std::lock_guard<std::mutex> lock(stagingMutex);
    return stagingNow().count(path.native()) != 0;
}

namespace {

thread_local FileCreationWatch* creationWatch = nullptr;
std::atomic<FileStepHook> stepHook{nullptr};

// Tells the thread's creation watch that a file is about to be made at `path` (fd < 0), or was
// just made there and is open as `fd`.
void tellCreation(const char* path, int fd) {
    if (!creationWatch) return;
    struct stat st;
    _file_status made;
    if (fd < 0) {
        creationWatch->created(FilePath(fromUtf8(path)), made);
    } else if (::fstat(fd, &st) == 0) {
        fillStatus(st, &made);
        creationWatch->created(FilePath(fromUtf8(path)), made);
    }
}

// A copy's staging file, open as `fd`, is to hold what `source` (of the status `from`) holds: it
// is given the time it keeps while it is written (`held`, a day before its creation) and told to
// the thread's creation watch with it and the size it is to reach. 0, or the errno value.
int beginStagedCopy(const char* path, int fd, const char* source, const struct stat& from,
                    struct timespec* held) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    held[0].tv_sec = 0;
    held[0].tv_nsec = UTIME_OMIT;
    held[1] = st.st_mtim;
    held[1].tv_sec -= 24 * 3600;
    if (::futimens(fd, held) != 0 || ::fstat(fd, &st) != 0) return errno;
    _file_status copy, read;
    fillStatus(st, &copy);
    copy.size = static_cast<int64_t>(from.st_size);
    fillStatus(from, &read);
    if (creationWatch)
        creationWatch->copying(FilePath(fromUtf8(path)), copy, FilePath(fromUtf8(source)), read);
    return 0;
}

}  // namespace

FileCreationWatch::FileCreationWatch(Created created, Copying copying)
    : created_(std::move(created)), copying_(std::move(copying)), before_(creationWatch) {
    creationWatch = this;
}

FileCreationWatch::~FileCreationWatch() { creationWatch = before_; }

void FileCreationWatch::created(const FilePath& path, const _file_status& made) {
    if (created_) created_(path, made);
}

void FileCreationWatch::copying(const FilePath& path, const _file_status& copy,
                                const FilePath& source, const _file_status& from) {
    if (copying_) copying_(path, copy, source, from);
}

void fileMovingTo(const FilePath& destination, int fd) {
    if (fd >= 0) tellCreation(destination.native().c_str(), fd);
}

void fileStepHookForTest(FileStepHook hook) { stepHook.store(hook); }

void fileStepForTest(const char* step) {
    if (FileStepHook hook = stepHook.load(std::memory_order_relaxed)) hook(step);
}

std::string fileStagingPrefix(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = nameStart ? target.substr(0, nameStart) : std::string(".");
    // The folder's own limit (a few file systems allow fewer than 255 bytes); 255 when unknown.
    long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (nameMax <= 0 || nameMax > 4096) nameMax = 255;
    const size_t tail = sizeof kCopyTemporaryInfix - 1 + 6;
    const size_t most = static_cast<size_t>(nameMax);
    const size_t room = most > tail + 1 ? most - tail : 1;
    size_t keep = target.size() - nameStart;
    if (keep > room) {
        keep = room;
        // Never into the middle of a character: back to the start of the one that is cut.
        while (keep > 1 && (static_cast<unsigned char>(target[nameStart + keep]) & 0xC0) == 0x80)
            --keep;
    }
    return target.substr(0, nameStart + keep) + kCopyTemporaryInfix;
}

std::string fileStagingName(const FilePath& target) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random(std::random_device{}() ^
                                        std::hash<std::thread::id>()(std::this_thread::get_id()));
    const std::string base = fileStagingPrefix(target.native());
    for (;;) {
        std::string name = base;
        uint64_t bits = random();
        for (int i = 0; i < 6; ++i, bits >>= 6) name += kLetters[bits % (sizeof kLetters - 1)];
        // Any failed read counts as free: the copy's exclusive create has the last word.
        struct stat st;
        if (::lstat(name.c_str(), &st) != 0) return name;
    }
}

bool fileCopy(const FilePath& source, const FilePath& destination, Error& error,
              CopyProgress progress, void* context, int64_t modifyTimeMs, CopySink* sink) {
    const std::string src = source.native();
    const std::string dst = destination.native();
    // O_NONBLOCK: a pipe in the source's place reaches the refusal below instead of holding the
    // open until a writer comes; a regular file reads the same either way.
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        KD_RAISE_ERRNO(error, kTextCopyFailed, errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        KD_RAISE_ERRNO(error, kTextCopyFailed, e);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        KD_RAISE_ERRNO(error, kTextCopyFailed, EACCES);
        return false;
    }
    // Write beside the destination, then rename into place: a failed or cancelled copy leaves
    // an existing destination as it was.  A destination that is itself a staging file (the
    // caller's private temporary) is created and written in place, so that a kill leaves one
    // file, not two; the exclusive create never writes into a file someone else holds.
    const FilePath dstName = destination.fileName();
    const bool staged = isCopyTemporaryName(dstName.wstring().c_str(), dstName.wstring().length());
    std::string tmp = staged ? dst : fileStagingPrefix(dst) + "XXXXXX";
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    int out = staged
                  ? ::open(tmpl.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                  : ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) {
        int e = errno;
        ::close(in);
        KD_RAISE_ERRNO(error, kTextCopyFailed, e);
        return false;
    }
    const int64_t total = static_cast<int64_t>(st.st_size);
    int failure = 0;
    struct timespec held[2];
    if (staged) {
        fileStepForTest("created");
        failure = beginStagedCopy(tmpl.data(), out, src.c_str(), st, held);
    }
    int64_t copied = 0;
    if (!failure && progress && !progress(context, 0, total)) failure = ECANCELED;
    // Sized by the file, up to 1 MiB: fifty small copies at once must not hold fifty megabytes.
    // One byte more than the file lets the first read see its end.
    const size_t bufferSize =
        static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total + 1, 4096), 1 << 20));
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (!failure) {
        ssize_t n = ::read(in, buffer.get(), bufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buffer.get() + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            off += w;
        }
        if (failure) break;
        // Each write gives the file its own time: the staging file takes back the one it keeps
        // while it is written, so that what a kill between two writes leaves is told as the copy.
        if (staged) {
            if (::futimens(out, held) != 0) {
                failure = errno;
                break;
            }
            fileStepForTest("copied");
        }
        if (sink) sink->consume(buffer.get(), static_cast<size_t>(n));
        copied += n;
        // The tick that says the copy is whole comes once it is, below.
        if (progress && copied < total && !progress(context, copied, total)) failure = ECANCELED;
    }
    if (!failure) {
        ::fchmod(out, st.st_mode & 07777);
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        if (modifyTimeMs > 0) {
            times[1].tv_sec = static_cast<time_t>(modifyTimeMs / 1000);
            times[1].tv_nsec = static_cast<long>(modifyTimeMs % 1000) * 1000000L;
        }
        if (::futimens(out, times) != 0) failure = errno;
    }
    // What a staging file holds goes into place later: it is on disk before anything moves it.
    if (!failure && staged && ::fsync(out) != 0) failure = errno;
    // Whole, as it will be found: told before the step that ends the copy.
    if (!failure && staged) tellCreation(tmpl.data(), out);
    // Whole only now: its time is set, it is on disk and, staged, known by what it now is, so an
    // end that comes with this tick leaves a file the next start knows as the copy.
    if (!failure && progress && copied > 0 && !progress(context, copied, total))
        failure = ECANCELED;
    if (!failure && ::close(out) != 0)
        failure = errno;
    else if (failure)
        ::close(out);
    ::close(in);
    if (!failure && !staged && ::rename(tmpl.data(), dst.c_str()) != 0) failure = errno;
    if (failure) {
        ::unlink(tmpl.data());
        KD_RAISE_ERRNO(error, kTextCopyFailed, failure);
    }
    if (!failure) fileStepForTest("written");
    return error.code() == 0;
}

bool fileCreateDir(const FilePath& path, Error& error, bool withParents,
                   const _file_status* expected, int32_t mode) {
    const mode_t last = static_cast<mode_t>(mode < 0 ? 0777 : mode & kFolderModeBits);
    if (!checkFileStatus(path, error, expected)) return false;
    const std::string p = path.native();
    auto existingDir = [](const std::string& s) {
        struct stat st;
        return ::stat(s.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (!withParents) {
        if (::mkdir(p.c_str(), last) != 0) {
            int e = errno;
            // An existing folder counts as success; an existing file with that name does not.
            if (!(e == EEXIST && existingDir(p))) KD_RAISE_ERRNO(error, kTextCreateFolderFailed, e);
        }
        return error.code() == 0;
    }
    // Create every missing component from the top down.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = p.find('/', pos + 1);
        std::string part = p.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), pos == std::string::npos ? last : 0777) != 0) {
            int e = errno;
            if (e == EEXIST && existingDir(part)) continue;
            KD_RAISE_ERRNO(error, kTextCreateFolderFailed, e);
            break;
        }
    }
    return error.code() == 0;
}

bool fileDelete(const FilePath& path, Error& error, bool tree, const _file_status* expected) {
    if (!checkFileStatus(path, error, expected)) return false;
    const std::string p = path.native();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
        KD_RAISE_ERRNO(error, kTextDeleteFailed, errno);
        return false;
    }
    int e = 0;
    if (S_ISDIR(st.st_mode)) {
        if (tree)
            e = removeTreeAt(AT_FDCWD, p.c_str());
        else if (::rmdir(p.c_str()) != 0)
            e = errno;
    } else if (::unlink(p.c_str()) != 0) {
        e = errno;
    }
    if (e)
        KD_RAISE_ERRNO(error, kTextDeleteFailed, e);
    else
        fileStepForTest("deleted");
    return error.code() == 0;
}

int fileOpenFolderBelow(const FilePath& root, const std::string& relative, bool create, int* err) {
    int fd = ::open(root.native().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t at = 0;
    while (fd >= 0 && at <= relative.size()) {
        size_t end = relative.find('/', at);
        if (end == std::string::npos) end = relative.size();
        const std::string name = relative.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            ::close(fd);
            *err = EPERM;
            return -1;
        }
        if (create && ::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            *err = errno;
            ::close(fd);
            return -1;
        }
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        ::close(fd);
        fd = next;
        errno = e;
    }
    if (fd < 0) *err = errno;
    return fd;
}

int fileOpenFolderNoLink(const FilePath& path, int* err) {
    const int fd = ::open(path.native().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *err = errno;
    return fd;
}

bool fileExistsAt(int dirFd, const char* name) {
    struct stat st;
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool fileRenameInto(const FilePath& source, int dirFd, const char* name, Error& error) {
    if (::renameat(AT_FDCWD, source.native().c_str(), dirFd, name) != 0)
        KD_RAISE_ERRNO(error, kTextMoveFailed, errno);
    else
        fileStepForTest("moved");
    return error.code() == 0;
}

int fileDeleteAt(int dirFd, const char* name) {
    struct stat st;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return removeTreeAt(dirFd, name);
    return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno;
}

int fileEmptyFolderAt(int dirFd, const char* keep) {
    return fileEmptyFolderAt(dirFd, std::vector<const char*>{keep});
}

int fileEmptyFolderAt(int dirFd, const std::vector<const char*>& keep) {
    int unlisted = 0;
    DIR* dir = openListingAt(dirFd, &unlisted);
    if (!dir) return unlisted;
    std::vector<std::string> doomed;
    while (struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
        struct stat st;
        const bool named = std::any_of(keep.begin(), keep.end(), [name](const char* k) {
            return k && !std::strcmp(name, k);
        });
        if (named && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            continue;
        doomed.push_back(name);
    }
    ::closedir(dir);
    int result = 0;
    for (const std::string& name : doomed) {
        const int e = fileDeleteAt(dirFd, name.c_str());
        if (e != 0 && e != ENOENT && result == 0) result = e;
    }
    return result;
}

int fileCountAt(int dirFd, uint64_t* files, uint64_t* bytes) {
    *files = 0;
    *bytes = 0;
    int unlisted = 0;
    DIR* dir = openListingAt(dirFd, &unlisted);
    if (!dir) return unlisted;
    while (struct dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        ++*files;
        *bytes += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(dir);
    return 0;
}

std::string fileRealPath(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string out(real);
    std::free(real);
    return out;
}

void fileCloseFolder(int dirFd) {
    if (dirFd >= 0) ::close(dirFd);
}

bool fileExists(const FilePath& path) {
    struct stat st;
    return ::lstat(path.native().c_str(), &st) == 0;
}

bool fileHide(const FilePath& path, Error& error) {
    struct stat st;
    if (::lstat(path.native().c_str(), &st) != 0)
        KD_RAISE_ERRNO(error, kTextAttributesFailed, errno);
    return error.code() == 0;
}

bool fileRename(const FilePath& source, const FilePath& destination, Error& error,
                const _file_status* expected) {
    if (!checkFileStatus(source, error, expected)) return false;
    // Not told where it cannot move (another file system): the copy the caller makes instead
    // tells its own file.
    struct stat moving, folder;
    if (creationWatch && ::lstat(source.native().c_str(), &moving) == 0 &&
        S_ISREG(moving.st_mode) &&
        !(::stat(destination.parentString().native().c_str(), &folder) == 0 &&
          folder.st_dev != moving.st_dev)) {
        _file_status made;
        fillStatus(moving, &made);
        creationWatch->created(destination, made);
    }
    if (::rename(source.native().c_str(), destination.native().c_str()) != 0)
        KD_RAISE_ERRNO(error, kTextMoveFailed, errno);
    else
        fileStepForTest("moved");
    return error.code() == 0;
}

namespace {

std::atomic<int> refusedForTest{0};

bool refused(int what) { return (refusedForTest.load(std::memory_order_relaxed) & what) != 0; }

// Errors of a file system that keeps one name per file.
bool linksRefused(int e) {
    return e == EPERM || e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == EINVAL ||
           e == EMLINK;
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int moveWithoutReplacingSteps(const char* from, const char* to);

// 0 or the errno value; EEXIST when something holds `to`, whenever it came there.
int moveWithoutReplacing(const char* from, const char* to) {
    const int e = moveWithoutReplacingSteps(from, to);
    if (e == 0) fileStepForTest("moved");
    return e;
}

int moveWithoutReplacingSteps(const char* from, const char* to) {
    if (!refused(kRefuseNoReplace)) {
        if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
    }
    // The file system cannot refuse a taken name in a rename (NFS, CIFS, many FUSE ones).
    struct stat source;
    if (::lstat(from, &source) != 0) return errno;
    if (S_ISDIR(source.st_mode)) {
        // A rename never puts a folder in the place of a file or of a folder that holds
        // anything: what a name taken meanwhile could lose is an empty folder, no content.
        struct stat st;
        if (::lstat(to, &st) == 0) return EEXIST;
        return ::rename(from, to) == 0 ? 0 : errno;
    }
    // A second name made in one step, which the file system refuses when the name is taken,
    // then the first name goes.
    if (!refused(kRefuseLinks)) {
        if (::link(from, to) == 0) {
            fileStepForTest("linked");
            if (::unlink(from) == 0) return 0;
            const int e = errno;
            ::unlink(to);
            return e;
        }
        const int e = errno;
        if (e == EEXIST) {
            // NFS may answer a request it repeated after doing it: the name then holds the file.
            struct stat there;
            if (::lstat(to, &there) == 0 && sameFile(there, source)) {
                ::unlink(from);
                return 0;
            }
            return EEXIST;
        }
        if (!linksRefused(e)) return e;
    }
    // One name per file and no refusing rename: the name is taken first with an exclusive
    // create, which fails when anything holds it, and the file moves over that empty file of
    // its own only while the name still holds it.
    tellCreation(to, -1);
    const int fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    fileStepForTest("created");
    tellCreation(to, fd);
    struct stat mine;
    const bool known = ::fstat(fd, &mine) == 0;
    ::close(fd);
    struct stat now;
    if (!known || ::lstat(to, &now) != 0 || !sameFile(now, mine) || now.st_size != 0) return EEXIST;
    if (::rename(from, to) == 0) return 0;
    const int e = errno;
    if (::lstat(to, &now) == 0 && sameFile(now, mine) && now.st_size == 0) ::unlink(to);
    return e;
}

}  // namespace

void fileRefuseForTest(int what) { refusedForTest.store(what); }

bool fileRenameNoReplace(const FilePath& source, const FilePath& destination, Error& error) {
    const int e = moveWithoutReplacing(source.native().c_str(), destination.native().c_str());
    if (e == 0) return true;
    if (e == EEXIST)  // the refusal this move is for
        KD_RAISE_EXPECTED(error, kErrorItemOperation,
                          builtinString(kTextAlreadyExists) + quotedPath(destination));
    else
        KD_RAISE_ERRNO(error, kTextMoveFailed, e);
    return false;
}

int fileExchange(const FilePath& first, const FilePath& second) {
    if (refused(kRefuseExchange)) return EINVAL;
    if (::renameat2(AT_FDCWD, first.native().c_str(), AT_FDCWD, second.native().c_str(),
                    RENAME_EXCHANGE) != 0)
        return errno;
    fileStepForTest("exchanged");
    return 0;
}

bool fileForceToDisk(const FilePath& path, Error& error) {
    const int fd = ::open(path.native().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        KD_RAISE_ERRNO(error, kTextCopyFailed, errno);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    if (!ok) KD_RAISE_ERRNO(error, kTextCopyFailed, e);
    return ok;
}

bool fileStartsAnother(const FilePath& part, const FilePath& whole) {
    const int a = ::open(part.native().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const int b = ::open(whole.native().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat sa, sb;
    bool same = a >= 0 && b >= 0 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
                S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size <= sb.st_size;
    const size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> bufA(new char[kPiece]), bufB(new char[kPiece]);
    for (int64_t left = same ? static_cast<int64_t>(sa.st_size) : 0; same && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
        size_t gotA = 0, gotB = 0;
        while (same && gotA < n) {
            const ssize_t r = ::read(a, bufA.get() + gotA, n - gotA);
            if (r < 0 && errno == EINTR) continue;
            same = r > 0;
            if (r > 0) gotA += static_cast<size_t>(r);
        }
        while (same && gotB < n) {
            const ssize_t r = ::read(b, bufB.get() + gotB, n - gotB);
            if (r < 0 && errno == EINTR) continue;
            same = r > 0;
            if (r > 0) gotB += static_cast<size_t>(r);
        }
        same = same && std::memcmp(bufA.get(), bufB.get(), n) == 0;
        left -= static_cast<int64_t>(n);
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    return same;
}

void fileRemoveQuietly(const std::string& path) {
    if (::unlink(path.c_str()) == 0) fileStepForTest("deleted");
}

bool fileWriteReplacing(const FilePath& path, const std::function<void(const FileWriteSink&)>& content,
                        std::string& why) {
    bool wrote = true;  // false once a write failed, with errno set
    const int failure = winplat::ReplaceFileWith(path.native(), 0644, [&](int fd) {
        content([fd, &wrote](const char* data, size_t length) {
            wrote = wrote && winplat::WriteAll(fd, data, length);
            return wrote;
        });
        return wrote;
    });
    if (failure != 0) {
        why = "cannot write file " + path.native() + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

AppendFile::~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool AppendFile::open(const FilePath& path, int* err) {
    const int fd =
        ::open(path.native().c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    return true;
}

int64_t AppendFile::size() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool AppendFile::readStart(size_t most, std::string& out) { return readAt(0, most, out); }

bool AppendFile::readAt(uint64_t offset, size_t most, std::string& out) {
    out.clear();
    if (fd_ < 0) return false;
    std::vector<char> buffer(std::min<size_t>(most, 1 << 16));
    while (out.size() < most) {
        const ssize_t n = ::pread(fd_, buffer.data(), std::min(buffer.size(), most - out.size()),
                                  static_cast<off_t>(offset + out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    return true;
}

bool AppendFile::append(const std::string& data) {
    return fd_ >= 0 && winplat::WriteAll(fd_, data.data(), data.size());
}

bool AppendFile::clear() { return truncate(0); }

bool AppendFile::truncate(uint64_t size) {
    return fd_ >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool AppendFile::replaceWith(const std::string& data) {
    if (fd_ < 0) return false;
    const int failure = winplat::ReplaceFileWith(path_.native(), 0600, [&data](int fd) {
        return winplat::WriteAll(fd, data.data(), data.size());
    });
    int err = 0;
    return failure == 0 && open(path_, &err);
}

FileReader::~FileReader() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileReader::open(const FilePath& path, int* err) {
    fd_ = ::open(path.toUtf8().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *err = errno;
        return false;
    }
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

int64_t FileReader::read(void* buf, size_t n, int* err) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0) *err = errno;
    return r;
}

int32_t defaultFileMode(const FilePath& root) {
    struct stat st;
    if (::stat(root.native().c_str(), &st) == 0 && (st.st_mode & 0011) == 0) return 0600;
    // The mask is read, never set: setting it to read it would race with other threads.
    int32_t mask = 077;
    if (FILE* f = ::fopen("/proc/self/status", "re")) {
        char line[256];
        while (::fgets(line, sizeof line, f)) {
            unsigned int value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<int32_t>(value & 0777);
                break;
            }
        }
        ::fclose(f);
    }
    return 0666 & ~mask;
}

bool writeFileMode(const FilePath& path, int32_t mode) {
    struct stat st;
    const std::string p = path.native();
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::chmod(p.c_str(), static_cast<mode_t>(mode & 0777)) == 0;
}

bool writeFolderMode(const FilePath& path, int32_t mode, Error& error) {
    // Through a descriptor of the folder itself: a link put in its place is refused, never
    // followed.
    const int fd = ::open(path.native().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, static_cast<mode_t>(mode & kFolderModeBits)) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        KD_RAISE_ERRNO(error, kTextAttributesFailed, e);
        return false;
    }
    ::close(fd);
    return true;
}

bool writeFileMtime(const FilePath& path, int64_t ms) {
    if (ms <= 0) return false;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ms / 1000);
    times[1].tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (::utimensat(AT_FDCWD, path.native().c_str(), times, 0) != 0) {
        int e = errno;
        if (e != ENOENT && e != ENOTDIR) warn(L"writeFileMtime Error", e, path);
        return false;
    }
    return true;
}

bool queryFileId(const FilePath& folder, const FilePath& name, int64_t* out) {
    if (!out) return false;
    struct stat st;
    if (::lstat((folder / name).native().c_str(), &st) != 0) return false;
    *out = static_cast<int64_t>(st.st_ino);
    return true;
}

}  // namespace kalder

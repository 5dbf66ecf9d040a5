// File-system operations of the engine core. Failures are reported in a kalder::Error with
// code 21000000 plus the Win32 error number and a built-in message prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileType.h"

namespace kalder {

// Status of a path: the entry itself, links are not followed.
struct _file_status {
    int32_t type = kTypeOther;  // kTypeFile, kTypeFolder or kTypeOther (links, devices)
    int64_t mtime = -1;         // last-write time, 100-ns units since 1601-01-01 UTC
    int64_t size = -1;          // bytes of a file, 0 otherwise
    int64_t fileId = 0;         // the file system's identity of the entry
    int32_t mode = -1;  // the permission bits (0777; a folder's with kFolderModeBits); not compared

    void reset() { *this = _file_status(); }
    bool operator==(const _file_status& o) const {
        return type == o.type && mtime == o.mtime && size == o.size && fileId == o.fileId;
    }
    bool operator!=(const _file_status& o) const { return !(*this == o); }
};

// The mode bits a folder carries from one side to the other: its permission bits and the sticky
// bit, which keeps others who may write in a shared folder from removing or renaming what is not
// theirs (a copy open to everyone's writes without it would let them remove and plant files that
// the sync then carries into the original). A file carries 0777 only.
constexpr int32_t kFolderModeBits = 01777;

// 100-ns units since 1601 <-> milliseconds since 1970.
int64_t fileTimeFromMillis(int64_t ms);
int64_t millisFromFileTime(int64_t fileTime);

// Fills `out`; false with the error set (system text only) on failure; false and nothing
// touched when `out` is null.
bool fileStatus(const FilePath& path, _file_status* out, Error& error);
// As fileStatus for the entry `name` of the open folder `dirFd` (no path lookup from the top);
// `path` is the entry's full path, used in messages only.
bool fileStatusAt(int dirFd, const char* name, const FilePath& path, _file_status* out,
                  Error& error);
// True when no expected status is given or the current one equals it; otherwise 21999999.
bool checkFileStatus(const FilePath& path, Error& error, const _file_status* expected);

// A file is written as "<destination>" + kCopyTemporaryInfix + six letters or digits beside its
// destination and then renamed into place; of a long destination name only as much is kept as
// leaves room for the rest within the folder's longest name.
constexpr char kCopyTemporaryInfix[] = ".kdcopy-";
// True for a name of that temporary form (one a crash may have left behind, or a user's).
bool isCopyTemporaryName(const wchar_t* name, size_t length);
// True for ".fuse_hidden" and one or more hex digits, compared as names are: the name under
// which a FUSE file system (ntfs-3g, sshfs) keeps a file removed or replaced while a program
// holds it open, until the program closes it. Such a file is the file system's, never a user's.
bool isFuseHiddenName(const wchar_t* name, size_t length);
// The staging files of this process, by full path, from before each is made until it is gone or
// holds something of the user's: a scan passes them by, and a file with a staging name that is
// none of them is no file of this process's.
void stagingBegins(const FilePath& path);
void stagingEnds(const FilePath& path);
bool isStagingOfThisProcess(const FilePath& path);

// While one stands on a thread, it is told what that thread's copies into a staging name
// (fileCopy) and moves without replacing (the empty file that holds a name while a file moves
// over it) create. A move tells the path (with identity 0) before it makes its file, and the
// file's path and status (identity, size and time) once it is made, before anything is moved
// over it. A copy tells its file before the first byte is written (`copying`: its identity, the
// size it is to reach and the time it keeps while it is written, with the path and status of
// what it copies) and again once all of it is written and on disk (`created`). A file that
// fileRename moves is told with its destination and status before it moves (not where it cannot
// move, onto another file system). So a record of what was made can tell it from whatever else
// holds the name later, the same file written to since included. One stands for its thread
// until it goes; the one it stood in for is told again then.
//
// The time a copy's file keeps while it is written is a day before its creation: each write
// gives the file the time of the write, and the copy sets it back before the next. A write of
// anyone else's leaves a time no copy gives while it writes (a day off, whatever the file
// system's time steps), so a start tells a copy a kill cut short between two of its writes (its
// identity, that time, no more than its size) from a file written to since; one cut within a
// write it tells only by its content, the start of a source that is as the copy read it.
class FileCreationWatch {
public:
    using Created = std::function<void(const FilePath& path, const _file_status& made)>;
    using Copying = std::function<void(const FilePath& path, const _file_status& copy,
                                       const FilePath& source, const _file_status& from)>;
    explicit FileCreationWatch(Created created, Copying copying = nullptr);
    ~FileCreationWatch();
    FileCreationWatch(const FileCreationWatch&) = delete;
    FileCreationWatch& operator=(const FileCreationWatch&) = delete;
    void created(const FilePath& path, const _file_status& made);
    void copying(const FilePath& path, const _file_status& copy, const FilePath& source,
                 const _file_status& from);

private:
    Created created_;
    Copying copying_;
    FileCreationWatch* before_;
};

// Tells the thread's creation watch that the open file `fd` is about to be moved to
// `destination` by a rename of the caller's own, with its status.
void fileMovingTo(const FilePath& destination, int fd);

// A test's hook, called after each step by which a copy into a staging name (each of its
// writes), a move, an exchange or a removal changes a folder (and by the local side after each
// record it keeps of such steps), with the step's name: a test program ends itself there to
// leave what a kill at that moment leaves. None by default.
using FileStepHook = void (*)(const char* step);
void fileStepHookForTest(FileStepHook hook);
void fileStepForTest(const char* step);

// Progress of a copy: (context, bytes copied so far, total bytes); false cancels (21001235).
typedef bool (*CopyProgress)(void* context, int64_t copied, int64_t total);

// Sees every byte a copy writes, in order, as it is written (a digest taken on the way saves
// reading the copy back).
class CopySink {
public:
    virtual ~CopySink() = default;
    virtual void consume(const void* data, size_t size) = 0;
};

// The path of a temporary name beside the path `target` up to its six letters: its folder, as
// much of its name as leaves room for the rest within the folder's longest name (whole
// characters, at least one), and kCopyTemporaryInfix. A name of any length that fits its folder
// is staged under a name that fits there too.
std::string fileStagingPrefix(const std::string& target);
// A name of the temporary form beside `target` that nothing holds at the moment of the call:
// fileStagingPrefix + six random letters or digits. Nothing is created; a copy into it creates
// the file and fails should another writer have taken the name meanwhile.
std::string fileStagingName(const FilePath& target);

// The changing operations do not clear `error`; they answer whether its code is 0 afterwards.
// Copies a regular file, replacing the destination; the copy keeps the source's permission bits
// and its modification time, or gets `modifyTimeMs` (ms since 1970) when that is above 0. The
// destination is written beside it and renamed into place. A destination that itself has the
// temporary form is the caller's private staging file: it is created there (never replacing
// anything), told to the thread's creation watch before its first byte (FileCreationWatch),
// written once and forced to disk before it is closed, so that a kill leaves that one file, one
// the next start can tell, and what is later moved into place is whole. A `sink` is handed each
// written piece: after a successful copy it has seen exactly the bytes the copy holds, in order.
bool fileCopy(const FilePath& source, const FilePath& destination, Error& error,
              CopyProgress progress = nullptr, void* context = nullptr, int64_t modifyTimeMs = 0,
              CopySink* sink = nullptr);
// Creates a folder (optionally with missing parents); an existing folder counts as success. The
// folder itself is made with `mode` (0777 when negative; kFolderModeBits of it) less the
// file-creation mask, missing parents with 0777 less the mask.
bool fileCreateDir(const FilePath& path, Error& error, bool withParents = false,
                   const _file_status* expected = nullptr, int32_t mode = -1);
// Deletes a file, a link or an empty folder; with `tree` a whole folder tree (links inside are
// removed, never followed).
bool fileDelete(const FilePath& path, Error& error, bool tree = false,
                const _file_status* expected = nullptr);
bool fileExists(const FilePath& path);
// There is no hidden attribute here: succeeds for an existing path.
bool fileHide(const FilePath& path, Error& error);
// Moves or renames, replacing an existing destination file; across file systems it fails
// with 21000017.
bool fileRename(const FilePath& source, const FilePath& destination, Error& error,
                const _file_status* expected = nullptr);
// Moves or renames without ever replacing what is at the destination: kErrorItemOperation
// (kTextAlreadyExists and the destination) when something is there, otherwise as fileRename.
// Where the file system refuses RENAME_NOREPLACE, a file gets its new name as a second name
// (link, refused when the name is taken) and loses the old one; where it keeps one name per
// file too, the name is first taken by an exclusive create and the file moves over that empty
// file while it is still there. A folder moves only to a free name (what a name taken meanwhile
// could lose there is an empty folder).
bool fileRenameNoReplace(const FilePath& source, const FilePath& destination, Error& error);
// A test's switch: the engine's moves find the renameat2 flags (EINVAL) and second names of a
// file (EPERM) refused, as file systems without them refuse them. A mask of kRefuse...; 0 (the
// default) refuses nothing.
constexpr int kRefuseExchange = 1;
constexpr int kRefuseNoReplace = 2;
constexpr int kRefuseLinks = 4;
void fileRefuseForTest(int what);
// Exchanges two items of one file system in one step: 0, or the errno of the failure (EINVAL
// where the file system cannot exchange).
int fileExchange(const FilePath& first, const FilePath& second);
// Forces what a file holds to disk (for a file written elsewhere that is about to be moved
// into place). False with 21000000 + the error (kTextCopyFailed).
bool fileForceToDisk(const FilePath& path, Error& error);
// True when the regular file `part` holds exactly the first bytes of the regular file `whole`
// (neither reached through a link), read through to the end of `part`.
bool fileStartsAnother(const FilePath& part, const FilePath& whole);
// Removes a file, ignoring a failure (for the leftovers of a failed step).
void fileRemoveQuietly(const std::string& path);
// Makes what `content` writes the whole content of `path` (mode 0644 when new): written beside
// it under a fresh temporary name (winplat::ReplaceFileWith), forced to disk and renamed over it,
// so a reader sees the old or the new
// content, never a part; the folder is forced to disk after the rename, so the new content is
// what a power loss leaves.  `content` hands its bytes to the sink piece by piece, so a big file
// is never held whole; the sink answers false once a write has failed, and `content` may stop
// there.  False with the reason in `why`.
using FileWriteSink = std::function<bool(const char* data, size_t length)>;
bool fileWriteReplacing(const FilePath& path, const std::function<void(const FileWriteSink&)>& content,
                        std::string& why);

// A small file of the engine's own that records are appended to, opened without following a
// link and readable by its owner alone, closed with its holder.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    // Creates the file when it is missing. False with the errno value in *err.
    bool open(const FilePath& path, int* err);
    // The bytes the file holds, or -1.
    int64_t size() const;
    // What the file holds from its start, at most `most` bytes.
    bool readStart(size_t most, std::string& out);
    // What the file holds from `offset`, at most `most` bytes.
    bool readAt(uint64_t offset, size_t most, std::string& out);
    // Appends `data` whole (one write where it can); false on a failure.
    bool append(const std::string& data);
    // Empties the file, or cuts it to its first `size` bytes.
    bool clear();
    bool truncate(uint64_t size);
    // Makes `data` the whole file in one step (written beside it, forced to disk and renamed
    // over it), so a kill leaves the old content or the new; later appends go to the new file.
    bool replaceWith(const std::string& data);

private:
    int fd_ = -1;
    FilePath path_;
};

// A file read from its start to its end (the system is told so), closed with its holder.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    // False with the errno value in *err.
    bool open(const FilePath& path, int* err);
    // Up to n bytes: the count (0 at the end), or -1 with the errno value in *err (EINTR too).
    int64_t read(void* buf, size_t n, int* err);

private:
    int fd_ = -1;
};

// Opens the folder `relative` ('/'-separated names) below the folder `root` without following a
// link anywhere below the root: a link, or anything but a folder, on the way gives -1 with
// ELOOP or ENOTDIR in *err (ENOENT for a missing folder).  With `create` missing folders are
// made with mode 0700.  The caller closes the descriptor.  Every step is taken from the
// descriptor of the step above, so no path text is looked up again after it was checked.
int fileOpenFolderBelow(const FilePath& root, const std::string& relative, bool create, int* err);
// Removes the entry `name` of the open folder `dirFd`: a file or a link itself, a folder with
// everything below it (links inside removed, never followed).  0 or the errno value.
int fileDeleteAt(int dirFd, const char* name);
// Removes every entry of the open folder `dirFd` as fileDeleteAt does, except a sub-folder
// named `keep` (may be null).  0 or the errno value of the first failure.
int fileEmptyFolderAt(int dirFd, const char* keep);
// The same, keeping each sub-folder named in `keep`.
int fileEmptyFolderAt(int dirFd, const std::vector<const char*>& keep);
// The files directly inside the open folder `dirFd` (links, folders and others not counted):
// how many, and their bytes.  0 or the errno value of a folder that cannot be listed.
int fileCountAt(int dirFd, uint64_t* files, uint64_t* bytes);
// The path with every link, "." and ".." resolved by the file system (UTF-8); empty when a
// component is missing or cannot be read.
std::string fileRealPath(const std::string& path);
// Closes a descriptor from fileOpenFolderBelow.
void fileCloseFolder(int dirFd);
// Opens the folder at path, refusing a link in its last component (-1, errno value in *err).
int fileOpenFolderNoLink(const FilePath& path, int* err);
// Whether the open folder dirFd has an entry `name` (not following it).
bool fileExistsAt(int dirFd, const char* name);
// Moves source to the entry `name` of the open folder dirFd, replacing a file there.
bool fileRenameInto(const FilePath& source, int dirFd, const char* name, Error& error);

// The permission bits a new file gets when nothing says otherwise: never more readable by others
// than the folder `root` that holds it: 0600 when group and others cannot enter the folder,
// else what the user's file-creation mask leaves of 0666.
int32_t defaultFileMode(const FilePath& root);
// Sets the permission bits (0777) of a file, not following a link; false on failure.
bool writeFileMode(const FilePath& path, int32_t mode);

// Sets the mode bits (kFolderModeBits: permissions and sticky bit) of a folder, not following a
// link; false with the error (kTextAttributesFailed) on failure.
bool writeFolderMode(const FilePath& path, int32_t mode, Error& error);
// Sets the last-write time (ms since 1970); false for ms <= 0 or on failure.
bool writeFileMtime(const FilePath& path, int64_t ms);
// The file identity of `name` inside `folder`.
bool queryFileId(const FilePath& folder, const FilePath& name, int64_t* out);

}  // namespace kalder

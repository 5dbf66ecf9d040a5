// A cursor over the files and folders of one folder, with the status of each entry.
#pragma once

#include <string>
#include <vector>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"

namespace kalder {

class FileCursor {
public:
    // With `typesOnly` a folder or file the listing itself names as such is given with its type
    // alone (the rest of `status` unset): no status is read for it.
    explicit FileCursor(const FilePath& dir, bool typesOnly = false);
    ~FileCursor();
    FileCursor(const FileCursor&) = delete;
    FileCursor& operator=(const FileCursor&) = delete;

    // True when the cursor stands on a new file or folder (current and status describe it);
    // false at the end of the listing or on failure (error set; the cursor stays failed).
    // "." and "..", links and special files are skipped; so is a file or folder whose name is
    // not valid UTF-8 (no path of the engine can name it), which is kept in notUtf8.
    bool moveNext();
    // Advances the listing by one raw entry.
    bool moveNextUnsafe();
    // Lists the open folder `dirFd` (which the cursor now owns) in place of opening `dir` by its
    // path; `dir` stays the text the entries' paths are made of.  Call before the first
    // moveNext.
    void adopt(int dirFd);

    // A file or folder passed over because its name is not valid UTF-8: its name as the file
    // system gives it, and its status (only the type when the cursor lists types only).
    struct NotUtf8 {
        std::string name;
        _file_status status;
    };

    FilePath dir;
    FilePath current;
    _file_status status;
    Error error;
    std::vector<NotUtf8> notUtf8;  // in the order met

private:
    void start(void* handle);
    // Keeps the entry the cursor stands on in notUtf8 when it is a file or a folder.
    void noteNotUtf8(int fd, const std::wstring& lossyPath);

    void* handle_ = nullptr;  // DIR*
    const char* entryName_ = nullptr;
    unsigned char entryType_ = 0;  // the listing's type of the entry (DT_*)
    bool typesOnly_ = false;
    std::wstring prefix_;  // dir's text with the separator that goes before a name
};

}  // namespace kalder

// A cursor over the files and folders of one folder, with the status of each entry.
#pragma once

#include <string>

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
    // "." and "..", links and special files are skipped.
    bool moveNext();
    // Advances the listing by one raw entry.
    bool moveNextUnsafe();
    // Lists the open folder `dirFd` (which the cursor now owns) in place of opening `dir` by its
    // path; `dir` stays the text the entries' paths are made of.  Call before the first
    // moveNext.
    void adopt(int dirFd);

    FilePath dir;
    FilePath current;
    _file_status status;
    Error error;

private:
    void start(void* handle);

    void* handle_ = nullptr;  // DIR*
    const char* entryName_ = nullptr;
    unsigned char entryType_ = 0;  // the listing's type of the entry (DT_*)
    bool typesOnly_ = false;
    std::wstring prefix_;  // dir's text with the separator that goes before a name
};

}  // namespace kalder

// A cursor over the files and folders of one folder, with the status of each entry.
#pragma once

#include <string>

#include "kalderCore/public/common/Error.h"
#include "kalderCore/public/common/FilePath.h"
#include "kalderCore/public/common/FileSystem.h"

namespace kalder {

class FileCursor {
public:
    explicit FileCursor(const FilePath& dir);
    ~FileCursor();
    FileCursor(const FileCursor&) = delete;
    FileCursor& operator=(const FileCursor&) = delete;

    // True when the cursor stands on a new file or folder (current and status describe it);
    // false at the end of the listing or on failure (error set; the cursor stays failed).
    // "." and "..", links and special files are skipped.
    bool moveNext();
    // Advances the listing by one raw entry.
    bool moveNextUnsafe();

    FilePath dir;
    FilePath current;
    _file_status status;
    Error error;

private:
    void* handle_ = nullptr;  // DIR*
    const char* entryName_ = nullptr;
    std::wstring prefix_;  // dir's text with the separator that goes before a name
};

}  // namespace kalder

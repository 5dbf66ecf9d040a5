// One record of the staging journal, as the local side writes it: for tests that leave an earlier
// process's journal beside its digest library.
#pragma once

#include <string>

#include "kalderCore/public/common/FileSystem.h"

inline std::string journalRecord(char kind, const std::string& name, const std::string& target,
                                 const kalder::_file_status& status = kalder::_file_status()) {
    std::string r(1, kind);
    r += '\0' + name + '\0' + target + '\0';
    r += std::to_string(status.fileId) + '\0' + std::to_string(status.size) + '\0' +
         std::to_string(status.mtime) + '\0';
    return r;
}

// The type letters of an item, as the repositories report them and the baseline stores them.
#pragma once

#include <cstdint>

namespace kalder {

enum FileTypeLetter : int32_t {
    kTypeFile = 'R',    // a regular file
    kTypeFolder = 'D',  // a folder
    kTypeOther = '?',   // anything else (links, devices), or not known
};

}  // namespace kalder

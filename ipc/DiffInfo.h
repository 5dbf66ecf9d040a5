#pragma once
// Entries of the difference lists of the mass-change interrupt notification (23215), made from
// what the engine knows of a planned change or of a scan difference.  The sync service reads
// the engine's records and passes their parts here; paths are UTF-8.
#include <cstdint>
#include <string>

#include "ipc/IpcStructs.h"

namespace ipc {

// operation: the change's character ('#', '+', '-', '=', '^', '~'); side: 'L', 'R' or 'B';
// type: 'R' file, 'D' folder, '?' unknown.  diff_type is 0 for '-', '~' and '=', else 1.  The
// size is kept whole.
CNotifySyncInterruptReq::DiffInfoMsg MakePatchDiffInfo(char operation, char side, int32_t type,
                                                       int64_t size, const std::string& path,
                                                       const std::string& presentPath,
                                                       const std::string& originalPath);

// change: '-' (diff_type 0) or '+' (1); other characters leave diff_type 0.
CNotifySyncInterruptReq::DiffInfoMsg MakeScanDiffInfo(char change, const std::string& path);

}  // namespace ipc

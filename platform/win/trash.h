#pragma once
// The desktop's trash (the freedesktop.org layout), where the Recycle Bin's callers send files.
//
//   std::string trashed;
//   DWORD error = winplat::MoveToTrash("/home/u/Tavlen/a.txt", &trashed);
//
// The home trash is $XDG_DATA_HOME/Trash (default ~/.local/share/Trash) with files/ and info/.
// For a file or folder named N the trash gets info/N'.trashinfo, written first and created
// exclusively, then the item is renamed to files/N' (N' is N, else "N.2", "N.3"... when taken):
//
//   [Trash Info]
//   Path=/home/u/Tavlen/a.txt          (percent-encoded bytes outside the unreserved set and '/')
//   DeletionDate=2026-12-14T05:23:03   (local time)
//
// An item on another file system than the trash is refused (ERROR_NOT_SAME_DEVICE): it is
// never copied and deleted, so a trashed item is always the same inode, moved.  Returns
// ERROR_SUCCESS, or the Win32 error of the failure (nothing is left behind on a failure).
#include <ctime>
#include <functional>
#include <string>

#include "platform/win/win_types.h"

namespace winplat {

// The home trash folder ($XDG_DATA_HOME/Trash or ~/.local/share/Trash); empty without a home.
std::string HomeTrashFolder();

DWORD MoveToTrash(const std::string& path, std::string* trashedAs = nullptr);

// The clock of DeletionDate (tests); null restores time().
void SetTrashClockForTesting(std::function<time_t()> clock);

}  // namespace winplat

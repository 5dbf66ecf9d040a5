#pragma once
// Whether a folder the user chose for the sync may be taken: no other sync of this user (the
// instance of a main job on another folder, `tavlenctl --instance`) keeps a folder that it lies
// in, holds or is; it is not one of the client's own folders, nor holds or lies in one (its data
// folder with the drive store, its state and runtime folders: common/ClientFolders.h); and it
// neither holds nor lies inside the window's current sync folder, whose files would be uploaded
// a second time.  The windows ask before they store a choice, so that a refused folder is
// never stored, bookmarked or handed to a daemon started again for it; the daemon's answer to
// the folder (code 148) still decides, and the delegate says it in the same words.
//
//   const std::wstring why = decide::TakenFolderReason(chosen);
//   if (!why.empty()) decide::ShowNotice(why + decide::kChooseAgain, L"Hide", L"ERROR", this);
//
// The list of synced folders is small and read whole; UI thread.  Each recorded folder is looked
// at in a child process given a few seconds (CSyncFolderList::kLookWaitMs), so a recorded folder
// on a mount that stopped answering holds the UI loop no longer than that.
#include <string>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {
namespace decide {

// The ending of a notice that lets the user choose again.
TAVLEN_FRONTEND_EXPORT extern const wchar_t kChooseAgain[];

// "" when the list of synced folders names no other sync near `folder` (or cannot be read: the
// daemon then decides); else why the folder cannot be taken, naming both folders.
TAVLEN_FRONTEND_EXPORT std::wstring TakenFolderReason(const std::wstring& folder);
// Why the daemon refused `folder` (code 148): the list's reason, or a general one when the
// list no longer names the other folder.
TAVLEN_FRONTEND_EXPORT std::wstring RefusedFolderReason(const std::wstring& folder);

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar

#pragma once
// The client's own folders: where this user's client keeps what it makes for itself, as the
// environment places them.  A sync folder that is, holds or lies inside one of them would upload
// the client's own files (its drive store, its logs), which change as it syncs, and download
// them into themselves: the list of synced folders refuses it (common/SyncFolderList.h).
//
//   ClientFolder own;
//   if (NearClientFolder(CSyncFolderList::ThisInstance(), folder, &own) != FolderPlace::kApart)
//     ... refuse the folder, naming own.path and ClientFolderHolds(own.kind) ...
//
// `instance` names the data folder of the program that asks, as the list names instances (the
// physical path of its XDG_DATA_HOME): the user's own (~/.local/share), or an instance's,
// <the user's>/Zenvoro/instances/<id>/data, which lies inside the user's data folder.  Whichever
// asks, the folders are the user's:
//
//   kData     <the user's data home>/Zenvoro: TavlenDrive (the local drive's store), TavlenDesk
//             (settings), Logs, registry and instances/<id> (every instance's data and logs)
//   kDrive    $TAVLEN_DRIVE_FOLDER, when it names a store outside the data folder
//   kState    ${XDG_STATE_HOME:-~/.local/state}/Zenvoro: the list of synced folders
//   kRuntime  $XDG_RUNTIME_DIR/tavlen, else <state home>/tavlen-run: sockets and locks; for an
//             instance also its own runtime folder, the $XDG_RUNTIME_DIR its controller gave it
//             (<the user's runtime base>/tavlen-<id>, from which the user's is told)
//
// Paths are physical, whether or not the folders are made yet: nothing is made here.  A folder
// of the user's beside them (~/Documents, ~/.local/share/other) is none of them.
#include <string>
#include <vector>

#include "common/shared_export.h"

namespace VurUrar {

enum class FolderPlace;

enum class ClientFolderKind { kData, kDrive, kState, kRuntime };

struct ClientFolder {
  ClientFolderKind kind = ClientFolderKind::kData;
  std::string path;
};

// The client's own folders for the program whose data folder is `instance`.
TAVLEN_SHARED_EXPORT std::vector<ClientFolder> ClientFoldersOf(const std::string& instance);

// Where `folder` (a physical path, made or not) stands against the first of the client's own
// folders that it is, holds or lies inside, by their paths and, for folders that are there, as
// the file system sees them; that folder in *own.  kApart when it is none of them.
TAVLEN_SHARED_EXPORT FolderPlace NearClientFolder(const std::string& instance,
                                                  const std::string& folder, ClientFolder* own);

// What the folder is and holds, as a line names it: "the client's data folder (its drive store
// TavlenDrive, settings, logs and instances)".
TAVLEN_SHARED_EXPORT std::string ClientFolderHolds(ClientFolderKind kind);

}  // namespace VurUrar

// The shell channel: the sync state of given paths (24201), of the entries of one folder
// (24202) and of the sync folder itself (24203).  Each entry reads the disk (its type) and the
// engine client (its record, as a display status); nothing is cached between requests.  Paths
// are checked by whole components before anything is read: a path outside the sync folder, or
// one that climbs with "..", gets no entry.  Every read starts from the sync folder's descriptor
// and follows no link below it: a link is an entry that is not a folder, never what it points
// to, and a path through a link gets no entry.
#include <errno.h>
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/FileCursor.h"
#include "kalderCore/public/common/FileSystem.h"
#include "service/SafePaths.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";
// 24202 stops once its answer holds more than this many entries.
const size_t kChildrenCap = 100;
// The collector of 24203 stops at this many entries.
const size_t kSubItemCap = 1000;

}  // namespace

bool CTavlenMirror::ItemOf(const kalder::FilePath& path, const kalder::FilePath& relative,
                           const std::string& utf8, ipc::CItemInfo& item) {
  // The entry is read from its folder's descriptor, reached from the sync folder without
  // following a link: a link is read as itself (not a folder), and a path that passes through
  // one is not inside the sync folder at all.
  const std::string below = relative.toUtf8();
  const size_t slash = below.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : below.substr(0, slash);
  const std::string name = slash == std::string::npos ? below : below.substr(slash + 1);
  kalder::_file_status status;
  int err = 0;
  const int fd = kalder::fileOpenFolderBelow(kalder::FilePath(syncRootW), parent, false, &err);
  if (fd < 0 && err != ENOENT) return false;
  if (fd >= 0) {
    kalder::Error error;
    kalder::fileStatusAt(fd, name.c_str(), path, &status, error);
    kalder::fileCloseFolder(fd);
  }
  item = ipc::CItemInfo();
  item.path_name = utf8;
  item.type = status.type == 'D' ? 0 : 1;
  item.status = client ? SyncStatusToShowStatus(client->query(relative)) : 0;
  return true;
}

// The folder `relative` below the sync folder, opened without following a link; -1 when a link
// or a file stands on the way.
static int OpenListedFolder(const std::wstring& root, const kalder::FilePath& relative) {
  int err = 0;
  return kalder::fileOpenFolderBelow(kalder::FilePath(root), relative.toUtf8(), false, &err);
}

int CTavlenMirror::DoServerAction(const ipc::CGetItemStatusReq& req, ipc::CGetItemStatusRsp& rsp) {
  rsp.retcode = 0;
  if (!client) return 0;
  for (const ipc::CItemInfo& asked : req.items) {
    kalder::FilePath relative;
    const std::wstring wide = DiskUtil::Utf8ToWS(asked.path_name);
    if (safepath::PlaceUnder(syncRootW, wide, relative) != safepath::kInside) continue;
    ipc::CItemInfo item;
    if (ItemOf(kalder::FilePath(syncRootW) / relative, relative, asked.path_name, item))
      rsp.items.push_back(item);
  }
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CGetChildrenItemStatusReq& req,
                                  ipc::CGetChildrenItemStatusRsp& rsp) {
  rsp.retcode = 0;
  TAVLOG(1, kModule, L"GetChildrenItemStatusReq,pathname(%s)", req.path_name.c_str());
  if (!client || syncRootW.empty()) return 0;
  kalder::FilePath relative;
  if (safepath::PlaceUnder(syncRootW, DiskUtil::Utf8ToWS(req.path_name), relative) ==
      safepath::kOutside)
    return 0;
  const int fd = OpenListedFolder(syncRootW, relative);
  if (fd < 0) return 0;
  kalder::FileCursor cursor(relative.empty() ? kalder::FilePath(syncRootW)
                                             : kalder::FilePath(syncRootW) / relative);
  cursor.adopt(fd);
  while (cursor.moveNext()) {
    const kalder::FilePath childRelative = relative / cursor.current.fileName();
    ipc::CItemInfo item;
    if (ItemOf(cursor.current, childRelative, DiskUtil::Utf8FromWS(cursor.current.wstring()), item))
      rsp.items.push_back(item);
    if (rsp.items.size() > kChildrenCap) break;
  }
  return 0;
}

int CTavlenMirror::DoServerAction(const ipc::CGetSyncDirReq&, ipc::CGetSyncDirRsp& rsp) {
  TAVLOG(1, kModule, L"GetSyncDir,workPahth(%ls)", syncRootW.c_str());
  rsp.retcode = 0;
  rsp.path_name = DiskUtil::Utf8FromWS(syncRootW);
  subItemInfos.clear();
  GetSubItemInfo(kalder::FilePath(syncRootW));
  rsp.items = subItemInfos;
  return 0;
}

void CTavlenMirror::GetSubItemInfo(const kalder::FilePath& folder) {
  if (folder.empty() || !client) return;
  kalder::FilePath relative;
  if (safepath::PlaceUnder(syncRootW, folder.wstring(), relative) == safepath::kOutside) return;
  const int fd = OpenListedFolder(syncRootW, relative);
  if (fd < 0) return;
  kalder::FileCursor cursor(folder);
  cursor.adopt(fd);
  ipc::CItemInfo item;
  while (subItemInfos.size() < kSubItemCap && cursor.moveNext()) {
    if (ItemOf(cursor.current, relative / cursor.current.fileName(),
               DiskUtil::Utf8FromWS(cursor.current.wstring()), item))
      subItemInfos.push_back(item);
  }
}

}  // namespace VurUrar

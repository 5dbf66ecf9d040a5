// The shell channel: the sync state of given paths (24201), of the entries of one folder
// (24202) and of the sync folder itself (24203).  Each entry reads the disk (its type) and the
// engine client (its record, as a display status); nothing is cached between requests.  Paths
// are checked by whole components before anything is read: a path outside the sync folder, or
// one that climbs with "..", gets no entry.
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

ipc::CItemInfo CTavlenMirror::ItemOf(const kalder::FilePath& path, const kalder::FilePath& relative,
                                     const std::string& utf8) {
  ipc::CItemInfo item;
  item.path_name = utf8;
  kalder::_file_status status;
  kalder::Error error;
  kalder::fileStatus(path, &status, error);
  item.type = status.type == 'D' ? 0 : 1;
  item.status = client ? SyncStatusToShowStatus(client->query(relative)) : 0;
  return item;
}

int CTavlenMirror::DoServerAction(const ipc::CGetItemStatusReq& req, ipc::CGetItemStatusRsp& rsp) {
  rsp.retcode = 0;
  if (!client) return 0;
  for (const ipc::CItemInfo& asked : req.items) {
    kalder::FilePath relative;
    const std::wstring wide = DiskUtil::Utf8ToWS(asked.path_name);
    if (safepath::PlaceUnder(syncRootW, wide, relative) != safepath::kInside) continue;
    rsp.items.push_back(ItemOf(kalder::FilePath(syncRootW) / relative, relative, asked.path_name));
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
  const kalder::FilePath folder = kalder::FilePath(syncRootW) / relative;
  kalder::FileCursor cursor(folder);
  while (cursor.moveNext()) {
    const kalder::FilePath childRelative = relative / cursor.current.fileName();
    rsp.items.push_back(
        ItemOf(cursor.current, childRelative, DiskUtil::Utf8FromWS(cursor.current.wstring())));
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
  kalder::FileCursor cursor(folder);
  while (subItemInfos.size() < kSubItemCap && cursor.moveNext())
    subItemInfos.push_back(ItemOf(cursor.current, relative / cursor.current.fileName(),
                                  DiskUtil::Utf8FromWS(cursor.current.wstring())));
}

}  // namespace VurUrar

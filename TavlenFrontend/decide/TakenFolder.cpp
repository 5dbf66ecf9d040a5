#include "TavlenFrontend/decide/TakenFolder.h"

#include "base/DiskUtilString.h"
#include "common/SyncFolderList.h"

namespace VurUrar {
namespace GUI {
namespace decide {

const wchar_t kChooseAgain[] = L"，请重新选择。";

namespace {

// What one of the client's own folders is and holds.
std::wstring ClientFolderText(ClientFolderKind kind) {
  switch (kind) {
    case ClientFolderKind::kData: return L"本程序的数据目录（保存云盘存储、设置与日志）";
    case ClientFolderKind::kDrive: return L"本程序的云盘存储目录";
    case ClientFolderKind::kState: return L"本程序的状态目录（保存同步目录列表）";
    case ClientFolderKind::kRuntime: return L"本程序的运行目录";
  }
  return std::wstring();
}

std::wstring Reason(const std::wstring& folder, const CSyncFolderList::Keeper& near) {
  const std::wstring other = DiskUtil::Utf8ToWS(near.folder);
  if (near.whose == CSyncFolderList::Keeper::kClient) {
    const std::wstring what = ClientFolderText(near.client);
    switch (near.place) {
      case FolderPlace::kInside:
        return L"不支持设置该目录：" + folder + L" 位于" + what + L" " + other + L" 中";
      case FolderPlace::kHolds:
        return L"不支持设置该目录：" + folder + L" 包含" + what + L" " + other;
      default: return L"不支持设置该目录：" + folder + L" 是" + what;
    }
  }
  if (near.whose == CSyncFolderList::Keeper::kThisSync) {
    // The sync would go on with the current folder's files inside the new one: each uploaded
    // twice.
    if (near.place == FolderPlace::kInside)
      return L"不支持设置该目录：" + folder + L" 位于当前的同步目录 " + other + L" 中";
    return L"不支持设置该目录：" + folder + L" 包含当前的同步目录 " + other;
  }
  switch (near.place) {
    case FolderPlace::kInside:
      return L"不支持设置该目录：" + folder + L" 位于另一个同步目录 " + other + L" 中";
    case FolderPlace::kHolds:
      return L"不支持设置该目录：" + folder + L" 包含另一个同步目录 " + other;
    case FolderPlace::kSame: return L"不支持设置该目录：" + folder + L" 已是另一个同步目录";
    default: return L"不支持设置该目录：" + folder + L" 与另一个同步目录重叠";
  }
}

}  // namespace

// The list's check looks at each recorded folder in a child given a few seconds, so that a
// recorded folder on a mount that no longer answers holds this loop no longer than that.
std::wstring TakenFolderReason(const std::wstring& folder) {
  std::string why;
  const std::string place = CSyncFolderList::DefaultFolder(&why);
  if (place.empty()) return std::wstring();
  CSyncFolderList::Keeper keeper;
  if (CSyncFolderList(place).Check(CSyncFolderList::ThisInstance(), DiskUtil::Utf8FromWS(folder),
                                   &why, &keeper) != CSyncFolderList::kTaken)
    return std::wstring();
  return Reason(folder, keeper);
}

std::wstring RefusedFolderReason(const std::wstring& folder) {
  std::string why;
  const std::string place = CSyncFolderList::DefaultFolder(&why);
  CSyncFolderList::Keeper keeper;
  if (!place.empty())
    CSyncFolderList(place).Check(CSyncFolderList::ThisInstance(), DiskUtil::Utf8FromWS(folder),
                                 &why, &keeper);
  return Reason(folder, keeper);
}

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar

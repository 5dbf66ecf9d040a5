#include "TavlenFrontend/decide/TakenFolder.h"

#include <vector>

#include <boost/filesystem.hpp>

#include "base/DiskUtilString.h"
#include "common/SyncFolderList.h"

namespace VurUrar {
namespace GUI {
namespace decide {

const wchar_t kChooseAgain[] = L"，请重新选择。";

namespace {

struct Near {
  FolderPlace place = FolderPlace::kApart;
  std::string folder;  // the other sync's folder, as it is now
};

// The other sync's folder that keeps `physical`, from the list's records (the list decided that
// one does; this only names it).
Near NearFolder(const CSyncFolderList& list, const std::string& physical) {
  std::vector<CSyncFolderList::Record> records;
  std::string error;
  if (!list.Read(&records, &error)) return Near();
  const std::string self = CSyncFolderList::ThisInstance();
  for (const CSyncFolderList::Record& r : records) {
    if (r.instance == self) continue;
    boost::system::error_code ec;
    const boost::filesystem::path now = boost::filesystem::canonical(r.folder, ec);
    const std::string folder = ec ? r.folder : now.string();
    const FolderPlace place = PlaceOfFolder(physical, folder);
    if (place != FolderPlace::kApart) return Near{place, folder};
  }
  return Near();
}

std::wstring Reason(const std::wstring& folder, const Near& near) {
  const std::wstring other = DiskUtil::Utf8ToWS(near.folder);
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

std::wstring TakenFolderReason(const std::wstring& folder) {
  std::string why;
  const std::string place = CSyncFolderList::DefaultFolder(&why);
  if (place.empty()) return std::wstring();
  const CSyncFolderList list(place);
  const std::string physical = PhysicalFolderPath(DiskUtil::Utf8FromWS(folder));
  if (list.Check(CSyncFolderList::ThisInstance(), physical, &why) != CSyncFolderList::kTaken)
    return std::wstring();
  return Reason(folder, NearFolder(list, physical));
}

std::wstring RefusedFolderReason(const std::wstring& folder) {
  std::string why;
  const std::string place = CSyncFolderList::DefaultFolder(&why);
  if (place.empty()) return Reason(folder, Near());
  return Reason(folder, NearFolder(CSyncFolderList(place),
                                   PhysicalFolderPath(DiskUtil::Utf8FromWS(folder))));
}

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar

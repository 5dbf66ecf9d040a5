// The configuration centre's registry links: the sync folder's parent as "SyncPath" and the
// create-link flag, both through the product key's helpers.
#include <cstdio>
#include <string>

#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "common/SyncPathRegistry.h"

namespace VurUrar {

int CConfigCenter::SaveSyncPathToReg(const std::wstring& path) {
  if (path.empty()) return 0;
  wchar_t pattern[32];
  std::swprintf(pattern, 32, L"/%u", static_cast<unsigned>(static_cast<uint32_t>(m_llUin)));
  const size_t at = path.find(pattern);
  std::wstring folder;
  if (at != std::wstring::npos) {
    // The account's folder directly below the root keeps the root itself.
    folder = at == 0 ? std::wstring(L"/") : path.substr(0, at);
  }
  CExternAppInterface reg;
  return reg.SaveSyncPathToReg(L"SyncPath", folder);
}

int CConfigCenter::IsNeedCreateFolderLink() {
  int create = 1;
  if (CExternAppInterface::GetCreateLinkFromReg(create)) return create;
  CExternAppInterface::SetCreatLinkToReg(1);
  return 1;
}

void CConfigCenter::SetNeedCreateFolderLink(int create) {
  CDiskLog::LogThreadSafe(L"src\\ConfigCenter", 264, L"CConfigCenter::SetNeedCreateFolderLink", 1,
                          L"OmbrixCommon", L"SetNeedCreateFolderLink create: %d", create);
  if (!CExternAppInterface::SetCreatLinkToReg(create)) {
    CDiskLog::LogThreadSafe(L"src\\ConfigCenter", 267, L"CConfigCenter::SetNeedCreateFolderLink", 1,
                            L"OmbrixCommon", L"SetNeedCreateFolderLink failed");
  }
}

}  // namespace VurUrar

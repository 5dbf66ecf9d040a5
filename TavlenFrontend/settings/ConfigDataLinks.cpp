// The sync folder's place in the desktop: where the Windows shell shows an entry in the computer
// folder, the file manager's side pane here shows a bookmark labelled with the text
// "IDS_YOMOSYNCTITLE" (winplat::SetPlaceBookmark), kept while the product key's "CreateLink"
// asks for it; the file dialogs' places get the product's entry through CExternAppInterface.
// The file manager's menu learns the folder from the configuration centre's shared block,
// published while an account is signed in (PublishSyncFolder) and let go at sign-out and quit.
// Nothing is ever written into the sync folder itself (no desktop.ini), and unlinking never
// deletes a file there: a desktop.ini in it belongs to the user's data.
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "base/DiskUtilString.h"
#include "common/ConfigCenter.h"
#include "common/SyncPathRegistry.h"
#include "platform/win/shell_places.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {

namespace {

std::string PlaceLabel() {
  return DiskUtil::Utf8FromWS(ZentLoadString(L"IDS_YOMOSYNCTITLE", L"platform").Std());
}

void SetPlace(const CZentStringW& folder) {
  if (folder.IsEmpty()) return;
  if (!winplat::SetPlaceBookmark(PlaceLabel(), DiskUtil::Utf8FromWS(folder.Std()))) {
    Tavkit::FrontendLog(1, L"ConfigData", L"CConfigData::CreateSyncFolderNamespace",
                        L"cannot write the file manager's bookmark");
  }
}

}  // namespace

void CConfigData::LinkSyncFolder(const CZentStringW& path) {
  Tavkit::FrontendLog(1, L"Config", L"CConfigData::LinkSyncFolder", L"LinkSyncFolder start %ls",
                      path.GetString());
  if (path.IsEmpty()) return;
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (centre && centre->IsNeedCreateFolderLink()) SetPlace(path);
  CExternAppInterface().ModifyCommDlgIcon();
}

void CConfigData::UnlinkSyncFolder() { DeleteSyncFolderNamespace(); }

void CConfigData::CreateSyncFolderNamespace() { SetPlace(m_strSyncPath); }

void CConfigData::DeleteSyncFolderNamespace() { winplat::RemovePlaceBookmark(PlaceLabel()); }

void CConfigData::PublishSyncFolder() {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (centre == nullptr) return;
  if (m_strSyncPath.IsEmpty()) {
    centre->DeleteShareMemory();
  } else if (!centre->ShareSyncPathToShell(m_strSyncPath.Std())) {
    Tavkit::FrontendLog(1, L"ConfigData", L"CConfigData::PublishSyncFolder",
                        L"the sync folder cannot be published to the file manager");
  }
}

void CConfigData::WithdrawSyncFolder() {
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr()) centre->DeleteShareMemory();
}

int CConfigData::IsSyncFolderNamespaceExists() {
  return winplat::HasPlaceBookmark(PlaceLabel()) ? 1 : 0;
}

}  // namespace VurUrar

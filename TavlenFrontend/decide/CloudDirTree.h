#pragma once
// The selective-sync window ("SyncDirTree@SyncDirTree", layout
// "SyncDirSelectWnd.xml|SyncDirSelectWnd"): the cloud folders on the left, listed lazily from the
// daemon (22232, answered by 23216), each with a tri-state check box and a pseudo-child that
// stands for the folder's files and what is added later; on the right a preview of the checked
// part under the local sync folder.  The tree opens with the folders that sync ticked: the
// stored choice, or every folder when none is stored (the whole drive syncs).  Only OK stores:
// the whole choice in ServerFilterPathDB, the local folder in the settings, and it asks the
// daemon to start again (22221) when anything changed; Cancel leaves the store as it was.
//
// Listings are applied by tasks on later turns of the UI loop; a task holds the window weakly
// and does nothing once the window is gone.  Names from a listing are checked (no '\', '/',
// NUL, "." or "..") before they become items or stored rows.  A listing whose folder is no
// longer in the tree releases its pending entry, so OK does not stay disabled.
// UI thread only.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "TavlenFrontend/stores/TreeNodeInfo.h"
#include "ipc/IpcStructs.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CCloudDirTree : public CVeldView {
 public:
  // The files pseudo-node's shown name.
  static const wchar_t kFilesNodeName[];

  explicit CCloudDirTree(const CZentStringW& id);
  ~CCloudDirTree() override;

  void CreateInternal(void* parameter) override;
  void Show(int command) override;
  void GetRootElement(IVeldElement** root) override;
  void OnClose() override;

  void RequestSubDirs(const std::wstring& path, int requestType);
  // The slot of the sub-folder notification (23216): posts the listing's task.
  void OnQueryDirInfoComplete(const ipc::CNotifySubDirInfoReq& req);
  void OnOKBtnClick(IZentData* data = nullptr);
  void OnCancelClick(IZentData* data = nullptr);
  void OnRefreshClick(IZentData* data = nullptr);
  void OnChangeLocalPathClick(IZentData* data = nullptr);
  // The cloud tree's expand and check signals.
  void OnExpand(HVELDITEM item);
  void RebuildPreview();

  bool FindItemByPath(const std::wstring& path, HVELDITEM* item, bool local = false);
  tag_TreeNodeInfo ReadNodeRecord(HVELDITEM item, bool local = false);
  IDiskTreeCtrl* CloudTree() { return m_cloud; }
  IDiskTreeCtrl* LocalTree() { return m_local; }
  const std::wstring& LocalPath() const { return m_localPath; }
  size_t PendingCount() const { return m_pending.size(); }

  // The two ways a listing is applied (request type 1 and 0), from its name `first` on for at
  // most one batch; true once the listing is wholly applied.
  bool FreshRun(const ipc::CNotifySubDirInfoReq& req, size_t first = 0);
  bool LoadRun(const ipc::CNotifySubDirInfoReq& req, size_t first = 0);

 private:
  struct DirState {
    int state = 2;  // 0 idle, 1 being applied, 2 requested
    std::vector<std::wstring> children;
  };
  class CUpdateNodeTask;

  int InsertNode(HVELDITEM parent, tag_TreeNodeInfo& record, bool local);
  void InsertFilesNode(HVELDITEM parent, const std::wstring& path, DirState& state);
  void WriteNodeRecord(HVELDITEM item, const tag_TreeNodeInfo& record, bool local = false);
  void DeleteChildren(HVELDITEM item, bool local);
  void ResetFromDatabase();
  void ResetFromTree();
  void ClearState();
  void InsertRoots();
  void SetupTree(IDiskTreeCtrl* tree, bool cloud);
  void EnableButtons(bool enable);
  void ShowListingError();
  void FinishPending(const wchar_t* where);
  // The item of a listed folder, or false once a listing for a folder gone from the tree was
  // dropped and its wait released.
  bool FindListedFolder(const std::wstring& path, const wchar_t* where, HVELDITEM* item);
  void InitViews();
  // A listing's names that may become items; refused ones are logged and dropped.
  static std::vector<std::wstring> SafeNames(const std::vector<std::string>& names,
                                             const char* field, size_t first = 0,
                                             size_t count = static_cast<size_t>(-1));
  static std::wstring ChildPath(const std::wstring& parent, const std::wstring& name);

  IDiskTreeCtrl* Tree(bool local) { return local ? m_local : m_cloud; }

  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IVeldElement> m_fresh, m_cancel, m_ok, m_cloudFrame, m_localFrame;
  CZentComPtr<IDiskTreeCtrl> m_cloud, m_local;
  CZentComPtr<IVeldElement> m_nickName, m_localPathText, m_localChange;
  veld::CVeldEventListenerHelper<CCloudDirTree> m_events{this};
  boost::signals2::scoped_connection m_subDirConnection, m_checkConnection, m_expandConnection;
  std::set<std::wstring> m_pending;
  HVELDITEM m_cloudRoot = 0;
  HVELDITEM m_localRoot = 0;
  std::map<std::wstring, DirState> m_dirStates;
  std::map<std::wstring, tag_TreeNodeInfo> m_remembered;
  std::vector<std::wstring> m_checkedAtOpen;
  int m_lastError = 0;
  std::wstring m_lastErrorText;
  std::wstring m_localPath;
  int m_firstRun = 0;
  std::shared_ptr<CCloudDirTree*> m_self;
};

}  // namespace GUI
}  // namespace VurUrar

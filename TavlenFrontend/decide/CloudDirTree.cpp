/*
 * Builds the window where the user ticks the cloud folders to sync and picks the local folder, and
 * stores both on OK. RequestSubDirs asks the daemon for a folder's listing; the reply comes back
 * through OnQueryDirInfoComplete, is posted as a CUpdateNodeTask and ends in FreshRun or LoadRun,
 * which add nodes and queue ticks. m_pending holds the folders still awaited, and the Refresh and
 * OK buttons stay off until it is empty. m_remembered carries the choice, from the store or from
 * the tree before a refresh, into the rebuilt tree. Ticks live in the cloud tree's selection
 * helper, and the local tree is only a preview rebuilt from it.
 */
#include "TavlenFrontend/decide/CloudDirTree.h"

#include <sys/stat.h>

#include <algorithm>

#include "TavlenFrontend/decide/DaemonPaths.h"
#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/decide/FolderSelectDlg.h"
#include "TavlenFrontend/decide/TakenFolder.h"
#include "TavlenFrontend/delegate/DiskDelegate.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/ServerFilterPathDB.h"
#include "base/DiskUtilPath.h"
#include "base/MessageLoop.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "common/DriveVolume.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentString.h"

using Util::Convert::Utf8FromWS;
using Util::Convert::Utf8ToWS;

namespace VurUrar {
namespace GUI {

// The label of the node that stands for a folder's own files. OnOKBtnClick compares names with
// this constant and stores L"*" in its place, so the displayed text never reaches the saved rows.
const wchar_t CCloudDirTree::kFilesNodeName[] = L"文件及后续新增文件(目录)";

namespace {

const wchar_t kLayout[] = L"platformxtml:SyncDirSelectWnd.xml|SyncDirSelectWnd";
// Names of a listing applied in one turn of the UI loop.
constexpr size_t kListingBatch = 1000;
const wchar_t kFolderIcon[] = L"platformtheme:DirTree\\folderIcon.png";
// Also tested in OnOKBtnClick, together with an empty ParentPath, to recognise the cloud root
// among the unticked items.
const wchar_t kRootName[] = L"Tavlen";

void Log(const wchar_t* module, const wchar_t* format, const std::wstring& text) {
  Tavkit::FrontendLog(1, module, L"", format, text.c_str());
}

// The pointer from new is dropped and GetInstance is asked again, so this relies on the
// constructor registering the object as the instance.
CServerFilterPathDB* Store() {
  if (!CServerFilterPathDB::GetInstance()) new CServerFilterPathDB;  // lives with the process
  return CServerFilterPathDB::GetInstance();
}

}  // namespace

// A listing applied on later turns of the UI loop, at most kListingBatch names a turn, so that a
// folder of many thousands of sub-folders never holds the loop long; the window is held weakly.
class CCloudDirTree::CUpdateNodeTask : public CTask {
 public:
  // The listing is shared between turns and not copied again; first is the index in sub_dirs where
  // this turn starts.
  CUpdateNodeTask(std::shared_ptr<const ipc::CNotifySubDirInfoReq> req,
                  std::weak_ptr<CCloudDirTree*> window, size_t first = 0)
      : m_req(std::move(req)), m_window(std::move(window)), m_first(first) {}
  void Run() override {
    // m_self points to a slot holding the window pointer. OnClose clears the slot, so a task still
    // queued after closing finds either an expired pointer or a null one and stops without
    // touching the window.
    std::shared_ptr<CCloudDirTree*> window = m_window.lock();
    if (!window || !*window) return;
    bool finished = true;
    // Type 1 rebuilds the tree against the remembered choice, and type 0 loads a folder the user
    // opened or a first-level folder read ahead. Both return false only when more names are left.
    if (m_req->req_type == 1)
      finished = (*window)->FreshRun(*m_req, m_first);
    else if (m_req->req_type == 0)
      finished = (*window)->LoadRun(*m_req, m_first);
    // With 2500 names the turns start at 0, 1000 and 2000; at 2000 the sum 3000 is past the end,
    // so the run reports finished. Exactly 1000 names take a single turn.
    if (!finished) {
      if (CMessageLoop* loop = CMessageLoop::Current())
        loop->PostTask(new CUpdateNodeTask(m_req, m_window, m_first + kListingBatch), 0);
    }
  }

 private:
  std::shared_ptr<const ipc::CNotifySubDirInfoReq> m_req;
  std::weak_ptr<CCloudDirTree*> m_window;
  size_t m_first;
};

CCloudDirTree::CCloudDirTree(const CZentStringW& id)
    : CVeldView(id), m_self(std::make_shared<CCloudDirTree*>(this)) {
  if (CDiskDelegate* d = CDiskDelegate::GetSingletonPtr()) {
    m_subDirConnection = d->SubscribeOnNotifySubDirInfo(
        [this](const ipc::CNotifySubDirInfoReq& req) { OnQueryDirInfoComplete(req); }, 0);
  }
  std::vector<tag_TreeNodeInfo> checked;
  // The ticked paths as the store has them when the window opens. OnOKBtnClick compares them with
  // the ticks at that time to decide whether the daemon must be told.
  if (Store()->GetCheckedNodes(checked)) {
    for (const tag_TreeNodeInfo& node : checked) m_checkedAtOpen.push_back(node.Path);
  }
  // The later comparison is element by element, so both lists have to be sorted.
  std::sort(m_checkedAtOpen.begin(), m_checkedAtOpen.end());
}

CCloudDirTree::~CCloudDirTree() {
  *m_self = nullptr;
  OnClose();
}

// Undoes what ties the window to others, in an order that matters: the slot is cleared first so
// queued tasks stop, then the handlers and the children provider, which capture this, are removed
// before the elements are destroyed. The destructor calls it too, so every step has to cope with
// having run already.
void CCloudDirTree::OnClose() {
  *m_self = nullptr;
  m_subDirConnection.disconnect();
  m_checkConnection.disconnect();
  m_expandConnection.disconnect();
  m_events.RemoveAllListeners();
  m_dirStates.clear();
  if (m_cloud) m_cloud->SetHasChildrenProvider(nullptr);
  if (m_root) {
    m_root->Destroy();
    m_root.Release();
  }
}

void CCloudDirTree::GetRootElement(IVeldElement** root) {
  if (m_root) m_root.CopyTo(root);
}

// Tree paths have no leading separator because the root's path is empty: a child "A" of the root
// is "A", and its child "b" is "A\b".
std::wstring CCloudDirTree::ChildPath(const std::wstring& parent, const std::wstring& name) {
  return parent.empty() ? name : parent + L"\\" + name;
}

// Converts the names from first on, at most count of them, and leaves out those IsSafeName
// refuses. The window is measured in listed names, refused ones included, so the next batch can
// start at first + kListingBatch without skipping or repeating any. The result may therefore be
// shorter than count even when more names follow.
std::vector<std::wstring> CCloudDirTree::SafeNames(const std::vector<std::string>& names,
                                                   const char* field, size_t first, size_t count) {
  std::vector<std::wstring> safe;
  // Written as i - first < count because first + count could wrap round for a very large count.
  for (size_t i = first; i < names.size() && i - first < count; ++i) {
    const std::string& name = names[i];
    if (decide::IsSafeName(name)) {
      safe.push_back(Utf8ToWS(name).Std());
    } else {
      Tavkit::FrontendLog(1, L"CloudDirTree", L"", L"refused a listed name in %hs", field);
    }
  }
  return safe;
}

void CCloudDirTree::SetupTree(IDiskTreeCtrl* tree, bool cloud) {
  if (!tree) return;
  tree->SetHidden(FALSE);
  DWORD style = tree->GetStyleFlags();
  style &= ~TVS_EDITLABELS;
  style |= 0x9035;
  tree->SetStyleFlags(style);
  tree->SetItemHeight(27);
  tree->SetIndent(16);
  tree->SetImage(kTreeExpanded, L"platformtheme:DirTree\\treeExpand.png");
  tree->SetImage(kTreeCollapsed, L"platformtheme:DirTree\\treeUnexpand.png");
  tree->SetImage(kTreeExpandedHot, L"platformtheme:DirTree\\treeExpandHighlight.png");
  tree->SetImage(kTreeCollapsedHot, L"platformtheme:DirTree\\treeUnexpandHighlight.png");
  if (cloud) {
    tree->SetCheckBoxes(1);
    tree->SetImage(kTreeCheckUnchecked, L"platformtheme:DirTree\\checkbox_nocheck.png");
    tree->SetImage(kTreeCheckUncheckedHot, L"platformtheme:DirTree\\checkbox_nocheckHL.png");
    tree->SetImage(kTreeCheckPartial, L"platformtheme:DirTree\\checkbox_halfcheck.png");
    tree->SetImage(kTreeCheckPartialHot, L"platformtheme:DirTree\\checkbox_halfcheckHL.png");
    tree->SetImage(kTreeCheckChecked, L"platformtheme:DirTree\\checkbox_check.png");
    tree->SetImage(kTreeCheckCheckedHot, L"platformtheme:DirTree\\checkbox_checkHL.png");
    // The tree asks this for each item, so HasChild in the node's record decides whether it counts
    // as having children, even before its listing has been loaded.
    tree->SetHasChildrenProvider([this](HVELDITEM item) { return ReadNodeRecord(item).HasChild; });
  } else {
    tree->SetItemOffset(12);
  }
}

// Order matters in the second half. InitViews sets m_localPath, which InsertRoots uses as the
// local root's name; ResetFromDatabase clears the request state and fills m_remembered, so it has
// to come before the first RequestSubDirs and before FreshRun reads it. If the layout or either
// tree is missing, nothing is wired up.
void CCloudDirTree::CreateInternal(void* parameter) {
  if (IZentData* data = static_cast<IZentData*>(parameter)) m_firstRun = data->GetIntOr(L"FirstRun");
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_root);
  if (!m_root) return;
  m_fresh = decide::Child<IVeldElement>(m_root, L"ServerDirFreshBtn");
  m_cancel = decide::Child<IVeldElement>(m_root, L"CancelBtn");
  m_ok = decide::Child<IVeldElement>(m_root, L"OkBtn");
  m_cloudFrame = decide::Child<IVeldElement>(m_root, L"ServerDirTreeFrame");
  m_localFrame = decide::Child<IVeldElement>(m_root, L"LocalDirTreeFrame");
  m_cloud = decide::Child<IDiskTreeCtrl>(m_root, L"ServerDirTree");
  m_local = decide::Child<IDiskTreeCtrl>(m_root, L"LocalDirTree");
  m_nickName = decide::Child<IVeldElement>(m_root, L"SelectSyncDirNickName");
  m_localPathText = decide::Child<IVeldElement>(m_root, L"SelectSyncDirLocalPath");
  m_localChange = decide::Child<IVeldElement>(m_root, L"LocalDirChangeBtn");
  if (!m_cloud || !m_local) return;
  if (m_fresh) m_events.AddListener(m_fresh, VeldEvent::kLinkClick, &CCloudDirTree::OnRefreshClick);
  if (m_fresh) m_events.AddListener(m_fresh, VeldEvent::kClick, &CCloudDirTree::OnRefreshClick);
  if (m_ok) m_events.AddListener(m_ok, VeldEvent::kClick, &CCloudDirTree::OnOKBtnClick);
  if (m_cancel) m_events.AddListener(m_cancel, VeldEvent::kClick, &CCloudDirTree::OnCancelClick);
  if (m_localChange) {
    m_events.AddListener(m_localChange, VeldEvent::kLinkClick, &CCloudDirTree::OnChangeLocalPathClick);
    m_events.AddListener(m_localChange, VeldEvent::kClick, &CCloudDirTree::OnChangeLocalPathClick);
  }
  // The default close is cancelled because the view closes itself through Close(0).
  m_events.AddFunction(m_root, VeldEvent::kCloseRequest, [this](IUnknown*, UINT, IZentData* data) {
    if (data) data->PutInt(L"bCancelClose", 1);
    Close(0);
    return S_OK;
  });
  m_checkConnection = m_cloud->SubscribeOnCheckChanged([this](unsigned long) { RebuildPreview(); });
  m_expandConnection = m_cloud->SubscribeOnExpandClick(
      [this](unsigned long item) { OnExpand(static_cast<HVELDITEM>(item)); });
  InitViews();
  SetupTree(m_cloud, true);
  SetupTree(m_local, false);
  ResetFromDatabase();
  m_cloud->DeleteItem(TVI_ROOT);
  m_local->DeleteItem(TVI_ROOT);
  m_cloud->ResetSelectionHelper();
  m_local->ResetSelectionHelper();
  InsertRoots();
  RequestSubDirs(L"", 1);
  EnableButtons(false);
}

void CCloudDirTree::InitViews() {
  const int64_t uin = Util::Contact::GetSelfUin();
  wchar_t line[256];
  swprintf(line, 256, L"%ls(%llu)", Util::Contact::GetPublicName(uin).c_str(),
           static_cast<unsigned long long>(uin));
  decide::SetTextAndTip(m_nickName, line);
  // With no stored path the default folder is shown. It is only held in m_localPath here and
  // reaches the configuration when the user presses OK.
  m_localPath = decide::StoredSyncPath();
  if (m_localPath.empty()) {
    if (CConfigData* config = CConfigData::GetSingletonPtr())
      m_localPath = config->GetDefaultFolderPath(0).Std();
    Log(L"read reg", L"sycnpath:%ls", m_localPath);
  }
  decide::SetTextAndTip(m_localPathText, m_localPath);
}

// Commands other than 1 and 5 are ignored, so this cannot be used to hide the window. It is
// centred on the main window before it is shown.
void CCloudDirTree::Show(int command) {
  if ((command != 1 && command != 5) || !m_root) return;
  CZentComPtr<IVeldStandardWin> window;
  if (m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)) != S_OK)
    return;
  window->CenterWindow(decide::ViewWindow(L"MainWindow@VurUrarMain"));
  window->ShowWindow(command);
}

void CCloudDirTree::EnableButtons(bool enable) {
  if (m_fresh) m_fresh->SetEnabled(enable ? TRUE : FALSE);
  if (m_ok) m_ok->SetEnabled(enable ? TRUE : FALSE);
}

// A missing tree, or an item of 0, gives a default record and not an error, so callers that need a
// real node test the record's ID.
tag_TreeNodeInfo CCloudDirTree::ReadNodeRecord(HVELDITEM item, bool local) {
  tag_TreeNodeInfo record;
  IDiskTreeCtrl* tree = Tree(local);
  if (!tree || !item) return record;
  CZentComPtr<IZentData> data;
  tree->GetItemData(item, &data);
  CTreeViewSelectHelperV2::ReadNodeInfo(data, record);
  return record;
}

// Replaces the item's whole data bag. To change one field, read the record, alter it and write it
// back, as LoadRun does with HasChild; a partly filled record would wipe the rest.
void CCloudDirTree::WriteNodeRecord(HVELDITEM item, const tag_TreeNodeInfo& record, bool local) {
  CZentComPtr<IZentData> bag = decide::NewBag();
  if (!bag || !Tree(local)) return;
  bag->PutString(L"TreeNodeName", record.Name.c_str());
  bag->PutString(L"TreeNodePath", record.Path.c_str());
  bag->PutString(L"TreeNodeParentPath", record.ParentPath.c_str());
  bag->PutInt64(L"TreeNodeID", static_cast<int64_t>(record.ID));
  bag->PutInt(L"TreeNodeType", record.Type);
  bag->PutInt(L"TreeNodeExpandType", record.ExpandType);
  bag->PutInt(L"TreeNodeCheckType", record.CheckType);
  bag->PutInt(L"TreeNodeHasChild", record.HasChild);
  Tree(local)->SetItemData(item, bag);
}

// Appends the node and fills record.ID with the new item, which callers use at once to queue ticks
// or add children. Returns 0, or -1 when nothing was inserted.
int CCloudDirTree::InsertNode(HVELDITEM parent, tag_TreeNodeInfo& record, bool local) {
  IDiskTreeCtrl* tree = Tree(local);
  const HVELDITEM root = local ? m_localRoot : m_cloudRoot;
  // An empty name is accepted only directly under a root or at the top level, where the local
  // root's name is a path that may be empty.
  if (!tree || (record.Name.empty() && parent != root && parent != TVI_ROOT)) return -1;
  HVELDITEM item = 0;
  if (FAILED(tree->InsertItem(record.Name.c_str(), parent, TVI_LAST, &item)) || !item) return -1;
  record.ID = item;
  tree->SetItemImage(item, kFolderIcon);
  WriteNodeRecord(item, record, local);
  return 0;
}

// Adds the node for the files lying directly in a folder: its path is "*" under the root and "A\*"
// under "A". It goes in last, and FreshRun finds it again by that position. Its label is also
// added to state.children, so that list is not a pure list of folders once this has run.
void CCloudDirTree::InsertFilesNode(HVELDITEM parent, const std::wstring& path, DirState& state) {
  tag_TreeNodeInfo files;
  files.Name = kFilesNodeName;
  files.Type = kTreeNodeFiles;
  files.HasChild = 0;
  files.ParentPath = path;
  files.Path = path.empty() ? L"*" : path + L"\\*";
  HVELDITEM item = 0;
  if (FAILED(m_cloud->InsertItem(files.Name.c_str(), parent, TVI_LAST, &item)) || !item) return;
  files.ID = item;
  m_cloud->SetItemImage(item, L"");
  WriteNodeRecord(item, files);
  state.children.push_back(files.Name);
}

// Resolves the parent path first, then looks among its children: for "A\b" it finds "A" under the
// root and then "b" under "A". Names are compared with case folded, and against the record's Name,
// so a files node is not found by a path ending in "*". On failure the item is left unset.
bool CCloudDirTree::FindItemByPath(const std::wstring& path, HVELDITEM* item, bool local) {
  IDiskTreeCtrl* tree = Tree(local);
  const HVELDITEM root = local ? m_localRoot : m_cloudRoot;
  if (!tree || !root) return false;
  if (path.empty()) {
    *item = root;
    return true;
  }
  const size_t slash = path.rfind(L'\\');
  HVELDITEM parent = root;
  const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  if (slash != std::wstring::npos && !FindItemByPath(path.substr(0, slash), &parent, local))
    return false;
  const std::wstring folded = DiskUtil::FoldCase(name);
  for (HVELDITEM c = tree->GetChildItem(parent); c; c = tree->GetNextSiblingItem(c)) {
    if (DiskUtil::FoldCase(ReadNodeRecord(c, local).Name) == folded) {
      *item = c;
      return true;
    }
  }
  return false;
}

// Deletes the first child until none is left, since stepping to the sibling of a deleted item
// would not work.
void CCloudDirTree::DeleteChildren(HVELDITEM item, bool local) {
  IDiskTreeCtrl* tree = Tree(local);
  while (HVELDITEM child = tree->GetChildItem(item)) tree->DeleteItem(child);
}

void CCloudDirTree::InsertRoots() {
  tag_TreeNodeInfo cloud;
  cloud.Name = kRootName;
  cloud.ExpandType = 0;
  // The root starts as partly ticked; queued ticks are applied later, once the listings are in.
  cloud.CheckType = 2;
  InsertNode(TVI_ROOT, cloud, false);
  m_cloudRoot = cloud.ID;
  tag_TreeNodeInfo local;
  local.Name = m_localPath;
  local.ExpandType = 0;
  local.CheckType = 0;
  InsertNode(TVI_ROOT, local, true);
  m_localRoot = local.ID;
}

void CCloudDirTree::ClearState() {
  m_dirStates.clear();
  m_remembered.clear();
  m_pending.clear();
  m_lastError = 0;
  m_lastErrorText.clear();
}

void CCloudDirTree::ResetFromDatabase() {
  ClearState();
  std::vector<tag_TreeNodeInfo> rows;
  if (!Store()->GetSelectedNodes(rows)) {
    // Nothing chosen yet: the whole drive syncs, and the tree shows every folder ticked.
    tag_TreeNodeInfo whole;
    whole.Name = kRootName;
    whole.ExpandType = 0;
    whole.CheckType = 1;
    // The key is the empty path, which is the root's. FreshRun finds it on the root's first batch
    // with CheckType 1 and queues the tick for the whole tree.
    m_remembered[whole.Path] = whole;
    return;
  }
  for (const tag_TreeNodeInfo& row : rows) m_remembered[row.Path] = row;
}

// Carries the ticks over a refresh, including those not yet stored. It must run before the tree's
// items are deleted.
void CCloudDirTree::ResetFromTree() {
  std::map<std::wstring, tag_TreeNodeInfo> remembered;
  CTreeViewSelectHelperV2* helper = m_cloud->GetSelectionHelper();
  if (helper) {
    const std::set<HVELDITEM> items = helper->GetAllItems();
    for (HVELDITEM item : items) {
      tag_TreeNodeInfo record = ReadNodeRecord(item);
      // Records are not rewritten when the user ticks a box, so the state has to come from the
      // helper.
      record.CheckType = helper->GetCheckState(item);
      remembered[record.Path] = record;
    }
  }
  // The copy is collected in a local map because ClearState empties m_remembered.
  ClearState();
  m_remembered = std::move(remembered);
}

// Asks for a listing unless one is already under way. A folder with no entry gets one and joins
// m_pending; an entry at 0, which a finished run leaves behind, goes to 2 and is asked for again;
// other states return without asking. The daemon is given the path in its own spelling.
void CCloudDirTree::RequestSubDirs(const std::wstring& path, int requestType) {
  auto it = m_dirStates.find(path);
  if (it == m_dirStates.end()) {
    m_dirStates[path] = DirState();
    m_pending.insert(path);
  } else if (it->second.state == 0) {
    it->second.state = 2;
  } else {
    return;
  }
  if (decide::Daemon().QueryDirInfo)
    decide::Daemon().QueryDirInfo(CServerFilterPathDB::DaemonPath(path), requestType);
}

void CCloudDirTree::OnExpand(HVELDITEM item) {
  const tag_TreeNodeInfo record = ReadNodeRecord(item);
  // A files node has no listing of its own to load.
  if (record.Type == kTreeNodeFiles) return;
  // Only the first opening asks the daemon. Later clicks find an entry and just toggle the node.
  if (!m_dirStates.count(record.Path)) {
    RequestSubDirs(record.Path, 0);
    EnableButtons(false);
  }
  m_cloud->Expand(item, (m_cloud->GetItemState(item, TVIS_EXPANDED) & TVIS_EXPANDED) ? FALSE : TRUE);
  m_cloud->Redraw();
}

void CCloudDirTree::ShowListingError() {
  wchar_t code[16];
  // The longest 32-bit value, "[-2147483648]", takes 13 characters and fits the buffer with its
  // terminator.
  swprintf(code, 16, L"[%d]", m_lastError);
  decide::ShowNotice(code + m_lastErrorText, L"Hide");
}

// Successful replies are only queued here, while a failed one is settled at once: its folder
// leaves m_pending, and the notice waits until no other folder is awaited.
void CCloudDirTree::OnQueryDirInfoComplete(const ipc::CNotifySubDirInfoReq& daemonReq) {
  if (daemonReq.req_type != 0 && daemonReq.req_type != 1) return;
  // The listed folder's path as the tree spells it.
  auto listing = std::make_shared<ipc::CNotifySubDirInfoReq>(daemonReq);
  // The copy outlives the callback, and its path is converted because m_dirStates, m_pending and
  // the tree are all keyed by the tree's spelling.
  listing->path_name = Utf8FromWS(CServerFilterPathDB::TreePath(daemonReq.path_name)).Std();
  const ipc::CNotifySubDirInfoReq& req = *listing;
  if (req.errcode == 0) {
    CMessageLoop* loop = CMessageLoop::Current();
    if (loop) loop->PostTask(new CUpdateNodeTask(listing, m_self), 0);
    return;
  }
  m_lastError = req.errcode;
  m_lastErrorText = req.errMsg.empty() ? std::wstring(L"拉取目录失败，请刷新重试。")
                                       : Utf8ToWS(req.errMsg).Std();
  m_pending.erase(Utf8ToWS(req.path_name).Std());
  if (m_pending.empty()) {
    EnableButtons(true);
    if (m_lastError != 0) {
      // Refresh stays enabled so the user can try again, but a tree with a missing listing cannot
      // be confirmed from here.
      if (m_ok) m_ok->SetEnabled(FALSE);
      ShowListingError();
    }
    Tavkit::FrontendLog(1, L"CloudDirTree", L"", L"QueryTreeDir Error (OnQueryDirInfoComplete):%d",
                        m_lastError);
  }
}

// Does nothing while a listing is still awaited. Ticks queued by all the runs are then applied
// together, and an error kept from any of them is shown once.
void CCloudDirTree::FinishPending(const wchar_t* where) {
  if (!m_pending.empty()) return;
  EnableButtons(true);
  m_cloud->ApplyQueuedChecks();
  if (m_lastError != 0) {
    ShowListingError();
    Tavkit::FrontendLog(1, L"CloudDirTree", L"", L"QueryTreeDir Error (%ls):%d", where, m_lastError);
  }
}

// On false the callers return true, meaning finished, so that no further batch is posted for a
// folder that no longer has a node.
bool CCloudDirTree::FindListedFolder(const std::wstring& path, const wchar_t* where,
                                     HVELDITEM* item) {
  if (!m_dirStates.count(path)) m_dirStates[path] = DirState();
  if (FindItemByPath(path, item)) return true;
  // The folder is gone from the tree: its listing is dropped, and its wait with it.
  m_pending.erase(path);
  // State 0 lets a later RequestSubDirs ask for this folder again. FinishPending follows because
  // this may have been the last folder awaited.
  m_dirStates[path].state = 0;
  FinishPending(where);
  RebuildPreview();
  return false;
}

// Fills one folder from a type 0 listing, a batch per turn. Nodes are added on each turn; the
// extra folders, the files node, HasChild and the end of the wait are handled only on the last
// one.
bool CCloudDirTree::LoadRun(const ipc::CNotifySubDirInfoReq& req, size_t first) {
  const std::wstring path = Utf8ToWS(req.path_name).Std();
  HVELDITEM item = 0;
  if (!FindListedFolder(path, L"LoadRun", &item)) return true;
  CTreeViewSelectHelperV2* helper = m_cloud->GetSelectionHelper();
  m_cloud->BeginUpdate();
  // Old children go on the first batch only; later batches add to what the earlier ones inserted.
  if (first == 0) {
    DeleteChildren(item, false);
    m_dirStates[path].children.clear();
    m_dirStates[path].state = 1;
  }
  // New folders inside a ticked folder are ticked too, otherwise opening it would make it look
  // partly chosen.
  const bool inherit = helper && helper->IsInItemSet(item);
  for (const std::wstring& name : SafeNames(req.sub_dirs, "sub_dirs", first, kListingBatch)) {
    tag_TreeNodeInfo record;
    record.Name = name;
    record.ParentPath = path;
    record.Path = ChildPath(path, name);
    if (InsertNode(item, record, false) != 0) continue;
    m_dirStates[path].children.push_back(name);
    // The root's children are listed ahead. Each request joins m_pending before this folder leaves
    // it below, so the set cannot look empty in between and the buttons stay off.
    if (path.empty()) RequestSubDirs(record.Path, 0);
    if (inherit) m_cloud->QueueInheritCheck(record.ID);
  }
  if (first + kListingBatch < req.sub_dirs.size()) {
    m_cloud->EndUpdate();
    return false;
  }
  DirState& state = m_dirStates[path];
  const std::vector<std::wstring> extraDirs = SafeNames(req.extra_dirs, "extra_dirs");
  // When the folder's files node is stored as ticked, the extra folders are ticked with it, as far
  // as they have a node in the tree.
  if (Store()->IsCheckedFolder(ChildPath(path, L"*"))) {
    for (const std::wstring& name : extraDirs) {
      HVELDITEM extra = 0;
      if (FindItemByPath(ChildPath(path, name), &extra)) m_cloud->QueueInheritCheck(extra);
    }
  }
  // Taken before InsertFilesNode, which adds its own label to the same list.
  const bool anyFolder = !state.children.empty();
  tag_TreeNodeInfo record = ReadNodeRecord(item);
  record.HasChild = !anyFolder && extraDirs.empty() ? 0 : 1;
  WriteNodeRecord(item, record);
  m_cloud->Expand(item, TRUE);
  if (anyFolder) InsertFilesNode(item, path, state);
  m_cloud->EndUpdate();
  state.state = 0;
  m_pending.erase(path);
  FinishPending(L"LoadRun");
  RebuildPreview();
  return true;
}

// Rebuilds one folder from a type 1 listing and restores the remembered choice. Ticked children
// are queued for a tick and partly ticked ones are listed in turn, so the tree is read deeply only
// where the choice needs it. With "A" at 2 and "A\b" at 1, the root's run requests "A", whose run
// then ticks "b" and leaves its neighbour "c" alone.
bool CCloudDirTree::FreshRun(const ipc::CNotifySubDirInfoReq& req, size_t first) {
  const std::wstring path = Utf8ToWS(req.path_name).Std();
  HVELDITEM item = 0;
  if (!FindListedFolder(path, L"FreshRun", &item)) return true;
  m_cloud->BeginUpdate();
  tag_TreeNodeInfo folder = ReadNodeRecord(item);
  if (first == 0) {
    m_dirStates[path].children.clear();
    m_dirStates[path].state = 1;
    auto remembered = m_remembered.find(folder.Path);
    if (remembered != m_remembered.end() && remembered->second.CheckType == 1)
      m_cloud->QueueInheritCheck(item);
  }
  const bool buildChildren = folder.ExpandType == 0 || path.empty();
  if (buildChildren) {
    for (const std::wstring& name : SafeNames(req.sub_dirs, "sub_dirs", first, kListingBatch)) {
      tag_TreeNodeInfo record;
      record.Name = name;
      record.ParentPath = path;
      record.Path = ChildPath(path, name);
      auto known = m_remembered.find(record.Path);
      if (InsertNode(item, record, false) != 0) continue;
      m_dirStates[path].children.push_back(name);
      if (known != m_remembered.end() && known->second.CheckType == 1)
        m_cloud->QueueInheritCheck(record.ID);
      // Requested before this folder is erased from m_pending, which keeps the wait unbroken from
      // a folder to its children.
      if (known != m_remembered.end() && known->second.CheckType == 2)
        RequestSubDirs(record.Path, 1);
    }
    if (first + kListingBatch < req.sub_dirs.size()) {
      m_cloud->EndUpdate();
      return false;
    }
  }
  // Looks at the whole listing, because the last batch may hold no acceptable name although
  // earlier ones did.
  const bool anyFolder =
      std::any_of(req.sub_dirs.begin(), req.sub_dirs.end(),
                  [](const std::string& name) { return decide::IsSafeName(name); });
  const std::vector<std::wstring> extraDirs = SafeNames(req.extra_dirs, "extra_dirs");
  folder.HasChild = !anyFolder && extraDirs.empty() ? 0 : 1;
  WriteNodeRecord(item, folder);
  if (anyFolder) {
    DirState& current = m_dirStates[path];
    InsertFilesNode(item, path, current);
    HVELDITEM files = 0;
    // The files node was just appended, so the last child is the one wanted.
    for (HVELDITEM c = m_cloud->GetChildItem(item); c; c = m_cloud->GetNextSiblingItem(c)) files = c;
    const std::wstring filesPath = ChildPath(path, L"*");
    // After a refresh m_remembered holds the tree's ticks, while the store still has the last
    // saved choice; either of the two is enough to tick the extra folders.
    if (m_remembered.count(filesPath)) {
      m_cloud->QueueInheritCheck(files);
      for (const std::wstring& name : extraDirs) {
        HVELDITEM extra = 0;
        if (FindItemByPath(ChildPath(path, name), &extra)) m_cloud->QueueInheritCheck(extra);
      }
    }
    // New folders under a files node stored as checked are ticked with it.  Nothing is stored
    // here: the choice is written on OK only, and a window closed with Cancel leaves it as it
    // was (a row written now would filter a folder the user never chose).
    if (Store()->IsCheckedFolder(filesPath)) {
      for (const std::wstring& name : extraDirs) {
        HVELDITEM extra = 0;
        if (FindItemByPath(ChildPath(path, name), &extra)) m_cloud->QueueInheritCheck(extra);
      }
    }
  }
  m_dirStates[path].state = 0;
  m_pending.erase(path);
  FinishPending(L"FreshRun");
  if (buildChildren) m_cloud->Expand(item, TRUE);
  m_cloud->EndUpdate();
  RebuildPreview();
  return true;
}

// Redraws the local tree from the ticked part of the cloud tree. A fully ticked folder appears as
// a single node: if "A" is partly ticked and "A\b" fully, the preview shows "A" and "b" but
// nothing below "b". Siblings keep their order although folders are visited from a stack, because
// all children of a node are inserted in one pass.
void CCloudDirTree::RebuildPreview() {
  if (!m_local || !m_cloud) return;
  m_local->BeginUpdate();
  m_local->DeleteItem(TVI_ROOT);
  m_local->ResetSelectionHelper();
  tag_TreeNodeInfo local;
  local.Name = m_localPath;
  local.ExpandType = 0;
  InsertNode(TVI_ROOT, local, true);
  m_localRoot = local.ID;
  CTreeViewSelectHelperV2* helper = m_cloud->GetSelectionHelper();
  TreeNodePtr snapshot = helper ? helper->BuildCheckedTree() : nullptr;
  if (snapshot) {
    std::vector<std::pair<TREENODEINFO_NODE*, HVELDITEM>> stack{{snapshot.get(), m_localRoot}};
    while (!stack.empty()) {
      auto [node, item] = stack.back();
      stack.pop_back();
      m_local->Expand(item, TRUE);
      for (const TreeNodePtr& child : node->children) {
        // A copy, since InsertNode overwrites ID with the local tree's item while the snapshot
        // keeps its own.
        tag_TreeNodeInfo record = *child->info;
        if (InsertNode(item, record, true) != 0) continue;
        if (record.CheckType != 1) stack.emplace_back(child.get(), record.ID);
      }
    }
  }
  m_local->EndUpdate();
}

// The ticks are saved first, as the following calls destroy the items they are read from. That
// step also clears m_dirStates, so the root counts as never requested and joins m_pending again.
void CCloudDirTree::OnRefreshClick(IZentData*) {
  ResetFromTree();
  m_cloud->DeleteItem(TVI_ROOT);
  m_local->DeleteItem(TVI_ROOT);
  m_cloud->ResetSelectionHelper();
  m_local->ResetSelectionHelper();
  InsertRoots();
  RequestSubDirs(L"", 1);
  EnableButtons(false);
}

// Changes only the folder shown in this window; nothing is stored until OK. Cancelling the picker
// leaves everything as it was.
void CCloudDirTree::OnChangeLocalPathClick(IZentData*) {
  CFolderSelectDlg picker;
  if (!picker.OpenDlg(m_root ? m_root->GetHWND() : nullptr, L"选择本地同步目录", m_localPath.c_str()))
    return;
  std::wstring chosen = picker.GetSelectedPath().Std();
  if (!IsAcceptableSyncFolder(chosen)) {
    decide::ShowNotice(L"不支持设置根目录，请重新选择。", L"Hide", L"ERROR", this);
    // The window falls back to the default folder here, not to the one shown before.
    if (CConfigData* config = CConfigData::GetSingletonPtr())
      chosen = config->GetDefaultFolderPath(0).Std();
    m_localPath = chosen;
    decide::SetTextAndTip(m_localPathText, m_localPath);
    RebuildPreview();
    return;
  }
  // A folder another sync keeps: the folder shown stays, and the user chooses again.
  const std::wstring taken = decide::TakenFolderReason(chosen);
  if (!taken.empty()) {
    decide::ShowNotice(taken + decide::kChooseAgain, L"Hide", L"ERROR", this);
    return;
  }
  m_localPath = chosen;
  if (DiskUtil::IsPathInExternalDrive(chosen)) {
    // A result of 0 puts the default folder back, and any other result keeps the chosen drive.
    if (decide::ShowNotice(L"不建议选择移动硬盘，请谨慎操作。", L"取消", L"WARNING") == 0) {
      if (CConfigData* config = CConfigData::GetSingletonPtr())
        m_localPath = config->GetDefaultFolderPath(0).Std();
      decide::SetTextAndTip(m_localPathText, m_localPath);
      RebuildPreview();
      return;
    }
  }
  decide::SetTextAndTip(m_localPathText, m_localPath);
  RebuildPreview();
  Log(L"CloudDirTree", L"windows对话框选择的同步目录：%ls", m_localPath);
}

// Stores the choice and tells the daemon only if something changed. The tests that can refuse come
// first, so a refusal leaves the configuration and the stored rows untouched.
void CCloudDirTree::OnOKBtnClick(IZentData*) {
  CServerFilterPathDB* store = Store();
  std::vector<std::wstring> storedUnchecked;
  {
    std::vector<tag_TreeNodeInfo> all;
    // The unchecked rows stored so far, by their full paths.
    std::vector<std::wstring> filter;
    // Has to be read before DeleteAll empties the store, because it is compared with the new
    // unticked paths below.
    if (store->GetFilterPaths(filter)) storedUnchecked = filter;
  }
  CTreeViewSelectHelperV2* helper = m_cloud->GetSelectionHelper();
  if (!helper || helper->GetCheckedItems().empty()) {
    decide::ShowNotice(L"选择的同步目录为空,请至少选择一个同步目录。", L"Hide", L"", this);
    return;
  }
  const std::set<HVELDITEM> selected = helper->GetAllItems();
  CConfigData* config = CConfigData::GetSingletonPtr();
  const std::wstring stored = decide::StoredSyncPath();
  const bool pathChanged = !SameFolder(m_localPath, stored);
  if (pathChanged) {
    // Another sync may have taken a folder near the chosen one since it was chosen: then
    // nothing is stored, the folder in use stays, and the window offers it again.
    const std::wstring taken = decide::TakenFolderReason(m_localPath);
    if (!taken.empty()) {
      decide::ShowNotice(taken + decide::kChooseAgain, L"Hide", L"ERROR", this);
      m_localPath = stored;
      decide::SetTextAndTip(m_localPathText, m_localPath);
      RebuildPreview();
      return;
    }
    // The bookmark moves once the daemon has taken the folder (the delegate).
    if (config) config->SetSyncPathHasMoved(L"1");
  }
  if (config) {
    config->SetSyncPath(CZentStringW(m_localPath));
    config->SetSyncPath();
  }
  Log(L"CloudDirTree", L"OnOKBtnClick->SetSyncPath:%ls", m_localPath);
  // The new rows replace the old selection as a whole, so folders dropped from the choice leave no
  // row behind.
  store->DeleteAll();
  std::vector<tag_TreeNodeInfo> rows;
  std::vector<std::wstring> checkedNow, uncheckedNow;
  for (HVELDITEM item : selected) {
    tag_TreeNodeInfo record = ReadNodeRecord(item);
    // Inserted nodes carry a nonzero ID, so 0 means the item had no record to store.
    if (record.ID == 0) continue;
    record.CheckType = helper->GetCheckState(item);
    if (record.CheckType == 1) checkedNow.push_back(record.Path);
    if (record.Name == kFilesNodeName) record.Name = L"*";
    rows.push_back(record);
  }
  const std::set<HVELDITEM> unchecked = helper->GetUncheckedItems();
  for (HVELDITEM item : unchecked) {
    tag_TreeNodeInfo record = ReadNodeRecord(item);
    record.CheckType = 0;
    if (record.Name == kFilesNodeName) {
      record.Name = L"*";
    } else if (record.Name == kRootName && record.ParentPath.empty()) {
      // An unticked root is stored as partly ticked and not as a filter on the whole drive.
      record.CheckType = 2;
    }
    // The full path is rebuilt in the form the stored filters use: an unticked files node below
    // "A\b" gives "A\b\*", and the one below the root gives "*".
    uncheckedNow.push_back(record.Type == kTreeNodeFiles && record.ParentPath.empty()
                               ? std::wstring(L"*")
                               : ChildPath(record.ParentPath, record.Name == kRootName ? L"" : record.Name));
    rows.push_back(record);
  }
  if (!store->SaveNodes(rows)) {
    decide::ShowNotice(L"数据库异常，请刷新后重新勾选。", L"Hide", L"", this);
    store->Close();
  }
  std::sort(checkedNow.begin(), checkedNow.end());
  std::sort(uncheckedNow.begin(), uncheckedNow.end());
  std::sort(storedUnchecked.begin(), storedUnchecked.end());
  CConfigCenter* center = CConfigCenter::GetSingletonPtr();
  // Sorted lists make the comparison independent of the order in which items were visited. If the
  // ticked paths, the unticked paths and the local folder are all as before, the daemon is not
  // called.
  if (m_checkedAtOpen == checkedNow && uncheckedNow == storedUnchecked && !pathChanged) {
    if (center) center->SetServerSyncPathChanged(0);
  } else {
    if (decide::Daemon().UserSyncPathChange) decide::Daemon().UserSyncPathChange();
    if (center) center->SetServerSyncPathChanged(1);
    Tavkit::FrontendLog(1, L"CloudDirTree", L"", L"修改云端目录，重启deamon");
  }
  Close(0);
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"MainWindow@VurUrarMain", 5, nullptr, nullptr);
}

void CCloudDirTree::OnCancelClick(IZentData*) {
  // Read before Close, after which no member is used. Cancelling during the first run also leaves
  // the account, while a later cancel just closes the window.
  const bool firstRun = m_firstRun != 0;
  Close(0);
  if (firstRun && decide::Daemon().LeaveAccount) decide::Daemon().LeaveAccount();
}

}  // namespace GUI
}  // namespace VurUrar

#pragma once
// The conflict window ("VurUrarMain@ConflictWnd", layout "Mainframe.xml|ConflictWnd"): the pairs
// of files a keep-both conflict left in the sync folder, local (left) beside cloud (right), each
// with a keep box.  The user chooses, confirms, and every file not kept goes to the desktop's
// trash; a notice tells how many went.  Nothing is sent to the daemon.
//
// Pair paths come from the daemon: each is checked (relative, no "..", no NUL, not out of the
// sync folder through a link) before it is shown or moved, and a refused path is skipped and
// not counted.  The move is the freedesktop trash's (one rename, never a copy).
//
//   auto* w = dynamic_cast<CConflictWnd*>(mgr->CreateView(L"VurUrarMain@ConflictWnd", 0, 0).get());
//   w->SetConflicts(ConflictListView::FromPairs(req.conflict), bag);
//   w->RunModal();
//
// UI thread only.
#include <functional>
#include <set>
#include <vector>

#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "TavlenFrontend/tray/TrayLinks.h"
#include "ipc/IpcStructs.h"

namespace VurUrar {
namespace GUI {

struct ConflictListSide {
  std::string path;  // relative to the sync folder, '\'-separated
  int64_t size = 0;
  int64_t mtime = 0;  // milliseconds since 1970, UTC
  std::string sha1;
  bool keep = true;
};

struct ConflictListItem {
  ConflictListSide left;   // the local file
  ConflictListSide right;  // the file from the cloud
};

class TAVLEN_FRONTEND_EXPORT ConflictListView {
 public:
  typedef std::function<void(bool allRightKept, bool allLeftKept)> KeepChanged;

  ConflictListView();
  ~ConflictListView();
  static std::vector<ConflictListItem> FromPairs(const std::vector<ipc::ConflictItemPair>& pairs);

  void BindList(IVeldListView* list);
  void SetItems(const std::vector<ConflictListItem>& items);
  // side 1 the right sides, any other the left.
  void SetAllKept(int side, bool keep);
  bool AllKept(int side) const;
  void SetConfirmMode(int mode);
  void SetKeepChangedCallback(KeepChanged callback) { m_keepChanged = std::move(callback); }
  // Moves every file not kept to the trash; the number moved.
  int DeleteUnkept();
  const std::vector<ConflictListItem>& Items() const { return m_items; }

  int FillRow(ULONG index, IVeldElement* row);
  LRESULT OnRowMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM, BOOL& handled);

 private:
  void FillSide(IVeldElement* row, const wchar_t* prefix, const ConflictListSide& side);
  void RedrawAll();
  // The local path of a pair path, empty when it is refused.
  std::string LocalPath(const std::string& relative) const;

  std::vector<ConflictListItem> m_items;
  std::wstring m_root;  // the sync folder
  CZentComPtr<IVeldListView> m_list;
  CZentComPtr<decide::CListFill> m_fill;
  veld::CVeldMessageListener<ConflictListView> m_messages{this, &ConflictListView::OnRowMessage};
  std::set<IVeldElement*> m_hooked;
  int m_confirmMode = 0;
  KeepChanged m_keepChanged;
};

class TAVLEN_FRONTEND_EXPORT CConflictWnd : public CVeldView, public ITrayConflictTarget {
 public:
  explicit CConflictWnd(const CZentStringW& id);
  ~CConflictWnd() override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;
  void SetConflicts(const std::vector<ConflictListItem>& items, IZentData* data);
  void RunModal();
  // What the tray's conflict balloon hands over: the pairs, then the window runs modally.
  void SetConflictItems(const std::vector<ipc::ConflictItemPair>& pairs, IZentData* data) override {
    SetConflicts(ConflictListView::FromPairs(pairs), data);
  }
  void ShowOverMainWnd() override { RunModal(); }
  void SetStage(int stage);
  int Stage() const { return m_stage; }
  ConflictListView* List() { return m_list.get(); }

 private:
  void OnCancel(IZentData*);
  void OnContinue(IZentData*);
  void OnTavlenCheck(IZentData*);
  void OnLocalCheck(IZentData*);
  void OnCloseRequest(IZentData*);

  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IVeldElement> m_cancel, m_continue, m_title, m_tip;
  CZentComPtr<IVeldCheckBox> m_fromTavlen, m_fromLocal;
  std::shared_ptr<ConflictListView> m_list;
  veld::CVeldEventListenerHelper<CConflictWnd> m_events{this};
  CZentComPtr<IZentData> m_data;
  int m_stage = 0;
};

}  // namespace GUI
}  // namespace VurUrar

#pragma once
// The sync history window ("HistoryPatch@SyncHistoryWnd", layout "HistoryWnd.xml|HistoryWnd")
// and its list: one header row per sync run with its time, then the run's file rows (errors
// first, newest first); an errors-only check box; a button that asks the daemon to clear the
// history (22236) and reloads once it answered 0.  Rows come from the engine's history
// document of the sync folder (SyncHistory.h); the list fills only the rows in view.
//
// A click on a file row shows the file in its folder; on an ignored failure of the newest run
// the cancel-ignore button asks through the ignore dialog and takes the file off the ignore
// list.  UI thread only.
#include <memory>
#include <set>

#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/decide/SyncHistory.h"
#include "TavlenFrontend/mainwnd/MainViewHooks.h"
#include "TavlenFrontend/src/ViewVeld.h"

namespace HistoryPatch {

class TAVLEN_FRONTEND_EXPORT CSyncHistoryListView {
 public:
  CSyncHistoryListView();
  ~CSyncHistoryListView();
  void SetListView(IVeldListView* list);
  void SetData(const std::vector<SyncHistoryRow>* rows, uint32_t highlight);
  // 0 filled or ignored, 1 when no rows were ever given.
  int SyncFileListViewData(ULONG index, IVeldElement* row);
  // The status text of row i as it was filled (tests read it through the element).
  std::wstring GetFullPath(const std::wstring& relative) const;
  // A click (109) or a pointer entering or leaving (102, 103) on an element of a row.
  LRESULT OnListMessage(IVeldElement* sender, UINT message, WPARAM, LPARAM, BOOL& handled);

 private:
  int OnItemClick(ULONG index, const std::wstring& name);
  int RecolorItemName(ULONG index);
  std::wstring IgnoreKeyOf(const SyncHistoryRow& row) const;
  bool IsIgnored(const SyncHistoryRow& row) const;

  CZentComPtr<IVeldListView> m_list;
  CZentComPtr<VurUrar::GUI::decide::CListFill> m_fill;
  veld::CVeldMessageListener<CSyncHistoryListView> m_messages{
      this, &CSyncHistoryListView::OnListMessage};
  std::set<IVeldElement*> m_hooked;
  const std::vector<SyncHistoryRow>* m_rows = nullptr;
  uint32_t m_highlight = 0;
  std::wstring m_syncPathLower;
};

class TAVLEN_FRONTEND_EXPORT CSyncHistoryWnd : public VurUrar::GUI::CVeldView,
                                              public VurUrar::GUI::IHistoryViewHooks {
 public:
  explicit CSyncHistoryWnd(const CZentStringW& id);
  ~CSyncHistoryWnd() override;

  void Show(int command) override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;

  void Init();
  void RefresHistory();
  void RedrawHistoryList() override;
  // The main window: a sync run ended.
  void ReloadHistory() override { RefresHistory(); }
  void OnErrorCheckChanged(IZentData* data);
  void OnClearHistoryClick(IZentData* data);
  void OnRemoveHistoryComplete(int result);
  void ShowEmptyState();
  void OnCloseRequest(IZentData* data);

  CSyncHistoryModel& Model() { return m_model; }

 private:
  size_t ReadRecords(SyncHistoryRecordSet& records);
  void AddRecords(const SyncHistoryRecordSet& records);
  void ShowList(bool show);

  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IVeldCheckBox> m_errorCheck;
  CZentComPtr<IVeldElement> m_emptyFrame;
  CZentComPtr<IVeldElement> m_emptyStatic;
  CZentComPtr<IVeldElement> m_clear;
  CZentComPtr<IVeldListView> m_listElement;
  std::shared_ptr<CSyncHistoryListView> m_list;
  veld::CVeldEventListenerHelper<CSyncHistoryWnd> m_events{this};
  CSyncHistoryModel m_model;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace HistoryPatch

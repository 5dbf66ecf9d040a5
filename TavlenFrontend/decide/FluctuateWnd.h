#pragma once
// The mass-change question ("VurUrarMain@FluctuateWnd", layout "Mainframe.xml|FluctuateWnd"):
// before a sync run applies an unusually large set of changes the user must type the four-digit
// code shown to go on.  The caller gives the changes (local first, then cloud), how many items
// they would remove, move or replace, and a bag, shows the view with 1 and reads the bool
// "NotifyViewOKRst" (true only after the right code; not there when the application's quit
// ended the question unanswered).  The number shown is that count of items,
// not of list entries: one entry may stand for many (a folder removed with its content).  The
// question opens centred over the main window (on the screen when there is none).
// The change list (CSyncWarningListView, template "MainFrame.xml|FluctuateItem") shows each
// change's icon, name, side and operation, and size (64-bit, so files of 2 GiB and more keep
// their size).  UI thread only.
#include <functional>
#include <set>
#include <vector>

#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/mainwnd/MainViewHooks.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "ipc/IpcStructs.h"

namespace VurUrar {
namespace GUI {

typedef ipc::CNotifySyncInterruptReq::DiffInfoMsg DiffInfoMsg;

class TAVLEN_FRONTEND_EXPORT CSyncWarningListView {
 public:
  CSyncWarningListView();
  ~CSyncWarningListView();
  void SetListView(IVeldListView* list);
  void SetItems(const std::vector<DiffInfoMsg>& items);
  int FluctuateListViewData(ULONG index, IVeldElement* row);
  static std::wstring GetChangeText(const DiffInfoMsg& item);
  static std::wstring GetFileName(const std::wstring& path);
  static std::wstring GetIconPath(const std::wstring& name, bool isFolder);
  static std::wstring SizeText(int64_t size);

 private:
  CZentComPtr<IVeldListView> m_list;
  CZentComPtr<decide::CListFill> m_fill;
  std::vector<DiffInfoMsg> m_items;
};

class TAVLEN_FRONTEND_EXPORT CFluctuateWnd : public CVeldView, public IFluctuateViewHooks {
 public:
  explicit CFluctuateWnd(const CZentStringW& id);
  ~CFluctuateWnd() override;
  void CreateInternal(void* parameter) override;
  void GetRootElement(IVeldElement** root) override;
  // `items`: the notice's count of items changed; 0 (none given) shows the number of entries.
  void SetChanges(const std::vector<DiffInfoMsg>& changes, IZentData* data, int64_t items = 0);
  void SetFluctuateData(const std::vector<DiffInfoMsg>& changes, int64_t items,
                        IZentData* bag) override {
    SetChanges(changes, bag, items);
  }
  void Show(int command) override;

  const std::wstring& Code() const { return m_code; }
  // The source of the code's number (0-9999); null restores srand(time)/rand.
  static void SetCodeSourceForTesting(std::function<int()> source);

 private:
  void OnCancel(IZentData*);
  void OnContinue(IZentData*);
  void OnDetail(IZentData*);
  void OnCodeInput(IZentData*);
  void OnCloseRequest(IZentData*);

  CZentComPtr<IVeldElement> m_root;
  CZentComPtr<IVeldEdit> m_edit;
  CZentComPtr<IVeldElement> m_rnd, m_warning, m_detail, m_content, m_listElement;
  std::shared_ptr<CSyncWarningListView> m_list;
  std::wstring m_code;
  veld::CVeldEventListenerHelper<CFluctuateWnd> m_events{this};
  bool m_expanded = false;
  CZentComPtr<IZentData> m_data;
  bool m_result = false;
};

}  // namespace GUI
}  // namespace VurUrar

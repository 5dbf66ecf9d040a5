/*
 * Runs the dialog that edits the wildcard list. CreateInternal loads the layout, finds the boxes
 * by number, fills them from the stored list and only then connects the listeners. While the user
 * edits, the boxes hold the current text: a handler reads them with UpdateWildcardData, changes
 * m_wildcards and writes it back with SyncWildcardsView. Adding and deleting touch only the
 * dialog; OnSubmit is the one path to Save.
 */
#include "TavlenFrontend/config/WildcardsWnd.h"

#include "TavlenFrontend/config/ConfigLink.h"
#include "TavlenFrontend/config/ConfigUi.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/ConfigCenter.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

using configui::FindChild;
using configui::TextOf;

namespace {
const wchar_t kLayout[] = L"platformxtml:MainFrame.xml|WildcardsWnd";

// The signed-in account's list, through the settings model (none before a sign-in).
std::vector<CZentStringW> StoredList() {
  CConfigData* data = CConfigData::GetSingletonPtr();
  return data ? data->GetWildcardsConfig() : std::vector<CZentStringW>();
}
}  // namespace

CWildcardsWnd::CWildcardsWnd(const CZentStringW& id) : CVeldView(id) {}

// The listeners go first, so no event raised while the window is destroyed reaches this object.
CWildcardsWnd::~CWildcardsWnd() {
  m_events.RemoveAllListeners();
  if (m_window) m_window->Destroy();
}

void CWildcardsWnd::GetRootElement(IVeldElement** root) {
  if (root && m_window) m_window.CopyTo(root);
}

void CWildcardsWnd::Show(int command) { configui::ShowDialog(m_window, command); }

void CWildcardsWnd::OnClose() { m_events.RemoveAllListeners(); }

void CWildcardsWnd::CreateInternal(void*) {
  Util::Veld::RawCreateVeldElementByXtml(kLayout, &m_window);
  if (!m_window) return;
  m_submit = FindChild<IVeldButton>(m_window, L"SubmitBtn");
  m_cancel = FindChild<IVeldButton>(m_window, L"CancelBtn");
  m_add = FindChild<IVeldElement>(m_window, L"AddWildcardsConfigStatic");
  // Looks up WildcardsEdit0 to WildcardsEdit4 and DeleteWildcardsStatic1 to
  // DeleteWildcardsStatic4. A control missing from the layout stays null, which is why the other
  // methods test the pointers.
  for (int i = 0; i < kMaxPatterns; ++i) {
    CZentStringW name;
    name.Format(L"WildcardsEdit%d", i);
    m_edits[i] = FindChild<IVeldEdit>(m_window, name.GetString());
    if (i == 0) continue;
    name.Format(L"DeleteWildcardsStatic%d", i);
    m_delete[i] = FindChild<IVeldElement>(m_window, name.GetString());
  }
  m_wildcards = StoredList();
  SyncWildcardsView();
  typedef CWildcardsWnd W;
  m_events.AddListener(m_window, VeldEvent::kCloseRequest, &W::OnCancel);
  if (m_cancel) m_events.AddListener(m_cancel, VeldEvent::kClick, &W::OnCancel);
  if (m_submit) m_events.AddListener(m_submit, VeldEvent::kClick, &W::OnSubmit);
  if (m_add) m_events.AddListener(m_add, VeldEvent::kLinkClick, &W::OnAdd);
  for (int i = 1; i < kMaxPatterns; ++i)
    if (m_delete[i]) {
      // The delete links are link texts here (a click fires 1); a button would fire 4099.
      m_events.AddListener(m_delete[i], VeldEvent::kLinkClick, &W::OnDelete);
      m_events.AddListener(m_delete[i], VeldEvent::kClick, &W::OnDelete);
    }
}

// Blank boxes are kept and hidden ones skipped. As the visible boxes run without a gap from box 0,
// an index in m_wildcards is also the number of its box, and OnDelete relies on that.
void CWildcardsWnd::UpdateWildcardData() {
  std::vector<CZentStringW> list;
  for (int i = 0; i < kMaxPatterns; ++i) {
    if (!m_edits[i] || m_edits[i]->IsHidden()) continue;
    const CZentStringW text = TextOf(m_edits[i]);
    list.push_back(text);
    TAVLOG(1, L"CWildcardsWnd", L"UpdateWildcardData item (%ls)", text.GetString());
  }
  m_wildcards.swap(list);
}

// A list longer than the box arrays would index past their end, so it is logged and the boxes are
// left as they are.
void CWildcardsWnd::SyncWildcardsView() {
  const int count = static_cast<int>(m_wildcards.size());
  if (count > kMaxPatterns) {
    TAVLOG(1, L"CWildcardsWnd", L"m_wildcards wrong size %d", count);
    return;
  }
  if (m_edits[0]) m_edits[0]->SetFocus();
  for (int i = 0; i < count; ++i) {
    if (m_edits[i]) {
      m_edits[i]->SetText(m_wildcards[i].GetString());
      m_edits[i]->SetHidden(FALSE);
    }
    if (i >= 1 && m_delete[i]) m_delete[i]->SetHidden(FALSE);
  }
  for (int i = count; i < kMaxPatterns; ++i) {
    // Box 0 is left visible even for an empty list, so there is a place to type.
    if (i != 0 && m_edits[i]) m_edits[i]->SetHidden(TRUE);
    // Hides just the link after the last pattern, whatever i is. That is enough after a delete,
    // which shortens the list by one: going from 5 patterns to 4 hides box 4 and link 4.
    if (count >= 1 && count <= 4 && m_delete[count]) m_delete[count]->SetHidden(TRUE);
  }
  if (count == 0 && m_edits[0]) m_edits[0]->SetText(L"");
}

// Blankness is tested on the trimmed text, but repeats are compared and kept as typed, in order of
// first appearance. So "*.tmp", " ", "*.tmp", "*.bak" gives "*.tmp", "*.bak".
std::vector<CZentStringW> CWildcardsWnd::CleanList(const std::vector<CZentStringW>& edited) {
  std::vector<CZentStringW> list;
  for (const CZentStringW& item : edited) {
    CZentStringW trimmed = item;
    trimmed.Trim();
    if (trimmed.IsEmpty()) continue;
    bool seen = false;
    for (const CZentStringW& taken : list) seen = seen || taken == item;
    if (!seen) list.push_back(item);
  }
  return list;
}

// The list is stored before the daemon is told to quit; the other way round it could start again
// with the old filter.
void CWildcardsWnd::Save(const std::vector<CZentStringW>& list) {
  if (CConfigData* data = CConfigData::GetSingletonPtr()) data->SetWildcardsConfig(list);
  configlink::Send(configlink::kQuitDaemon);
  if (CConfigCenter* centre = CConfigCenter::GetSingletonPtr())
    centre->SetServerSyncPathChanged(1);
}

// The cleaned list is what gets compared, so an added box left blank counts as no change. Order
// does count: swapping two patterns is a change.
void CWildcardsWnd::OnSubmit(IZentData*) {
  UpdateWildcardData();
  const std::vector<CZentStringW> list = CleanList(m_wildcards);
  if (list == StoredList()) {
    Close(0);
    return;
  }
  if (list.empty()) {
    Save(list);
    Close(0);
    return;
  }
  // The bag carries the texts to the prompt and its answer back. The answer is read as soon as
  // ShowView returns, so this needs that call to last until the user has chosen.
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"NotifyViewTitle", ZentLoadString(L"WildcardsEnsureTitle", L"platform").GetString());
  bag->PutString(L"NotifyViewTips", ZentLoadString(L"WildcardsEnsureInfo", L"platform").GetString());
  bag->PutString(L"NotifyViewOKText", ZentLoadString(L"EnsureWildcards", L"platform").GetString());
  bag->PutString(L"NotifyViewCancelText",
                 ZentLoadString(L"CancelWildcards", L"platform").GetString());
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr())
    mgr->ShowView(L"VurUrarMain@notifyView", 1, this, bag);
  // A zero answer saves nothing and leaves the editor open with its text.
  if (bag->GetIntOr(L"NotifyViewOKRst") == 0) return;
  Save(list);
  Close(0);
}

// Serves both the cancel button and the window's close request; the edits are dropped without a
// question.
void CWildcardsWnd::OnCancel(IZentData* data) {
  if (data) data->PutInt(L"bCancelClose", 1);
  Close(0);
}

// The boxes are read first, because the sync would otherwise overwrite fresh typing with the older
// list. With five patterns nothing is added.
void CWildcardsWnd::OnAdd(IZentData*) {
  UpdateWildcardData();
  if (m_wildcards.size() < static_cast<size_t>(kMaxPatterns)) m_wildcards.push_back(CZentStringW());
  SyncWildcardsView();
}

void CWildcardsWnd::OnDelete(IUnknown* sender, IZentData*) {
  for (int k = 1; k < kMaxPatterns; ++k) {
    if (!m_delete[k] || !sender) continue;
    // COM promises one pointer per object only for IUnknown, so both sides are asked for it before
    // they are compared.
    CZentComPtr<IUnknown> a, b;
    sender->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    m_delete[k]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    if (a.p() != b.p()) continue;
    UpdateWildcardData();
    // Deleting box 2 of a, b, c, d leaves a, b, d: d moves up into box 2, and box 3 is hidden with
    // its link.
    if (m_wildcards.size() > static_cast<size_t>(k)) m_wildcards.erase(m_wildcards.begin() + k);
    SyncWildcardsView();
    return;
  }
}

}  // namespace GUI
}  // namespace VurUrar

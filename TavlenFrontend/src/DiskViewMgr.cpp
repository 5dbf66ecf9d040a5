/*
 * Keeps the open views in a map by id, holding each by shared pointer. CreateView asks the
 * process-wide factory for a view, stores it and subscribes to its close signal. That signal leads
 * to OnViewClose, which posts an AsyncRemove task, and the task's RemoveView drops the entry on a
 * later loop turn. DestroyView erases the entry itself, so the task posted by its Close finds
 * nothing of that view left to remove.
 */
#include "TavlenFrontend/src/DiskViewMgr.h"

#include "common/DiskLog.h"

namespace VurUrar {
namespace GUI {

CDiskViewMgr::CDiskViewMgr() : m_factory(new CDiskViewFactory(new CVeldViewFactory)) {}

CDiskViewMgr::~CDiskViewMgr() {
  // The views go first: a view's destructor may still look for the registry's factory.
  ViewMap views;
  // Swapping first means that a lookup in the registry from a view's destructor meets an empty
  // map, not one being torn down.
  views.swap(m_views);
  views.clear();
  delete m_factory;
  m_factory = nullptr;
}

DiskViewPtr CDiskViewMgr::CreateView(const CZentStringW& id, CDiskView* parent, void* parameter) {
  CDiskViewFactory* factory = CDiskViewFactory::GetSingletonPtr();
  if (!factory) return DiskViewPtr();
  DiskViewPtr view = factory->CreateView(id, parent, parameter);
  if (!view) return DiskViewPtr();
  m_views.insert(ViewMap::value_type(id, view));
  view->SubscribeOnClose([this](const CZentStringW& closed) { OnViewClose(closed); }, 0);
  return view;
}

void CDiskViewMgr::ShowView(const CZentStringW& id, int command, CDiskView* parent,
                            void* parameter) {
  // The pointer made in the condition keeps the view alive until Show returns, even if the entry
  // goes during a modal Show.
  if (DiskViewPtr view = FindView(id)) {
    view->Show(command);
    return;
  }
  if (DiskViewPtr view = CreateView(id, parent, parameter)) view->Show(command);
}

DiskViewPtr CDiskViewMgr::FindView(const CZentStringW& id) const {
  auto it = m_views.find(id);
  return it == m_views.end() ? DiskViewPtr() : it->second;
}

void CDiskViewMgr::AddView(const DiskViewPtr& view) {
  if (!view) return;
  const CZentStringW id = view->GetViewId();
  if (m_views.count(id)) return;
  m_views.insert(ViewMap::value_type(id, view));
  view->SubscribeOnClose([this](const CZentStringW& closed) { OnViewClose(closed); }, 0);
}

void CDiskViewMgr::DestroyView(const CZentStringW& id) {
  if (!id.IsEmpty()) {
    DiskViewPtr view = FindView(id);
    if (!view) return;
    view->Show(0);
    view->Close(0);
    m_views.erase(id);
    return;
  }
  for (auto it = m_views.begin(); it != m_views.end();) {
    DiskViewPtr view = it->second;  // the entry may go while the view closes
    const CZentStringW key = it->first;
    // Stepping on first keeps the iterator usable when this entry goes, since a map erase
    // invalidates only iterators to the erased entry.
    ++it;
    view->Show(0);
    view->Close(0);
    auto again = m_views.find(key);
    if (again != m_views.end()) {
      if (again == it) ++it;
      m_views.erase(again);
    }
  }
}

void CDiskViewMgr::HideAllView() {
  // Runs over a copy, so a Show that alters the map does not disturb the loop.
  for (const auto& entry : GetViews()) entry->Show(0);
}

std::vector<DiskViewPtr> CDiskViewMgr::GetViews() const {
  std::vector<DiskViewPtr> views;
  for (const auto& entry : m_views) views.push_back(entry.second);
  return views;
}

void CDiskViewMgr::OnViewClose(const CZentStringW& id) {
  auto it = m_views.find(id);
  if (it == m_views.end()) return;
  CMessageLoop* loop = CMessageLoop::Current();
  if (!loop) return;
  // The entry stays until the task runs, so the view outlives its own close handler.  The task
  // forgets only the view that closed: a new view made under the same id meanwhile stays.
  loop->PostTask(new AsyncRemove(id, it->second), 0);
}

void CDiskViewMgr::RemoveView(const CZentStringW& id, const boost::weak_ptr<CDiskView>& closed) {
  auto it = m_views.find(id);
  // A closed view that is already gone locks to null, and no entry is null, so nothing is erased
  // then.
  if (it != m_views.end() && it->second == closed.lock()) m_views.erase(it);
}

void CDiskViewMgr::AsyncRemove::Run() {
  // The task may run after the registry is gone.
  if (CDiskViewMgr* mgr = CDiskViewMgr::GetSingletonPtr()) mgr->RemoveView(m_id, m_closed);
  TAVLOG(3, L"ViewLog", L"CDiskViewMgr::AsyncRemove::Run(%ls)", m_id.GetString());
}

}  // namespace GUI
}  // namespace VurUrar

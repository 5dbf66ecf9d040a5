#pragma once
// The view registry: the one place that makes, finds and forgets the UI's views by id.
//
//   CDiskViewMgr::GetSingletonPtr()->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag);
//
// A view is made through the view factory on first use (the class part after the last "@"
// picks the class), kept while it is open and forgotten on the loop turn after it closed, so
// that a view can close itself from inside its own event handling.  Ids compare without regard
// to letter case.  The host program makes the one registry before the first view is shown and
// destroys it on the UI thread at the end.  UI thread only.
#include <map>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/src/ViewVeld.h"
#include "base/MessageLoop.h"
#include "common/Singleton.h"

namespace VurUrar {
namespace GUI {

class TAVLEN_FRONTEND_EXPORT CDiskViewMgr : public Singleton<CDiskViewMgr> {
 public:
  typedef std::map<CZentStringW, DiskViewPtr, ViewIdLess> ViewMap;

  // Becomes the process's registry and makes the factory with the toolkit's view classes.
  CDiskViewMgr();
  virtual ~CDiskViewMgr();

  // Makes a view through the factory and registers it (an id already registered keeps its
  // entry); empty when no view was made.
  DiskViewPtr CreateView(const CZentStringW& id, CDiskView* parent, void* parameter);
  // Shows the registered view, or makes, registers and shows it.
  void ShowView(const CZentStringW& id, int command, CDiskView* parent, void* parameter);
  DiskViewPtr FindView(const CZentStringW& id) const;
  // Registers a view made elsewhere under its own id, unless that id is taken.
  void AddView(const DiskViewPtr& view);
  // Hides, closes and forgets one view; with an empty id every view.
  void DestroyView(const CZentStringW& id);
  void HideAllView();
  int GetViewCount() const { return static_cast<int>(m_views.size()); }
  // The registered views in id order (the host's probe lists them).
  std::vector<DiskViewPtr> GetViews() const;

  // Forgets one id on a later turn of the loop, unless the id names another view by then.
  class AsyncRemove : public CTask {
   public:
    AsyncRemove(const CZentStringW& id, const DiskViewPtr& closed) : m_id(id), m_closed(closed) {}
    void Run() override;

   private:
    CZentStringW m_id;
    boost::weak_ptr<CDiskView> m_closed;
  };

 protected:
  void OnViewClose(const CZentStringW& id);
  void RemoveView(const CZentStringW& id, const boost::weak_ptr<CDiskView>& closed);

 private:
  void Register(const DiskViewPtr& view, const CZentStringW& id);

  ViewMap m_views;
  CDiskViewFactory* m_factory;
};

}  // namespace GUI
}  // namespace VurUrar

#pragma once
// Views: every window or panel of the UI is a view with an id ("MainWindow@VurUrarMain": an
// instance name, "@", a class part), a close signal and a few virtual steps; views are drawn
// with the toolkit and made only by the view registry (DiskViewMgr.h) through the factory here.
//
//   CDiskView        the abstract view: Create (parent, parameter) -> CreateInternal -> hook;
//                    Close fires the close signal; a child closes at once with its parent
//   CVeldView        the toolkit view every concrete view derives from: its root element is a
//                    window; Close(0) closes the window on a later turn, Close(1) at once
//   CDiskViewFactory the process-wide factory; asks its delegate
//   CVeldViewFactory the delegate: creators by class part, the class part found without regard
//                    to case ("VurUrarMain@NOTIFYVIEW" makes a notify view)
//
// Everything runs on the UI thread.
#include <functional>
#include <map>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "TavlenFrontend/frontend_export.h"
#include "base/MessageLoop.h"
#include "common/Singleton.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

// Orders view ids and class parts without regard to letter case; the registry and the factory
// share it, so that an id that finds its class also finds its registered view.
struct ViewIdLess {
  bool operator()(const CZentStringW& a, const CZentStringW& b) const {
    return a.CompareNoCase(b) < 0;
  }
};

class TAVLEN_FRONTEND_EXPORT CDiskView {
 public:
  typedef boost::signals2::signal<void(const CZentStringW&)> CloseSignal;

  explicit CDiskView(const CZentStringW& id);
  virtual ~CDiskView();
  CDiskView(const CDiskView&) = delete;
  CDiskView& operator=(const CDiskView&) = delete;

  // Windows show commands: 0 hide, 1 normal, 5 show.  Nothing in the base.
  virtual void Show(int command) {}
  // Tidies up (OnClose), then fires the close signal with the id.
  virtual void Close(int flag);
  // Builds the view.
  virtual void CreateInternal(void* parameter) = 0;
  // Runs right after CreateInternal.
  virtual void OnCreated() = 0;
  virtual void OnClose() {}

  // Stores the parent, follows its close (this view then closes with 1), builds the view.
  void Create(CDiskView* parent, void* parameter);
  boost::signals2::connection SubscribeOnClose(const CloseSignal::slot_type& slot, int group);

  const CZentStringW& GetViewId() const { return m_id; }
  CDiskView* GetParentView() const { return m_parent; }

 protected:
  CloseSignal m_closeSignal;
  CZentStringW m_id;
  CDiskView* m_parent = nullptr;

 private:
  // Kept so that a child that goes before its parent is no longer called by the parent's close.
  boost::signals2::scoped_connection m_parentClose;
};

typedef boost::shared_ptr<CDiskView> DiskViewPtr;

class TAVLEN_FRONTEND_EXPORT CVeldView : public CDiskView {
 public:
  explicit CVeldView(const CZentStringW& id);
  ~CVeldView() override;

  void Close(int flag) override;
  // Marks the root element with the view id (attribute "viewid"), which the toolkit's modal
  // scripts and the host's probe find views by.
  void OnCreated() override;
  // The root element with an added reference; left untouched when there is none.
  virtual void GetRootElement(IVeldElement** root) = 0;

  // Moves the element to the centre of the parent view's root element (the screen without one).
  void CenterToParent(IVeldElement* element);

  // Closes one window on a later turn of the loop.
  class AsyncDestroy : public CTask {
   public:
    explicit AsyncDestroy(IVeldStandardWin* window) : m_window(window) {}
    void Run() override;

   private:
    CZentComPtr<IVeldStandardWin> m_window;
  };
};

class TAVLEN_FRONTEND_EXPORT CDiskViewFactory : public Singleton<CDiskViewFactory> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual DiskViewPtr CreateView(const CZentStringW& id, CDiskView* parent, void* parameter) = 0;
  };

  // Takes the delegate (may be null) and becomes the process's factory.
  explicit CDiskViewFactory(Delegate* delegate);
  ~CDiskViewFactory();

  // What the delegate makes; empty without a delegate.
  DiskViewPtr CreateView(const CZentStringW& id, CDiskView* parent, void* parameter);

 private:
  Delegate* m_delegate;
};

class TAVLEN_FRONTEND_EXPORT CVeldViewFactory : public CDiskViewFactory::Delegate {
 public:
  typedef std::function<DiskViewPtr(const CZentStringW& id, CDiskView* parent, void* parameter)>
      Creator;

  // Registers the UI's view classes.
  CVeldViewFactory();
  ~CVeldViewFactory() override;

  DiskViewPtr CreateView(const CZentStringW& id, CDiskView* parent, void* parameter) override;

  // The text after the last "@"; empty when there is none or it ends the id.
  static CZentStringW ClassPart(const CZentStringW& id);

  // Adds (or replaces) the creator of a class part.
  void AddCreator(const CZentStringW& classPart, Creator creator);

  // A creator of view class V: made from the id, wrapped, created with parent and parameter.
  template <class V>
  static DiskViewPtr CreateOf(const CZentStringW& id, CDiskView* parent, void* parameter) {
    DiskViewPtr view(new V(id));
    view->Create(parent, parameter);
    return view;
  }

 private:
  std::map<CZentStringW, Creator, ViewIdLess> m_creators;
};

}  // namespace GUI
}  // namespace VurUrar

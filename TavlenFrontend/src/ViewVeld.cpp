/*
 * Gives views their life cycle and makes them from their ids. The factory passes a request to its
 * delegate, which looks up a creator by the class part of the id; the creator constructs the view
 * and calls Create, which links it to its parent before building it. Close runs the OnClose hook,
 * fires the close signal that parents' children and the registry listen to, and then, for a
 * toolkit view, closes the window at once or through a posted task.
 */
#include "TavlenFrontend/src/ViewVeld.h"

#include "TavlenFrontend/config/ConfigViews.h"
#include "TavlenFrontend/loginui/LoginViewPanel.h"
#include "TavlenFrontend/loginui/Query2ndPswView.h"
#include "TavlenFrontend/decide/DecideViews.h"
#include "TavlenFrontend/mainwnd/VurUrarMain.h"
#include "TavlenFrontend/src/ViewNotify.h"
#include "common/DiskLog.h"
#include "platform/veld/VeldScreen.h"

namespace VurUrar {
namespace GUI {

// ---- CDiskView

CDiskView::CDiskView(const CZentStringW& id) : m_id(id) {}

CDiskView::~CDiskView() = default;

void CDiskView::Close(int flag) {
  OnClose();
  m_closeSignal(m_id);
}

void CDiskView::Create(CDiskView* parent, void* parameter) {
  m_parent = parent;
  if (parent) {
    // Made before CreateInternal, so a parent that closes during the build already takes this view
    // along. The slot holds a bare this, which is why the connection must end with the view.
    m_parentClose = parent->SubscribeOnClose([this](const CZentStringW&) { Close(1); }, 0);
  }
  CreateInternal(parameter);
  OnCreated();
}

boost::signals2::connection CDiskView::SubscribeOnClose(const CloseSignal::slot_type& slot,
                                                        int group) {
  // Slots run by ascending group, and within one group in the order they subscribed.
  return m_closeSignal.connect(group, slot, boost::signals2::at_back);
}

// ---- CVeldView

CVeldView::CVeldView(const CZentStringW& id) : CDiskView(id) {}

CVeldView::~CVeldView() = default;

void CVeldView::Close(int flag) {
  // The window is fetched before OnClose and the signal, whose handlers may change the view. After
  // the signal only locals and the flag are used; keep it so, as a handler may release the view.
  CZentComPtr<IVeldElement> root;
  GetRootElement(&root);
  CZentComPtr<IVeldStandardWin> window;
  if (root) root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  OnClose();
  m_closeSignal(m_id);
  if (!window) return;
  if (flag != 0) {
    window->Close(0);
  } else if (CMessageLoop* loop = CMessageLoop::Current()) {
    // The task holds its own reference to the window, so it does not depend on the view still
    // existing.
    loop->PostTask(new AsyncDestroy(window), 0);
  }
}

void CVeldView::OnCreated() {
  CZentComPtr<IVeldElement> root;
  GetRootElement(&root);
  if (root) root->SetAttribute(L"viewid", m_id.GetString());
}

void CVeldView::CenterToParent(IVeldElement* element) {
  if (!element) return;
  RECT own{0, 0, 0, 0};
  element->GetRect(&own);
  // The fallback area, kept when there is no toolkit parent or the parent has no root element.
  RECT area = veld::ScreenOf(own).available;
  if (CVeldView* parent = dynamic_cast<CVeldView*>(m_parent)) {
    CZentComPtr<IVeldElement> parentRoot;
    parent->GetRootElement(&parentRoot);
    if (parentRoot) parentRoot->GetWindowRect(&area);
  }
  const LONG width = own.right - own.left, height = own.bottom - own.top;
  // Each half truncates toward zero, as a signed division does.
  const LONG left = area.left + (area.right - area.left) / 2 - width / 2;
  // For an area from 0 to 1080 and a window 201 high, top is 0 + 540 - 100 = 440.
  const LONG top = area.top + (area.bottom - area.top) / 2 - height / 2;
  // Over a parent near the screen's edge the window still lies inside the screen.
  const RECT moved =
      veld::KeptInside(RECT{left, top, left + width, top + height}, veld::ScreenOf(area).available);
  element->SetRect(&moved);
}

void CVeldView::AsyncDestroy::Run() {
  if (m_window) m_window->Close(0);
  TAVLOG(3, L"ViewLog", L"CVeldView::AsyncDestroy::Run(void)");
}

// ---- CDiskViewFactory

CDiskViewFactory::CDiskViewFactory(Delegate* delegate) : m_delegate(delegate) {}

CDiskViewFactory::~CDiskViewFactory() {
  // The factory owns its delegate.
  delete m_delegate;
  m_delegate = nullptr;
}

DiskViewPtr CDiskViewFactory::CreateView(const CZentStringW& id, CDiskView* parent,
                                         void* parameter) {
  if (!m_delegate) return DiskViewPtr();
  return m_delegate->CreateView(id, parent, parameter);
}

// ---- CVeldViewFactory

CVeldViewFactory::CVeldViewFactory() {
  // The UI's view classes; each later view joins this list with its class part.
  AddCreator(L"notifyView", &CreateOf<CNotifyView>);
  AddCreator(L"LoginViewPanel", &CreateOf<CLoginViewPanel>);
  AddCreator(L"Query2ndPwdPanel", &CreateOf<CQuery2ndPswView>);
  // Takes this object directly, because the delegate is built before the factory that will hold
  // it.
  RegisterDecideViews(*this);
  AddCreator(L"VurUrarMain", &CreateOf<CVurUrarMain>);
  RegisterConfigViews(this);
}

CVeldViewFactory::~CVeldViewFactory() = default;

CZentStringW CVeldViewFactory::ClassPart(const CZentStringW& id) {
  // The last "@" counts: "VurUrarMain@notifyView" has it at 11 and gives "notifyView", while
  // "a@b@c" gives "c".
  const int at = id.ReverseFind(L'@');
  if (at < 0) return CZentStringW();
  return id.Mid(at + 1);
}

void CVeldViewFactory::AddCreator(const CZentStringW& classPart, Creator creator) {
  m_creators[classPart] = std::move(creator);
}

DiskViewPtr CVeldViewFactory::CreateView(const CZentStringW& id, CDiskView* parent,
                                         void* parameter) {
  const CZentStringW part = ClassPart(id);
  if (part.IsEmpty()) return DiskViewPtr();
  auto it = m_creators.find(part);
  // An empty creator is refused too, since calling an empty std::function throws.
  if (it == m_creators.end() || !it->second) return DiskViewPtr();
  return it->second(id, parent, parameter);
}

}  // namespace GUI
}  // namespace VurUrar

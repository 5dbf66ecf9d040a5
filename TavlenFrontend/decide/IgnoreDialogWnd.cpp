/*
 * Runs a confirm-or-cancel question whose text and answer travel in one bag. CreateInternal keeps
 * the bag and wires the buttons, each handler closes the window, and Show writes m_result into the
 * bag once the modal call has returned. Only OnConfirm sets m_result to 1, so cancelling and
 * closing the window both answer 0.
 */
#include "TavlenFrontend/decide/IgnoreDialogWnd.h"

#include "platform/veld/VeldUtil.h"

namespace VurUrar {
namespace GUI {

IgnoreDialogWnd::IgnoreDialogWnd(const CZentStringW& id) : CVeldView(id) {}

IgnoreDialogWnd::~IgnoreDialogWnd() {
  // Listeners are removed before the element tree is destroyed, so that no event reaches this
  // object on its way out.
  m_events.RemoveAllListeners();
  if (m_root) m_root->Destroy();
}

void IgnoreDialogWnd::GetRootElement(IVeldElement** root) {
  if (m_root) m_root.CopyTo(root);
}

void IgnoreDialogWnd::CreateInternal(void* parameter) {
  IZentData* bag = static_cast<IZentData*>(parameter);
  // Without a bag no layout is loaded; m_root stays null and Show returns at once without an
  // answer.
  if (!bag) return;
  m_data = bag;
  m_ownerKind = bag->GetIntOr(L"IgnoreType");
  Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|IgnoreConfirmWnd", &m_root);
  if (!m_root) return;
  auto cancel = decide::Child<IVeldButton>(m_root, L"cancelBtn");
  auto confirm = decide::Child<IVeldButton>(m_root, L"confirmBtn");
  auto message = decide::Child<IVeldText>(m_root, L"message");
  if (message) message->SetText(bag->GetStringOr(L"IgnoreMessage"));
  if (cancel) m_events.AddListener(cancel, VeldEvent::kClick, &IgnoreDialogWnd::OnCancel);
  if (confirm) m_events.AddListener(confirm, VeldEvent::kClick, &IgnoreDialogWnd::OnConfirm);
  m_events.AddListener(m_root, VeldEvent::kCloseRequest, &IgnoreDialogWnd::OnCloseRequest);
}

void IgnoreDialogWnd::OnCancel(IZentData*) { Close(1); }
void IgnoreDialogWnd::OnConfirm(IZentData*) {
  m_result = 1;
  Close(1);
}
void IgnoreDialogWnd::OnCloseRequest(IZentData*) { Close(1); }

void IgnoreDialogWnd::Show(int) {
  CZentComPtr<IVeldStandardWin> window;
  if (!m_root ||
      m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window)) != S_OK)
    return;
  HWND owner = nullptr;
  // The owner is looked up at the time of showing; a view that is not registered gives a null
  // owner, as any other kind does.
  if (m_ownerKind == 1) owner = decide::ViewWindow(L"MainWindow@VurUrarMain");
  if (m_ownerKind == 2) owner = decide::ViewWindow(L"HistoryPatch@SyncHistoryWnd");
  int code = 0;
  window->ShowModal(owner, 0, &code);
  if (m_data) m_data->PutInt(L"IgnoreResult", m_result);
}

}  // namespace GUI
}  // namespace VurUrar

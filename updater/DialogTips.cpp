/*
 * Builds the question window from its layout, runs it modally and turns the outcome into a bool.
 * DoModal connects the two buttons and the close request to handlers; a button handler closes the
 * window, which lets ShowModal return, and only the confirm handler sets the flag DoModal hands
 * back. A window that cannot be built counts as not confirmed.
 */
#include "updater/DialogTips.h"

#include "platform/veld/VeldUtil.h"
#include "updater/UpdaterTexts.h"

namespace VurUrar {
namespace Update {

namespace {

template <class I>
CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
  CZentComPtr<I> child;
  root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
  return child;
}

}  // namespace

bool CDialogTips::DoModal(IVeldElement* owner) {
  m_confirmed = false;
  CZentComPtr<IVeldElement> root;
  if (FAILED(Util::Veld::RawCreateVeldElementByXtml(kTipsLayout, &root)) || !root) return false;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&m_window));
  CZentComPtr<IVeldButton> confirm = Child<IVeldButton>(root, L"ConfirmBtn");
  CZentComPtr<IVeldButton> cancel = Child<IVeldButton>(root, L"TipsCancelBtn");
  CZentComPtr<IVeldElement> message = Child<IVeldElement>(root, L"TipsMessage");
  if (!m_window || !confirm || !cancel || !message) {
    root->Destroy();
    return false;
  }
  m_window->SetTitle(UpdaterText(Text::kTipsTitle).c_str());
  message->SetText(m_message.c_str());
  confirm->SetText(UpdaterText(Text::kConfirm).c_str());
  cancel->SetText(UpdaterText(Text::kCancel).c_str());
  m_events.AddListener(confirm, VeldEvent::kClick, &CDialogTips::OnConfirm);
  m_events.AddListener(cancel, VeldEvent::kClick, &CDialogTips::OnCancel);
  m_events.AddListener(root, VeldEvent::kCloseRequest, &CDialogTips::OnCloseRequest);
  // A hidden owner is no use for centring, so null is passed; it still serves as the modal owner
  // below.
  HWND ownerWindow = owner && owner->IsVisible() ? owner->GetHWND() : nullptr;
  m_window->CenterWindow(ownerWindow);
  int code = 0;
  m_window->ShowModal(owner ? owner->GetHWND() : nullptr, 0, &code);
  // The listeners go first, while the elements they are attached to still exist.
  m_events.RemoveAllListeners();
  root->Destroy();
  m_window = nullptr;
  return m_confirmed;
}

HRESULT CDialogTips::OnConfirm(IZentData*) {
  m_confirmed = true;
  return m_window->Close(kTipsConfirm);
}

HRESULT CDialogTips::OnCancel(IZentData*) { return m_window->Close(kTipsCancel); }

HRESULT CDialogTips::OnCloseRequest(IZentData* data) {
  // This vetoes the close request; the buttons call Close themselves.
  if (data) data->PutInt(L"bCancelClose", 1);
  return S_OK;
}

}  // namespace Update
}  // namespace VurUrar

// Folder and file pickers: the backend's dialogs, or a toolkit window answered by a script.
#include "platform/veld/VeldPicker.h"

#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldTesting.h"
#include "platform/veld/VeldUtil.h"

namespace veld {

namespace {

// Answers a pick either through an installed callback or through a modal toolkit window. Pick
// decides: a script or hook registered for the window's name comes before the backend, and with
// neither it returns 0. PickInWindow builds the window, runs it and hands back the typed text,
// which Pick stores as a path or splits into names. The backend sits in a function-local static,
// so installing one affects later picks across the whole process.
PickerBackend& Backend() {
  static PickerBackend backend;
  return backend;
}

template <class I>
CZentComPtr<I> Make(REFCLSID clsid, IVeldElement* parent, const wchar_t* name, RECT rect) {
  CZentComPtr<I> element;
  Util::Veld::CreateObject(clsid, __uuidof(I), reinterpret_cast<void**>(&element));
  // A null result is how creation failure reaches PickInWindow, which checks all four controls
  // together.
  if (!element) return element;
  element->SetName(name);
  element->SetRect(&rect);
  if (parent) parent->AddChild(element);
  return element;
}

struct PickerWindow {};

// The toolkit's own picker: a path edit and two buttons, run modally over the owner.
int PickInWindow(const PickRequest& request, const wchar_t* name, std::wstring* text) {
  CZentComPtr<IVeldStandardWin> window;
  Util::Veld::CreateObject(ClsidStandardWindow(), __uuidof(IVeldStandardWin),
                           reinterpret_cast<void**>(&window));
  if (!window) return 0;
  window->SetName(name);
  window->SetTitle(request.title.c_str());
  window->SetSize(420, 130);
  auto folder = Make<IVeldEdit>(ClsidEdit(), window, L"FolderEdit", RECT{12, 12, 408, 36});
  auto path = Make<IVeldEdit>(ClsidEdit(), window, L"PathEdit", RECT{12, 46, 408, 70});
  auto ok = Make<IVeldButton>(ClsidButton(), window, L"OKBtn", RECT{236, 90, 316, 118});
  auto cancel = Make<IVeldButton>(ClsidButton(), window, L"CancelBtn", RECT{328, 90, 408, 118});
  if (!folder || !path || !ok || !cancel) {
    window->Destroy();
    return 0;
  }
  folder->SetText(request.initial.c_str());
  folder->SetReadOnly(TRUE);
  ok->SetText(L"选择");
  cancel->SetText(L"取消");
  CVeldEventListenerHelper<PickerWindow> events(nullptr);
  // The handlers capture a plain pointer and hold no reference; they are removed before `window`
  // goes out of scope.
  IVeldStandardWin* w = window;
  events.AddFunction(ok, VeldEvent::kClick, [w](IUnknown*, UINT, IZentData*) {
    w->Close(1);
    return S_OK;
  });
  events.AddFunction(cancel, VeldEvent::kClick, [w](IUnknown*, UINT, IZentData*) {
    w->Close(2);
    return S_OK;
  });
  // Starting at 0 makes a run that leaves the code unset count as no choice.
  int code = 0;
  window->ShowModal(request.owner, 0, &code);
  BSTR typed = nullptr;
  path->GetText(&typed);
  *text = TextOf(typed);
  SysFreeString(typed);
  events.RemoveAllListeners();
  window->Destroy();
  // OK with an empty edit is no choice either. After a cancel *text still holds what was typed, so
  // callers must go by the return value.
  return code == 1 && !text->empty() ? 1 : 0;
}

}  // namespace

void SetPickerBackend(PickerBackend backend) { Backend() = std::move(backend); }

std::vector<std::wstring> SplitPickedNames(const std::wstring& text) {
  std::vector<std::wstring> names;
  if (text.find(L'"') == std::wstring::npos) {
    if (!text.empty()) names.push_back(text);
    return names;
  }
  size_t i = 0;
  // For "a.txt" "b" the quotes at 0 and 6 give a.txt, and the search resumes at 7 to find b. Text
  // between pairs is ignored, an empty pair adds nothing, and an unmatched last quote ends the
  // loop.
  while ((i = text.find(L'"', i)) != std::wstring::npos) {
    const size_t end = text.find(L'"', i + 1);
    if (end == std::wstring::npos) break;
    if (end > i + 1) names.push_back(text.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return names;
}

int Pick(const PickRequest& request, PickResult* result) {
  // kFiles and kFoldersOnly share the FilePicker window and its script key.
  const wchar_t* name = request.kind == PickKind::kFolder ? L"FolderPicker" : L"FilePicker";
  if (Backend() && !testing::HasModalScript(name)) return Backend()(request, result);
  if (!testing::HasModalScript(name)) return 0;  // no one can answer
  std::wstring text;
  if (!PickInWindow(request, name, &text)) return 0;
  if (request.kind == PickKind::kFolder) {
    result->path = text;
    return 1;
  }
  result->folder = request.initial;
  result->names = SplitPickedNames(text);
  // An answer of only empty quotes yields no names and so counts as cancelled.
  return result->names.empty() ? 0 : 1;
}

int PickFolder(HWND owner, const std::wstring& title, const std::wstring& initial,
               std::wstring* chosen) {
  PickRequest request;
  request.owner = owner;
  request.title = title;
  request.initial = initial;
  PickResult result;
  if (!Pick(request, &result)) return 0;
  *chosen = result.path;
  return 1;
}

}  // namespace veld

#pragma once
// CAFPwdSafeEdit: the password box of the login panel and the second-password view.  The box
// never holds the password: a protected-input module (platform/gatewise/Vaultedit.h) takes the
// keys in a window of its own that the control keeps over its rectangle; the UI reads only the
// typed length and a 16-byte digest.
//
//   CZentComPtr<IAFPwdSafeEdit> edit;
//   CoCreateInstance(ClsidPwdSafeEdit(), nullptr, CLSCTX_INPROC_SERVER, __uuidof(IAFPwdSafeEdit),
//                    (void**)&edit);
//   frame->AddChild(edit);  edit->OnCreate();      // a layout calls OnCreate itself
//   CZentComPtr<IZentBuffer> digest;  edit->GetPwdMd5(&digest);   // null when nothing typed
//
// Events of the element: 448 text changed, 457 focus, 458 focus lost, 453 a key ("key" 13 Enter,
// 9 Tab).  Typing through the toolkit (the element's TypeText, the probe's "type") goes to the
// module, never into the element.  UI thread only.
#include <functional>

#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentData.h"

namespace PwdEditEvent {
constexpr UINT kChanged = 448;
constexpr UINT kKey = 453;  // "key"
constexpr UINT kFocus = 457;
constexpr UINT kFocusLost = 458;
}  // namespace PwdEditEvent

struct IAFPwdSafeEdit : IVeldControl {
  virtual HRESULT SetSel() = 0;
  virtual HRESULT Clear() = 0;
  virtual HRESULT SetParent() = 0;
  virtual HRESULT SetParent(IVeldElement* parent) = 0;
  virtual HRESULT GetEditHWnd(HWND* window) = 0;
  // The 16-byte digest; a null buffer and S_OK when nothing is typed.
  virtual HRESULT GetPwdMd5(IZentBuffer** digest) = 0;
  // A key code as the keyboard gives it (8 Backspace, 20 Caps Lock, else a character).
  virtual HRESULT InputChar(int code) = 0;
  virtual HRESULT SetInputTime() = 0;
  // Shows `count` mask characters standing for a remembered password.
  virtual HRESULT SetRememberPwdChar(int count) = 0;
  virtual HRESULT GetPwdLen(int* length) = 0;
  virtual HRESULT put_capsLockTip(int enabled) = 0;
  virtual HRESULT put_hintText(const wchar_t* text) = 0;
  virtual HRESULT put_maskFont(const wchar_t* font) = 0;
  virtual HRESULT get_safeEditInUse(int* inUse) = 0;
};
ZENT_DECLARE_IID(IAFPwdSafeEdit, IVeldControl, "{CBEB0F7B-0BFD-456E-9B2D-8D8FEED7E09B}")

class IVaultedit;

namespace VurUrar {
namespace GUI {

const CLSID& ClsidPwdSafeEdit();  // {585B33FC-0CD5-41C0-98D9-F4381800D4C4}
IClassFactory* CreatePwdSafeEditFactory();

namespace pwdedit {
// Where the control gets its module (tests: a failing or recording one); null restores the
// linked-in module.
void SetModuleSourceForTesting(std::function<int(IVaultedit** module)> source);
// Whether Caps Lock is on (the desktop's keyboard state; tests inject it).  Null: off.
void SetCapsLockProbe(std::function<bool()> probe);
}  // namespace pwdedit

}  // namespace GUI
}  // namespace VurUrar

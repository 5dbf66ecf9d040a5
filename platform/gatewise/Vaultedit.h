#pragma once
// The protected input: a password box whose text never reaches the toolkit.  The password edit
// control of the UI library holds one module object, keeps the module's edit window over its
// own rectangle, and reads only the typed length and a 16-byte digest (MD5 over the UTF-8 of
// the typed text).
//
//   IVaultedit* edit = nullptr;
//   VltGetModule(&edit);                        // linked in: always a new object
//   edit->Init(&params);  edit->GetCertificate(cert, &len);  edit->Start();
//   edit->SetSink(sink);                        // 1 changed, 2 focus, 3 focus lost, 5 Enter, 6 Tab
//   edit->TypeText(L"abc");                     // the toolkit's typing action, headless
//   BYTE digest[16];  edit->CopyDigest(digest, 16);
//   edit->Uninit();  edit->Release();
//
// The operations keep the order of the module's function table (slot numbers in the comments);
// slots 11 and 12 are not used.  Keys reach the edit window as message kVltCharMessage
// (wParam the character: 8 deletes the last one, 13 is Enter, 9 Tab).  Sink calls come on
// the UI thread, inside the call or message that caused them.
//
// With a display (gatewise::qt::Install), the edit window is also a real password field laid
// over the control's rectangle in the host window; what is typed there comes in through
// TypeText.  Headless, the same calls drive the module without a window to look at.
#include <functional>
#include <memory>
#include <string>

#include "platform/win/message_queue.h"

struct VaulteditParams {
  HWND host = nullptr;       // the toolkit window that hosts the control
  wchar_t maskChar = 0x25CF;  // shown for each typed character
  int fontHeight = 16;
  const wchar_t* fontFace = L"Tahoma";
  uint32_t borderColour = 0xD8E9EC;
  uint32_t backColour = 0xFFFFFF;
};

struct IVaulteditSink {
  virtual void OnVaulteditEvent(int code) = 0;

 protected:
  ~IVaulteditSink() = default;
};

enum VaulteditEvent : int {
  kVltChanged = 1,
  kVltFocus = 2,
  kVltFocusLost = 3,
  kVltEnter = 5,
  kVltTab = 6,
};
constexpr UINT kVltCharMessage = 0x1402;
constexpr int kVltDigestBytes = 16;

class IVaultedit {
 public:
  virtual int Init(const VaulteditParams* params) = 0;         // 0: negative on failure
  virtual int Uninit() = 0;                                    // 1: always 0
  virtual void Release() = 0;                                  // 2
  virtual int Start() = 0;                                     // 3
  virtual int CopyDigest(BYTE* out, int length) = 0;           // 4: length 16
  virtual void SetLimitLength(int limit) = 0;                  // 5: UTF-16 units; 0 none
  virtual void SetDisabled(bool disabled) = 0;                 // 6
  virtual HWND GetEditWindow() = 0;                            // 7
  virtual void TakeFocus() = 0;                                // 8
  virtual int TranslateKey(int code, BYTE* out) = 0;           // 9: 0 and the character
  virtual int TypeText(const wchar_t* text) = 0;               // 10: replaces the text
  virtual int Reserved11() = 0;                                // 11
  virtual int Reserved12() = 0;                                // 12
  virtual void FillPlaceholder(int count) = 0;                 // 13
  virtual void Show(bool shown) = 0;                           // 14
  virtual void Move(int x, int y, int width, int height) = 0;  // 15
  virtual void Clear() = 0;                                    // 16
  virtual int GetLength() = 0;                                 // 17
  virtual void SetSink(IVaulteditSink* sink) = 0;              // 18
  virtual int GetCertificate(BYTE* buffer, int* length) = 0;   // 19: in/out length
  virtual void SetHintText(const wchar_t* text) = 0;           // 20

 protected:
  ~IVaultedit() = default;
};

// The module's entry: 0 and a new object with one reference, or negative.
extern "C" int VltGetModule(IVaultedit** module);

namespace vaultedit {

// True when the certificate is this module's (the control refuses any other).
bool CheckCertificate(const BYTE* certificate, int length);

// A real window for the edit, made by a display backend (gatewise::qt).  The module tells it
// what to show; it tells the module what the user did through the callbacks.
class EditView {
 public:
  struct Events {
    std::function<void(const std::wstring& text)> typed;  // the field's whole text
    std::function<void(int code)> event;                  // focus, focus lost, Enter, Tab
  };
  virtual ~EditView() = default;
  virtual void Move(int x, int y, int width, int height) = 0;
  virtual void Show(bool shown) = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual void Focus() = 0;
  // The field's content: `text` (the module's own), or `placeholder` mask characters.
  virtual void SetText(const std::wstring& text) = 0;
  virtual void SetHint(const std::wstring& hint) = 0;
};
using EditViewFactory =
    std::function<std::unique_ptr<EditView>(const VaulteditParams& params, EditView::Events events)>;
// Null: no windows (headless).
void SetEditViewFactory(EditViewFactory factory);

}  // namespace vaultedit

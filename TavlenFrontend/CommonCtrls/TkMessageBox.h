#pragma once
// The product's message box: a toolkit window with an icon, a scrolling message, up to three
// buttons, a check button and a footer text (both hidden until a caller shows them), which
// remembers the button that closed it; and the functions that show one modally with the
// arguments and results of the Windows message box.
//
//   int answer = Tavkit::MessageBoxExW(L"Delete the file?", L"Tavlen", 0x24, L"", nullptr);
//   if (answer == 6) ...   // IDYES
//
// Type flags of the box (SetType): icon 0x1 warning, 0x2 question, 0x4 information, 0x8 error
// (the first set bit wins); buttons 0x100 OK, 0x200 OK/Cancel, 0x400 Retry/Cancel, 0x800
// Yes/No, 0x1000 Yes/No/Cancel, 0x2000 Abort/Retry/Ignore, 0x4000 Cancel/Retry/Continue; default
// button 0x1000000, 0x2000000, 0x4000000 (first, second, third shown; none: the first).
// MapMessageBoxType turns a Windows type value into these flags; the box's button ids (1 OK ...
// 8 Continue) become Windows results through MapBoxResult.  Closing without a button: IDCANCEL.
#include <map>

#include "TavlenFrontend/frontend_export.h"
#include "TavlenFrontend/helpers/TkFormat.h"
#include "common/Singleton.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

struct ITkMessageBox : IVeldStandardWin {
  // Builds the children (the toolkit's create step for this window); parent may be null.
  virtual HRESULT Create(IVeldElement* parent, IZentData* createData) = 0;
  virtual HRESULT SetWarnIcon(const wchar_t* path) = 0;
  virtual HRESULT SetHelpIcon(const wchar_t* path) = 0;
  virtual HRESULT SetInfoIcon(const wchar_t* path) = 0;
  virtual HRESULT SetErrorIcon(const wchar_t* path) = 0;
  virtual HRESULT SetOkText(const wchar_t* text) = 0;
  virtual HRESULT SetCancelText(const wchar_t* text) = 0;
  virtual HRESULT SetRetryText(const wchar_t* text) = 0;
  virtual HRESULT SetYesText(const wchar_t* text) = 0;
  virtual HRESULT SetNoText(const wchar_t* text) = 0;
  virtual HRESULT SetAbortText(const wchar_t* text) = 0;
  virtual HRESULT SetIgnoreText(const wchar_t* text) = 0;
  virtual HRESULT SetContinueText(const wchar_t* text) = 0;
  virtual HRESULT SetHelpText(const wchar_t* text) = 0;
  virtual HRESULT SetType(DWORD flags) = 0;
  virtual HRESULT SetContent(const wchar_t* text) = 0;
  virtual HRESULT SetAuxText1(const wchar_t* text) = 0;
  virtual HRESULT SetAuxText2(const wchar_t* text) = 0;
  virtual HRESULT SetTextOption(int option) = 0;
  virtual HRESULT GetResult(int* result) = 0;
  virtual HRESULT GetCheckState(int* state) = 0;
  // Kept without a reference: the supporter outlives the box.
  virtual HRESULT SetEventSupporter(IVeldEventSupporter* supporter) = 0;
  // The window size applied when shown, and a second size that is only kept.
  virtual HRESULT SetWindowSize(LONG width, LONG height) = 0;
  virtual HRESULT SetSecondSize(LONG width, LONG height) = 0;
};
ZENT_DECLARE_IID(ITkMessageBox, IVeldStandardWin, "{6988AD1E-917D-4FE2-84BB-0A47BEE2942F}")

namespace Tavkit {

const CLSID& ClsidTkMessageBox();  // {E04540E7-2C0A-48F6-98CE-51B5CF91BB56}

// Box flags of a Windows type value.
TAVLEN_FRONTEND_EXPORT DWORD MapMessageBoxType(UINT type);
// The Windows result of a box button id (0 for an unknown id).
TAVLEN_FRONTEND_EXPORT int MapBoxResult(int boxId);
IClassFactory* CreateMessageBoxFactory();
// A new, empty box (one reference); null when the toolkit cannot make its window.
TAVLEN_FRONTEND_EXPORT HRESULT CreateMessageBox(ITkMessageBox** box);

TAVLEN_FRONTEND_EXPORT int MessageBoxExW(const CZentStringW& text, const CZentStringW& caption,
                                         UINT type, const CZentStringW& okCaption,
                                         ITkMessageBox** box);
TAVLEN_FRONTEND_EXPORT int MessageBoxExW(IVeldFrame* parent, const CZentStringW& text,
                                         const CZentStringW& caption, UINT type,
                                         const CZentStringW& okCaption, ITkMessageBox** box);
TAVLEN_FRONTEND_EXPORT int MessageBoxW(IVeldFrame* parent, const CZentStringW& text,
                                       const CZentStringW& caption, UINT type,
                                       IVeldEventSupporter* supporter, ITkMessageBox** box,
                                       int textOption, IZentData* captionData = nullptr);

// One open box per operation: a plain OK box of an operation that has one open takes the new
// text instead of opening a second box.
class TAVLEN_FRONTEND_EXPORT MsgBoxMgr : public VurUrar::Singleton<MsgBoxMgr> {
 public:
  MsgBoxMgr() = default;
  ~MsgBoxMgr() = default;
  int ShowMsgBox(IVeldFrame* parent, Operation_Type operation, const CZentStringW& message,
                 int extra, int errorCode, UINT type, const CZentStringW& unused,
                 ITkMessageBox** box, int textOption);
  bool HasOpenBoxForTesting(Operation_Type operation) const {
    return m_boxes.count(operation) != 0;
  }

 private:
  std::map<Operation_Type, CZentComPtr<ITkMessageBox>> m_boxes;
};

}  // namespace Tavkit

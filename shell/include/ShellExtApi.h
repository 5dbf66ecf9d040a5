#pragma once
// The interfaces between a file manager and the shell extensions, as the file manager's host
// module (shell/nautilus/) and the two extension libraries speak them: the overlay identifier
// (is this item syncing, complete, in error?), the selection hand-over and the context menu.
// The libraries serve their classes through DllGetClassObject (platform/com/module.h); the host
// finds them by class id.
//
//   IShellIconOverlayIdentifier* id = ...;              // from the overlay library's factory
//   if (id->IsMemberOf(L"/home/me/Sync/a.txt", 0) == S_OK) ... add the emblem ...
//
//   menu->Initialize(nullptr, selection, nullptr);      // selection: an IDataObject
//   HRESULT hr = menu->QueryContextMenu(&items, 0, 100, 200, CMF_NORMAL);
//   ... HRESULT_CODE(hr) commands were used; the item ids are 100 + offset ...
//   CMINVOKECOMMANDINFO info = {sizeof(info)}; info.lpVerb = MAKEINTRESOURCEA(offset);
//   menu->InvokeCommand(&info);
#include <string>
#include <vector>

#include "platform/com/oleauto.h"
#include "platform/com/unknown.h"

// --- overlay identifiers ---
constexpr DWORD ISIOI_ICONFILE = 0x1;
constexpr DWORD ISIOI_ICONINDEX = 0x2;

struct IShellIconOverlayIdentifier : IUnknown {
  // S_OK when the item carries this overlay, S_FALSE when not.
  virtual HRESULT IsMemberOf(const wchar_t* path, DWORD attributes) = 0;
  // The icon file (within size characters), its index and ISIOI_ flags.
  virtual HRESULT GetOverlayInfo(wchar_t* iconFile, int size, int* index, DWORD* flags) = 0;
  virtual HRESULT GetPriority(int* priority) = 0;
};
ZENT_DECLARE_IID(IShellIconOverlayIdentifier, IUnknown, "{0C6C4200-C589-11D0-999A-00C04FD655E1}")

// --- the selection ---
// The file list of a selection (the drop-files form of a data object): DragQueryFileW with
// index 0xFFFFFFFF answers the count; otherwise it copies the path of that index into the
// buffer (size characters with the terminator) and answers its length, 0 for a bad index.
struct IDataObject : IUnknown {
  // S_OK when the object carries a file list.
  virtual HRESULT HasFileList() = 0;
  virtual UINT DragQueryFileW(UINT index, wchar_t* file, UINT size) = 0;
};
ZENT_DECLARE_IID(IDataObject, IUnknown, "{0000010E-0000-0000-C000-000000000046}")

struct IShellExtInit : IUnknown {
  // folder and key are not used by our handlers.
  virtual HRESULT Initialize(const void* folder, IDataObject* data, void* key) = 0;
};
ZENT_DECLARE_IID(IShellExtInit, IUnknown, "{000214E8-0000-0000-C000-000000000046}")

// --- the context menu ---
constexpr UINT CMF_NORMAL = 0x0;
constexpr UINT CMF_DEFAULTONLY = 0x1;
constexpr DWORD CMIC_MASK_UNICODE = 0x4000;
constexpr UINT GCS_VERBA = 0x0;
constexpr UINT GCS_HELPTEXTA = 0x1;
constexpr UINT GCS_VALIDATEA = 0x2;
constexpr UINT GCS_VERBW = 0x4;
constexpr UINT GCS_HELPTEXTW = 0x5;
constexpr UINT GCS_VALIDATEW = 0x6;

// A verb text pointer whose value is below 0x10000 is a command offset.
inline bool IS_INTRESOURCE(const void* p) { return (reinterpret_cast<uintptr_t>(p) >> 16) == 0; }
inline const char* MAKEINTRESOURCEA(UINT n) {
  return reinterpret_cast<const char*>(uintptr_t(n & 0xFFFF));
}
inline WORD LOWORD_OF(const void* p) {
  return static_cast<WORD>(reinterpret_cast<uintptr_t>(p) & 0xFFFF);
}
inline HRESULT MAKE_HRESULT_SUCCESS(UINT code) { return static_cast<HRESULT>(code & 0xFFFF); }
inline UINT HRESULT_CODE_OF(HRESULT hr) { return static_cast<UINT>(hr) & 0xFFFF; }

// The menu the host shows: items in position order.  A separator has id 0 and no text.
struct ShellMenuItem {
  bool separator = false;
  UINT id = 0;
  std::wstring text;
  bool hasBitmap = false;
};
struct ShellMenu {
  std::vector<ShellMenuItem> items;
  // Inserts at position (clamped to the end).
  void Insert(UINT position, ShellMenuItem item);
};
typedef ShellMenu* HMENU;

struct CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  void* hwnd;
  const char* lpVerb;  // a verb text, or MAKEINTRESOURCEA(offset)
  const char* lpParameters;
  const char* lpDirectory;
  int nShow;
};
struct CMINVOKECOMMANDINFOEX {
  DWORD cbSize;
  DWORD fMask;
  void* hwnd;
  const char* lpVerb;
  const char* lpParameters;
  const char* lpDirectory;
  int nShow;
  const wchar_t* lpVerbW;
  const wchar_t* lpParametersW;
  const wchar_t* lpDirectoryW;
};

struct IContextMenu : IUnknown {
  virtual HRESULT QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT lastId,
                                   UINT flags) = 0;
  virtual HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, char* buffer,
                                   UINT size) = 0;
};
ZENT_DECLARE_IID(IContextMenu, IUnknown, "{000214E4-0000-0000-C000-000000000046}")

inline void ShellMenu::Insert(UINT position, ShellMenuItem item) {
  if (position > items.size()) position = static_cast<UINT>(items.size());
  items.insert(items.begin() + position, std::move(item));
}

// --- class ids ---
#define TAVLEN_CLSID_OVERLAY_COMPLETE "{7B6C3691-5F3B-4090-B691-937F1A7A515E}"
#define TAVLEN_CLSID_OVERLAY_ERROR "{60DC9479-CB95-42D3-877F-A7CACE87930D}"
#define TAVLEN_CLSID_OVERLAY_SYNCING "{C7ABE9DF-B5F9-4EF4-9C8E-FF577D6101E4}"
#define TAVLEN_CLSID_CONTEXT_MENU "{BC7E9D7C-8C93-488B-80A7-EAE9AEB046EF}"

// The overlay library's hand-over of item changes (in place of the shell's change notice):
// the host registers a callback, found by name with dlsym, that receives the full path of each
// item whose overlay changed.  It is called on the library's own thread.
typedef void (*TavlenChangeNotifyFn)(const wchar_t* path, void* context);
#define TAVLEN_SET_CHANGE_NOTIFY "TavlenOverlaySetChangeNotify"
extern "C" typedef void (*TavlenSetChangeNotifyFn)(TavlenChangeNotifyFn fn, void* context);

// The context-menu library's question for a copy onto a taken name: the host registers a
// callback, found by name with dlsym, that is asked on the copy's thread with the existing
// item's UTF-8 path and whether it is a folder.  It answers one of the values below; any other
// value (or no callback) keeps both.
enum TavlenClashAnswer { kTavlenClashReplace = 0, kTavlenClashKeepBoth = 1, kTavlenClashSkip = 2 };
typedef int (*TavlenClashQuestionFn)(const char* existing, int folder, void* context);
#define TAVLEN_SET_CLASH_QUESTION "TavlenVerbsSetClashQuestion"
extern "C" typedef void (*TavlenSetClashQuestionFn)(TavlenClashQuestionFn fn, void* context);

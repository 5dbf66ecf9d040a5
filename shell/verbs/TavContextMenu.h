#pragma once
// CTavContextMenu: the file manager's context-menu command for the sync folder.  For a
// selection with any item outside the sync folder it offers "save to the sync folder" (offset
// 1: the items are copied into the sync folder with the engine's file calls, then shown there);
// for exactly one file inside it, "get a download link" (offset 2: the file's path goes to the
// daemon's share socket).  Offered only while the client runs and the sync folder is known;
// the sync folder comes from the configuration centre's shared block, nothing else is linked.
//
// OS-facing calls (process list, shared block, share socket, copy): VerbsOs.h.
#include <list>
#include <string>

#include "platform/com/object.h"
#include "platform/com/oleauto.h"
#include "shell/include/ShellExtApi.h"

namespace VurUrar {
namespace ShellExt {

struct ITavContextMenu : IDispatch {};
ZENT_DECLARE_IID(ITavContextMenu, IDispatch, "{7324DA07-6CF4-4A8B-AFD3-07400ADB83E6}")

constexpr UINT kCmdSaveToSync = 1;
constexpr UINT kCmdShareLink = 2;
constexpr size_t kPathChars = 260;
extern const char kVerb[];          // "Stat."
extern const wchar_t kTextSave[];   // string 102
extern const wchar_t kTextShare[];  // string 101
extern const wchar_t kTextHelp[];   // string 103

// The class keys and the handler keys under "*" and "Directory" (DllRegisterServer,
// DllUnregisterServer).  No type library is registered: nothing here reads one.
HRESULT RegisterContextMenu();
HRESULT UnregisterContextMenu();

class CTavContextMenu
    : public com::TComObject<CTavContextMenu, ITavContextMenu, IShellExtInit, IContextMenu> {
 public:
  explicit CTavContextMenu(IUnknown* outer = nullptr) : TComObject(outer) {}
  ~CTavContextMenu() override;

  HRESULT Initialize(const void* folder, IDataObject* data, void* key) override;
  HRESULT QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT lastId,
                           UINT flags) override;
  HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
  HRESULT GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, char* buffer,
                           UINT size) override;

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // Every path lies inside the folder (the folder itself does not); true for an empty list.
  bool IsAllInSyncFolder(const std::wstring& syncFolder) const;

 private:
  void CopyToSyncFolder();

  IDataObject* m_pDataObj = nullptr;
  std::list<std::wstring> m_lstFiles;
  std::list<std::wstring>::const_iterator m_current = m_lstFiles.end();
};

}  // namespace ShellExt
}  // namespace VurUrar

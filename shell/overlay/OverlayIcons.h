#pragma once
// The three overlay identifiers of the file manager: syncing, complete and error.  Each answers,
// for an item the file manager shows, whether the item carries its overlay, from the cache of
// FileStateDBMng.h.  Inside the file manager the first object made creates that cache; in any
// other process that loads the library the objects refuse all work (E_NOTIMPL) and no thread
// starts.
//
// Host: the file manager's image name is the setting TAVLEN_FILE_MANAGER (environment),
// "nautilus" by default, compared without regard to case.
#include <string>

#include "platform/com/object.h"
#include "platform/com/oleauto.h"
#include "shell/include/ShellExtApi.h"

namespace VurUrar {
namespace ShellExt {

// The dual interfaces of the three classes: no methods of their own.
struct IDiskIconOverlayComplete : IDispatch {};
ZENT_DECLARE_IID(IDiskIconOverlayComplete, IDispatch, "{ED0DB93F-3A94-4007-A9AF-9F9F66B83219}")
struct IDiskIconOverlayError : IDispatch {};
ZENT_DECLARE_IID(IDiskIconOverlayError, IDispatch, "{5C047787-707A-4BB4-81B9-71F090850DB4}")
struct IDiskIconOverlaySyncing : IDispatch {};
ZENT_DECLARE_IID(IDiskIconOverlaySyncing, IDispatch, "{22536E57-2442-4041-B0B0-E58AEE4FFAF9}")

constexpr size_t kIconPathChars = 260;

// The host runs the file manager.
bool IsFileManagerProcess();
// The icon folder of the installation this library belongs to, "<prefix>/share/tavlen/overlay-icons"
// (empty outside an installed tree).
std::wstring GetOverlayIconDir();

// The class keys of the three classes and their overlay identifier keys (DllRegisterServer,
// DllUnregisterServer).  No type library is registered: nothing here reads one.
HRESULT RegisterOverlays();
HRESULT UnregisterOverlays();

template <class Dual, int State>
class TDiskIconOverlay
    : public com::TComObject<TDiskIconOverlay<Dual, State>, Dual, IShellIconOverlayIdentifier> {
 public:
  explicit TDiskIconOverlay(IUnknown* outer);

  HRESULT IsMemberOf(const wchar_t* path, DWORD attributes) override;
  HRESULT GetOverlayInfo(wchar_t* iconFile, int size, int* index, DWORD* flags) override;
  HRESULT GetPriority(int* priority) override;

  // IDispatch: no type information is served.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, const wchar_t**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 private:
  int m_nState;
  std::wstring m_szIconPath;
  int m_nPriority;
  bool m_bIsExplorer;
};

typedef TDiskIconOverlay<IDiskIconOverlayComplete, 2> CDiskIconOverlayComplete;
typedef TDiskIconOverlay<IDiskIconOverlayError, 4> CDiskIconOverlayError;
typedef TDiskIconOverlay<IDiskIconOverlaySyncing, 1> CDiskIconOverlaySyncing;

}  // namespace ShellExt
}  // namespace VurUrar

#pragma once
// Tavkit shared facts of the UI: the list icon of a file by its extension, the directory test,
// the per-user data folders and their named file systems, the host's object manager (service
// lookup) and the process-wide client key that the login stores.
//
// Data folders end with "/": data root = <Documents>/Zenvoro Files/, global data root = data
// root + "All Users/tavlendesk/", public data root = data root + "All Users/".
#include "TavlenFrontend/frontend_export.h"
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentString.h"

// The host's object manager: its first operation finds a service by id.
struct IObjectMgr : IUnknown {
  virtual HRESULT GetService(REFGUID id, void** service) = 0;
};
ZENT_DECLARE_IID(IObjectMgr, IUnknown, "{1B7E5F2A-6C3D-4E8F-9A0B-7C2D4E6F8A11}")

// The platform core's name-alias service: maps a second file-system name onto a first.
struct IZentFileSystemAlias : IUnknown {
  virtual HRESULT MapName(const wchar_t* existing, const wchar_t* alias) = 0;
};
ZENT_DECLARE_IID(IZentFileSystemAlias, IUnknown, "{19D267E3-6D41-42A2-8F8C-3241F070F68E}")

namespace Tavkit {

// "list_icon_*.png" for the file's lower-cased extension ("folder" with isDirectory).
TAVLEN_FRONTEND_EXPORT void GetFileIconName(const CZentStringW& path, CZentStringW& image,
                                            BOOL isDirectory);
// The text after the last "." of the whole path; 1 when found (or isDirectory).
TAVLEN_FRONTEND_EXPORT int GetFileExtension(const CZentStringW& path, CZentStringW& extension,
                                            BOOL isDirectory);
TAVLEN_FRONTEND_EXPORT BOOL IsDirectory(const CZentStringW& path);
TAVLEN_FRONTEND_EXPORT CZentStringW GetDataRoot();
TAVLEN_FRONTEND_EXPORT CZentStringW GetGlobalDataRoot();
TAVLEN_FRONTEND_EXPORT CZentStringW GetPublicDataRoot();
TAVLEN_FRONTEND_EXPORT void InitGlobalDataFileSystems();
// No reference is taken: the host keeps the manager alive while the library runs.
TAVLEN_FRONTEND_EXPORT void SetObjectMgr(IObjectMgr* manager);
// E_FAIL before SetObjectMgr.
TAVLEN_FRONTEND_EXPORT HRESULT GetService(REFGUID id, void** service);
// The host's service when it has one, else the platform core's (the toolkit's own services).
HRESULT FindService(REFGUID id, void** service);
TAVLEN_FRONTEND_EXPORT const CZentStringW& GetClientKey();
TAVLEN_FRONTEND_EXPORT void SetClientKey(const CZentStringW& key);

}  // namespace Tavkit

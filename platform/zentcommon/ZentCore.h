#pragma once
// The platform core: services by id and objects by class id.
//
//   CZentComPtr<IZentSettingService> settings;
//   Util::Core::GetService(SettingServiceId(), &settings);   // none when missing
//
// Services are process-wide objects registered under a GUID (the id is also the interface id
// they answer); the core registers its own two on first use: the settings service
// {36E6FF01-0B47-460C-83F8-D7FE4628D3EE} (ZentSettings.h) and the network-type service
// {494A909F-FE6A-4371-B81B-19387C0E76E0}.  Objects are created through the class tables of
// platform/com (factories registered in the process, or registration rows naming modules).
// Every call answers an HRESULT and leaves the output null when nothing comes back.
#include "platform/com/unknown.h"
#include "platform/zentcommon/ZentComPtr.h"

struct IZentPlatformCore : IUnknown {
  virtual HRESULT GetService(REFGUID id, REFIID iid, void** service) = 0;
  // Replaces a service of that id; null revokes it.
  virtual HRESULT RegisterService(REFGUID id, IUnknown* service) = 0;
  virtual HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object) = 0;
};
ZENT_DECLARE_IID(IZentPlatformCore, IUnknown, "{5D7A9C1E-3B5F-4D7A-9E1C-2B4D6F8A0C66}")

// The network facts of usage reports.  The first five calls are slots that this platform does
// not fill (E_NOTIMPL); the sixth answers whether a wireless link carries the connection.
struct IZentNetworkType : IUnknown {
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // *wireless: 1 when an associated wireless interface exists, else 0.
  virtual HRESULT GetWirelessState(DWORD* wireless, DWORD, DWORD, DWORD, DWORD) = 0;
};
ZENT_DECLARE_IID(IZentNetworkType, IUnknown, "{494A909F-FE6A-4371-B81B-19387C0E76E0}")

namespace Util {
namespace Core {

// The process's core with a reference added; never null once the library is loaded.
HRESULT GetPlatformCore(IZentPlatformCore** core);
IZentPlatformCore* GetPlatformCore();  // no reference added: the core lives to the process's end

HRESULT GetService(REFGUID id, REFIID iid, void** service);
// The service's id is its interface id.
HRESULT GetService(REFGUID id, void** service);
template <class I>
HRESULT GetService(REFGUID id, I** service) {
  return GetService(id, id, reinterpret_cast<void**>(service));
}

HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object);
// The class id is also the interface id asked for.
HRESULT CreateObject(REFCLSID clsid, void** object);

}  // namespace Core
}  // namespace Util

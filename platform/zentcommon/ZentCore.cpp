// The platform core object, its service table and its two built-in services.
#include "platform/zentcommon/ZentCore.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/com/object.h"
#include "platform/com/registry.h"
#include "platform/win/wlan.h"
#include "platform/zentcommon/ZentSettings.h"

namespace {

class CNetworkType : public com::TComObject<CNetworkType, IZentNetworkType> {
 public:
  HRESULT Reserved1() override { return E_NOTIMPL; }
  HRESULT Reserved2() override { return E_NOTIMPL; }
  HRESULT Reserved3() override { return E_NOTIMPL; }
  HRESULT Reserved4() override { return E_NOTIMPL; }
  HRESULT Reserved5() override { return E_NOTIMPL; }
  HRESULT GetWirelessState(DWORD* wireless, DWORD, DWORD, DWORD, DWORD) override {
    if (!wireless) return E_POINTER;
    *wireless = 0;
    // One associated link is enough. With no links the answer stays 0 and the call still succeeds.
    for (const winplat::WirelessLink& link : winplat::WirelessLinks()) {
      if (link.associated) *wireless = 1;
    }
    return S_OK;
  }
};

// Services sit in a map keyed by the text of their GUID, each entry holding a reference. m_lock
// guards the map and m_builtins together.
class CPlatformCore : public com::TComObject<CPlatformCore, IZentPlatformCore> {
 public:
  HRESULT GetService(REFGUID id, REFIID iid, void** service) override {
    if (!service) return E_POINTER;
    *service = nullptr;
    CZentComPtr<IUnknown> found;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      RegisterBuiltinsLocked();
      auto it = m_services.find(com::IdText(id));
      if (it == m_services.end()) return E_NOINTERFACE;
      // This reference keeps the service alive after the lock is dropped, even if another thread
      // replaces it before QueryInterface runs.
      found = it->second;
    }
    return found->QueryInterface(iid, service);
  }
  HRESULT RegisterService(REFGUID id, IUnknown* service) override {
    // Declared before the guard and so destroyed after it: the last release may run a destructor
    // that calls back into this core, which would block on the non-recursive mutex.
    CZentComPtr<IUnknown> replaced;
    std::lock_guard<std::mutex> guard(m_lock);
    // The built-ins go in first so that a caller's service can replace one of them. Added later,
    // they would overwrite the caller's entry on the next lookup.
    RegisterBuiltinsLocked();
    auto it = m_services.find(com::IdText(id));
    if (it != m_services.end()) {
      replaced = it->second;  // released after the lock
      m_services.erase(it);
    }
    if (service) m_services[com::IdText(id)] = service;
    return S_OK;
  }
  HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object) override {
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, object);
  }

 private:
  // The caller must hold m_lock; the flag makes every call after the first return at once.
  void RegisterBuiltinsLocked() {
    if (m_builtins) return;
    m_builtins = true;
    CZentComPtr<IZentSettingService> settings;
    settings.Attach(ZentSettings::CreateSettingService(ZentSettings::DefaultFolder()));
    m_services[com::IdText(__uuidof(IZentSettingService))] = static_cast<IUnknown*>(settings.p());
    CZentComPtr<IZentNetworkType> network;
    // The new object starts with one reference, which Attach takes over. The map adds its own, and
    // the local gives its one back at the end of the scope.
    network.Attach(new CNetworkType);
    m_services[com::IdText(__uuidof(IZentNetworkType))] = static_cast<IUnknown*>(network.p());
  }

  std::mutex m_lock;
  bool m_builtins = false;
  std::map<std::string, CZentComPtr<IUnknown>> m_services;
};

}  // namespace

namespace Util {
namespace Core {

IZentPlatformCore* GetPlatformCore() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all get the same core.
  static IZentPlatformCore* core = new CPlatformCore;  // kept to the process's end
  return core;
}

HRESULT GetPlatformCore(IZentPlatformCore** core) {
  if (!core) return E_POINTER;
  *core = GetPlatformCore();
  (*core)->AddRef();
  return S_OK;
}

HRESULT GetService(REFGUID id, REFIID iid, void** service) {
  return GetPlatformCore()->GetService(id, iid, service);
}
HRESULT GetService(REFGUID id, void** service) { return GetService(id, id, service); }
HRESULT CreateObject(REFCLSID clsid, REFIID iid, void** object) {
  return GetPlatformCore()->CreateObject(clsid, iid, object);
}
HRESULT CreateObject(REFCLSID clsid, void** object) { return CreateObject(clsid, clsid, object); }

}  // namespace Core
}  // namespace Util

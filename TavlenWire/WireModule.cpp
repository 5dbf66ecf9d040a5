// The network library's module object and exported entry points.
#include "TavlenWire/WireModule.h"

const wchar_t CTavlenWireModule::kProjectName[] = L"TavlenWire";

CTavlenWireModule& CTavlenWireModule::Instance() {
  static CTavlenWireModule module;
  return module;
}

bool CTavlenWireModule::Init() {
  // Nothing of the module can fail to start here: no class table, no type library.
  m_initialized = true;
  return true;
}

void CTavlenWireModule::Term() { m_initialized = false; }

BOOL DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) return CTavlenWireModule::Instance().Init() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) CTavlenWireModule::Instance().Term();
  return TRUE;
}

HRESULT DllCanUnloadNow() {
  return CTavlenWireModule::Instance().GetLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT DllGetClassObject(REFCLSID, REFIID, void** object) {
  if (object) *object = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT DllRegisterServer() { return S_OK; }

HRESULT DllUnregisterServer() { return S_OK; }

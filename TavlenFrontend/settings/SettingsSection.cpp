/*
 * Fetches the settings service anew for each call and opens or flushes one section on it. The
 * service reference is released when the call returns, while an opened key leaves with a reference
 * that the caller must release.
 */
#include "TavlenFrontend/settings/SettingsSection.h"

#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentDiag.h"

namespace VurUrar {
namespace settings {

namespace {

IZentSettingService* Service() {
  IZentSettingService* service = nullptr;
  if (FAILED(Util::Core::GetService(ZentSettingServiceId(), &service)) || !service) {
    ZENT_ASSERT(!"the settings service");
    return nullptr;
  }
  return service;
}

}  // namespace

IZentRegistryKey* OpenSettingsKey(const char* section, BOOL allUsers, const char* key) {
  CZentComPtr<IZentSettingService> service;
  // Attach takes over the reference from Service() without adding one, so each early return below
  // releases it.
  service.Attach(Service());
  if (!service) return nullptr;
  IZentRegistryKey* opened = nullptr;
  if (FAILED(service->OpenSection(section, allUsers, &opened)) || !opened) return nullptr;
  if (!key) return opened;
  CZentComPtr<IZentRegistryKey> parent;
  // The section is needed only to open the child; the smart pointer drops it whether or not that
  // succeeds.
  parent.Attach(opened);
  IZentRegistryKey* child = nullptr;
  if (FAILED(parent->OpenKey(key, TRUE, &child))) return nullptr;
  return child;
}

bool FlushSettingsSection(const char* section, BOOL allUsers) {
  CZentComPtr<IZentSettingService> service;
  service.Attach(Service());
  return service && SUCCEEDED(service->FlushSection(section, allUsers));
}

}  // namespace settings
}  // namespace VurUrar

#pragma once
// (Internal) The settings service's sections as the settings code opens them.
#include "platform/com/oleauto.h"
#include "platform/zentcommon/ZentSettings.h"

namespace VurUrar {
namespace settings {

// The section (per user, or for all users), or its child key of that name when key is given
// (made when missing), with the caller's reference; null when the service, the section or the
// key cannot be had.  A missing service is reported as an assertion.
IZentRegistryKey* OpenSettingsKey(const char* section, BOOL allUsers, const char* key = nullptr);
// Writes the section's scope: true when the service reports success.
bool FlushSettingsSection(const char* section, BOOL allUsers);

}  // namespace settings
}  // namespace VurUrar

/*
 * Builds the updater's configuration from the user's application data folder, one environment
 * variable and the system clock.
 */
#include "updater/UpdaterConfig.h"

#include <cstdlib>
#include <ctime>

#include "base/DiskUtilString.h"
#include "platform/win/install_prefix.h"
#include "platform/win/special_folders.h"

namespace VurUrar {
namespace Update {

namespace {

// TRUE asks for the folder to be created if it is missing; a failure gives "", which leaves
// baseFolder empty.
std::string AppDataFolder() {
  wchar_t path[260] = {0};
  if (!SHGetSpecialFolderPathW(nullptr, path, CSIDL_APPDATA, TRUE)) return std::string();
  return DiskUtil::Utf8FromWS(path);
}

UtcDate SystemToday() {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
  return UtcDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace

UpdaterConfig UpdaterConfig::FromEnvironment() {
  UpdaterConfig config;
  std::string appData = AppDataFolder();
  if (!appData.empty()) {
    if (appData.back() != '/') appData += '/';
    config.baseFolder = appData + "Zenvoro/TavlenDesk/";
  }
  const char* cert = std::getenv("TAVLEN_UPDATE_SIGNING_CERT");
  // A variable that is set but empty counts as unset.
  config.signingCert = cert && *cert ? cert : winplat::InstalledDataFolder(kSigningCertFile);
  config.today = &SystemToday;
  return config;
}

}  // namespace Update
}  // namespace VurUrar

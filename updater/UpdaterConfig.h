#pragma once
// Where the updater keeps its files and whom it trusts, gathered in one record so that tests can
// point every path at a temporary folder.
//
//   UpdaterConfig config = UpdaterConfig::FromEnvironment();
//   config.baseFolder      "<app data>/Zenvoro/TavlenDesk/": descriptor, Version.ini, CacheFile/
//   config.signingCert     the pinned certificate(s) update packages must chain to (PEM)
//
// The signing certificate is a setting: $TAVLEN_UPDATE_SIGNING_CERT, by default the file that
// the installation places in its data folder (kSigningCertFile under <prefix>/share/tavlen).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VurUrar {
namespace Update {

// The pinned update-signing certificate in the installation's data folder.
constexpr char kSigningCertFile[] = "update-signing.pem";
// The maker's company name as its signing certificates carry it, and without the blank before
// the opening parenthesis.
constexpr wchar_t kSignerName[] = L"Zenvoro (Beijing) Technology Co., Ltd.";
constexpr wchar_t kSignerNameCompact[] = L"Zenvoro(Beijing) Technology Co., Ltd.";

struct UtcDate {
  int year = 0, month = 0, day = 0;
};

struct UpdaterConfig {
  std::string baseFolder;  // ends in "/" unless empty
  std::string signingCert;
  std::vector<std::wstring> signerNames{kSignerName, kSignerNameCompact};
  // How long an asked-to-end process gets before it is killed.
  uint32_t processWaitMs = 5000;
  // Plain http from the loopback host is accepted for packages (tests' local servers only).
  bool allowLoopbackHttp = false;
  // Called between the package check and the installer's start (tests swap files there).
  std::function<void()> afterCheck;
  // Today's UTC date (tests fix it).
  std::function<UtcDate()> today;

  static UpdaterConfig FromEnvironment();
  std::string DescriptorPath() const { return baseFolder + "TavlenDeskUpdate.conf"; }
  std::string CacheFolder() const { return baseFolder + "CacheFile/"; }
  std::string VersionIniPath() const {
    return baseFolder.empty() ? std::string() : baseFolder + "Version.ini";
  }
};

}  // namespace Update
}  // namespace VurUrar

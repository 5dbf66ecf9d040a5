#pragma once
// Where the updater keeps its files and whom it trusts, gathered in one record so that tests can
// point every path at a temporary folder.
//
//   UpdaterConfig config = UpdaterConfig::FromEnvironment();
//   config.baseFolder      "<app data>/Zenvoro/TavlenDesk/": descriptor, Version.ini, CacheFile/
//   config.signingCert     the pinned certificate(s) update packages must chain to (PEM)
//
// The signing certificate is a setting: $TAVLEN_UPDATE_SIGNING_CERT, by default the file that
// the installation places beside the program's data.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace VurUrar {
namespace Update {

// The installed location of the pinned update-signing certificate.
constexpr char kDefaultSigningCert[] = "/usr/share/tavlendesk/update-signing.pem";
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
  // Where private copies of a package are checked and launched from (a 0700 folder is made in it).
  std::string privateRoot;
  // How long an asked-to-end process gets before it is killed.
  uint32_t processWaitMs = 5000;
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

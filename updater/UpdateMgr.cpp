#include "updater/UpdateMgr.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/DiskUtilString.h"
#include "platform/win/ini_file.h"
#include "updater/PackageCheck.h"
#include "updater/UpdaterTexts.h"

namespace VurUrar {
namespace Update {

namespace {

const wchar_t kVersionSection[] = L"versioninfo";
// Each version part is read into a buffer of 10 characters.
constexpr DWORD kVersionPartBuffer = 10;

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Copies a file into a new file readable by the user alone; false on any failure.
bool CopyPrivately(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char block[64 * 1024];
  while (ok) {
    ssize_t n = read(in, block, sizeof(block));
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, block, static_cast<size_t>(n)) == n;
  }
  if (out >= 0 && close(out) != 0) ok = false;
  close(in);
  return ok;
}

}  // namespace

uint32_t CUpdateMgr::Load(HWND window) {
  m_window = window;
  uint32_t result = m_descriptor.Read(m_config);
  if (result == 0) m_loaded = true;
  return result;
}

int CUpdateMgr::StartOptional() {
  if (!m_fetch) m_fetch.reset(new CFetchThread);
  if (m_task) m_earlier.push_back(std::move(m_task));
  m_task.reset(new DiskTransfer::CDownTask(m_window, m_downloadKind));
  HRESULT hr = m_task->Start(0, &m_descriptor);
  if (hr == S_OK)
    std::fprintf(stderr, "updater: download of %ls started\n", UrlForLog(m_descriptor.url).c_str());
  return hr == S_OK ? kResultOk : kResultNotStarted;
}

int CUpdateMgr::StartForced(const AskUser& ask) {
  DWORD process = m_system->FindProcess(m_descriptor.processName);
  for (int rounds = 0; process; ++rounds) {
    if (rounds >= kCloseRounds) return kResultProcessStillRuns;
    if (!ask(UpdaterText(Text::kCloseProcess))) return kResultUserDeclined;
    m_system->EndProcess(process);
    process = m_system->FindProcess(m_descriptor.processName);
  }
  return StartOptional();
}

std::string CUpdateMgr::MakePrivateCopy() const {
  if (m_config.privateRoot.empty()) return std::string();
  std::string folder = m_config.privateRoot + "/upgrade-XXXXXX";
  if (!mkdtemp(&folder[0])) return std::string();  // mkdtemp makes it 0700
  std::string name =
      m_descriptor.localPackagePath.substr(m_descriptor.localPackagePath.rfind('/') + 1);
  std::string copy = folder + "/" + name;
  if (!CopyPrivately(m_descriptor.localPackagePath, copy)) return std::string();
  CopyPrivately(m_descriptor.localPackagePath + ".sig",
                copy + ".sig");  // a missing one fails the check
  return copy;
}

int CUpdateMgr::VerifyPackage(const std::string& path) const {
  PackageExpectation expected;
  expected.fileSize = m_descriptor.fileSize;
  std::copy(m_descriptor.expectedDigest, m_descriptor.expectedDigest + 16, expected.digest);
  expected.signingCert = m_config.signingCert;
  expected.signerNames = m_config.signerNames;
  return Update::VerifyPackage(path, expected);
}

std::vector<std::string> CUpdateMgr::InstallerCommand(const std::string& package,
                                                      bool elevate) const {
  std::vector<std::string> argv;
  if (elevate) argv.push_back("pkexec");
  if (EndsWith(package, ".deb")) {
    argv.insert(argv.end(), {"apt-get", "install", "-y", package});
  } else {
    argv.push_back(package);
    if (m_descriptor.silence) argv.push_back("/S");
  }
  return argv;
}

int CUpdateMgr::Install() {
  if (m_descriptor.localPackagePath.empty()) return kResultNoPackagePath;
  std::string copy = MakePrivateCopy();
  if (copy.empty()) return kCheckCannotOpen;
  int check = VerifyPackage(copy);
  if (check != kCheckOk) {
    std::fprintf(stderr, "updater: package refused (%d)\n", check);
    return check;
  }
  // Elevation is asked only of a user who is no administrator and not in silent mode.
  bool elevate = !(m_system->IsUserAdmin() || m_descriptor.silence);
  if (!EndsWith(copy, ".deb")) chmod(copy.c_str(), 0700);
  return m_system->Launch(InstallerCommand(copy, elevate)) ? kResultOk : kResultLaunchFailed;
}

std::wstring CUpdateMgr::GetInstalledVersionText() const {
  std::wstring ini = DiskUtil::Utf8ToWS(m_config.VersionIniPath());
  const wchar_t* keys[] = {L"MajorVersion", L"MinorVersion", L"PrivateNumber", L"Build"};
  std::wstring parts[4];
  for (int i = 0; i < 4; ++i) {
    wchar_t buffer[kVersionPartBuffer] = {0};
    GetPrivateProfileStringW(kVersionSection, keys[i], L"", buffer, kVersionPartBuffer,
                             ini.c_str());
    parts[i] = buffer;
    if (parts[i].empty()) return std::wstring();
  }
  return L"(" + parts[0] + L"." + parts[1] + L"." + parts[2] + L"." + parts[3] + L")";
}

void CUpdateMgr::WriteLastTime() const {
  UtcDate today = m_config.today ? m_config.today() : UtcDate{};
  wchar_t text[32];
  std::swprintf(text, 32, L"%04d%02d%02d", today.year, today.month, today.day);
  std::wstring ini = DiskUtil::Utf8ToWS(m_config.VersionIniPath());
  WritePrivateProfileStringW(kVersionSection, L"LastTime", text, ini.c_str());
}

void CUpdateMgr::WriteHasSiUpdated() const {
  std::wstring ini = DiskUtil::Utf8ToWS(m_config.VersionIniPath());
  WritePrivateProfileStringW(kVersionSection, L"HasSiUpdated", L"1", ini.c_str());
}

}  // namespace Update
}  // namespace VurUrar

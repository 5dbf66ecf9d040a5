/*
 * Carries an update from the descriptor to an installed package: one step reads the descriptor,
 * one downloads, one checks and installs. Load has to come first, because the download and install
 * steps take the address, package path, digest and silent flag from m_descriptor. The forced start
 * first ends the named process and then joins the optional start, so both share one address check.
 * Install works from the local package path alone and does not look at the download task. The
 * version functions are separate and use only the ini file that the configuration names.
 */
#include "updater/UpdateMgr.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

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

// Case-sensitive, so ".DEB" does not match ".deb". The size test comes first because text.size() -
// n would wrap around for a text shorter than the suffix.
bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

const char kElevationProgram[] = "pkexec";
// Its exit statuses when the user dismissed or failed the elevation question.
constexpr int kElevationDismissed = 126;
constexpr int kElevationRefused = 127;

// The package tool reads a .deb by name: the sealed bytes ($1) are copied into a folder that
// only the tool's user can enter, compared once more with what was checked, installed, and
// the folder removed.  The text is fixed; the one argument is our own descriptor's path.
const char kDebInstallScript[] =
    "set -e\n"
    "dir=$(mktemp -d)\n"
    "trap 'rm -rf \"$dir\"' EXIT\n"
    "cat \"$1\" > \"$dir/tavlen-update.deb\"\n"
    "cmp -s \"$1\" \"$dir/tavlen-update.deb\"\n"
    "apt-get install -y \"$dir/tavlen-update.deb\"\n";

// The address's scheme in lower case ("" when it has none).
std::string SchemeOf(const std::wstring& url) {
  size_t colon = url.find(L"://");
  std::string scheme;
  if (colon == std::wstring::npos) return scheme;
  for (size_t i = 0; i < colon; ++i) scheme += static_cast<char>(std::towlower(url[i]));
  return scheme;
}

bool IsLoopbackHttp(const std::wstring& url) {
  if (SchemeOf(url) != "http") return false;
  for (const wchar_t* host : {L"http://127.0.0.1:", L"http://127.0.0.1/", L"http://localhost:",
                              L"http://localhost/"})
    if (url.compare(0, std::wcslen(host), host) == 0) return true;
  return false;
}

}  // namespace

// A failed read leaves m_loaded as it was, though the descriptor may already hold the fields read
// before the failure.
uint32_t CUpdateMgr::Load(HWND window) {
  m_window = window;
  uint32_t result = m_descriptor.Read(m_config);
  if (result == 0) m_loaded = true;
  return result;
}

bool CUpdateMgr::IsAllowedUrl(const std::wstring& url) const {
  return SchemeOf(url) == "https" || (m_config.allowLoopbackHttp && IsLoopbackHttp(url));
}

int CUpdateMgr::StartOptional() {
  // Packages and their signatures come over https only, whatever the descriptor says.
  if (!IsAllowedUrl(m_descriptor.url)) {
    std::fprintf(stderr, "updater: refused the package address %ls (https only)\n",
                 UrlForLog(m_descriptor.url).c_str());
    return kResultNotStarted;
  }
  if (!m_fetch) m_fetch.reset(new CFetchThread);
  // The old task is moved aside, not destroyed, before m_task is replaced; its callbacks may still
  // arrive.
  if (m_task) m_earlier.push_back(std::move(m_task));
  m_task.reset(new DiskTransfer::CDownTask(m_window, m_downloadKind));
  // The task gets a pointer to the member descriptor, so the descriptor must stay in place as long
  // as the tasks do.
  HRESULT hr = m_task->Start(0, &m_descriptor);
  if (hr == S_OK)
    std::fprintf(stderr, "updater: download of %ls started\n", UrlForLog(m_descriptor.url).c_str());
  return hr == S_OK ? kResultOk : kResultNotStarted;
}

// Each round asks, ends one process and searches again. The new search decides, not EndProcess's
// result, so a second process of the same name costs another round. With kCloseRounds at 3 the
// user is asked at most three times; a process found after the third round gives
// kResultProcessStillRuns. When no process is found at the start, the download begins without a
// question.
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

PackageExpectation CUpdateMgr::Expectation() const {
  PackageExpectation expected;
  expected.fileSize = m_descriptor.fileSize;
  std::copy(m_descriptor.expectedDigest, m_descriptor.expectedDigest + 16, expected.digest);
  expected.signingCert = m_config.signingCert;
  expected.signerNames = m_config.signerNames;
  return expected;
}

int CUpdateMgr::VerifyPackage(const std::string& path) const {
  // The qualifier is needed: inside the class the plain name finds this one-argument member and
  // hides the free function.
  return Update::VerifyPackage(path, Expectation());
}

// For a .deb, "tavlen-update" becomes the script's $0 and sealedPath its $1, so the path is never
// parsed as shell text. An elevated .deb gives: pkexec /bin/sh -c <script> tavlen-update
// <sealedPath>. The silent flag adds "/S" only when the package is started directly.
std::vector<std::string> CUpdateMgr::InstallerCommand(const std::string& sealedPath, bool deb,
                                                      bool elevate) const {
  std::vector<std::string> argv;
  if (elevate) argv.push_back(kElevationProgram);
  if (deb) {
    argv.insert(argv.end(), {"/bin/sh", "-c", kDebInstallScript, "tavlen-update", sealedPath});
  } else {
    argv.push_back(sealedPath);
    if (m_descriptor.silence) argv.push_back("/S");
  }
  return argv;
}

int CUpdateMgr::Install() {
  if (m_descriptor.localPackagePath.empty()) return kResultNoPackagePath;
  // Read once; everything after this reads the sealed copy, never the downloaded file.
  std::unique_ptr<SealedPackage> package = SealedPackage::Read(m_descriptor.localPackagePath);
  if (!package) return kCheckCannotOpen;
  int check = VerifySealedPackage(*package, Expectation());
  if (check != kCheckOk) {
    std::fprintf(stderr, "updater: package refused (%d)\n", check);
    return check;
  }
  if (m_config.afterCheck) m_config.afterCheck();
  // Elevation is asked only of a user who is no administrator and not in silent mode.
  bool elevate = !(m_system->IsUserAdmin() || m_descriptor.silence);
  // The type is judged by the downloaded file's name, since the sealed path is a descriptor path
  // and carries no extension.
  bool deb = EndsWith(m_descriptor.localPackagePath, ".deb");
  // package must stay alive until Run returns, because the installer reads through the path it
  // provides.
  int status = m_system->Run(InstallerCommand(package->ProcPath(), deb, elevate));
  if (status == 0) return kResultOk;
  if (status == kNotStarted) {
    std::fprintf(stderr, "updater: the installer did not start (%d)\n", kResultLaunchFailed);
    return kResultLaunchFailed;
  }
  // 126 and 127 mean a refusal only when the elevation program was in front; without it they are
  // the installer's or shell's own statuses and count as a failed install.
  if (elevate && (status == kElevationDismissed || status == kElevationRefused)) {
    std::fprintf(stderr, "updater: the elevation was refused: %s ended with %d (%d)\n",
                 kElevationProgram, status, kResultLaunchFailed);
    return kResultLaunchFailed;
  }
  std::fprintf(stderr, "updater: the install ended with %d (%d)\n", status, kResultInstallFailed);
  return kResultInstallFailed;
}

std::wstring CUpdateMgr::GetInstalledVersionText() const {
  std::wstring ini = DiskUtil::Utf8ToWS(m_config.VersionIniPath());
  const wchar_t* keys[] = {L"MajorVersion", L"MinorVersion", L"PrivateNumber", L"Build"};
  std::wstring parts[4];
  for (int i = 0; i < 4; ++i) {
    wchar_t buffer[kVersionPartBuffer] = {0};
    // The size includes the terminating null, so a part keeps at most nine characters.
    GetPrivateProfileStringW(kVersionSection, keys[i], L"", buffer, kVersionPartBuffer,
                             ini.c_str());
    parts[i] = buffer;
    if (parts[i].empty()) return std::wstring();
  }
  return L"(" + parts[0] + L"." + parts[1] + L"." + parts[2] + L"." + parts[3] + L")";
}

// Writes year, month and day with leading zeros: 5 March 2024 becomes "20240305". Without a today
// function the date is all zeros and "00000000" is written.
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

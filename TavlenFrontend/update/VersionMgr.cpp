/*
 * Carries an update check from its trigger to the start of the updater. A user's request and the
 * hourly tick meet in CheckForUpdate, and the fetcher's reply comes back to OnUpdateInfo. That
 * writes the descriptor and then lets ProcessUpgrade decide whether LaunchUpdater runs; the order
 * matters, because the updater reads the descriptor. The timer and fetcher callbacks hold the
 * manager weakly through shared_from_this, so it has to be owned by a shared pointer, as Create
 * arranges.
 */
#include "TavlenFrontend/update/VersionMgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "base/DiskUtilFile.h"
#include "common/ConfigCenter.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"
#include "platform/win/kernel_object.h"
#include "platform/win/message_queue.h"
#include "platform/win/process.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

namespace {

const wchar_t kSection[] = L"versioninfo";
const char kBuild[] = "688";
const char kUpdaterProgram[] = "TavlenUpgrader";
const wchar_t kCheckFailedText[] = L"检查更新失败，请检查网络连接后重试。";

CVersionMgr::Launcher& TestLauncher() {
  static CVersionMgr::Launcher launcher;
  return launcher;
}

// Looks at each input character once, so the ampersands it adds are not escaped again: a<b gives
// a&lt;b.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Line(const char* tag, const std::string& value) {
  return std::string("<") + tag + ">" + Escape(value) + "</" + tag + ">\r\n";
}

std::wstring Wide(const std::string& s) { return Util::Convert::Utf8ToWS(s.c_str()).Std(); }

// The S_ISREG test is needed because a directory normally passes the X_OK check too.
bool IsProgram(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Weak, so remembering the manager does not keep it alive: Current gives null once the last owner
// lets go, and the newer one after a second Create.
std::weak_ptr<CVersionMgr>& LastMade() {
  static std::weak_ptr<CVersionMgr> last;
  return last;
}

std::shared_ptr<CVersionMgr> CVersionMgr::Create() {
  std::shared_ptr<CVersionMgr> mgr(new CVersionMgr);
  // Cannot move into the constructor: it calls shared_from_this, which needs the shared pointer
  // made above.
  mgr->StartHourlyCheck();
  LastMade() = mgr;
  return mgr;
}

std::shared_ptr<CVersionMgr> CVersionMgr::Current() { return LastMade().lock(); }

CVersionMgr::CVersionMgr() = default;
CVersionMgr::~CVersionMgr() { m_timer.Stop(); }

void CVersionMgr::SetLauncherForTesting(Launcher launcher) { TestLauncher() = std::move(launcher); }

std::string CVersionMgr::DescriptorPath() {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  return folder.empty() ? std::string() : folder + "/TavlenDeskUpdate.conf";
}

std::string CVersionMgr::VersionFilePath() {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  return folder.empty() ? std::string() : folder + "/Version.ini";
}

void CVersionMgr::StartHourlyCheck() {
  std::weak_ptr<CVersionMgr> weak = shared_from_this();
  m_timer.SubscribeOnTimer(
      [weak] {
        if (auto self = weak.lock()) self->OnHourlyCheck();
      },
      0);
  m_timer.m_interval = 3600000;
  m_timer.Start();
}

void CVersionMgr::OnHourlyCheck() {
  if (!IsUpdateCheckedToday()) CheckForUpdate(kRequestPeriodic);
}

void CVersionMgr::CheckForUpdate(int requestType) {
  std::weak_ptr<CVersionMgr> weak = shared_from_this();
  // UpdateInfo does not say who asked, so the request type travels in the capture. A reply that
  // outlives the manager is dropped.
  m_fetcher.QueryUpdateInfo([weak, requestType](UpdateInfo info) {
    if (auto self = weak.lock()) self->OnUpdateInfo(requestType, info);
  });
}

void CVersionMgr::OnUpdateInfo(int requestType, const UpdateInfo& info) {
  // A failed periodic check goes on below: it rewrites the descriptor and, at type 0, UpdateInfo's
  // default, launches nothing.
  if (info.failed && requestType == kRequestUser) {
    // The updater would read "nothing offered" as "up to date": the user who asked hears that
    // the check itself failed instead.
    Tavkit::FrontendLog(1, L"CVersionMgr", L"MgrVersion", L"检查更新失败");
    TellCheckFailed();
    return;
  }
  WriteUpdateDescriptor(info);
  ProcessUpgrade(requestType, info);
}

void CVersionMgr::TellCheckFailed() {
  GUI::CDiskViewMgr* views = GUI::CDiskViewMgr::GetSingletonPtr();
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  if (!views || !bag) return;
  bag->PutString(L"NotifyViewTips", kCheckFailedText);
  bag->PutString(L"NotifyViewOKText", L"确定");
  bag->PutString(L"NotifyViewCancelText", L"Hide");
  bag->PutString(L"NotifyViewTipsType", L"WARNING");
  views->ShowView(L"VurUrarMain@notifyView", 1, nullptr, bag.p());
}

// Besides answering, this brings the version keys up to the current build. LastTime is not among
// the keys written, so a stored date survives that. Without a data folder the answer is false, and
// the hourly check asks.
bool CVersionMgr::IsUpdateCheckedToday() {
  const std::wstring file = Wide(VersionFilePath());
  if (file.empty()) return false;
  wchar_t build[10] = {};
  GetPrivateProfileStringW(kSection, L"Build", L"0", build, 10, file.c_str());
  FILE* probe = fopen(VersionFilePath().c_str(), "r");
  const bool exists = probe != nullptr;
  if (probe) fclose(probe);
  // A missing Build key reads as "0", which differs from "688", so it is filled in just as after a
  // change of build.
  if (!exists || Util::Convert::Utf8FromWS(build) != CZentStringA(kBuild)) {
    WritePrivateProfileStringW(kSection, L"ProductName", L"ZenvoroTavlen3.0", file.c_str());
    WritePrivateProfileStringW(kSection, L"PredixName", L"3.0", file.c_str());
    WritePrivateProfileStringW(kSection, L"MajorVersion", L"3", file.c_str());
    WritePrivateProfileStringW(kSection, L"MinorVersion", L"0", file.c_str());
    WritePrivateProfileStringW(kSection, L"Build", L"688", file.c_str());
    WritePrivateProfileStringW(kSection, L"PrivateNumber", L"0", file.c_str());
  }
  wchar_t last[9] = {};
  GetPrivateProfileStringW(kSection, L"LastTime", L"", last, 9, file.c_str());
  if (!last[0]) return false;
  SYSTEMTIME now{};
  // This is UTC, so the day turns over at midnight UTC, not at local midnight.
  GetSystemTime(&now);
  wchar_t today[16];
  swprintf(today, 16, L"%04d%02d%02d", now.wYear, now.wMonth, now.wDay);
  // Zero-padded year, month and day sort as text in date order. With a stored date ending in 0109,
  // a today ending in 0109 compares equal and gives true, while 0110 compares greater and gives
  // false. A stored date in the future also counts as checked.
  return CZentStringW(today).CompareNoCase(last) <= 0;
}

// Only a stored 0 turns automatic upgrades off; a missing config centre or a failed read counts as
// on.
bool CVersionMgr::IsAutoUpgradeEnabled() {
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  if (!centre) return true;
  // A missing option leaves the value as it was: on.
  int value = 1;
  if (!centre->GetUserOption(L"bAutoUpgrade", value)) return true;
  return value != 0;
}

void CVersionMgr::ProcessUpgrade(int requestType, const UpdateInfo& info) {
  Tavkit::FrontendLog(1, L"CVersionMgr", L"MgrVersion", L"升级模块拉取到升级类型 (%d), 请求类型 (%d)",
                      info.type, requestType);
  const bool user = requestType == kRequestUser;
  // Type 1 starts the updater whoever asked and whatever the option says. Type 3 depends on the
  // option only for periodic checks. Types 0 and 2 start it for a user alone, so a periodic check
  // that finds type 2 leaves just the descriptor behind.
  switch (info.type) {
    case 0:
    case 2:
      if (user) LaunchUpdater(false);
      break;
    case 1:
      LaunchUpdater(true);
      break;
    case 3:
      if (user || IsAutoUpgradeEnabled()) LaunchUpdater(false);
      break;
    default:
      break;
  }
}

std::string CVersionMgr::DescriptorText(const UpdateInfo& info) {
  std::string description = info.message;
  // Turns each $SP$ into a line break and resumes behind the two characters put in: in a$SP$b the
  // marker is at 1, and the search goes on at 3. Escape leaves CR and LF alone, so the breaks
  // survive Line.
  for (size_t at = description.find("$SP$"); at != std::string::npos;
       at = description.find("$SP$", at + 2))
    description.replace(at, 4, "\r\n");
  const std::string number = std::to_string(static_cast<unsigned long long>(info.version_number));
  // The descriptor numbers the kinds differently from UpdateInfo: 1 becomes "2", 2 and 3 both
  // become "1", and the rest become "0".
  const char* updateType = info.type == 1 ? "2" : (info.type == 2 || info.type == 3) ? "1" : "0";
  std::string text = "<root>\r\n";
  text += Line("version", number);
  text += Line("vername", info.version);
  text += Line("dlprotocol", "0");
  text += Line("updatetype", updateType);
  text += Line("forcekill", info.type == 1 ? "1" : "0");
  text += Line("procname", "");
  text += Line("url", info.url);
  text += Line("filename", "TavlenDeskInstall_" + number);
  text += Line("filesize", "0");
  text += Line("filemd5", info.hash);
  text += Line("silence", "0");
  text += Line("showprogress", "1");
  text += Line("description", description);
  text += "</root>\r\n";
  return text;
}

int CVersionMgr::WriteUpdateDescriptor(const UpdateInfo& info) {
  const std::string path = DescriptorPath();
  if (path.empty()) return 0;
  const std::string text = DescriptorText(info);
  // Binary mode keeps the CR LF pairs as built, and trunc makes sure a shorter descriptor leaves
  // no tail of the previous one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Tested after close, so a failure to flush the buffered bytes, as on a full disk, also returns
  // 0.
  return out ? 1 : 0;
}

// For /opt/x/daemon/host the folder is /opt/x/daemon/, tried first. The second search starts
// before the trailing slash, finds the one at 6 and gives /opt/x/updater/TavlenUpgrader. A bare
// host name gives ./ and then ../updater/.
std::string CVersionMgr::UpdaterProgramPath(const std::string& hostProgram) {
  const size_t slash = hostProgram.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string("./") : hostProgram.substr(0, slash + 1);
  const std::string beside = folder + kUpdaterProgram;
  if (IsProgram(beside)) return beside;
  // A build tree keeps each program in its own folder: the host lies in daemon/, the updater in
  // updater/ beside it.
  const size_t parent = folder.rfind('/', folder.size() >= 2 ? folder.size() - 2 : 0);
  const std::string built =
      (parent == std::string::npos ? std::string("../") : folder.substr(0, parent + 1)) +
      "updater/" + kUpdaterProgram;
  if (IsProgram(built)) return built;
  return beside;
}

void CVersionMgr::LaunchUpdater(bool forced) {
  char path[4096] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path - 1);
  const std::string program = UpdaterProgramPath(std::string(path, length));
  if (!IsProgram(program))
    Tavkit::FrontendLog(1, L"CVersionMgr", L"LaunchUpdater", L"no updater at %ls",
                        Wide(program).c_str());
  const std::vector<std::string> argv = {program, "-tavlen"};
  if (TestLauncher()) {
    TestLauncher()(argv);
  } else if (HANDLE process = winplat::SpawnProcess(argv)) {
    CloseHandle(process);  // the updater runs on its own; its outcome is its own to report
  }
  // Comes after the launch, so the quit broadcast cannot end this UI before the updater has been
  // started.
  if (forced)
    PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"WM_FORCEQUIT"), 0, 0);
}

}  // namespace VurUrar

// The login manager after sign-in: credential refresh, log-out, quit and the restart record for
// the host; the autostart entry; opening the sync folder.
//
// Autostart: a desktop entry in "$XDG_CONFIG_HOME/autostart" (default "~/.config/autostart")
// named by the text "Shortcut_Name"; an entry is ours when the program of its Exec line is the
// running program (compared without regard to case), whatever its name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TavlenFrontend/config/ServiceNotifyMgr.h"
#include "TavlenFrontend/login/DiskLoginMgr.h"
#include "TavlenFrontend/login/ShareLogin.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/mainwnd/SyncFilesUpdateMgr.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/stores/KvStoreDB.h"
#include "common/AccountFacts.h"
#include "common/DiskLog.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/win/file_api.h"
#include "platform/win/shell.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace GUI {

namespace {

// Leaving the account: the main window's service closes its account-status windows.
void CloseMainWindowNotices() {
  // The pointer is tested instead of the call's result, so a process without the service simply
  // skips this step.
  CZentComPtr<IServiceNotifyMgr> notices;
  Util::Core::GetService(__uuidof(IServiceNotifyMgr), &notices);
  if (notices) notices->CloseFreezeTips();
}

// GetSingletonPtr is used so that a log-out or quit doesn't bring the manager into being just to
// stop timers it never started.
void StopProgressTimers() {
  if (CSyncFilesUpdateMgr* progress = CSyncFilesUpdateMgr::GetSingletonPtr()) progress->StopTimers();
}

const wchar_t kSwitchAccount[] = L"switchaccount";
// The limit is 65536 bytes; EntryProgram still reads an entry of exactly that size and treats a
// larger one as unreadable.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// An empty value means no override. SetProgramPath writes through the returned reference, and
// ProgramPath looks here first.
CZentStringW& ProgramPathOverride() {
  static CZentStringW path;
  return path;
}

CZentStringW ProgramPath() {
  if (!ProgramPathOverride().IsEmpty()) return ProgramPathOverride();
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // An empty path matches no autostart entry and makes SetAutoRun(1) fail.
  if (n <= 0) return CZentStringW();
  return Util::Convert::Utf8ToWS(std::string(buf, static_cast<size_t>(n)));
}

CZentStringW Text(const wchar_t* key) { return ZentLoadString(key, L"platform"); }

// The quit is posted as a task, not carried out here, so a caller can go on filling m_restart
// after this returns, as LogoutWithConfirm does.
void PostQuit() {
  if (CMessageLoop* loop = CMessageLoop::Current())
    loop->PostTask(new CMessageLoop::QuitTask, 0);
}

// The result of new is dropped because constructing the store is what makes GetSingleton usable on
// the next line.
void ClearKvStore() {
  if (CKvStoreDB::GetSingletonPtr() == nullptr) new CKvStoreDB;
  CKvStoreDB::GetSingleton().Clear();
}

// ---- desktop entries ----

std::string AutostartFolder(bool create) {
  std::string base;
  // Only absolute paths count; an empty or relative XDG_CONFIG_HOME falls through to HOME. With
  // HOME=/home/u the result is /home/u/.config/autostart. Without either, the result is empty and
  // callers must give up.
  if (const char* config = getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
    base = config;
  else if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/')
    base = std::string(home) + "/.config";
  else
    return std::string();
  const std::string folder = base + "/autostart";
  // Only SetAutoRun asks for creation; looking for entries must not leave new folders behind. The
  // mkdir results are not checked, since an existing folder makes the call fail too.
  if (create) {
    mkdir(base.c_str(), 0700);
    mkdir(folder.c_str(), 0700);
  }
  return folder;
}

// The program of an Exec value: its first field, unquoted as desktop entries quote it.
std::string ExecProgram(const std::string& exec) {
  // For the value "/opt/my app/run" autorun, quotes included, this gives /opt/my app/run; an
  // unquoted value ends at its first blank.
  std::string out;
  size_t i = 0;
  while (i < exec.size() && exec[i] == ' ') ++i;
  if (i < exec.size() && exec[i] == '"') {
    for (++i; i < exec.size() && exec[i] != '"'; ++i) {
      // A backslash is dropped and the character after it is taken as it stands, even a quote.
      // This undoes the escaping of QuoteExec, so our own entries compare equal to the program
      // path.
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      out += exec[i];
    }
    return out;
  }
  for (; i < exec.size() && exec[i] != ' '; ++i) out += exec[i];
  return out;
}

// The program named by a desktop entry file (empty when it cannot be read).
std::string EntryProgram(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test, as does a FIFO,
  // whose opening could block.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxEntryBytes))
    return std::string();
  std::ifstream in(path, std::ios::binary);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    // Without this, a file with CR LF line ends would fail the group comparison below and carry a
    // CR into the Exec value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Other groups, such as the desktop actions, may have Exec lines of their own; only the main
      // group names the entry's program.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && line.compare(0, 5, "Exec=") == 0) return ExecProgram(line.substr(5));
  }
  return std::string();
}

// The empty check keeps an unreadable entry from matching when the program path is empty as well.
bool SameProgram(const std::string& a, const CZentStringW& program) {
  return !a.empty() && Util::Convert::Utf8ToWS(a).CompareNoCase(program.GetString()) == 0;
}

// A value quoted for an Exec line.
std::string QuoteExec(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Inside a quoted Exec argument these four characters have to be escaped with a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One line of a desktop entry value: no line breaks.
std::string OneLine(std::string text) {
  // A line break in a translated text would otherwise end the value and start a new line of the
  // entry.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Matching paths are gathered first and fn runs after the folder is closed, because SetAutoRun's
// fn unlinks files and changing a folder while readdir walks it gives no dependable result.
template <class F>
void ForEachOwnEntry(const CZentStringW& program, F fn) {
  const std::string folder = AutostartFolder(false);
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> own;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    static const std::string ext = ".desktop";
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    const std::string path = folder + "/" + name;
    if (SameProgram(EntryProgram(path), program)) own.push_back(path);
  }
  closedir(dir);
  for (const std::string& path : own) fn(path);
}

}  // namespace

// The path set here decides both which autostart entries are ours and which program the restart
// record names.
void CDiskLoginMgr::SetProgramPath(const CZentStringW& path) { ProgramPathOverride() = path; }

// ---- refresh ----------------------------------------------------------------------------------

int CDiskLoginMgr::FreshYomoTicket() {
  // The flag also makes AutoReLogin skip its own request. This method doesn't test it, so each
  // call sends a request; the outcome arrives later through the sign-in manager's events.
  m_signatureUpdate = 1;
  if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr()) sso->LoginAccount(sso->GetRememberUin());
  return 1;
}

int CDiskLoginMgr::AutoReLogin(int needsPassword) {
  // These cases return 1 like a sent request, so the result does not tell whether one was made.
  if (Util::Contact::GetLoginType() == 2 || m_controller) return 1;
  TAVLOG(2, L"TavlenFrontend", L"AutoReLogin: bNeedInputPwd(%d)", needsPassword);
  if (m_signatureUpdate != 1) {
    m_signatureUpdate = 1;
    if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr())
      sso->LoginAccount(sso->GetRememberUin());
  }
  return 1;
}

// ---- restart, log-out, quit -------------------------------------------------------------------

int CDiskLoginMgr::ReStartTavlen(int switchAccount) {
  const CZentStringW path = ProgramPath();
  // With 1, the store is cleared and Logout(1) revokes the credential and forgets the remembered
  // account. With 0, Logout only resets the state in memory, so the settings still hold the
  // account for the next start.
  if (switchAccount) {
    m_restart.loggedOut = 1;
    ClearKvStore();
  }
  if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr()) sso->Logout(switchAccount);
  m_restart.programPath = path;
  m_restart.programArgument = switchAccount ? CZentStringW(kSwitchAccount) : CZentStringW();
  m_restart.requested = 1;
  PostQuit();
  return 1;
}

// Restarts as for an account switch: the remembered credential is given up and the new process
// gets the switch argument.
int CDiskLoginMgr::ReLoginWhenUpdateTGTError() {
  TAVLOG(1, L"DiskLogin", L"ReLoginWhenUpdateTGTError");
  return ReStartTavlen(1);
}

// Restarts with the account kept: no store is cleared and the new process gets no argument.
int CDiskLoginMgr::AutoSelfLoginAfterWakeup() {
  TAVLOG(1, L"DiskLogin", L"AutoSelfLoginAfterWakeup");
  return ReStartTavlen(0);
}

void CDiskLoginMgr::Logout(int flag) {
  if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr()) sso->Logout(flag);
  m_restart.loggedOut = 1;
}

int CDiskLoginMgr::LogoutWithConfirm(CDiskView* parent) {
  // While the question is showing, a second call returns 0 at once instead of opening another one.
  if (m_logoutGuard) return 0;
  m_logoutGuard = 1;
  const int ok = ShowNotice(L"Logout@notifyView", L"是否退出当前账号？", Text(L"ConfirmText"),
                            Text(L"CancelText"), parent);
  m_logoutGuard = 0;
  // A negative result counts as a refusal, just like 0; nothing has been changed up to here.
  if (ok <= 0) return 0;
  CloseMainWindowNotices();
  m_restart.loggedOut = 1;
  ClearKvStore();
  StopProgressTimers();
  if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr()) sso->Logout(1);
  // Without a message loop there is nothing to quit, so the account is logged out but no restart
  // is recorded.
  if (CMessageLoop::Current() != nullptr) {
    PostQuit();
    m_restart.programPath = ProgramPath();
    m_restart.programArgument = kSwitchAccount;
    WriteShareLoginInfo(0, CZentStringW());
    m_restart.requested = 1;
  }
  return 1;
}

int CDiskLoginMgr::QuitOmbrix() {
  const int ok = ShowNotice(L"MainFrameClose@notifyView", Text(L"QuitOmbrixConfirm"),
                            Text(L"ConfirmText"), Text(L"CancelText"));
  if (ok < 0) return 1;
  if (ok == 0) return 0;
  DoQuitOmbrix();
  return 1;
}

void CDiskLoginMgr::DoQuitOmbrix() {
  // Set before the log-out, because Logout raises m_SSOLogoutComplete before it returns.
  m_quitting = true;
  if (CMgrSSOLogin* sso = CMgrSSOLogin::GetSingletonPtr())
    sso->Logout(HasAccountLogin() && m_2ndPswLogin ? 0 : 1);
  CloseMainWindowNotices();
  StopProgressTimers();
  PostQuit();
}

// No question is asked. With m_controller set, AutoReLogin sends no more requests.
void CDiskLoginMgr::DoIPCQuit(const ipc::CControlQuitReq&) {
  m_controller = 1;
  DoQuitOmbrix();
}

// ---- autostart --------------------------------------------------------------------------------

long CDiskLoginMgr::GetAutoRun(int* enabled) {
  if (enabled == nullptr) return 1;
  *enabled = 0;
  // Finding one entry is enough, whatever its file name; its other keys are not looked at.
  ForEachOwnEntry(ProgramPath(), [enabled](const std::string&) { *enabled = 1; });
  return 0;
}

long CDiskLoginMgr::SetAutoRun(int enable) {
  const CZentStringW program = ProgramPath();
  // Our entries go first in both cases: this is all that disabling needs, and enabling then leaves
  // no second entry under an earlier name. If a later step fails, autostart is therefore off.
  ForEachOwnEntry(program, [](const std::string& path) { unlink(path.c_str()); });
  if (enable != 1) return 0;
  const std::string name = Util::Convert::Utf8FromWS(Text(L"Shortcut_Name").Std()).Std();
  // The entry's name comes from the text set: a plain file name ending in ".desktop" only.
  static const std::string ext = ".desktop";
  if (name.size() <= ext.size() || name.find('/') != std::string::npos || name[0] == '.' ||
      name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
    return 1;
  const std::string folder = AutostartFolder(true);
  if (folder.empty() || program.IsEmpty()) return 1;
  const std::string target = Util::Convert::Utf8FromWS(program.Std()).Std();
  const std::string description =
      OneLine(Util::Convert::Utf8FromWS(Text(L"Shortcut_Description").Std()).Std());
  // The folder keeps its slash: /opt/app/run gives /opt/app/. Without a slash, npos + 1 wraps to 0
  // and the result is empty.
  std::string workDir = target.substr(0, target.rfind('/') + 1);
  TAVLOG(1, L"CreateShortCut", L"app path %ls, cmd %ls, link %ls, desc %ls", program.GetString(),
         L"autorun", Util::Convert::Utf8ToWS(name).GetString(),
         Util::Convert::Utf8ToWS(description).GetString());
  std::ostringstream entry;
  entry << "[Desktop Entry]\nType=Application\nName=" << description
        << "\nComment=" << description << "\nExec=" << QuoteExec(target) << " autorun\nPath="
        << OneLine(workDir) << "\nIcon=tavlendesk\nTerminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  const std::string path = folder + "/" + name;
  if (winplat::ReplaceFileContents(path, entry.str(), 0600) != 0) return 1;
  TAVLOG(1, L"CreateShortCut", L"save success");
  return 0;
}

// ---- the sync folder --------------------------------------------------------------------------

void CDiskLoginMgr::OpenLocal() {
  CConfigData* data = CConfigData::GetSingletonPtr();
  if (data == nullptr) return;
  CZentStringW path;
  data->GetSyncPath(path);
  if (path.IsEmpty()) return;
  // stat follows links here, so a sync path that is a link to a folder still opens.
  struct stat st {};
  const std::string utf8 = Util::Convert::Utf8FromWS(path.Std()).Std();
  if (stat(utf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    ShellExecuteW(nullptr, L"open", (path.Std() + L"/").c_str(), nullptr, nullptr, 1);
  else
    ShowNoneExistDirWarning();
}

void CDiskLoginMgr::ShowNoneExistDirWarning() {
  ShowNotice(L"DiskLoginMgr@notifyView", Text(L"OpenLocalWithNoneExistDir"), Text(L"ConfirmText"),
             L"Hide");
  m_logoutGuard = 0;
}

}  // namespace GUI
}  // namespace VurUrar

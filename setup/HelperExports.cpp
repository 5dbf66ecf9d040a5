// The system-helper exports: instances and processes, per-user values, paths, privileges,
// message box, log, firewall and the pass-through exports.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cwctype>
#include <memory>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "base/DiskUtilProcess.h"
#include "base/SignatureCheck.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/codepage.h"
#include "platform/win/session.h"
#include "platform/win/shell.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "setup/DesktopUser.h"
#include "setup/Firewall.h"
#include "setup/Instances.h"
#include "setup/PathHelpers.h"
#include "setup/PlacesBar.h"
#include "setup/PluginFrame.h"
#include "setup/Skin.h"
#include "setup/UserRegistry.h"

using namespace setup;

namespace {

// Entry points through which the installer's script reaches the setup helpers. Every export first
// hands its context to StoreContext, and only then pops arguments, does its work and gives back a
// result. Results travel either in user variables such as INST_R0 or through PushString, and the
// script must read the right one. The order of the pops is part of the contract with the script.
// Exports for things this system lacks still pop their arguments, log the fact and, where a result
// is expected, answer 0. The anonymous helpers above them settle whose name and folders apply and
// whether a companion program may run.
constexpr Group kG = Group::kHelpers;
const wchar_t* Flag(bool yes) { return yes ? L"1" : L"0"; }
std::string Utf8(const std::wstring& text) { return winplat::WideToUtf8(text); }

// Goes by EffectiveUid, so a uid set for tests counts here too. An account without a passwd entry
// gives an empty name.
std::wstring ProcessUserName() {
  struct passwd* pw = getpwuid(EffectiveUid());
  return pw ? winplat::Utf8ToWide(pw->pw_name) : L"";
}

// With no session user, or with two that cannot be told apart, the name from
// winplat::CurrentUserName stands in.
std::wstring SessionUserName() {
  DesktopUser user;
  if (FindDesktopUser(&user)) return winplat::Utf8ToWide(user.name);
  return winplat::CurrentUserName();
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  // Equal sizes are settled first, because the loop indexes b with a's positions.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// A folder of the process's user moved to the session user's home when they differ.
std::wstring RealAccountFolder(int csidl) {
  std::string path = winplat::SpecialFolder(csidl, true);
  if (path.empty()) return L"";
  DesktopUser user;
  // Only root with a known desktop user has the folder moved; any other process already works in
  // its own home.
  if (EffectiveUid() != 0 || !FindDesktopUser(&user)) return winplat::Utf8ToWide(path);
  // Swaps the home prefix and keeps the rest: with home "/root" and user.home "/home/u",
  // "/root/.config" becomes "/home/u/.config". A path outside the home folder stays as it is.
  std::string home = winplat::HomeFolder();
  if (!home.empty() && path.compare(0, home.size(), home) == 0)
    path = user.home + path.substr(home.size());
  return winplat::Utf8ToWide(path);
}

std::wstring Unquoted(const std::wstring& path) {
  // Strips single and double quotes from both ends and keeps those inside. For "/opt/app" in
  // double quotes, b is 1 and e is 8, so 8 characters remain; a text of nothing but quotes gives
  // an empty one.
  size_t b = path.find_first_not_of(L"\"'");
  if (b == std::wstring::npos) return L"";
  size_t e = path.find_last_not_of(L"\"'");
  return path.substr(b, e - b + 1);
}

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
const wchar_t kNoDesktopUser[] =
    L"no single desktop session user to start it as, and it never runs as root";

// The text goes in as an argument of "%ls", not as the format, so a percent sign in it is logged
// as it stands.
void LogAbsent(const wchar_t* what) { CFuncHelper::WriteLog(kInstallLog, L"%ls", what); }

// Signatures are small; a larger file is no signature of ours.
constexpr long kMaxSignatureBytes = 1024 * 1024;

// Whether the signer certificate of the detached signature "<path>.sig" is made for signing code.
bool SignerSignsCode(const std::string& path) {
  struct stat st {};
  // The size is checked before parsing, so an oversized file is never decoded. A missing signature
  // file answers false here as well.
  if (stat((path + ".sig").c_str(), &st) != 0 || st.st_size > kMaxSignatureBytes) return false;
  BIO* in = BIO_new_file((path + ".sig").c_str(), "rb");
  if (!in) return false;
  CMS_ContentInfo* cms = d2i_CMS_bio(in, nullptr);
  BIO_free(in);
  if (!cms) return false;
  bool signsCode = false;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  // CMS_get0_SignerInfos lends a stack that cms owns, while CMS_get1_certs returns references of
  // our own. That is why certs is freed below and signers is not, and why cms must outlive the use
  // of signers.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  // Exactly one signer is accepted: with two, a code-signing certificate of one would say nothing
  // about the other.
  if (signers && sk_CMS_SignerInfo_num(signers) == 1 && certs) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    for (int i = 0; i < sk_X509_num(certs); ++i) {
      X509* cert = sk_X509_value(certs, i);
      // Zero means that this certificate is the signer's; the others in the signature, such as
      // issuers, must not decide the answer.
      if (CMS_SignerInfo_cert_cmp(signer, cert) != 0) continue;
      // The flag test is needed: without an extended key usage extension OpenSSL reports all bits
      // set, and the mask alone would accept the certificate.
      signsCode = (X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) &&
                  (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN);
    }
  }
  sk_X509_pop_free(certs, X509_free);
  CMS_ContentInfo_free(cms);
  // Errors left in this thread's OpenSSL queue could be taken by a later check for its own.
  ERR_clear_error();
  return signsCode;
}

// A companion runs with the installer's rights: only a program whose signature verifies against
// the trust anchors, by one code-signing certificate in the maker's own name.
bool IsMakersProgram(const std::wstring& path) {
  if (CheckFileTrust(path.c_str()) != 1) return false;
  wchar_t subject[1024] = {0};
  // The array is zeroed and one element is held back from the size passed, which leaves room for a
  // terminator.
  FetchSignatureInfo(path.c_str(), subject, 1023);
  // An empty subject is refused before the comparison, so it can never match. The comparison
  // covers the whole name and respects case.
  if (subject[0] == 0 || VurUrar::DiskUtil::MakerSignerName() != subject) return false;
  return SignerSignsCode(Utf8(path));
}

}  // namespace

// ---- instances and processes ----

SETUP_EXPORT(FindInstanceByClassName) {
  StoreContext(kG, SETUP_CONTEXT);
  // The argument has no use here but must still leave the stack, or the script's next pop would
  // get it.
  PopString(kG, kLongArgument);
  LogAbsent(L"FindInstanceByClassName: no top-level window classes of other programs here");
  SetUserVariableR0(kG, L"0");
}

SETUP_EXPORT(FindInstanceByMutexName) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(NamedObjectExists("mutex", PopString(kG, kLongArgument))));
}

SETUP_EXPORT(FindInstanceByEventName) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(NamedObjectExists("event", PopString(kG, kLongArgument))));
}

SETUP_EXPORT(KillInstanceByClassName) {
  StoreContext(kG, SETUP_CONTEXT);
  // Both arguments are taken off, as the script pushed them for the call.
  PopString(kG, kLongArgument);
  PopString(kG, kLongArgument);
  LogAbsent(L"KillInstanceByClassName: no top-level window classes of other programs here");
  SetUserVariableR0(kG, L"0");
}

SETUP_EXPORT(KillInstanceByMutexName) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring name = PopString(kG, kLongArgument);
  PopString(kG, kLongArgument);  // the quit request is the signal every client program handles
  SetUserVariableR0(kG, Flag(AskNamedInstanceToQuit("mutex", name)));
}

SETUP_EXPORT(KillInstanceByEventName) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring name = PopString(kG, kLongArgument);
  // Dropped for the same reason as in KillInstanceByMutexName.
  PopString(kG, kLongArgument);
  SetUserVariableR0(kG, Flag(AskNamedInstanceToQuit("event", name)));
}

SETUP_EXPORT(WaitFileCanBeOverwritten) {
  StoreContext(kG, SETUP_CONTEXT);
  // Each pop has a statement of its own, since C++ does not fix the order in which the arguments
  // of one call are evaluated.
  std::wstring path = PopString(kG, kLongArgument);
  long timeout = PopInt(kG, kLongArgument);
  SetUserVariableR0(kG, Flag(setup::WaitFileCanBeOverwritten(Utf8(path), timeout)));
}

SETUP_EXPORT(WaitForShellExecute) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring file = PopString(kG, kLongArgument);
  std::wstring parameters = PopString(kG, kLongArgument);
  // Both arguments are off the stack by now, so leaving early keeps it balanced.
  if (file.empty()) return;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Asks for the process handle; without it there would be nothing to wait for.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  // A start can succeed without giving a handle, for instance when a running program takes over
  // the file; then there is no wait. A handle received belongs to this function, which closes it
  // after the wait.
  if (ShellExecuteExW(&info) && info.hProcess) {
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
  }
}

SETUP_EXPORT(WaitKillProcRunning) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = PopString(kG, 520);
  long timeout = PopInt(kG, 64);
  SetUserVariableR0(kG, Flag(setup::WaitKillProcRunning(Utf8(path), timeout)));
}

SETUP_EXPORT(IsProcRunningByFileName) {
  StoreContext(kG, SETUP_CONTEXT);
  ProcessMatch match = FindProcessByBaseName(PopString(kG, 260));
  // All three variables are written even without a match, so the script does not read values left
  // from an earlier call.
  SetUserVariable(kG, INST_R0, match.result ? L"1" : L"0");
  SetUserVariable(kG, INST_R1, std::to_wstring(match.pid));
  SetUserVariable(kG, INST_R2, match.path);
}

SETUP_EXPORT(IsExplorerRunnning) {
  StoreContext(kG, SETUP_CONTEXT);
  LogAbsent(L"IsExplorerRunnning: the desktop here has no shell process of that name");
  SetUserVariableR0(kG, L"0");
}

// ---- per-user values ----

SETUP_EXPORT(ReadHKCUString) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring key = PopString(kG, kLongArgument);
  std::wstring name = PopString(kG, kLongArgument);
  SetUserVariableR0(kG, GetUserRegString(key, name));
}

SETUP_EXPORT(WriteHKCUString) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring key = PopString(kG, kLongArgument);
  std::wstring name = PopString(kG, kLongArgument);
  std::wstring text = PopString(kG, kLongArgument);
  SetUserRegString(key, name, text);
}

SETUP_EXPORT(WriteHKCUDWORD) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring key = PopString(kG, kLongArgument);
  std::wstring name = PopString(kG, kLongArgument);
  SetUserRegDword(key, name, static_cast<DWORD>(PopInt(kG, kLongArgument)));
}

SETUP_EXPORT(DeleteHKCUValue) {
  StoreContext(kG, SETUP_CONTEXT);
  // Popped ahead of the call below, which then contains only one pop, so the key surely comes off
  // before the value name.
  std::wstring key = PopString(kG, kLongArgument);
  DeleteUserRegValue(key, PopString(kG, kLongArgument));
}

SETUP_EXPORT(DeleteHKCUKey) {
  StoreContext(kG, SETUP_CONTEXT);
  DeleteUserRegKey(PopString(kG, kLongArgument));
}

// ---- paths and folders ----

SETUP_EXPORT(IsFileExist) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(setup::IsFileExist(Utf8(PopString(kG, 520)))));
}

SETUP_EXPORT(IsFolderExist) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(setup::IsFolderExist(Utf8(PopString(kG, 520)))));
}

SETUP_EXPORT(CheckPathValid) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(setup::CheckPathValid(PopString(kG))));
}

SETUP_EXPORT(CheckDirLegal) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(setup::CheckDirLegal(PopString(kG, kLongArgument))));
}

SETUP_EXPORT(GetLegalDir) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, setup::GetLegalDir(PopString(kG, kLongArgument)));
}

SETUP_EXPORT(FindFilterString) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(setup::FindFilterString(PopString(kG, kLongArgument))));
}

SETUP_EXPORT(GetWardlyPath) {
  StoreContext(kG, SETUP_CONTEXT);
  // Answers on the stack, not in R0 as ReadHKCUString does.
  PushString(kG, GetUserRegString(L"SOFTWARE\\Zenvoro\\YomoWardly", L"InstallDir"));
}

SETUP_EXPORT(PareseWardlyPath) {
  StoreContext(kG, SETUP_CONTEXT);
  // Takes nothing from the stack: the text to parse is the installer's own command line.
  PushString(kG, setup::PareseWardlyPath(InstallerArguments()));
}

// ---- privileges and elevation ----

SETUP_EXPORT(IsVistaSystemOrLater) {
  StoreContext(kG, SETUP_CONTEXT);
  SetUserVariableR0(kG, Flag(IsVistaOrLater()));
}

SETUP_EXPORT(GetWinVersion) {
  StoreContext(kG, SETUP_CONTEXT);
  OSVERSIONINFOW info{};
  // GetVersionExW needs the structure's size filled in beforehand, and fails otherwise.
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExW(&info)) {
    // The script pops a result in any case, so a failed query pushes an empty one.
    PushString(kG, L"");
    return;
  }
  DWORD major = info.dwMajorVersion, minor = info.dwMinorVersion;
  // Versions 6.2 and 6.3 share the answer of 10 and later. So 6.1 gives "win7", 5.1 gives "winxp",
  // 6.3 gives "win10", and a major version such as 3 gives an empty text.
  if ((major == 6 && minor == 3) || major >= 10)
    PushString(kG, L"win10");
  else if (major == 4 || major == 5)
    PushString(kG, L"winxp");
  else if (major == 6 && minor <= 1)
    PushString(kG, L"win7");
  else if (major == 6 && minor == 2)
    PushString(kG, L"win10");
  else if (major != 6)
    PushString(kG, L"");
}

SETUP_EXPORT(IsAdmin) {
  StoreContext(kG, SETUP_CONTEXT);
  // An installer running as root in an ordinary user's session finds two different names and
  // pushes 0.
  CFuncHelper::WriteLog(kInstallLog, L"IsAdmin: strSysUserName = %ls, strCurrentUserName = %ls",
                        SessionUserName().c_str(), ProcessUserName().c_str());
  // Whether the process runs as the session's own user (not as another, elevated account).
  PushString(kG, Flag(EqualNoCase(SessionUserName(), ProcessUserName())));
}

SETUP_EXPORT(GetRealAccountAppDataPath) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = RealAccountFolder(CSIDL_APPDATA);
  CFuncHelper::WriteLog(kInstallLog, L"IsAdmin: GetSysUserAppDataPath = %ls", path.c_str());
  PushString(kG, path);
}

SETUP_EXPORT(GetRealAccountrStartupPath) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = RealAccountFolder(CSIDL_STARTUP);
  CFuncHelper::WriteLog(kInstallLog, L"IsAdmin: GetRealAccountrStartupPath = %ls", path.c_str());
  PushString(kG, path);
}

SETUP_EXPORT(StartWithRunas) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring program = PopString(kG, kLongArgument);
  // An empty name starts nothing and counts as failure. RunElevated does not wait, so success
  // means that pkexec was started, not that the elevation was granted. The program text is passed
  // as one argument, so options inside it are not split off.
  bool started = !program.empty() && SUCCEEDED(RunElevated({Utf8(program)}));
  CFuncHelper::WriteLog(kInstallLog, L"ShellExecute %ls %d", program.c_str(), started ? 1 : 0);
  SetUserVariableR0(kG, Flag(started));
}

SETUP_EXPORT(RestartProcessWithRunas) {
  StoreContext(kG, SETUP_CONTEXT);
  // Only the oldest systems restart the installer elevated; here the script elevates itself.
  SetUserVariableR0(kG, L"0");
}

SETUP_EXPORT(RunAsStandardUser) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = PopString(kG, 520);
  std::wstring copy = Unquoted(path);
  // The companion is looked for beside the program: "/opt/app/run" has its last slash at 8, which
  // gives "/opt/app/RunAsStandardUser". A program directly in the root folder has its slash at 0
  // and skips this step.
  size_t slash = copy.rfind(L'/');
  if (slash != 0) {
    std::wstring companion =
        (slash == std::wstring::npos ? L"" : copy.substr(0, slash)) + L"/RunAsStandardUser";
    if (setup::IsFileExist(Utf8(companion))) {
      // The companion runs with the installer's rights: only a signed program of ours.
      if (IsMakersProgram(companion) &&
          SUCCEEDED(RunProgram({Utf8(companion), Utf8(copy)}))) {
        CFuncHelper::WriteLog(kInstallLog, L"RunAsStandardUser %ls,path = %ls", companion.c_str(),
                              copy.c_str());
        return;
      }
      // There is no return here: the program is still started below, without the companion.
      CFuncHelper::WriteLog(kInstallLog,
                            L"RunAsStandardUser %ls refused: its signature is not trusted",
                            companion.c_str());
    }
  }
  // The uid is tested too, because an ordinary user gets the same code when root owns the
  // graphical session, and the message about root would not fit that case.
  if (RunAppAsUserInternal({Utf8(copy)}) == kAccessDenied && EffectiveUid() == 0) {
    // Root found no single desktop user: the program would run as root.
    CFuncHelper::WriteLog(kInstallLog, L"RunAsStandardUser %ls refused: %ls", copy.c_str(),
                          kNoDesktopUser);
    std::fprintf(stderr, "RunAsStandardUser: %s not started: %ls\n", Utf8(copy).c_str(),
                 kNoDesktopUser);
    return;
  }
  // Written whatever other result the start had, so this line records the attempt and not a
  // success.
  CFuncHelper::WriteLog(kInstallLog, L"RunAppAsUserInternal path = %ls", copy.c_str());
}

// ---- message box, log, taskbar, pass-through ----

SETUP_EXPORT(MsgBoxSetup) {
  StoreContext(Group::kMessageBox, SETUP_CONTEXT);
  static std::wstring title, text;
  title = CutToUnits(PopString(Group::kMessageBox, kLongArgument), 511);
  text = CutToUnits(PopString(Group::kMessageBox, kLongArgument), 511);
  PrepareToolkit(L"");
  CZentComPtr<IVeldElement> root;
  CZentComPtr<IVeldStandardWin> window;
  // Stays -1 when the window cannot be created, which the script can tell from the answers 1
  // (continue) and 0 (quit).
  int code = -1;
  if (SUCCEEDED(Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Setup.xml|MsgBoxWnd", &root,
                                                       nullptr, nullptr, 0))) {
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  }
  if (window) {
    window->SetTitle(title.c_str());
    CZentComPtr<IVeldElement> message;
    root->GetChildByName(L"Message", __uuidof(IVeldElement), reinterpret_cast<void**>(&message));
    if (message) message->SetText(text.c_str());
    struct NoOwner {};
    // Declared outside the loop so that the listeners are still there while ShowModal runs.
    CVeldEventListenerHelper<NoOwner> events(nullptr);
    for (auto answer : {std::make_pair(L"ContinueBtn", 1), std::make_pair(L"QuitBtn", 0)}) {
      CZentComPtr<IVeldElement> button;
      root->GetChildByName(answer.first, __uuidof(IVeldElement), reinterpret_cast<void**>(&button));
      int value = answer.second;
      // The window is captured by reference, which holds because it outlives the modal loop; the
      // value is copied, because the loop's variables are gone by the time of a click.
      events.AddFunction(button, VeldEvent::kClick, [&window, value](IUnknown*, UINT, IZentData*) {
        return window->Close(value);
      });
    }
    window->CenterWindow(nullptr);
    // Set before the dialog runs, so that a ShowModal that fails without writing a code counts as
    // quitting.
    code = 0;
    window->ShowModal(SkinWindow() ? SkinWindow()->GetHWND() : nullptr, 0, &code);
    // The close box ends the run with its own code: closing means quitting the installation.
    if (code != 1) code = 0;
    root->Destroy();
  }
  SetUserVariable(Group::kMessageBox, INST_R0, std::to_wstring(code));
}

SETUP_EXPORT(DoLog) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring text = PopString(kG, kLongArgument);
  CFuncHelper::WriteLog(kInstallLog, L"%ls", text.c_str());
}

SETUP_EXPORT(UnLockWin7Taskbar) {
  StoreContext(kG, SETUP_CONTEXT);
  PopString(kG, kLongArgument);
  PopString(kG, kLongArgument);
  LogAbsent(L"UnLockWin7Taskbar: no taskbar pins to remove on this desktop");
}

SETUP_EXPORT(OpenFirewall) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = PopString(kG, kLongArgument);
  std::wstring name = PopString(kG, kLongArgument);
  std::unique_ptr<CFirewall> firewall(CreateFirewall());
  if (!firewall) return;
  // The name doubles as the description, whose limit is 256, so a name of 257 to 260 characters is
  // refused here although it would pass as a name. The result is not reported to the script.
  firewall->AddApplication(name.c_str(), path.c_str(), name.c_str());
  firewall->Uninit();
}

SETUP_EXPORT(RemoveFirewall) {
  StoreContext(kG, SETUP_CONTEXT);
  std::wstring path = PopString(kG, kLongArgument);
  std::wstring name = PopString(kG, kLongArgument);
  std::unique_ptr<CFirewall> firewall(CreateFirewall());
  if (!firewall) return;
  // The policy removes by name, so the script must pass the name it gave to OpenFirewall.
  firewall->RemoveApplication(name.c_str(), path.c_str());
  firewall->Uninit();
}

SETUP_EXPORT(RepairOutlookAddin) {
  StoreContext(kG, SETUP_CONTEXT);
  LogAbsent(L"RepairOutlookAddin: no mail client add-in list on this system");
  for (unsigned version : {11u, 12u, 14u}) RepairOutlookAddinVersion(version);
}

SETUP_EXPORT(ModifyCommDlgIcon) {
  StoreContext(kG, SETUP_CONTEXT);
  ApplyPlacesBarFolder();
}

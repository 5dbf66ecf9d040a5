// Filling and opening the service's addresses.
#include "TavlenFrontend/helpers/TkUrl.h"

#include <sys/stat.h>
#include <wctype.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlenFrontend/helpers/TkData.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "common/AccountFacts.h"
#include "platform/win/codepage.h"
#include "platform/win/kernel_object.h"
#include "platform/win/process.h"
#include "platform/win/registry.h"
#include "platform/win/shell.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentSys.h"

namespace Url {
namespace {

constexpr unsigned kClientVersion = 3;
constexpr unsigned kClientMiniVersion = 0;
// The same login type that CDiskLoginMgr::OnKyxLoginComplete sets.
constexpr int kChatLogin = 2;
// The opener hands the address on and ends; a browser that keeps it longer is not waited for.
constexpr DWORD kOpenerWaitMs = 30000;
#ifndef CSIDL_PROGRAM_FILES_COMMON
constexpr int CSIDL_PROGRAM_FILES_COMMON = 0x002B;
#endif

bool IsChatLogin() { return static_cast<int>(Util::Contact::GetLoginType()) == kChatLogin; }

std::string Narrow(const std::wstring& text) { return winplat::WideToUtf8(text); }

// The length is checked first, so the loop cannot index past the end of a text shorter than the
// prefix.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  size_t n = wcslen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (towlower(text[i]) != towlower(prefix[i])) return false;
  }
  return true;
}

// Workers of OpenUrl; joined by WaitForOpeningsForTesting and at process exit.
class OpenWorkers {
 public:
  ~OpenWorkers() { JoinAll(); }
  void Start(std::wstring address) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The lambda holds its own copy of the address, because the thread goes on after Start has
    // returned.
    m_threads.emplace_back([address] { OpenOnWorker(address); });
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The list is taken under the lock but joined outside it, so Start is not held up while a
      // worker waits for its opener. A worker started after the swap is left for the next JoinAll.
      threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  static void OpenOnWorker(const std::wstring& address) {
    // A "zenvoro:" address goes to the desktop's opener only; a web browser is no fallback for it.
    if (StartsWithNoCase(address, L"zenvoro:")) {
      ShellOpenUrl(address.c_str());
      return;
    }
    // The old system browser gets the address directly. For other kinds the opener comes first and
    // the direct route is tried when ShellOpenUrl returns false. An address refused there is
    // refused again by OpenUrlWithIEShell, so the fallback opens nothing extra.
    if (GetDefaultBrowserKind() == kBrowserOldSystem) {
      OpenUrlWithIEShell(address.c_str());
    } else if (!ShellOpenUrl(address.c_str())) {
      OpenUrlWithIEShell(address.c_str());
    }
  }
  std::mutex m_lock;
  std::vector<std::thread> m_threads;
};

// Unlike a leaked singleton this static is destroyed at exit, and its destructor joins the
// workers; destroying a thread that is still joinable would end the process with std::terminate.
OpenWorkers& Workers() {
  static OpenWorkers workers;
  return workers;
}

// Starts program with the address as its one argument and waits for it to hand the address on.
bool StartWithAddress(const std::string& program, const std::wstring& address) {
  HANDLE process = winplat::SpawnProcess({program, Narrow(address)});
  if (!process) return false;
  // The result of the wait is not looked at: a program still running after the time limit counts
  // as started, and closing the handle does not stop it.
  WaitForSingleObject(process, kOpenerWaitMs);
  CloseHandle(process);
  return true;
}

// The default value of a key under HKEY_CLASSES_ROOT, at most limit characters.
bool ReadDefaultValue(HKEY key, std::wstring& value, size_t limit) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  // The size is in bytes and leaves room for the terminator: a limit of 99 gives 100 characters. A
  // longer value makes the query fail and leaves the output untouched. The limit must stay below
  // the buffer's 512 characters, because buffer[limit] is written below.
  DWORD size = static_cast<DWORD>(sizeof(wchar_t) * (limit + 1));
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  buffer[limit] = 0;
  value = buffer;
  return true;
}

// The program of the default http handler's command line ("" when the key is missing).
std::wstring HandlerProgram(bool* keyFound) {
  *keyFound = false;
  HKEY shellKey = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"http\\shell", 0, KEY_READ, &shellKey) != ERROR_SUCCESS)
    return L"";
  *keyFound = true;
  std::wstring verb;
  ReadDefaultValue(shellKey, verb, 99);
  // Without a default verb the key "http\shell\open\Command" is read.
  if (verb.empty()) verb = L"open";
  HKEY commandKey = nullptr;
  LSTATUS opened = RegOpenKeyExW(shellKey, (verb + L"\\Command").c_str(), 0, KEY_READ, &commandKey);
  RegCloseKey(shellKey);
  // keyFound is already true here, so GetDefaultBrowserKind reports a missing browser for an empty
  // program, whereas a missing "http\shell" key gives kBrowserOther.
  if (opened != ERROR_SUCCESS) return L"";
  std::wstring command;
  ReadDefaultValue(commandKey, command, 299);
  RegCloseKey(commandKey);
  // A quoted program may contain spaces. For "/usr/bin/web" %u with its quotes, the closing quote
  // is at 13 and 12 characters are taken from position 1. An unclosed quote takes the rest, and an
  // unquoted command ends at its first space or tab.
  if (!command.empty() && command[0] == L'"') {
    size_t close = command.find(L'"', 1);
    return command.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  return command.substr(0, command.find_first_of(L" \t"));
}

// The browser of the direct route: the handler's program when it exists, else the opener.
std::string DirectBrowser() {
  bool keyFound = false;
  std::wstring program = HandlerProgram(&keyFound);
  struct stat st;
  if (!program.empty() && stat(Narrow(program).c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return Narrow(program);
  return winplat::OpenerProgram();
}

}  // namespace

// Sets the account number for both kinds of sign-in, then either the client key or the five values
// of a chat-platform sign-in. These are credentials, so a text filled from fmt must be masked
// before it is logged.
void GetKeyFmt(CFmtString& fmt) {
  fmt.PropertyDWord(L"UIN", static_cast<unsigned long long>(Util::Contact::GetSelfUin()), L"%llu");
  if (!IsChatLogin()) {
    fmt.PropertyStr(L"KEY", Tavkit::GetClientKey());
    return;
  }
  const Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo();
  Util::Authorize::AuthorizeInfo empty;
  // Without authorization data an empty record is used, so the five properties are still set.
  if (!info) info = &empty;
  fmt.PropertyStr(L"token", Util::Convert::Utf8ToWS(info->access_token));
  fmt.PropertyStr(L"openid", Util::Convert::Utf8ToWS(info->credential2));
  fmt.PropertyStr(L"ticket", Util::Convert::Utf8ToWS(info->ticket));
  fmt.PropertyStr(L"appid", Util::Convert::Utf8ToWS(info->app_id));
  fmt.PropertyDWord(L"type", info->reserved, L"%lu");
}

void GetSignFmt(CFmtString& fmt) {
  GetKeyFmt(fmt);
  fmt.PropertyDWord(L"LANG", ZentI18N::GetLCID(), L"%lu");
}

void GetVersionAndUinFmt(CFmtString& fmt) {
  fmt.PropertyDWord(L"VER", kClientVersion, L"%lu");
  fmt.PropertyDWord(L"MINIVER", kClientMiniVersion, L"%lu");
  fmt.PropertyDWord(L"YOMO", static_cast<unsigned long long>(Util::Contact::GetSelfUin()), L"%llu");
}

// Builds a query fragment such as "clientuin=10001&clientkey=K&"; the closing "&" lets further
// parameters follow directly. The key is in plain text.
void GetSign(CZentStringW& text) {
  text.Format(L"clientuin=%llu&clientkey=%ls&",
              static_cast<unsigned long long>(Util::Contact::GetSelfUin()),
              Tavkit::GetClientKey().GetString());
}

void GetVersionAndUin(CZentStringW& text) {
  text.Format(L"version=%u&miniversion=%u&uin=%llu&", kClientVersion, kClientMiniVersion,
              static_cast<unsigned long long>(Util::Contact::GetSelfUin()));
}

// The suffix is added at each call, so the same id gives another template once the login type
// changes. A null id is treated as an empty one.
CZentStringW LoadURLString(const wchar_t* id) {
  std::wstring key = id ? id : L"";
  if (IsChatLogin()) key += L"_KYX";
  return ZentLoadString(key.c_str(), L"platform");
}

// The bits of level work independently: 5 fills the key and the language, 15 also the version. A
// null or empty address becomes "about:blank", which IsOpenableAddress refuses, so such a call
// opens nothing. The result may hold credentials and must be masked for the log.
CZentStringW AdjustUrl(const wchar_t* address, int level) {
  CZentStringW templ = address && *address ? address : L"about:blank";
  CFmtString fmt;
  if (level & URL_MODIFY_KEY) {
    GetKeyFmt(fmt);
    Tavkit::FrontendLog(1, L"TkUrl", L"Url::AdjustUrl", L"跳转添加Key");
  }
  if (level & URL_MODIFY_LANG) fmt.PropertyDWord(L"LANG", ZentI18N::GetLCID(), L"%lu");
  if (level & URL_MODIFY_VERSION) GetVersionAndUinFmt(fmt);
  return fmt.DoFormat(templ);
}

void OpenUrl(const wchar_t* address, int level) {
  OpenUrlWithDefBrowser(AdjustUrl(address, level));
}

void OpenUrlWithDefBrowser(const wchar_t* address) {
  // The copy is needed because the worker outlives this call, and OpenUrl passes the buffer of a
  // temporary string.
  std::wstring copy = address ? address : L"";
  Tavkit::FrontendLog(3, L"Url", L"Url::OpenUrlWithDefBrowser", L"OpenUrlWithDefault strUrl = %ls",
                      Tavkit::MaskUrlForLog(copy).GetString());
  Workers().Start(copy);
}

int GetDefaultBrowserKind() {
  bool keyFound = false;
  std::wstring program = HandlerProgram(&keyFound);
  if (!keyFound) return kBrowserOther;
  struct stat st;
  int kind =
      !program.empty() && stat(Narrow(program).c_str(), &st) == 0 ? kBrowserOther : kBrowserMissing;
  // No version resource can be read here, so the system browser counts as a newer one.
  if (program.size() >= 12 &&
      StartsWithNoCase(program.substr(program.size() - 12), L"iexplore.exe")) {
    kind = kBrowserSystem;
  }
  return kind;
}

bool IsOpenableAddress(const CZentStringW& address) {
  const std::wstring& text = address.Std();
  if (StartsWithNoCase(text, L"zenvoro:")) return true;
  size_t start = 0;
  if (StartsWithNoCase(text, L"http://")) {
    start = 7;
  } else if (StartsWithNoCase(text, L"https://")) {
    start = 8;
  } else {
    return false;
  }
  // A host must follow; no control characters anywhere.
  if (start >= text.size() || text[start] == L'/') return false;
  for (wchar_t ch : text) {
    if (ch < 0x20 || ch == 0x7F) return false;
  }
  return true;
}

// Returns false when the address is refused, or when the opener did not start and no handler
// program was found. With a handler registered the result is true even if the opener failed, so
// OpenOnWorker does not try the direct route then.
bool ShellOpenUrl(const wchar_t* address) {
  int kind = GetDefaultBrowserKind();
  std::wstring text = address ? address : L"";
  if (!IsOpenableAddress(text)) {
    Tavkit::FrontendLog(1, L"Url", L"Url::ShellOpenUrl", L"refused to open %ls",
                        Tavkit::MaskUrlForLog(text).GetString());
    return false;
  }
  bool started = StartWithAddress(winplat::OpenerProgram(), text);
  return started || kind != kBrowserMissing;
}

bool OpenUrlWithIEShell(const wchar_t* address) {
  std::wstring text = address ? address : L"";
  if (!IsOpenableAddress(text)) return false;
  return StartWithAddress(DirectBrowser(), text);
}

// The unfilled address is logged before AdjustUrl adds credentials. Unlike StartWithAddress this
// does not wait for the program, so 1 means only that the process was created.
int OpenUrlByIE(const wchar_t* address, int level) {
  if (!address) return 0;
  Tavkit::FrontendLog(1, L"Url", L"Url::OpenUrlByIE", L"NavigateByIE url = %ls",
                      Tavkit::MaskUrlForLog(address).GetString());
  CZentStringW adjusted = AdjustUrl(address, level);
  if (!IsOpenableAddress(adjusted)) return 0;
  HANDLE process = winplat::SpawnProcess({DirectBrowser(), Narrow(adjusted.Std())});
  if (!process) {
    Tavkit::FrontendLog(1, L"Url", L"Url::OpenUrlByIE", L"Create IE process failed!errCode[0x%x]",
                        GetLastError());
    return 0;
  }
  CloseHandle(process);
  Tavkit::FrontendLog(3, L"Url", L"Url::OpenUrlByIE", L"Create IE process successful");
  return 1;
}

// A quote at either end counts as already quoted, so the text is passed on unchanged. An empty
// text stays empty instead of becoming a pair of quotes.
void QuoteIfNeeded(const CZentStringW& text, CZentStringW& quoted) {
  if (text.IsEmpty()) {
    quoted.Empty();
  } else if (text.GetAt(0) == L'"' || text.GetAt(text.GetLength() - 1) == L'"') {
    quoted = text;
  } else {
    quoted = L"\"" + text + L"\"";
  }
}

CZentStringW GetSpecialFolderPath(int csidl, BOOL create) {
  static const int kCached[] = {
      CSIDL_APPDATA,  CSIDL_PROGRAM_FILES,    CSIDL_INTERNET_CACHE,      CSIDL_MYMUSIC,
      CSIDL_PERSONAL, CSIDL_DESKTOPDIRECTORY, CSIDL_PROGRAM_FILES_COMMON};
  static std::map<int, CZentStringW>* cache = new std::map<int, CZentStringW>();
  CZentStringW path;
  // A request that may create the folder skips the cache in both directions, so the folder is
  // asked for anew each time.
  if (create) {
    if (!Util::Sys::GetSpecialFolderPath(csidl, path, TRUE)) path.Empty();
    return path;
  }
  auto it = cache->find(csidl);
  if (it != cache->end() && !it->second.IsEmpty()) return it->second;
  if (!Util::Sys::GetSpecialFolderPath(csidl, path, FALSE)) return CZentStringW();
  // Only the listed folders are remembered; other ids are looked up at every call.
  for (int cached : kCached) {
    if (cached == csidl) (*cache)[csidl] = path;
  }
  return path;
}

void WaitForOpeningsForTesting() { Workers().JoinAll(); }

}  // namespace Url

#pragma once
// Addresses of the service's web pages: templates with "$NAME$" placeholders filled with the
// signed-in account's number and credentials, the UI language and the client version, then
// opened with the desktop's browser.
//
//   Url::OpenUrl(Url::LoadURLString(L"URL_RemoveLimited"), 15);   // all placeholders
//
// Placeholders: level bit 1 "UIN" and "KEY" (or, for chat-platform sign-ins, "token",
// "openid", "ticket", "appid", "type"); bit 4 "LANG"; bit 8 "VER", "MINIVER", "YOMO".
//
// Opening: an address goes to the desktop's opener (xdg-open) as one argument, never through
// a shell; only absolute http, https and "zenvoro:" addresses are opened.  The browser the
// registry names as the http handler ("http\shell\<verb>\Command" under HKEY_CLASSES_ROOT)
// stands in for the system browser of the direct route.  Filled addresses reach the log only
// masked.
#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"
#include "platform/zentcommon/ZentText.h"

namespace Url {

enum URLMODIFYLEVEL {
  URL_MODIFY_NONE = 0,
  URL_MODIFY_KEY = 1,
  URL_MODIFY_LANG = 4,
  URL_MODIFY_VERSION = 8,
  URL_MODIFY_ALL = 15,
};

// Kinds of the default http handler.
enum BrowserKind {
  kBrowserMissing = 0,
  kBrowserOther = 1,
  kBrowserOldSystem = 2,
  kBrowserSystem = 3,
};

TAVLEN_FRONTEND_EXPORT void GetKeyFmt(CFmtString& fmt);
TAVLEN_FRONTEND_EXPORT void GetSignFmt(CFmtString& fmt);
TAVLEN_FRONTEND_EXPORT void GetVersionAndUinFmt(CFmtString& fmt);
TAVLEN_FRONTEND_EXPORT void GetSign(CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void GetVersionAndUin(CZentStringW& text);
// The template of a text id ("<id>_KYX" for chat-platform sign-ins).
TAVLEN_FRONTEND_EXPORT CZentStringW LoadURLString(const wchar_t* id);
// Fills and opens on a worker; returns at once.
TAVLEN_FRONTEND_EXPORT void OpenUrl(const wchar_t* address, int level);
// Fills and starts the browser on the caller's thread; 1 when it was started.
TAVLEN_FRONTEND_EXPORT int OpenUrlByIE(const wchar_t* address, int level);

CZentStringW AdjustUrl(const wchar_t* address, int level);
void OpenUrlWithDefBrowser(const wchar_t* address);
int GetDefaultBrowserKind();
bool ShellOpenUrl(const wchar_t* address);
bool OpenUrlWithIEShell(const wchar_t* address);
void QuoteIfNeeded(const CZentStringW& text, CZentStringW& quoted);
CZentStringW GetSpecialFolderPath(int csidl, BOOL create);
// Whether an address may be handed to a browser: absolute http, https or "zenvoro:".
TAVLEN_FRONTEND_EXPORT bool IsOpenableAddress(const CZentStringW& address);

// Tests: waits until every worker started by OpenUrl has finished.
TAVLEN_FRONTEND_EXPORT void WaitForOpeningsForTesting();

}  // namespace Url

#pragma once
// The UI library's log lines and the masks for what must never reach a log.
//
// FrontendLog formats one line (printf style, "%ls" for wide text) into the common log; a test
// may watch the lines.  Secrets are masked before they are formatted:
//
//   FrontendLog(1, L"TkUrl", L"Url::AdjustUrl", L"open %ls",
//   Tavkit::MaskUrlForLog(url).GetString());
//
// MaskUrlForLog keeps the scheme, host and path and replaces every query and fragment value,
// and any client key, token, ticket or open id of the signed-in account found anywhere, by
// "***".  MaskSecretForLog keeps only the length.
#include <functional>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace Tavkit {

void FrontendLog(int level, const wchar_t* module, const wchar_t* function, const wchar_t* format,
                 ...);

TAVLEN_FRONTEND_EXPORT CZentStringW MaskUrlForLog(const CZentStringW& url);
TAVLEN_FRONTEND_EXPORT CZentStringW MaskSecretForLog(const CZentStringW& secret);

// Tests: every line as written (module, text); null stops watching.
typedef std::function<void(const std::wstring& module, const std::wstring& text)> LogObserver;
TAVLEN_FRONTEND_EXPORT void SetLogObserverForTesting(LogObserver observer);

}  // namespace Tavkit

// The UI library's log lines and secret masks.
#include "TavlenFrontend/helpers/TkLog.h"

#include <cstdarg>
#include <mutex>
#include <vector>

#include "TavlenFrontend/helpers/TkData.h"
#include "common/AccountFacts.h"
#include "common/DiskLog.h"

namespace Tavkit {
namespace {

// Writes formatted lines to the disk log and masks credentials in text meant for it. FrontendLog
// does no masking itself: callers pass addresses through MaskUrlForLog and single secrets through
// MaskSecretForLog first. MaskUrlForLog replaces known credentials wherever they stand, then masks
// the values of the query and fragment.
const wchar_t kMask[] = L"***";

// Guards Observer(), which must be used only while this is held.
std::mutex& ObserverLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}
LogObserver& Observer() {
  static LogObserver* observer = new LogObserver();
  return *observer;
}

// The account's credentials as they could appear in a filled address.
std::vector<std::wstring> KnownSecrets() {
  std::vector<std::wstring> secrets;
  // Values may still be empty; ReplaceAll skips those by their length.
  secrets.push_back(GetClientKey().Std());
  const Util::Authorize::AuthorizeInfo* info = Util::Authorize::GetAuthorizeInfo();
  if (info) {
    for (const std::string* s :
         {&info->access_token, &info->ticket, &info->credential2, &info->credential3}) {
      secrets.push_back(Util::Convert::Utf8ToWS(*s).Std());
    }
  }
  return secrets;
}

void ReplaceAll(std::wstring& text, const std::wstring& secret) {
  // Short values would mask ordinary words; credentials are long.
  if (secret.size() < 4) return;
  // The 3 is the length of kMask and must change with it; the search resumes behind the inserted
  // mask.
  for (size_t pos = text.find(secret); pos != std::wstring::npos;
       pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), kMask);
  }
}

// "a=1&b=2" to "a=***&b=***".
std::wstring MaskValues(const std::wstring& part) {
  std::wstring out;
  size_t pos = 0;
  // The "<=" lets a trailing "&" yield one last empty pair, so "a=1&" becomes "a=***&". A part
  // without "=" is masked whole.
  while (pos <= part.size()) {
    size_t end = part.find(L'&', pos);
    if (end == std::wstring::npos) end = part.size();
    std::wstring pair = part.substr(pos, end - pos);
    size_t eq = pair.find(L'=');
    if (!out.empty() || pos > 0) out += L'&';
    out += eq == std::wstring::npos ? (pair.empty() ? pair : std::wstring(kMask))
                                    : pair.substr(0, eq + 1) + kMask;
    pos = end + 1;
  }
  return out;
}

}  // namespace

void FrontendLog(int level, const wchar_t* module, const wchar_t* function, const wchar_t* format,
                 ...) {
  CZentStringW text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  VurUrar::CDiskLog::LogThreadSafeNonVA(L"", 0, function, level, module, text.GetString());
  std::lock_guard<std::mutex> guard(ObserverLock());
  // Runs with the lock held, so an observer that logs or replaces itself would deadlock on the
  // non-recursive mutex.
  if (Observer()) Observer()(module ? module : L"", text.Std());
}

CZentStringW MaskUrlForLog(const CZentStringW& url) {
  std::wstring text = url.Std();
  // Done first over the whole address, since a credential in the path is not reached by the
  // masking below.
  for (const std::wstring& secret : KnownSecrets()) ReplaceAll(text, secret);
  size_t query = text.find_first_of(L"?#");
  if (query == std::wstring::npos) return CZentStringW(text);
  std::wstring head = text.substr(0, query + 1);
  std::wstring rest = text.substr(query + 1);
  // A "#" ends the query only when "?" came first: "x?a=1#b=2" becomes "x?a=***#b=***". After a
  // leading "#" the rest is all fragment.
  size_t hash = head.back() == L'?' ? rest.find(L'#') : std::wstring::npos;
  if (hash == std::wstring::npos) return CZentStringW(head + MaskValues(rest));
  return CZentStringW(head + MaskValues(rest.substr(0, hash)) + L"#" +
                      MaskValues(rest.substr(hash + 1)));
}

CZentStringW MaskSecretForLog(const CZentStringW& secret) {
  CZentStringW text;
  // Only the length is shown: 8 characters give "***(8)" and an empty secret gives "(0)".
  text.Format(L"%ls(%d)", secret.IsEmpty() ? L"" : kMask, secret.GetLength());
  return text;
}

void SetLogObserverForTesting(LogObserver observer) {
  std::lock_guard<std::mutex> guard(ObserverLock());
  Observer() = std::move(observer);
}

}  // namespace Tavkit

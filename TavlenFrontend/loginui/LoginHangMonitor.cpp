// The login window's hang monitor and its configuration.
#include "TavlenFrontend/loginui/LoginHangMonitor.h"

#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "platform/win/thread_name.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/win/codepage.h"

namespace VurUrar {
namespace GUI {

namespace {

// The defaults of the two settings.
const char kDefaultReportUrl[] = "https://hang-report.zenvoro.com/api/5851049/minidump/";
const char kDefaultReportKey[] = "3f1c9a27d84e4b6c9e0a5d7b2c8f6e41";

// The length is tested first, so an empty setting fails here and LoginHangConfig falls back to the
// default. Upper-case hexadecimal digits fail too: a key with "A" in it is refused as a whole.
bool IsReportKey(const std::string& key) {
  if (key.size() != 32) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An https address without characters that would change the JSON text or the query.
bool IsReportUrl(const std::string& url) {
  if (url.compare(0, 8, "https://") != 0 || url.size() <= 8 || url.size() > 512) return false;
  // The unsigned char matters: bytes of a non-ASCII character come out as 0x80 and up and are
  // refused, where a signed char would be negative. '?' and '#' are refused because
  // DefaultHangConfig appends its own query.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '?' || c == '#') return false;
  return true;
}

// Returns an empty string when the service, the section or the value is missing. Callers cannot
// tell these cases apart and treat them all as a malformed value.
std::string Setting(const char* name) {
  CZentComPtr<IZentSettingService> settings;
  Util::Core::GetService(__uuidof(IZentSettingService), &settings);
  CZentComPtr<IZentRegistryKey> section;
  if (!settings || FAILED(settings->OpenSection("platform", FALSE, &section)) || !section)
    return std::string();
  BSTR value = nullptr;
  std::string text;
  if (section->GetString(name, &value) == S_OK && value)
    text = winplat::WideToUtf8(std::wstring(value, SysStringLen(value)));
  // Reached on failure as well; SysFreeString accepts null.
  SysFreeString(value);
  return text;
}

}  // namespace

// Both values are pasted in without JSON escaping, so a caller must pass text of the form that
// IsReportUrl and IsReportKey accept.
std::string DefaultHangConfig(const std::string& reportUrl, const std::string& key) {
  return "{\"enable\": true,\"uin_reg\":\"[0-9]*[0-9]$\",\"max_report_times\":50,"
         "\"hung_time\":3000,\"upload_interval\":2000,\"idle_interval\":10000,"
         "\"report_url\":\"" +
         reportUrl + "?sentry_key=" + key + "\"}";
}

std::string LoginHangConfig() {
  std::string stored;
  if (CHungConfigDB* db = CHungConfigDB::GetSingletonPtr()) {
    if (db->GetHungConfig(stored) && !stored.empty()) return stored;
  }
  std::string url = Setting("HangReportUrl"), key = Setting("HangReportKey");
  // Address and key fall back separately: a good address with a malformed key gives that address
  // with the built-in key.
  if (!IsReportUrl(url)) url = kDefaultReportUrl;
  if (!IsReportKey(key)) key = kDefaultReportKey;
  return DefaultHangConfig(url, key);
}

void CLoginHangMonitor::Start(void* window) {
  m_config = LoginHangConfig();
  m_monitor = std::make_shared<CHungCollect>(m_config);
  // The desktop's sleep reaches the monitor that runs then; none after Stop.
  if (CDiskTrayMgr* tray = CDiskTrayMgr::GetSingletonPtr()) {
    // The subscription holds a weak reference, so it does not keep the monitor alive. Once Stop
    // has dropped the monitor, lock() yields null and the notification does nothing.
    std::weak_ptr<CHungCollect> current = m_monitor;
    tray->SubscribeSuspendNotify([current](bool suspended) {
      if (std::shared_ptr<CHungCollect> monitor = current.lock()) monitor->OnSystemSuspend(suspended);
    });
  }
  // Records the calling thread as the one to watch, so Start has to be called on the UI thread.
  m_monitor->SetMainThreadId(GetCurrentThreadId());
  m_monitor->StartMonitor(window, 0, "LoginMonitorThread");
}

void CLoginHangMonitor::Stop() {
  if (!m_monitor) return;
  // Exit is called explicitly because a suspend callback may hold a shared reference for a moment,
  // in which case reset() would not be the last release.
  m_monitor->Exit();
  m_monitor.reset();
}

void CLoginHangMonitor::OnSystemSuspend(bool suspended) {
  if (m_monitor) m_monitor->OnSystemSuspend(suspended);
}

}  // namespace GUI
}  // namespace VurUrar

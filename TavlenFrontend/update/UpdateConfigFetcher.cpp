/*
 * Fetches a JSON list of update offers and gives the caller the first one that suits this build
 * and user. QueryUpdateInfo stores the callback under a new key and starts an asynchronous GET;
 * OnRequestComplete takes the callback out again and passes it the parsed result. Parsing narrows
 * from the whole body to the list to a single entry. The callback map and key counter are guarded
 * by m_lock, while m_alive tells late completions whether the fetcher still exists.
 */
#include "TavlenFrontend/update/UpdateConfigFetcher.h"

#include <json/reader.h>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "base/MessageLoop.h"
#include "common/ConfigBase.h"
#include "common/ConfigCenter.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

namespace {

const char kBuildVersion[] = "3.0.0.688";
// 1 << 20 is 1048576 bytes; a body of exactly that size is still parsed.
constexpr size_t kMaxDocumentBytes = 1 << 20;
const char kSettingsSection[] = "platform";
const char kUrlSetting[] = "UpdateConfigUrl";
const char kTestUrlSetting[] = "UpdateConfigTestUrl";
const char kDefaultUrl[] =
    "https://static.tavlen.zenvoro.com/7c2a6d1e0f9b4c58a3e1d2f4b6c8a0e1/"
    "4f1e9d3c2b7a4e6f8d0c1b2a3f4e5d6c/KalderWin";
const char kDefaultTestUrl[] =
    "https://static-test.tavlen.zenvoro.com/7c2a6d1e0f9b4c58a3e1d2f4b6c8a0e1/"
    "4f1e9d3c2b7a4e6f8d0c1b2a3f4e5d6c/KalderWin";

void Log(const wchar_t* format, ...) {
  wchar_t buffer[1024];
  va_list args;
  va_start(args, format);
  vswprintf(buffer, sizeof buffer / sizeof buffer[0], format, args);
  va_end(args);
  Tavkit::FrontendLog(1, L"ClientUpdateManager", L"UpdateConfigFetcher", L"%ls", buffer);
}

// The answer of a check that could not start, given while the fetcher lives.
class FailedCheckTask : public CTask {
 public:
  FailedCheckTask(UpdateConfigFetcher::Callback callback, std::weak_ptr<bool> alive)
      : m_callback(std::move(callback)), m_alive(std::move(alive)) {}
  void Run() override {
    std::shared_ptr<bool> living = m_alive.lock();
    // The flag is gone or false once the fetcher has been destroyed, and the callback is then
    // dropped.
    if (!living || !*living) return;
    UpdateInfo failed;
    failed.failed = true;
    m_callback(failed);
  }

 private:
  UpdateConfigFetcher::Callback m_callback;
  std::weak_ptr<bool> m_alive;
};

// JSON numbers, booleans as 0/1, anything else 0; reals are cut toward zero.
int64_t ReadInteger(const Json::Value& v) {
  if (v.isBool()) return v.asBool() ? 1 : 0;
  if (v.isInt64()) return v.asInt64();
  if (v.isUInt64()) return static_cast<int64_t>(v.asUInt64());
  if (v.isDouble()) {
    const double d = v.asDouble();
    // Converting a double outside the int64 range is undefined in C++, so values near the limit
    // give 0, as does NaN, the one value that differs from itself.
    if (d >= 9.2e18 || d <= -9.2e18 || d != d) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Reads a text setting. A missing service, section or value gives the fallback, and so does a
// value stored as an empty string.
std::string Setting(const char* name, const char* fallback) {
  CZentComPtr<IZentSettingService> settings;
  CZentComPtr<IZentRegistryKey> section;
  BSTR value = nullptr;
  std::string result = fallback;
  if (SUCCEEDED(Util::Core::GetService(ZentSettingServiceId(), &settings)) && settings &&
      SUCCEEDED(settings->OpenSection(kSettingsSection, FALSE, &section)) && section &&
      SUCCEEDED(section->GetString(name, &value)) && value && *value)
    result = Util::Convert::Utf8FromWS(value).GetString();
  SysFreeString(value);
  return result;
}

CZentStringW Wide(const std::string& s) { return Util::Convert::Utf8ToWS(s.c_str()); }

}  // namespace

// ---- versions -----------------------------------------------------------------------------------

bool DottedVersion::Parse(const std::string& text, DottedVersion* version) {
  int64_t parts[4] = {};
  int count = 0;
  size_t i = 0;
  while (count < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    int64_t v = 0;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (++digits > 9) return false;
      v = v * 10 + (text[i++] - '0');
    }
    parts[count++] = v;
    if (count < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  *version = DottedVersion{parts[0], parts[1], parts[2], parts[3]};
  return true;
}

bool DottedVersion::operator>=(const DottedVersion& o) const {
  if (major != o.major) return major > o.major;
  if (minor != o.minor) return minor > o.minor;
  if (third != o.third) return third > o.third;
  return build >= o.build;
}

int64_t UpdateConfigFetcher::VersionNumber(const DottedVersion& v) {
  // Computed in 64 bits: "3.1.0.700" is 30100700, and no version wraps into a negative number.
  return (v.major * 1000 + v.minor * 10 + v.third) * 10000 + v.build;
}

// ---- the query --------------------------------------------------------------------------------------

UpdateConfigFetcher::UpdateConfigFetcher() : m_alive(std::make_shared<bool>(true)) {}

// Clearing the flag makes completions and tasks that arrive later return without touching this
// object.
UpdateConfigFetcher::~UpdateConfigFetcher() {
  *m_alive = false;
  std::lock_guard<std::mutex> g(m_lock);
  m_callbacks.clear();
}

std::string UpdateConfigFetcher::ConfigUrl(bool testEnvironment) {
  return testEnvironment ? Setting(kTestUrlSetting, kDefaultTestUrl)
                         : Setting(kUrlSetting, kDefaultUrl);
}

int32_t UpdateConfigFetcher::NextKey() {
  std::lock_guard<std::mutex> g(m_lock);
  return ++m_nextKey;
}

void UpdateConfigFetcher::AddCallback(int32_t key, Callback callback) {
  std::lock_guard<std::mutex> g(m_lock);
  m_callbacks[key] = std::move(callback);
}

// Finds and removes the callback under one lock, so a key yields its callback at most once and an
// unknown key yields an empty one.
UpdateConfigFetcher::Callback UpdateConfigFetcher::RemoveCallback(int32_t key) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_callbacks.find(key);
  if (it == m_callbacks.end()) return Callback();
  Callback callback = std::move(it->second);
  m_callbacks.erase(it);
  return callback;
}

void UpdateConfigFetcher::QueryUpdateInfo(Callback callback) {
  const std::string url = ConfigUrl(CConfigBase::IsTestEnv() != 0);
  // Stored first: the completion may come before the start call returns.
  const int32_t key = NextKey();
  AddCallback(key, std::move(callback));
  std::weak_ptr<bool> alive = m_alive;
  auto* completion = new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(
      [this, alive, key](int32_t, ZENTHTTPRESPONSE result) {
        // The completion can outlive the fetcher, so the flag is tested before anything reaches
        // through this.
        std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living) return;
        const char* body = ZentGetHttpBody(result);
        const int32_t length = ZentGetHttpBodyLen(result);
        std::string text;
        // The body is copied by its length, so it need not end in a zero; a missing body becomes
        // empty text.
        if (body && length > 0) text.assign(body, static_cast<size_t>(length));
        OnRequestComplete(key, ZentIsSuccess(result) != 0, ZentGetErrorCode(result), text);
      });
  // Non-zero means the request started, and the completion above will deliver the answer.
  if (ZentAsyncGet(url.c_str(), "", completion, nullptr, nullptr, nullptr, false) != 0) return;
  // Refused: no reply will come, so the caller hears of the failed check on a later turn.
  Callback refused = RemoveCallback(key);
  CMessageLoop* loop = CMessageLoop::Current();
  if (!refused || !loop) return;
  // Posting instead of calling keeps the callback from running inside QueryUpdateInfo, where the
  // caller may not expect it yet.
  loop->PostTask(new FailedCheckTask(std::move(refused), alive));
}

void UpdateConfigFetcher::OnRequestComplete(int32_t key, bool success, int32_t error,
                                            const std::string& body) {
  // The callback is out of the map and the lock released before it runs, so it may start another
  // query itself.
  Callback callback = RemoveCallback(key);
  if (!callback) return;
  UpdateInfo info = ParseResponse(success, error, body);
  callback(info);
}

UpdateInfo UpdateConfigFetcher::ParseResponse(bool success, int32_t error, const std::string& body) {
  UpdateInfo failed;
  failed.failed = true;
  if (!success) {
    // Only the first 256 bytes of the body go into the log line.
    Log(L"请求升级信息失败 %ls, err %d", Wide(body.substr(0, 256)).GetString(), error);
    return failed;
  }
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["stackLimit"] = 64;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Size is tested first, so an oversized body never reaches the parser.
  if (body.size() > kMaxDocumentBytes ||
      !reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    Log(L"rsp body 解析失败");
    return failed;
  }
  return ParseConfigs(root);
}

UpdateInfo UpdateConfigFetcher::ParseConfigs(const Json::Value& root) {
  // Looking up a key is valid only on a JSON object or null. A document of another shape, or
  // without the list, counts as having no offer rather than as a failed check.
  if (!root.isObject()) return UpdateInfo();
  const Json::Value& list = root["update_info_list"];
  if (list.isNull()) return UpdateInfo();
  if (!list.isArray()) return UpdateInfo();
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    UpdateInfo info = ParseUpdateConfig(list[i]);
    // The order of the list matters: the first entry with a non-zero type wins and later ones are
    // not read.
    if (info.type != 0) return info;
  }
  return UpdateInfo();
}

UpdateConfig UpdateConfigFetcher::ToUpdateConfig(const Json::Value& entry) {
  UpdateConfig c;
  if (!entry.isObject()) return c;
  // Fields of the wrong JSON type are ignored and keep their defaults, so "force": "true" as a
  // string does not set the flag.
  auto flag = [&](const char* key, bool* out) {
    if (entry[key].isBool()) *out = entry[key].asBool();
  };
  auto text = [&](const char* key, std::string* out) {
    if (entry[key].isString()) *out = entry[key].asString();
  };
  flag("force", &c.force);
  flag("manual", &c.manual);
  flag("auto", &c.autoUpdate);
  text("url", &c.url);
  text("app_min_version", &c.app_min_version);
  text("app_max_version", &c.app_max_version);
  text("version", &c.version);
  text("message", &c.message);
  text("hash", &c.hash);
  c.uid_modulus = ReadInteger(entry["uid_modulus"]);
  const Json::Value& results = entry["uid_modulo_result"];
  if (results.isArray())
    for (Json::ArrayIndex i = 0; i < results.size(); ++i)
      c.uid_modulo_result.insert(ReadInteger(results[i]));
  return c;
}

// Checks one entry in turn for a URL, a fitting version and, if asked for, the user's group. A
// failed check returns a default UpdateInfo, which ParseConfigs passes over.
UpdateInfo UpdateConfigFetcher::ParseUpdateConfig(const Json::Value& entry) {
  const UpdateConfig c = ToUpdateConfig(entry);
  if (c.url.empty()) {
    Log(L"ParseUpdateConfig failed , url is empty");
    return UpdateInfo();
  }
  UpdateInfo candidate;
  candidate.url = c.url;
  candidate.version = c.version;
  candidate.message = c.message;
  candidate.hash = c.hash;
  const CZentStringW min = Wide(c.app_min_version), max = Wide(c.app_max_version),
                     target = Wide(c.version);
  if (!CheckVersionRange(min.Std(), max.Std(), target.Std())) {
    Log(L"ParseUpdateConfig failed, version not match, mini (%ls), max (%ls), dst (%ls)",
        min.GetString(), max.GetString(), target.GetString());
    return UpdateInfo();
  }
  DottedVersion v;
  if (!DottedVersion::Parse(c.version, &v)) {
    Log(L"ParseUpdateConfig failed, dst version empty");
    return UpdateInfo();
  }
  candidate.version_number = VersionNumber(v);
  // Limits an offer to part of the users. With modulus 10 and results 3 and 7, account 12343
  // leaves 3 and is offered the update, while 12345 leaves 5 and is not. A zero modulus or an
  // empty result list offers it to everyone.
  if (c.uid_modulus != 0 && !c.uid_modulo_result.empty()) {
    CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
    if (!centre) {
      Log(L"ParseUpdateConfig failed, CConfigCenter empty");
      return UpdateInfo();
    }
    const int64_t uin = centre->GetUin();
    // Zero counts as no account, so an offer limited to certain users is refused rather than
    // matched against remainder 0.
    if (uin == 0) {
      Log(L"ParseUpdateConfig failed, uin is 0");
      return UpdateInfo();
    }
    const int64_t r = static_cast<int32_t>(uin % c.uid_modulus);
    if (!c.uid_modulo_result.count(r)) {
      Log(L"ParseUpdateConfig failed, uin not match modulus (%lld), uin (%lld)",
          static_cast<long long>(c.uid_modulus), static_cast<long long>(uin));
      return UpdateInfo();
    }
    candidate.type = GetUpdateType(c);
    return candidate;
  }
  candidate.type = GetUpdateType(c);
  Log(L"ParseUpdateConfig success, type %d", candidate.type);
  return candidate;
}

// When several flags are set, force comes before auto and auto before manual. With none set the
// type is 0, and ParseConfigs moves on to the next entry.
int32_t UpdateConfigFetcher::GetUpdateType(const UpdateConfig& c) {
  if (c.force) return 1;
  if (c.autoUpdate) return 3;
  if (c.manual) return 2;
  return 0;
}

bool UpdateConfigFetcher::CheckVersionRange(const std::wstring& min, const std::wstring& max,
                                            const std::wstring& target) {
  DottedVersion build, dst, lo, hi;
  if (!DottedVersion::Parse(kBuildVersion, &build) ||
      !DottedVersion::Parse(Util::Convert::Utf8FromWS(target).GetString(), &dst))
    return false;
  if (build >= dst) return false;
  const bool hasMin = DottedVersion::Parse(Util::Convert::Utf8FromWS(min).GetString(), &lo);
  const bool hasMax = DottedVersion::Parse(Util::Convert::Utf8FromWS(max).GetString(), &hi);
  // Both limits are inclusive and apply to the running build, not to the target. A limit that is
  // empty or does not parse counts as absent, so with neither present every older build qualifies.
  if (hasMin && hasMax) return build >= lo && hi >= build;
  if (hasMin) return build >= lo;
  if (hasMax) return hi >= build;
  return true;
}

}  // namespace VurUrar

#pragma once
// Asks the service's configuration host whether a newer client is offered to this account: one
// JSON document over HTTPS, the first entry of its "update_info_list" that fits this build and
// this account, handed to the caller's callback as an UpdateInfo (type 0: nothing offered).
//
//   fetcher.QueryUpdateInfo([](UpdateInfo info) { ... });   // the callback runs on the UI loop
//
// The addresses are settings (section "platform", "UpdateConfigUrl" and "UpdateConfigTestUrl";
// the test one while the test-environment marker exists), defaulting to the service's host.
// The callback is stored before the request starts, under the table's lock, so a completion
// that comes at once still finds it.  A fetcher that is gone drops later replies.  A request
// that cannot even start is answered as a failed check on a later turn of the caller's loop.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <json/value.h>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {

struct UpdateInfo {
  int32_t type = 0;  // 0 none, 1 forced, 2 manual, 3 automatic
  // No usable answer came (no connection, an HTTP failure, a document that does not parse):
  // the check failed, which is not the same as "nothing offered".
  bool failed = false;
  std::string url;
  std::string version;
  int64_t version_number = 0;
  std::string message;
  std::string hash;
};

struct UpdateConfig {
  bool force = false;
  bool manual = false;
  bool autoUpdate = false;
  std::string url;
  std::string app_min_version;
  std::string app_max_version;
  std::string version;
  std::string message;
  std::string hash;
  int64_t uid_modulus = 0;
  std::set<int64_t> uid_modulo_result;
};

// A dotted version of four numbers ("3.0.0.688"); false for anything else.
struct DottedVersion {
  int64_t major = 0, minor = 0, third = 0, build = 0;
  static bool Parse(const std::string& text, DottedVersion* version);
  bool operator>=(const DottedVersion& other) const;
};

class TAVLEN_FRONTEND_EXPORT UpdateConfigFetcher {
 public:
  typedef std::function<void(UpdateInfo)> Callback;

  UpdateConfigFetcher();
  ~UpdateConfigFetcher();
  UpdateConfigFetcher(const UpdateConfigFetcher&) = delete;
  UpdateConfigFetcher& operator=(const UpdateConfigFetcher&) = delete;

  void QueryUpdateInfo(Callback callback);
  // The address asked: the setting, else the built-in default.
  static std::string ConfigUrl(bool testEnvironment);

  UpdateInfo ParseResponse(bool success, int32_t error, const std::string& body);
  UpdateInfo ParseConfigs(const Json::Value& root);
  UpdateInfo ParseUpdateConfig(const Json::Value& entry);
  static UpdateConfig ToUpdateConfig(const Json::Value& entry);
  static bool CheckVersionRange(const std::wstring& min, const std::wstring& max,
                                const std::wstring& target);
  static int32_t GetUpdateType(const UpdateConfig& config);
  static int64_t VersionNumber(const DottedVersion& v);

 private:
  void OnRequestComplete(int32_t id, bool success, int32_t error, const std::string& body);
  int32_t NextKey();
  void AddCallback(int32_t key, Callback callback);
  Callback RemoveCallback(int32_t key);

  std::mutex m_lock;
  std::map<int32_t, Callback> m_callbacks;
  int32_t m_nextKey = 0;
  std::shared_ptr<bool> m_alive;
};

}  // namespace VurUrar

#pragma once
// Classes of the UI-process build of the common services: the hang monitor, the log upload
// and the advertising manager.
//
// CHungCollect: the hang monitor library does not exist on this platform; the monitor takes its
// calls, does nothing and says so once in the log.
// LogTransporter: uploads the client's log files to the stash that the service names, over
// HTTPS only, through the HTTP client library (TavlenFetch) or an upload function put in its
// place (SetUploader); without either, nothing is sent and the log says why.
// CNvAdManager: the advertisement comes from a local file the user or a test provides,
// "advertising.json" in the product's data folder; without one nothing is delivered and the bar
// stays away.  Reports go to the log.
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win/win_types.h"

namespace VurUrar {

class CHungCollect {
 public:
  explicit CHungCollect(const std::string& config);
  void SetMainThreadId(uint64_t threadId) { m_threadId = threadId; }
  long StartMonitor(void* window, uint64_t account, const std::string& threadName);
  // While the machine sleeps nothing counts as a hang.
  long OnSystemSuspend(bool suspended) {
    m_suspended = suspended;
    return 0;
  }
  bool IsSuspended() const { return m_suspended; }
  long Exit() { return 0; }

 private:
  std::string m_config;
  uint64_t m_threadId = 0;
  std::atomic<bool> m_suspended{false};
};

class CHungConfigDB {
 public:
  CHungConfigDB();
  ~CHungConfigDB();
  static CHungConfigDB* GetSingletonPtr();
  // Keeps the configuration text for the monitor (in memory: the monitor reads it in-process).
  int SetHungConfig(const std::string& config);
  // 1 and the text when one was set.
  int GetHungConfig(std::string& config);

 private:
  std::mutex m_lock;
  std::string m_config;
};

struct StashInfo {
  std::string secrect_id;
  std::string secret_key;
  std::string access_token;
  std::string region;
  std::string bucket_name;
  std::string path;
};

class LogTransporter {
 public:
  typedef std::vector<std::pair<std::string, std::string>> Headers;
  // Sends one file's bytes with POST to an https URL; true when the server took it.
  typedef std::function<bool(const std::string& url, const Headers& headers,
                             const std::string& body)>
      Uploader;
  // Replaces the upload function (null: the built-in one, which goes through the HTTP client
  // library when the build has it, else none).
  static void SetUploader(Uploader uploader);
  // The upload address, a $NAME$ template over BUCKET, REGION, PATH, UIN and FILE.  Only an
  // address that starts with "https://" is used.
  static void SetAddressTemplate(const std::wstring& templ);
  // The log folder to send (default: the common log's folder).
  static void SetLogFolderForTesting(const std::string& folder);

  LogTransporter() = default;
  // Waits for an upload that is still running.
  ~LogTransporter();
  LogTransporter(const LogTransporter&) = delete;
  LogTransporter& operator=(const LogTransporter&) = delete;

  // Starts sending every "*.tlg" file of the log folder (each at most 32 MiB) on a thread of
  // the transporter's own, so the UI never waits for the network.  The number of files to send,
  // or -1 when nothing is started: no upload function, incomplete credentials, an address that
  // is not https, or an upload of this transporter still running.
  int TransportLog(const StashInfo& info, uint64_t uin);
  // Waits for the running upload; the number of files the server took (0 when none ran).
  int WaitForTransport();

 private:
  struct Job {
    std::string url;
    Headers headers;
    std::string path;
  };
  void RunJobs(Uploader uploader, std::vector<Job> jobs);

  std::mutex m_lock;
  std::thread m_worker;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_sent{0};
};

struct CNvBarConfig {
  std::wstring image;
  std::string description;  // UTF-8
  std::string buttonText;   // UTF-8
  std::string url;          // UTF-8
  uint32_t descriptionStyle = 0;
  uint32_t buttonStyle = 0;
  BOOL Right() const { return !url.empty() && !description.empty() ? TRUE : FALSE; }
};

// The advertisement of the main window's bar, read from a JSON object in a local file:
//
//   {"description": "...", "button": "...", "url": "https://...", "image": "platformtheme:...",
//    "descriptionStyle": 0, "buttonStyle": 0}
//
// The file is at most kMaxFileBytes; the texts at most kMaxTextBytes of UTF-8 each; the address
// http or https; the image only a theme reference ("platformtheme:", no "..") and left out
// otherwise.  A file that breaks any of this delivers nothing.
class CNvAdManager {
 public:
  static constexpr size_t kMaxFileBytes = 16 * 1024;
  static constexpr size_t kMaxTextBytes = 512;
  typedef std::function<void(std::shared_ptr<CNvBarConfig>)> Callback;

  CNvAdManager();
  // A delivery still waiting for the loop is dropped.
  ~CNvAdManager();
  CNvAdManager(const CNvAdManager&) = delete;
  CNvAdManager& operator=(const CNvAdManager&) = delete;

  // Reads the file on the next turn of the calling thread's loop and calls back there with its
  // advertisement when it holds a usable one (never after this manager is gone).
  void FetchNalvoAd(Callback callback);
  void ReportNalvoAd(int code);

  // "<product data folder>/advertising.json".
  static std::string ConfigPath();
  // The advertisement a file's bytes give; null when they give none.
  static std::shared_ptr<CNvBarConfig> ParseConfig(const std::string& bytes);

 private:
  std::shared_ptr<bool> m_alive;
};

}  // namespace VurUrar

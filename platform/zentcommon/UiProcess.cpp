// The hang monitor stand-in, the hang configuration store, the log upload and the advertisement.
#include "platform/zentcommon/UiProcess.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <json/json.h>

#include "base/DiskUtilFile.h"
#include "base/MessageLoop.h"
#include "common/DiskLog.h"
#include "platform/win/codepage.h"
#include "platform/win/shell.h"
#include "platform/zentcommon/ZentText.h"
#ifdef TAVLEN_ZENT_WITH_FETCH
#include "TavlenFetch/TavlenFetch.h"
#endif

namespace VurUrar {
namespace {

// 32 << 20 is 33554432 bytes (32 MiB). It bounds both the file read in RunJobs and the body that
// the built-in uploader accepts.
const size_t kMaxLogFileBytes = 32u << 20;

// The text goes through "%ls" as an argument, so percent signs in it are not read as format
// directives.
void Log(int level, const std::wstring& text) {
  CDiskLog::LogThreadSafe(L"UiProcess.cpp", __LINE__, L"UiProcess", level, L"UiProcess", L"%ls",
                          text.c_str());
}

// Settings shared by all transporters in the process. An empty uploader or folder selects the
// default when TransportLog runs.
struct TransportSettings {
  std::mutex lock;
  LogTransporter::Uploader uploader;
  std::wstring address = L"https://$BUCKET$.$REGION$.stash.zenvoro.com/$PATH$/$UIN$/$FILE$";
  std::string folder;
};

TransportSettings& Settings() {
  // Allocated once and not deleted, so it stays valid for transporters used or destroyed while
  // statics are being torn down.
  static TransportSettings* settings = new TransportSettings;
  return *settings;
}

// Two lower-case digits for each byte, high nibble first: the 32-byte SHA-256 digest gives 64
// characters, and a byte 0x0A gives "0a".
std::string HmacHex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A regular file's bytes, when it holds at most `limit` of them.
bool ReadBounded(const std::string& path, size_t limit, std::string* body) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit)
    return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  // Asks for one byte more than the limit, because the file may grow after stat. A read that fills
  // the extra byte shows that it did, and the final check rejects it.
  body->assign(limit + 1, '\0');
  file.read(&(*body)[0], static_cast<std::streamsize>(limit + 1));
  body->resize(static_cast<size_t>(file.gcount()));
  return body->size() <= limit;
}

// The HTTP client library's synchronous POST, run on the transporter's own thread.
LogTransporter::Uploader BuiltinUploader() {
#ifdef TAVLEN_ZENT_WITH_FETCH
  return
      [](const std::string& url, const LogTransporter::Headers& headers, const std::string& body) {
        // An empty log file is not posted here and so does not count as sent.
        if (body.empty() || body.size() > kMaxLogFileBytes) return false;
        std::string text;
        for (const auto& h : headers) text += h.first + ": " + h.second + "\r\n";
        text += "Content-Type: application/octet-stream\r\n";
        ZENTHTTPRESPONSE result =
            ZentSyncPost(url.c_str(), text.c_str(), body.data(), static_cast<int32_t>(body.size()),
                         nullptr, nullptr, nullptr);
        int32_t code = result ? ZentGetHttpCode(result) : 0;
        return result && ZentIsSuccess(result) && code >= 200 && code < 300;
      };
#else
  return nullptr;
#endif
}

// The most recently constructed store, or null.
std::atomic<CHungConfigDB*> g_hungConfig{nullptr};
std::atomic<bool> g_hungReported{false};

}  // namespace

CHungCollect::CHungCollect(const std::string& config) : m_config(config) {}

long CHungCollect::StartMonitor(void* window, uint64_t account, const std::string& threadName) {
  // exchange returns the previous value, so one caller in the whole process logs, even if several
  // threads start monitors at once.
  if (!g_hungReported.exchange(true)) {
    Log(1, L"hang monitor not available on this platform; " + winplat::Utf8ToWide(threadName) +
               L" is not watched");
  }
  return 0;
}

CHungConfigDB::CHungConfigDB() { g_hungConfig = this; }
CHungConfigDB::~CHungConfigDB() {
  CHungConfigDB* self = this;
  // Clears the pointer only if it still names this object. If A and then B are constructed,
  // destroying A leaves B in place; destroying B leaves null, not A.
  g_hungConfig.compare_exchange_strong(self, nullptr);
}
CHungConfigDB* CHungConfigDB::GetSingletonPtr() { return g_hungConfig.load(); }

int CHungConfigDB::SetHungConfig(const std::string& config) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_config = config;
  return 1;
}

int CHungConfigDB::GetHungConfig(std::string& config) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Setting an empty text is the same as setting none: the result is 0 and the caller's string is
  // left untouched.
  if (m_config.empty()) return 0;
  config = m_config;
  return 1;
}

// Takes effect at the next TransportLog; an upload already running keeps the function it was
// started with.
void LogTransporter::SetUploader(Uploader uploader) {
  std::lock_guard<std::mutex> guard(Settings().lock);
  Settings().uploader = std::move(uploader);
}

void LogTransporter::SetAddressTemplate(const std::wstring& templ) {
  std::lock_guard<std::mutex> guard(Settings().lock);
  Settings().address = templ;
}

void LogTransporter::SetLogFolderForTesting(const std::string& folder) {
  std::lock_guard<std::mutex> guard(Settings().lock);
  Settings().folder = folder;
}

// The worker uses this object's members, and destroying a joinable std::thread ends the process,
// so the join must come first.
LogTransporter::~LogTransporter() { WaitForTransport(); }

// Joins while holding m_lock. That cannot deadlock because RunJobs does not take this lock, but a
// TransportLog call from another thread blocks here until the upload ends. Later calls return the
// same count until a new upload starts.
int LogTransporter::WaitForTransport() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_worker.joinable()) m_worker.join();
  return m_sent.load();
}

// Prepares every URL and header on the calling thread, then hands the finished jobs to the worker.
// The files themselves are opened later, in RunJobs.
int LogTransporter::TransportLog(const StashInfo& info, uint64_t uin) {
  Uploader uploader;
  std::wstring address;
  std::string folder;
  {
    // The settings are copied under their lock so that the worker needs no access to them.
    std::lock_guard<std::mutex> guard(Settings().lock);
    uploader = Settings().uploader ? Settings().uploader : BuiltinUploader();
    address = Settings().address;
    folder = Settings().folder;
  }
  if (folder.empty()) folder = winplat::WideToUtf8(CDiskLog::GetLogFilePath());
  if (!uploader) {
    Log(1, L"TransportLog: no HTTP uploader in this build, the log is not sent");
    return -1;
  }
  if (info.secrect_id.empty() || info.secret_key.empty() || info.bucket_name.empty()) {
    Log(1, L"TransportLog: stash credentials incomplete");
    return -1;
  }
  DIR* dir = opendir(folder.c_str());
  if (!dir) {
    Log(1, L"TransportLog: no log folder");
    return -1;
  }
  std::vector<std::string> files;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The length test requires at least one character before the suffix: "a.tlg" passes, ".tlg"
    // does not.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tlg") == 0) files.push_back(name);
  }
  closedir(dir);

  std::vector<Job> jobs;
  for (const std::string& name : files) {
    CFmtString fmt;
    fmt.PropertyStr(L"BUCKET",
                    Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.bucket_name).c_str(), TRUE));
    fmt.PropertyStr(L"REGION",
                    Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.region).c_str(), TRUE));
    fmt.PropertyStr(L"PATH",
                    Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.path).c_str(), FALSE));
    fmt.PropertyDWord(L"UIN", uin, L"%llu");
    fmt.PropertyStr(L"FILE", Util::Encode::EncodeUrl(winplat::Utf8ToWide(name).c_str(), TRUE));
    Job job;
    job.url = winplat::WideToUtf8(fmt.DoFormat(address.c_str()).Std());
    // Checked on the formatted result, since the template can be replaced. One refusal abandons
    // the whole batch before anything is sent.
    if (job.url.compare(0, 8, "https://") != 0) {
      Log(1, L"TransportLog: refused, the upload address is not https");
      return -1;
    }
    size_t slash = job.url.find('/', 8);
    std::string resource = slash == std::string::npos ? "/" : job.url.substr(slash);
    job.headers = {
        {"X-Stash-Id", info.secrect_id},
        {"X-Stash-Token", info.access_token},
        {"Authorization",
         "Stash " + info.secrect_id + ":" + HmacHex(info.secret_key, "POST\n" + resource)},
    };
    job.path = folder + "/" + name;
    jobs.push_back(std::move(job));
  }

  std::lock_guard<std::mutex> guard(m_lock);
  // Refusing here avoids the join below, which would block the caller for the length of an upload.
  if (m_running.load()) {
    Log(1, L"TransportLog: an upload is still running");
    return -1;
  }
  // A finished thread stays joinable until joined, and assigning a new thread over a joinable one
  // ends the process.
  if (m_worker.joinable()) m_worker.join();
  // Counted before jobs is moved into the thread. It is the number of files queued, which can
  // exceed the number sent.
  int count = static_cast<int>(jobs.size());
  // Both values are set before the thread starts; set afterwards, they could overwrite what a
  // quick worker had already stored.
  m_sent = 0;
  m_running = true;
  m_worker = std::thread(&LogTransporter::RunJobs, this, std::move(uploader), std::move(jobs));
  return count;
}

// Runs on the worker thread. A file that has vanished, is too large or is refused by the uploader
// is passed over, and the rest are still tried.
void LogTransporter::RunJobs(Uploader uploader, std::vector<Job> jobs) {
  int sent = 0;
  for (const Job& job : jobs) {
    std::string body;
    if (!ReadBounded(job.path, kMaxLogFileBytes, &body)) continue;
    if (uploader(job.url, job.headers, body)) ++sent;
  }
  m_sent = sent;
  Log(1, L"TransportLog: " + std::to_wstring(sent) + L" of " + std::to_wstring(jobs.size()) +
             L" log files sent");
  // Cleared last, once the count is stored and logged, because a false value lets TransportLog
  // join this thread and start another.
  m_running = false;
}

// ---- the advertisement ------------------------------------------------------------------------

namespace {

// A text field: a string of valid UTF-8 within the bound, else nothing.
bool TextField(const Json::Value& root, const char* name, std::string* out) {
  // A missing member reads as a null value, so it fails the string test like any other wrong type.
  const Json::Value& v = root[name];
  if (!v.isString()) return false;
  std::string text = v.asString();
  if (text.empty() || text.size() > CNvAdManager::kMaxTextBytes || text.find('\0') != std::string::npos)
    return false;
  // Invalid UTF-8 does not survive the trip to wide characters and back unchanged, so comparing
  // with the original detects it.
  if (Util::Convert::Utf8FromWS(Util::Convert::Utf8ToWS(text)).Std() != text) return false;
  *out = std::move(text);
  return true;
}

// Missing, negative, non-integer and too large values all become 0: 65535 is kept, 65536 is not.
uint32_t StyleField(const Json::Value& root, const char* name) {
  const Json::Value& v = root[name];
  return v.isUInt() && v.asUInt() <= 0xFFFF ? v.asUInt() : 0;
}

// Holds a weak reference to the manager's token, so a queued task does not keep the manager's
// state alive and can tell that the manager is gone.
class FetchAdTask : public CTask {
 public:
  FetchAdTask(std::weak_ptr<bool> alive, CNvAdManager::Callback callback)
      : m_alive(std::move(alive)), m_callback(std::move(callback)) {}
  void Run() override {
    // Tested when the task runs and not when it is posted, since the manager may be destroyed in
    // between.
    if (m_alive.expired() || !m_callback) return;
    const std::string path = CNvAdManager::ConfigPath();
    std::string bytes;
    if (path.empty() || !ReadBounded(path, CNvAdManager::kMaxFileBytes, &bytes)) return;
    std::shared_ptr<CNvBarConfig> config = CNvAdManager::ParseConfig(bytes);
    if (!config) {
      Log(1, L"advertising: the file holds no usable advertisement");
      return;
    }
    m_callback(std::move(config));
  }

 private:
  std::weak_ptr<bool> m_alive;
  CNvAdManager::Callback m_callback;
};

}  // namespace

CNvAdManager::CNvAdManager() : m_alive(std::make_shared<bool>(true)) {}

// Dropping the sole strong reference expires the token in each queued FetchAdTask, which then
// returns without calling back.
CNvAdManager::~CNvAdManager() { m_alive.reset(); }

std::string CNvAdManager::ConfigPath() {
  const std::string folder = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  return folder.empty() ? std::string() : folder + "/advertising.json";
}

// Description, button and address are required, and any failure among them gives null. The image
// and the styles are optional and fall back to empty and 0.
std::shared_ptr<CNvBarConfig> CNvAdManager::ParseConfig(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxFileBytes) return nullptr;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 20;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors)) return nullptr;
  } catch (const std::exception&) {  // nested deeper than the stack limit
    return nullptr;
  }
  if (!root.isObject()) return nullptr;
  auto config = std::make_shared<CNvBarConfig>();
  if (!TextField(root, "description", &config->description) ||
      !TextField(root, "button", &config->buttonText) || !TextField(root, "url", &config->url) ||
      !winplat::IsWebAddress(Util::Convert::Utf8ToWS(config->url).Std()))
    return nullptr;
  std::string image;
  // rfind with position 0 tests the prefix without searching further. An unsuitable image is
  // dropped and the advertisement is still delivered.
  if (TextField(root, "image", &image) && image.rfind("platformtheme:", 0) == 0 &&
      image.find("..") == std::string::npos)
    config->image = Util::Convert::Utf8ToWS(image).Std();
  config->descriptionStyle = StyleField(root, "descriptionStyle");
  config->buttonStyle = StyleField(root, "buttonStyle");
  return config->Right() ? config : nullptr;
}

void CNvAdManager::FetchNalvoAd(Callback callback) {
  // Without a loop on the calling thread there is nowhere to deliver, so the request ends silently
  // and the callback does not run.
  CMessageLoop* loop = CMessageLoop::Current();
  if (!loop || !callback) return;
  loop->PostTask(new FetchAdTask(m_alive, std::move(callback)), 0);
}

void CNvAdManager::ReportNalvoAd(int code) {
  Log(1, L"advertising: report " + std::to_wstring(code));
}

}  // namespace VurUrar

// The hang monitor stand-in, the hang configuration store and the log upload.
#include "platform/zentcommon/UiProcess.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "common/DiskLog.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentText.h"

namespace VurUrar {
namespace {

const size_t kMaxLogFileBytes = 32u << 20;

void Log(int level, const std::wstring& text) {
  CDiskLog::LogThreadSafe(L"UiProcess.cpp", __LINE__, L"UiProcess", level, L"UiProcess", L"%ls", text.c_str());
}

struct TransportSettings {
  std::mutex lock;
  LogTransporter::Uploader uploader;
  std::wstring address = L"https://$BUCKET$.$REGION$.stash.zenvoro.com/$PATH$/$UIN$/$FILE$";
  std::string folder;
};

TransportSettings& Settings() {
  static TransportSettings* settings = new TransportSettings;
  return *settings;
}

std::string HmacHex(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

bool ReadBounded(const std::string& path, std::string* body) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxLogFileBytes) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  body->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return body->size() <= kMaxLogFileBytes;
}

std::atomic<CHungConfigDB*> g_hungConfig{nullptr};
std::atomic<bool> g_hungReported{false};

}  // namespace

CHungCollect::CHungCollect(const std::string& config) : m_config(config) {}

long CHungCollect::StartMonitor(void* window, uint64_t account, const std::string& threadName) {
  if (!g_hungReported.exchange(true)) {
    Log(1, L"hang monitor not available on this platform; " + winplat::Utf8ToWide(threadName) + L" is not watched");
  }
  return 0;
}

CHungConfigDB::CHungConfigDB() { g_hungConfig = this; }
CHungConfigDB::~CHungConfigDB() {
  CHungConfigDB* self = this;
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
  if (m_config.empty()) return 0;
  config = m_config;
  return 1;
}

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

int LogTransporter::TransportLog(const StashInfo& info, uint64_t uin) {
  Uploader uploader;
  std::wstring address;
  std::string folder;
  {
    std::lock_guard<std::mutex> guard(Settings().lock);
    uploader = Settings().uploader;
    address = Settings().address;
    folder = Settings().folder;
  }
  if (folder.empty()) folder = winplat::WideToUtf8(CDiskLog::GetLogFilePath());
  if (!uploader) {
    Log(1, L"TransportLog: no HTTP uploader installed, the log is not sent");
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
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tlg") == 0) files.push_back(name);
  }
  closedir(dir);

  int sent = 0;
  for (const std::string& name : files) {
    CFmtString fmt;
    fmt.PropertyStr(L"BUCKET", Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.bucket_name).c_str(), TRUE));
    fmt.PropertyStr(L"REGION", Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.region).c_str(), TRUE));
    fmt.PropertyStr(L"PATH", Util::Encode::EncodeUrl(winplat::Utf8ToWide(info.path).c_str(), FALSE));
    fmt.PropertyDWord(L"UIN", uin, L"%llu");
    fmt.PropertyStr(L"FILE", Util::Encode::EncodeUrl(winplat::Utf8ToWide(name).c_str(), TRUE));
    std::string url = winplat::WideToUtf8(fmt.DoFormat(address.c_str()).Std());
    if (url.compare(0, 8, "https://") != 0) {
      Log(1, L"TransportLog: refused, the upload address is not https");
      return -1;
    }
    std::string body;
    if (!ReadBounded(folder + "/" + name, &body)) continue;
    std::string resource = url.substr(url.find('/', 8) == std::string::npos ? url.size() : url.find('/', 8));
    Headers headers = {
        {"X-Stash-Id", info.secrect_id},
        {"X-Stash-Token", info.access_token},
        {"Authorization", "Stash " + info.secrect_id + ":" + HmacHex(info.secret_key, "PUT\n" + resource)},
    };
    if (uploader(url, headers, body)) ++sent;
  }
  Log(1, L"TransportLog: " + std::to_wstring(sent) + L" of " + std::to_wstring(files.size()) + L" log files sent");
  return sent;
}

}  // namespace VurUrar

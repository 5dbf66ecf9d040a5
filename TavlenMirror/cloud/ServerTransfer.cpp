// Pull and push of file contents through the transfer SDKs, and the pull task table.
#include "cloud/CloudCodes.h"
#include "cloud/ServerRepo.h"
#include "platform/drivesdk/OrbiDownloadSDK.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"

namespace {

OrbiDownloadSDK* downloadSdk() { return OrbiDownloadSingleton<OrbiDownloadSDK>::sharedInstance(); }
OrbiRESTfulSDK* uploadSdk() { return OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance(); }

std::string lowerUtf8(const kalder::FilePath& path) {
  std::string key = path.toUtf8();
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

}  // namespace

void ServerRepo::createTransferDelegates() {}

void ServerRepo::initTransferSdks(const std::string&, const std::string&, const std::string&, const std::string&,
                                  const std::string&, const std::string&, uint32_t) {}

void ServerRepo::setTransferProxy(const std::string& host, uint32_t port, const std::string& user,
                                  const std::string& password) {
  downloadSdk()->setHTTPProxy(host, port, user, password);
  uploadSdk()->setHTTPProxy(host, port, user, password);
}

void ServerRepo::clearTransferTables() {}

void ServerRepo::fini() { uploadSdk()->fini(); }

void ServerRepo::registerPullTask(const kalder::FilePath& path, const std::string& taskId) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  pullTasks[lowerUtf8(path)] = taskId;
}

std::string ServerRepo::findPullTask(const std::string& key) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  auto it = pullTasks.find(key);
  return it == pullTasks.end() ? std::string() : it->second;
}

void ServerRepo::unregisterPullTask(const std::string& taskId) {
  std::lock_guard<std::mutex> g(pullTasksMutex);
  for (auto it = pullTasks.begin(); it != pullTasks.end(); ++it) {
    if (it->second == taskId) {
      pullTasks.erase(it);
      return;
    }
  }
}

void ServerRepo::cancelPull(const std::string& taskId) {
  Logger() << "ServerRepo::cancelPull - " << "taskID:" << taskId << Logger::endl;
  unregisterPullTask(taskId);
}

void ServerRepo::cancelPush(const std::string& taskId) {
  Logger() << "ServerRepo::cancelPush - " << "taskID:" << taskId << Logger::endl;
}

void ServerRepo::DelayPullTask(const std::string& key) {
  const std::string id = findPullTask(key);
  if (!id.empty()) downloadSdk()->Delay({id});
}

void ServerRepo::pull(kalder::AccessPromise& promise, const kalder::FileInfoPtr&, bool, bool) {
  failAccess(promise, 999, L"repository not implement.");
}

void ServerRepo::push(kalder::AccessPromise& promise, const kalder::FilePath&, const kalder::FileInfoPtr&,
                      const kalder::FileBodyPtr&, int32_t) {
  failAccess(promise, 999, L"repository not implement.");
}

#include "cloud/DownloadAdapter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <unistd.h>

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "cloud/MD5.h"
#include "cloud/SHA1.h"
#include "cloud/TransferTasks.h"
#include "platform/drivesdk/OrbiRESTfulSDK.h"
#include "platform/orbicore/Logger.h"
#include "platform/orbicore/OrbiSingleton.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

namespace {

constexpr size_t kChunk = 524800;

std::string errnoText() { return OrbiDownloadSDK::GetErrnoMessage(errno, false); }

uint64_t accountNumber() {
  auto context = cloudSdk().getContext();
  return context ? context->uin() : 0;
}

}  // namespace

void calcFileDigests(const std::string& path, int32_t checkType,
                     const std::function<void(const std::string&, uint64_t, int)>& done) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    done(std::string(), 0, errno ? errno : ENOENT);
    return;
  }
  SHA1 sha;
  MD5 md5;
  std::vector<char> buffer(kChunk);
  int64_t total = 0;
  for (;;) {
    size_t want = kChunk;
    if (checkType == 2) {
      if (total >= kShortMd5Bytes) break;
      want = static_cast<size_t>(std::min<int64_t>(want, kShortMd5Bytes - total));
    }
    in.read(buffer.data(), static_cast<std::streamsize>(want));
    const std::streamsize n = in.gcount();
    if (n > 0) {
      if (checkType == 1)
        sha.update(reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<uint32_t>(n));
      else
        md5.update(buffer.data(), static_cast<uint32_t>(n));
      total += n;
    }
    if (in.eof()) break;
    if (!in) {
      done(std::string(), 0, errno ? errno : EIO);
      return;
    }
  }
  std::string digest;
  if (checkType == 1) {
    sha.finalize();
    digest = sha.hex();
  } else {
    digest = md5.finalize().hexdigest();
  }
  in.clear();
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  if (checkType == 2) {
    const uint32_t low = static_cast<uint32_t>(size);
    const char bytes[4] = {static_cast<char>(low & 0xff), static_cast<char>((low >> 8) & 0xff),
                           static_cast<char>((low >> 16) & 0xff),
                           static_cast<char>((low >> 24) & 0xff)};
    digest += OrbiToolkit::bin2hex(std::string(bytes, 4));
  }
  done(digest, size, 0);
}

// ----- the file handle -----

bool DownloadFileOrbiHandle::open(bool create, std::string& error) {
  std::ios::openmode mode = std::ios::in | std::ios::out | std::ios::binary;
  if (create) mode |= std::ios::trunc;
  file_.open(path_, mode);
  if (!file_.is_open()) error = errnoText();
  return file_.is_open();
}

bool DownloadFileOrbiHandle::close() {
  if (file_.is_open()) file_.close();
  return true;
}

bool DownloadFileOrbiHandle::read(int64_t offset, char* buffer, uint32_t length) {
  file_.clear();
  file_.seekg(offset);
  file_.read(buffer, length);
  // The stream's state: a short read or a failed one is no success.
  return static_cast<bool>(file_) && file_.gcount() == static_cast<std::streamsize>(length);
}

bool DownloadFileOrbiHandle::write(int64_t offset, const char* data, uint32_t length,
                                   std::string& error) {
  file_.clear();
  file_.seekp(offset);
  file_.write(data, length);
  file_.flush();
  if (file_.bad() || file_.fail()) {
    error = errnoText();
    return false;
  }
  return true;
}

int64_t DownloadFileOrbiHandle::size() {
  file_.clear();
  file_.seekg(0, std::ios::end);
  return static_cast<int64_t>(file_.tellg());
}

// ----- the delegate -----

bool DownloadImpl::take(const std::string& taskId, DownloadTaskRecord* record) {
  return cloudtransfer::takeTask(mutex, tasks, taskId, record);
}

void DownloadImpl::downloadFinish(const std::string& path, const std::string& taskId, int code,
                                  const std::string& message) {
  Logger() << "DownloadImpl::downloadFinish - "
           << "taskID:" << taskId << ",errCode:" << code << ",errMsg:" << message << Logger::endl;
  DownloadTaskRecord record;
  if (!take(taskId, &record)) return;
  if (code != 0) {
    const std::string text = message.empty() ? std::string("下载失败") : message;
    record.result.error.set(cloudcode::kDownloadFailedBase + code, winplat::Utf8ToWide(text));
    record.promise.setResult(record.result);
    return;
  }
  // Types above 3 are unknown to this client: no check rather than a wrong one.
  if (record.checkType <= 0 || record.checkType > 3) {
    succeed(record, path);
    return;
  }
  check(record, path);
}

void DownloadImpl::succeed(DownloadTaskRecord record, const std::string& path) {
  auto body = kalder::DiskFileBody::create(kalder::FilePath(winplat::Utf8ToWide(path)), true,
                                           record.modifyTime);
  body->setMode(record.mode);
  record.result.body = body;
  record.promise.setResult(record.result);
}

void DownloadImpl::check(const DownloadTaskRecord& record, const std::string& path) {
  calcFileDigests(path, record.checkType, [&](const std::string& digest, uint64_t size, int error) {
    int failure = 0;
    if (error != 0) {
      failure = cloudcode::kDigestUnreadable;
    } else if (static_cast<int64_t>(size) != record.expectedSize) {
      failure = cloudcode::kDownloadSizeDiffers;
    } else if (!OrbiToolkit::utf8_case_insensitive_cmp(OrbiToolkit::bin2hex(record.expectedDigest),
                                                       digest)) {
      Logger() << "Check Failed with Calc: " << digest
               << ", task.hash: " << OrbiToolkit::bin2hex(record.expectedDigest) << Logger::endl;
      failure = cloudcode::kDownloadDigestDiffers;
    }
    if (failure == 0) {
      succeed(record, path);
      return;
    }
    DownloadTaskRecord failed = record;
    failed.result.error.set(failure, L"下载文件校验失败");
    OrbiUploadSingleton<OrbiRESTfulSDK>::sharedInstance()->reportUploadData(
        accountNumber(), record.downloadUrl, record.expectedDigest, std::string(), 0, false, 0, 0,
        0, false, cloudcode::kDownloadDigestDiffers);
    ::unlink(path.c_str());
    failed.promise.setResult(failed.result);
  });
}

void DownloadImpl::downloadCancelled(const std::string& taskId) {
  Logger() << "DownloadImpl::downloadCancelled - "
           << "taskID:" << taskId << Logger::endl;
  DownloadTaskRecord record;
  if (!take(taskId, &record)) return;
  record.result.error.set(cloudcode::kCancelled, L"下载已取消");
  record.promise.setResult(record.result);
}

void DownloadImpl::downloadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                                    int64_t bytesPerSecond, int64_t) {
  Logger() << "DownloadImpl::downloadProgress - "
           << "taskID:" << taskId << ",totalSize:" << totalSize << ",uploadSize:" << doneSize
           << Logger::endl;
  cloudtransfer::reportProgress(mutex, tasks, taskId, 1, totalSize, doneSize, bytesPerSecond);
}

void DownloadImpl::log(int, int, const char* file, const char*, int line, const char* thread,
                       const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format ? format : "", args);
  va_end(args);
  std::string source = file ? file : "";
  const size_t cut = source.rfind('\\');
  if (cut != std::string::npos && cut != 0) source = source.substr(cut + 1);
  Logger() << "[DownloadSDK]"
           << "[" << source << "][" << line << "]thread:" << (thread ? thread : "") << ", "
           << message << Logger::endl;
}

OrbiDownloadFileHandle* DownloadImpl::createFileHandle(const std::string& path) {
  return new DownloadFileOrbiHandle(path);
}

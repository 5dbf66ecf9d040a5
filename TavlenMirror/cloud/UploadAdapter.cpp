/*
 * Serves the upload SDK from both sides: file objects give it the local file's bytes, and the
 * delegate turns its callbacks into results for whoever waits on the access. A path travels as a
 * descriptor text, written by one function here and parsed back by another when the file object
 * opens. Callbacks find their record by task id in a table guarded by one mutex. Finish and cancel
 * move the record out first, so whichever comes first settles the access and a later one finds
 * nothing.
 */
#include "cloud/UploadAdapter.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include "cloud/CloudCodes.h"
#include "cloud/CloudSdk.h"
#include "cloud/ServerMeta.h"
#include "cloud/TransferTasks.h"
#include "kalderCore/public/common/DigestCache.h"
#include "platform/orbicore/Logger.h"
#include "platform/win/codepage.h"

std::string uploadDescriptor(const std::string& utf8Path) {
  std::string text = "{\"fileID\": \"";
  for (unsigned char c : utf8Path) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\b': text += "\\b"; break;
      case '\f': text += "\\f"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          text += esc;
        } else {
          text.push_back(static_cast<char>(c));
        }
    }
  }
  return text + "\", \"fileType\": 0}";
}

bool descriptorPath(const std::string& descriptor, std::string* utf8Path) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(descriptor.data(), descriptor.data() + descriptor.size(), &root, &errors))
    return false;
  // The object test comes first because looking up a name is only valid on an object or null
  // value. A missing "fileID" reads as null and so fails the string test.
  if (!root.isObject() || !root["fileID"].isString()) return false;
  *utf8Path = root["fileID"].asString();
  return !utf8Path->empty();
}

// ----- the file object -----

int RESTfulFileOrbiImpl::open() {
  // Reopening drops the earlier descriptor first, so it does not leak.
  close();
  std::string path;
  if (!descriptorPath(descriptor_, &path)) return -1;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd_ >= 0 ? 0 : -1;
}

bool RESTfulFileOrbiImpl::close() {
  if (fd_ < 0) return true;
  const bool ok = ::close(fd_) == 0;
  // Forgotten even when the close failed, so that a second call cannot close a number the system
  // has since given to another file.
  fd_ = -1;
  return ok;
}

// All or nothing: loops until `length` bytes are in. With a 10-byte file, 8 bytes asked at offset
// 4 bring 6, then end of file, and the answer is -1 although the buffer was partly written. pread
// takes the offset itself, so no file position is shared between calls.
int RESTfulFileOrbiImpl::read(char* buffer, uint32_t length, int64_t offset) {
  if (fd_ < 0 || offset < 0) return -1;
  uint32_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, buffer + done, length - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

int64_t RESTfulFileOrbiImpl::size() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ----- the delegate -----

OrbiRESTfulFile* RESTfulOrbiImpl::createFile(const std::string& descriptor) {
  return new RESTfulFileOrbiImpl(descriptor);
}

bool RESTfulOrbiImpl::releaseFile(OrbiRESTfulFile* file) {
  // The destructor closes a file that is still open.
  delete file;
  return false;
}

bool RESTfulOrbiImpl::take(const std::string& taskId, UploadTaskRecord* record) {
  return cloudtransfer::takeTask(mutex, tasks, taskId, record);
}

void RESTfulOrbiImpl::uploadFinish(const std::string& taskId, int code,
                                   const std::string& message) {
  Logger() << "RESTfulOrbiImpl::uploadFinish - "
           << "taskID:" << taskId << ",errCode:" << code << ",errMsg:" << message << Logger::endl;
  UploadTaskRecord record;
  if (!take(taskId, &record)) return;
  if (code == cloudcode::kDriveNameTaken && record.result.info) {
    // The name was taken after the check: said as the check says it.
    record.result.error.set(cloudcode::kUploadFailedBase + code,
                            kalder::builtinString(kalder::kTextAlreadyExists) +
                                kalder::quotedPath(record.result.info->path()));
  } else if (code != 0) {
    const std::string text = message.empty() ? std::string("上传失败") : message;
    record.result.error.set(cloudcode::kUploadFailedBase + code, winplat::Utf8ToWide(text));
  }
  // A target without a cloud file record names no folder to mark.  A stored file's record goes
  // into the drive tree as it is; a failed upload changed nothing there.
  const ServerMeta* meta = serverMetaOf(record.result.info);
  if (meta && meta->fileItem()) {
    if (code == 0)
      cloudSdk().addChangedFile(*meta->fileItem());
    else
      cloudSdk().addChangedDirkey(meta->fileItem()->pdir_key());
  }
  record.promise.setResult(record.result);
}

void RESTfulOrbiImpl::uploadStoring(const std::string&) { cloudSdk().ownCommitBegins(); }

void RESTfulOrbiImpl::uploadStored(const std::string& taskId, int64_t folderTime) {
  std::string folder;
  {
    // Looked up but not taken out: uploadFinish still needs the record. The lock ends before the
    // SDK is called.
    std::lock_guard<std::recursive_mutex> g(mutex);
    auto it = tasks.find(taskId);
    if (it != tasks.end()) {
      const ServerMeta* meta = serverMetaOf(it->second.result.info);
      if (meta && meta->fileItem()) folder = meta->fileItem()->pdir_key();
    }
  }
  // Called for an unknown task too, with an empty folder, so that the begin in uploadStoring still
  // gets its end.
  cloudSdk().ownCommitEnds(folder, static_cast<uint64_t>(folderTime));
}

void RESTfulOrbiImpl::uploadCancelled(const std::string& taskId) {
  Logger() << "RESTfulOrbiImpl::uploadCancelled - "
           << "taskID:" << taskId << Logger::endl;
  UploadTaskRecord record;
  if (!take(taskId, &record)) return;
  record.result.error.set(cloudcode::kCancelled, L"Upload cancelled!");
  record.promise.setResult(record.result);
}

void RESTfulOrbiImpl::uploadProgress(const std::string& taskId, int64_t totalSize, int64_t doneSize,
                                     int64_t bytesPerSecond, int64_t) {
  Logger() << "RESTfulOrbiImpl::uploadProgress - "
           << "taskID:" << taskId << ",totalSize:" << totalSize << ",uploadSize:" << doneSize
           << Logger::endl;
  cloudtransfer::reportProgress(mutex, tasks, taskId, 2, totalSize, doneSize, bytesPerSecond);
}

void RESTfulOrbiImpl::log(int level, int, const char* file, const char*, int line,
                          const char* thread, const char* format, ...) {
  if (level > 2) return;
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format ? format : "", args);
  va_end(args);
  std::string source = file ? file : "";
  // "src/a/b.cpp" is cut to "b.cpp"; a name whose only slash is the leading one stays whole.
  const size_t cut = source.rfind('/');
  if (cut != std::string::npos && cut != 0) source = source.substr(cut + 1);
  Logger() << "[uploadsdk]"
           << "[" << source << "][" << line << "]thread:" << (thread ? thread : "") << ", "
           << message << Logger::endl;
}

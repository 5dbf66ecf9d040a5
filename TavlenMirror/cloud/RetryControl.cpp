#include "cloud/RetryControl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "cloud/CloudCodes.h"
#include "platform/orbicore/Logger.h"

namespace {

// The piece as the standard string-to-integer conversion reads it (leading blanks, sign,
// digits; the rest ignored); false when it does not begin with a number or leaves 32 bits.
bool ParseCode(const std::string& piece, int32_t* out) {
  const char* begin = piece.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace

void RetryControlMgr::setRetryableCodes(const std::string& text) {
  std::lock_guard<std::mutex> g(mutex);
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, '|')) {
    int32_t code = 0;
    if (ParseCode(piece, &code)) retryableCodes.insert(code);
  }
}

bool RetryControlMgr::canRetry(const std::string& key, int& code) {
  std::lock_guard<std::mutex> g(mutex);
  auto it = failedJobs.find(key);
  if (it == failedJobs.end()) return true;
  code = it->second;
  return false;
}

void RetryControlMgr::record(const std::string& key, int code) {
  std::lock_guard<std::mutex> g(mutex);
  if (retryableCodes.count(code)) return;
  failedJobs.emplace(key, code);  // the first failure of a key stays
}

void RetryControlMgr::clear() {
  std::lock_guard<std::mutex> g(mutex);
  failedJobs.clear();
}

namespace ServerRepoAction {

namespace {

std::mutex& RecordLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<RetryControlMgr>& Record() {
  static auto* record = new std::shared_ptr<RetryControlMgr>;
  return *record;
}

}  // namespace

void setRetryRecord(std::shared_ptr<RetryControlMgr> record) {
  std::lock_guard<std::mutex> g(RecordLock());
  Record() = std::move(record);
}

std::shared_ptr<RetryControlMgr> retryRecord() {
  std::lock_guard<std::mutex> g(RecordLock());
  return Record();
}

RetryControlReq::RetryControlReq(std::shared_ptr<NetReqAction> inner) : inner(std::move(inner)) {}

bool RetryControlReq::isCancelled() const { return cancelled.load() || inner->cancelled.load(); }

void RetryControlReq::drop() {
  inner->cancelled.exchange(true);
  inner->drop();
  JobBase::drop();
}

rx::observable<Void> RetryControlReq::run() {
  RetryControlReq* self = this;
  return rx::observable<>::create<Void>([self](rx::subscriber<Void> s) {
    NetReqAction* job = self->inner.get();
    const std::string key = job->name();
    std::shared_ptr<RetryControlMgr> record = retryRecord();
    int recorded = 0;
    const bool allowed = !record || record->canRetry(key, recorded);

    rx::connectable_observable<Void> shared =
        allowed ? job->run().publish()
                : rx::observable<>::error<Void>(rx::make_coded_error(recorded)).publish();
    if (allowed) {
      shared.subscribe(
          nullptr,
          [record, key, job](std::exception_ptr) {
            if (!record) return;
            int code = job->errorCode.load();
            // A failure without an SDK code is recorded with a code that is
            // never taken for success.
            if (code == 0) {
              code = cloudcode::kJobFailedWithoutCode;
              job->errorCode.store(code);
            }
            record->record(key, code);
          },
          nullptr);
    } else {
      Logger() << "RetryControlReq - Not Retry, "
               << "errorcode:" << recorded << Logger::endl;
      job->errorCode.store(recorded);
    }
    shared.subscribe(job->subject.get_subscriber());
    shared.subscribe(s);
    shared.connect(rx::composite_subscription());
  });
}

}  // namespace ServerRepoAction

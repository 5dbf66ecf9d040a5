#pragma once
// Retry control: a request that failed with a code outside the retryable list is not sent
// again until the record is cleared; a refused request fails at once with the remembered code.
//
// RetryControlMgr is the record (job key -> first non-retryable code) and the set of codes
// always worth retrying ("1002|1019" from the UI's cloud configuration).  One belongs to each
// cloud repository; the most recently initialised repository publishes its record as the
// process-wide one (setRetryRecord) that every RetryControlReq consults.
//
// RetryControlReq wraps one network job; the queue runs the wrapper.  When the record allows
// the job's key, the job's stream is shared among, in this order: the recorder (a failure's
// code goes into the record), the job's own subject (its requester), the queue.  When the
// record refuses it, the same observers receive a coded error with the remembered code, the
// job's errorCode is set to it, "RetryControlReq - Not Retry, errorcode:<code>" is logged and
// nothing is sent.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "cloud/ServerRepoAction.h"

class RetryControlMgr {
 public:
  // Adds the decimal codes of a '|'-separated text; pieces that are not numbers are skipped.
  void setRetryableCodes(const std::string& text);
  // True when the key has no recorded failure; else false with the recorded code in `code`.
  bool canRetry(const std::string& key, int& code);
  // Records the first non-retryable failure of a key.
  void record(const std::string& key, int code);
  // Forgets every recorded failure (the retryable codes stay).
  void clear();

 private:
  std::mutex mutex;
  std::set<int32_t> retryableCodes;
  std::map<std::string, int32_t> failedJobs;
};

namespace ServerRepoAction {

// The process-wide record that RetryControlReq consults (null: every request is allowed).
void setRetryRecord(std::shared_ptr<RetryControlMgr> record);
std::shared_ptr<RetryControlMgr> retryRecord();

class RetryControlReq : public JobQueue::JobBase {
 public:
  explicit RetryControlReq(std::shared_ptr<NetReqAction> inner);
  rx::observable<Void> run() override;

  std::shared_ptr<NetReqAction> inner;

  // The requester cancels the job it knows, the wrapped one.
  bool isCancelled() const override;
  // A dropped wrapper ends its wrapped job first, so the requester hears of it.
  void drop() override;
  // The wrapped job's waiter may take the start.
  bool handStart(std::function<void()>& start) override { return inner->handStart(start); }
};

}  // namespace ServerRepoAction

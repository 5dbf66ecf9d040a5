#pragma once
// The table of running transfers that the download and upload delegates share in form: one
// record per SDK task id, each holding the access it ends.  Kept in one place so that both
// directions take a finished task and report progress the same way.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "kalderCore/public/common/Repository.h"

namespace cloudtransfer {

// Moves the record of taskId out of the table; false when no such task runs (already ended).
template <typename Record>
bool takeTask(std::recursive_mutex& mutex, std::map<std::string, Record>& tasks,
              const std::string& taskId, Record* record) {
  std::lock_guard<std::recursive_mutex> g(mutex);
  auto it = tasks.find(taskId);
  if (it == tasks.end()) return false;
  *record = it->second;
  tasks.erase(it);
  return true;
}

// Gives the access of taskId a "running" status of the given kind; nothing for an ended task.
// The status is sent outside the lock, from a copy of the record.
template <typename Record>
void reportProgress(std::recursive_mutex& mutex, const std::map<std::string, Record>& tasks,
                    const std::string& taskId, int32_t kind, int64_t totalSize,
                    int64_t doneSize, int64_t bytesPerSecond) {
  Record record;
  {
    std::lock_guard<std::recursive_mutex> g(mutex);
    auto it = tasks.find(taskId);
    if (it == tasks.end()) return;
    record = it->second;
  }
  kalder::_repo_access_status status;
  if (record.result.info) status.path = record.result.info->path();
  status.kind = kind;
  status.done = doneSize;
  status.total = totalSize;
  status.extra = static_cast<int32_t>(bytesPerSecond);
  status.text = L"running";
  record.promise.setStatus(status);
}

}  // namespace cloudtransfer

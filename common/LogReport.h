#pragma once
// TavLogReportMgr collects the important log entries of a process (level 1 and 2) into
// batches of 30 and takes each full batch out to the report handler, which forwards it
// nowhere in this system (so no report loop is woken for it; the loop is only remembered).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "common/DiskLog.h"
#include "common/shared_export.h"

class TAVLEN_SHARED_EXPORT TavLogReportMgr {
 public:
  using Batch = std::vector<tagLogObjEx>;
  static constexpr size_t kBatchSize = 30;

  TavLogReportMgr();
  ~TavLogReportMgr();
  TavLogReportMgr(const TavLogReportMgr&) = delete;
  TavLogReportMgr& operator=(const TavLogReportMgr&) = delete;

  void SetReportLoop(VurUrar::CMessageLoop* loop);
  void AddLog(const tagLogObjEx& record);
  // The same with the record written in place by `fill(record)`, which sets every field: the
  // log's own path, which so copies no record.
  template <typename Fill>
  void AddLogWith(Fill&& fill) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    fill(OpenSlot());
    TryReportLocked(0);
  }
  // Takes out the open batch when it is full, or when force is non-zero and it is not empty.
  void TryReport(uint32_t force);
  // The report handler: this system forwards log batches nowhere.
  static void ReportBatch(std::shared_ptr<Batch> batch);

  // Number of records in the open batch.
  size_t PendingCount();

  static uint32_t s_dwAdd;
  static uint32_t s_dwPost;
  static uint32_t s_dwRun;

 private:
  void TryReportLocked(uint32_t force);
  // Counts a new record and returns its place in the open batch (opened when needed).
  tagLogObjEx& OpenSlot();

  struct Spares;
  std::shared_ptr<Batch> NewBatch();

  // The open batch; its first count_ records are the batch's (a reused batch holds records of
  // an earlier batch after them, whose storage the next ones take over).
  std::shared_ptr<Batch> batch_;
  size_t count_ = 0;
  std::shared_ptr<Spares> spares_;
  std::recursive_mutex lock_;
  VurUrar::CMessageLoop* report_loop_ = nullptr;
  boost::signals2::connection report_loop_watch_;
};
